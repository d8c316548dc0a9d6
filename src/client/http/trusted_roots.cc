#include "src/client/http/trusted_roots.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace client::http {
namespace {

constexpr const char* kLoadFailed = "Failed to load platform certificates";

std::string openssl_error_text() {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "unknown error";
  char buffer[256];
  ERR_error_string_n(code, buffer, sizeof buffer);
  return buffer;
}

// ---- listing and reading ----

// What stat says of one file (symbolic links followed); a file that cannot be
// stat'ed keeps the defaults and the reason.
struct FileStamp {
  std::string path;
  int64_t size = -1;
  int64_t mtime_ns = -1;
  uint64_t inode = 0;
  bool regular = false;
  int error = 0;  // errno of a failed stat
  bool operator==(const FileStamp&) const = default;
};

FileStamp stamp(std::string path) {
  FileStamp result{std::move(path)};
  struct stat info {};
  if (::stat(result.path.c_str(), &info) != 0) {
    result.error = errno;
    return result;
  }
  result.size = static_cast<int64_t>(info.st_size);
  result.mtime_ns = static_cast<int64_t>(info.st_mtim.tv_sec) * 1'000'000'000 +
                    static_cast<int64_t>(info.st_mtim.tv_nsec);
  result.inode = static_cast<uint64_t>(info.st_ino);
  result.regular = S_ISREG(info.st_mode);
  return result;
}

// The regular files of `dir` with their stamps (one stat each), sorted by path;
// nothing when the folder cannot be listed or an entry cannot be stat'ed. A
// dangling link is passed over.
std::optional<std::vector<FileStamp>> regular_files(const std::string& dir) {
  std::error_code ec;
  std::vector<FileStamp> files;
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end;
       it.increment(ec)) {
    FileStamp file = stamp(it->path().string());
    if (file.error != 0 && file.error != ENOENT) return std::nullopt;
    if (file.regular) files.push_back(std::move(file));
  }
  if (ec) return std::nullopt;
  std::sort(files.begin(), files.end(),
            [](const FileStamp& a, const FileStamp& b) { return a.path < b.path; });
  return files;
}

// Appends the PEM certificates of `path` to `out`. A file without any PEM block
// adds nothing; a damaged block is an error.
bool read_pem_certificates(const std::string& path, std::vector<X509*>& out) {
  BIO* bio = BIO_new_file(path.c_str(), "r");
  if (bio == nullptr) return false;
  ERR_clear_error();
  while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    out.push_back(cert);
  }
  const unsigned long err = ERR_peek_last_error();
  BIO_free(bio);
  const bool clean_end = err == 0 || (ERR_GET_LIB(err) == ERR_LIB_PEM &&
                                      ERR_GET_REASON(err) == PEM_R_NO_START_LINE);
  ERR_clear_error();
  return clean_end;
}

bool read_pem_directory(const std::string& dir, std::vector<X509*>& out) {
  const auto files = regular_files(dir);
  if (!files) return false;
  for (const auto& file : *files) {
    if (!read_pem_certificates(file.path, out)) return false;
  }
  return true;
}

// ---- where the platform's roots come from ----

const char* env_or_empty(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? "" : value;
}

struct RootsSource {
  std::string file;
  std::string dir;
  bool operator==(const RootsSource&) const = default;
};

// SSL_CERT_FILE and/or SSL_CERT_DIR when set, else the first system bundle found,
// else the system's certificate folder.
RootsSource platform_source() {
  RootsSource source{env_or_empty("SSL_CERT_FILE"), env_or_empty("SSL_CERT_DIR")};
  if (!source.file.empty() || !source.dir.empty()) return source;
  for (const char* candidate :
       {"/etc/ssl/certs/ca-certificates.crt", "/etc/pki/tls/certs/ca-bundle.crt",
        "/etc/ssl/cert.pem"}) {
    if (std::filesystem::exists(candidate)) {
      source.file = candidate;
      return source;
    }
  }
  source.dir = "/etc/ssl/certs";
  return source;
}

// ---- the files' fingerprint ----

// Every file that a parse of `source` reads, and the folder itself (its listing
// and modification time): an edited, replaced, added or removed certificate file
// changes it. Costs stat calls and a folder listing, no reads.
std::vector<FileStamp> fingerprint(const RootsSource& source) {
  std::vector<FileStamp> stamps;
  if (!source.file.empty()) stamps.push_back(stamp(source.file));
  if (source.dir.empty()) return stamps;
  stamps.push_back(stamp(source.dir));
  auto files = regular_files(source.dir);
  if (files) stamps.insert(stamps.end(), files->begin(), files->end());
  return stamps;
}

// ---- the process-wide cache ----

// The most recent successful parse of the platform's roots. One entry suffices: a
// process keeps its variables, and when they or the files change, the previous
// store lives on only with the clients that hold it.
class PlatformRootsCache {
 public:
  util::Result<TrustedRoots, std::string> get(const RootsSource& source) {
    // Taken before the parse: a file changed during it then differs at the next
    // check, so the change is never missed.
    std::vector<FileStamp> stamps = fingerprint(source);
    std::lock_guard lock(mutex_);
    if (roots_ && source_ == source && stamps_ == stamps) return *roots_;
    auto loaded = TrustedRoots::load(source.file, source.dir);
    if (!loaded.ok()) return loaded;
    source_ = source;
    stamps_ = std::move(stamps);
    roots_ = *loaded;
    return loaded;
  }

 private:
  std::mutex mutex_;
  RootsSource source_;                 // guarded by mutex_
  std::vector<FileStamp> stamps_;      // guarded by mutex_
  std::optional<TrustedRoots> roots_;  // guarded by mutex_
};

PlatformRootsCache& platform_roots_cache() {
  // Never destroyed: clients released during exit may still use it, and the store
  // must not be freed after the TLS library's own clean-up.
  static auto* cache = new PlatformRootsCache();
  return *cache;
}

}  // namespace

util::Result<TrustedRoots, std::string> TrustedRoots::load(const std::string& file,
                                                           const std::string& dir) {
  std::vector<X509*> certs;
  bool ok = true;
  if (!file.empty()) {
    const size_t before = certs.size();
    ok = read_pem_certificates(file, certs) && certs.size() > before;
  }
  if (ok && !dir.empty()) ok = read_pem_directory(dir, certs);
  if (ok && certs.empty()) ok = false;
  auto free_certs = [&certs] {
    for (X509* cert : certs) X509_free(cert);
  };
  if (!ok) {
    free_certs();
    return util::Err{std::string(kLoadFailed)};
  }
  X509_STORE* store = X509_STORE_new();
  for (X509* cert : certs) {
    if (X509_STORE_add_cert(store, cert) != 1) {
      std::string message =
          "Failed to add certificate to client\n" + openssl_error_text();
      free_certs();
      X509_STORE_free(store);
      return util::Err{std::move(message)};
    }
  }
  free_certs();
  TrustedRoots roots;
  roots.store_ = std::shared_ptr<void>(
      store, [](void* s) { X509_STORE_free(static_cast<X509_STORE*>(s)); });
  return roots;
}

util::Result<TrustedRoots, std::string> TrustedRoots::load_platform() {
  return platform_roots_cache().get(platform_source());
}

}  // namespace client::http
