// The platform roots' process-wide cache: one parse while the variables and the
// files stay the same, a fresh one as soon as either changes, failures never kept.
#include "src/client/http/trusted_roots.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/scoped_env.h"

namespace client::http {
namespace {

namespace fs = std::filesystem;
using test_support::ScopedEnv;

// Appends a new self-signed certificate (a new key each time) to `path`.
void append_certificate(const fs::path& path) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* cert = X509_new();
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert), 0);
  X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("roots test"), -1, -1,
                             0);
  X509_set_issuer_name(cert, name);
  X509_set_pubkey(cert, key);
  X509_sign(cert, key, EVP_sha256());
  FILE* out = std::fopen(path.c_str(), "a");
  PEM_write_X509(out, cert);
  std::fclose(out);
  X509_free(cert);
  EVP_PKEY_free(key);
}

void touch(const fs::path& path) {
  fs::last_write_time(path, fs::last_write_time(path) + std::chrono::seconds(1));
}

// A scratch folder with a bundle file and a certificate folder of two files, named
// by SSL_CERT_FILE and SSL_CERT_DIR while it lives.
class RootFiles {
 public:
  RootFiles()
      : root_(fs::temp_directory_path() / ("verodo-roots-" + std::to_string(::getpid()) +
                                           "-" + std::to_string(next_id_++))) {
    fs::create_directories(root_ / "certs");
    append_certificate(bundle());
    append_certificate(folder() / "a.pem");
    append_certificate(folder() / "b.pem");
  }
  ~RootFiles() { fs::remove_all(root_); }

  fs::path bundle() const { return root_ / "bundle.pem"; }
  fs::path folder() const { return root_ / "certs"; }
  fs::path root() const { return root_; }

 private:
  static inline int next_id_ = 0;
  fs::path root_;
  ScopedEnv file_{"SSL_CERT_FILE", bundle().string()};
  ScopedEnv dir_{"SSL_CERT_DIR", folder().string()};
};

void* platform_store() {
  auto roots = TrustedRoots::load_platform();
  EXPECT_TRUE(roots.ok()) << roots.error();
  return roots.ok() ? roots->x509_store() : nullptr;
}

struct Change {
  const char* name;
  std::function<void(const RootFiles&)> apply;
};

TEST(TrustedRoots, ParsesAgainOnlyWhenTheFilesOrVariablesChange) {
  const Change changes[] = {
      {"bundle touched", [](const RootFiles& f) { touch(f.bundle()); }},
      {"certificate appended to the bundle",
       [](const RootFiles& f) { append_certificate(f.bundle()); }},
      {"bundle replaced by a rename",
       [](const RootFiles& f) {
         fs::copy_file(f.bundle(), f.root() / "new.pem");
         fs::rename(f.root() / "new.pem", f.bundle());
       }},
      {"certificate in the folder touched",
       [](const RootFiles& f) { touch(f.folder() / "a.pem"); }},
      {"certificate added to the folder",
       [](const RootFiles& f) { append_certificate(f.folder() / "c.pem"); }},
      {"certificate removed from the folder",
       [](const RootFiles& f) { fs::remove(f.folder() / "b.pem"); }},
  };
  for (const auto& change : changes) {
    SCOPED_TRACE(change.name);
    const RootFiles files;
    // Held so that a fresh store cannot reuse the first one's address.
    const auto first = TrustedRoots::load_platform();
    ASSERT_TRUE(first.ok()) << first.error();
    EXPECT_EQ(platform_store(), first->x509_store());
    change.apply(files);
    void* fresh = platform_store();
    EXPECT_NE(fresh, first->x509_store());
    EXPECT_EQ(platform_store(), fresh);
  }
}

TEST(TrustedRoots, OtherVariablesMeanAnotherStore) {
  const RootFiles files;
  const auto first = TrustedRoots::load_platform();
  ASSERT_TRUE(first.ok()) << first.error();
  {
    const ScopedEnv only_folder("SSL_CERT_FILE", "");
    EXPECT_NE(platform_store(), first->x509_store());
  }
  {
    const RootFiles other;  // names other files in both variables
    EXPECT_NE(platform_store(), first->x509_store());
  }
  EXPECT_NE(platform_store(), first->x509_store());  // parsed again on the way back
}

TEST(TrustedRoots, AFailureIsReportedEveryTimeAndNeverHidesBehindAnEarlierStore) {
  const RootFiles files;
  ASSERT_NE(platform_store(), nullptr);
  std::ofstream(files.bundle()) << "-----BEGIN CERTIFICATE-----\nnot base64 at all!\n"
                                   "-----END CERTIFICATE-----\n";
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto roots = TrustedRoots::load_platform();
    ASSERT_FALSE(roots.ok());
    EXPECT_EQ(roots.error(), "Failed to load platform certificates");
  }
  fs::remove(files.bundle());
  append_certificate(files.bundle());
  EXPECT_NE(platform_store(), nullptr);
}

// Clients opened on several threads while the bundle keeps changing: each gets a
// usable store, whether cached or parsed just now.
TEST(TrustedRootsThreaded, ConcurrentLoadsWhileTheFilesChange) {
  const RootFiles files;
  constexpr int kThreads = 6;
  constexpr int kLoadsPerThread = 40;
  std::vector<int> failures(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &failures] {
      for (int i = 0; i < kLoadsPerThread; ++i) {
        auto roots = TrustedRoots::load_platform();
        if (!roots.ok() || roots->x509_store() == nullptr) ++failures[t];
      }
    });
  }
  for (int i = 0; i < 20; ++i) touch(files.bundle());
  for (auto& thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(failures[t], 0) << "thread " << t;
}

}  // namespace
}  // namespace client::http
