/*
 * Sets up the process's log: picks the log directory from the environment, creates it when
 * missing, opens the rolling log file and installs a global subscriber. The subscriber writes each
 * line to the file through a writer thread and, when asked, to standard output in colour. All
 * inputs come through an Environment, so tests can supply their own variables and home directory.
 * Each step stops at the first failure with an InitError naming the step; only a fully successful
 * call installs the subscriber and registers the exit-time flush.
 */
#include "logging/init.h"

#include <fmt/format.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "logging/async_writer.h"
#include "logging/log.h"
#include "logging/rolling_file.h"
#include "logging/subscriber.h"
#include "util/debug.h"

namespace logging {
namespace {

constexpr std::string_view kTarget = LOGGING_TARGET("adbc::driver");
constexpr int kMaxFiles = 10;
constexpr uint64_t kMaxFileSize = 104857600;

bool is_valid_utf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    const auto b0 = static_cast<uint8_t>(s[i]);
    size_t len = b0 < 0x80             ? 1
                 : (b0 & 0xE0) == 0xC0 ? 2
                 : (b0 & 0xF0) == 0xE0 ? 3
                 : (b0 & 0xF8) == 0xF0 ? 4
                                       : 0;
    if (len == 0 || i + len > s.size()) return false;
    // The mask keeps the lead byte's payload bits; e.g. C3 A9 gives 0x03, then (0x03 << 6) | 0x29
    // = 0xE9.
    uint32_t cp = len == 1 ? b0 : b0 & (0x7F >> len);
    for (size_t k = 1; k < len; ++k) {
      const auto b = static_cast<uint8_t>(s[i + k]);
      if ((b & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (b & 0x3F);
    }
    static constexpr uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    // Rejects overlong forms (C0 80 decodes to 0, below the two-byte minimum), values past
    // U+10FFFF and surrogates.
    if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += len;
  }
  return true;
}

// The variable's value when it is set and valid UTF-8.
std::optional<std::string> utf8_variable(const Environment& env, const char* name) {
  auto value = env.variable(name);
  // An invalid value counts as unset, so the caller falls back to its default.
  if (value && !is_valid_utf8(*value)) return std::nullopt;
  return value;
}

std::string quoted(std::string_view text) {
  std::string out;
  util::append_quoted(out, text);
  return out;
}

// Adds a slash only when dir lacks one; an empty dir yields the bare name, a path relative to the
// current directory.
std::string join(const std::string& dir, std::string_view name) {
  if (dir.empty()) return std::string(name);
  return dir.back() == '/' ? dir + std::string(name) : dir + "/" + std::string(name);
}

bool is_directory(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// mkdir -p with permission bits 0777 (before the umask); returns 0 or the errno of
// the component that could not be made.
int create_directories(const std::string& path) {
  int parent_error = 0;
  // Starts at 1 so a leading slash is not tried as an empty component; each prefix up to a slash
  // is made in turn, and a doubled slash is skipped because it would repeat the previous prefix.
  for (size_t slash = path.find('/', 1); slash != std::string::npos;
       slash = path.find('/', slash + 1)) {
    if (path[slash - 1] == '/') continue;
    if (::mkdir(path.substr(0, slash).c_str(), 0777) != 0 && errno != EEXIST) {
      // Failures of intermediate components are kept but do not stop the loop; the final mkdir
      // decides.
      parent_error = errno;
    }
  }
  if (::mkdir(path.c_str(), 0777) == 0) return 0;
  const int error = errno;
  if (error == EEXIST && is_directory(path)) return 0;
  // When the last mkdir fails with ENOENT a parent is missing, and the parent's own error tells
  // why.
  return error == ENOENT && parent_error != 0 ? parent_error : error;
}

util::Result<void, InitError> ensure_directory(const std::string& dir) {
  struct stat st {};
  // Anything stat finds is used as it is, even a non-directory; a problem then shows when the log
  // file is opened inside it.
  if (dir.empty() || ::stat(dir.c_str(), &st) == 0) return {};  // used as it is
  if (const int error = create_directories(dir); error != 0) {
    return util::Err{InitError{InitError::Kind::CreateDirectory,
                               "Failed to create log directory: " + quoted(dir),
                               os_error_text(error)}};
  }
  return {};
}

// The file with the writer thread in front of it; the writer is declared after the
// file so that its thread stops before the file closes.
struct FileOutput {
  explicit FileOutput(RollingFile f)
      : file(std::move(f)),
        writer([this](std::string_view line) { file.write(line); },
               AsyncWriter::kDefaultCapacity, "log-writer") {}
  RollingFile file;
  AsyncWriter writer;
};

Layer file_layer(std::shared_ptr<FileOutput> output) {
  return Layer{false,
               [output](std::string line) { output->writer.try_push(std::move(line)); },
               [output](std::chrono::milliseconds timeout) {
                 return output->writer.flush(timeout);
               }};
}

Layer stdout_layer() {
  return Layer{true,
               [](std::string line) {
                 // Written and flushed on the calling thread, so each line shows at once; no flush
                 // function is given, so Subscriber::flush skips this layer.
                 std::fwrite(line.data(), 1, line.size(), stdout);
                 std::fflush(stdout);
               },
               {}};
}

Filter filter_from(const Environment& env) {
  Filter filter(LevelFilter::Info);
  if (auto directives = utf8_variable(env, kFilterVariable)) {
    // Rejected directives are reported and skipped; the others still apply on top of the Info
    // default.
    for (const auto& e : filter.add_directives(*directives)) {
      std::fprintf(stderr, "WARNING: ignoring %s directive `%s`: %s\n", kFilterVariable,
                   e.directive.c_str(), e.reason.c_str());
    }
  }
  return filter;
}

}  // namespace

std::string InitError::message() const {
  return cause.empty() ? context : context + "\n    " + cause;
}

Environment Environment::process() {
  return Environment{
      [](const char* name) -> std::optional<std::string> {
        const char* value = std::getenv(name);
        if (value == nullptr) return std::nullopt;
        return std::string(value);
      },
      []() -> std::optional<std::string> {
        // getpwuid_r reports ERANGE when the buffer is too small; the buffer doubles from 16384 up
        // to 1048576 bytes, the last size tried.
        std::vector<char> buffer(16384);
        passwd entry{};
        passwd* found = nullptr;
        while (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) ==
                   ERANGE &&
               buffer.size() < (1u << 20)) {
          buffer.resize(buffer.size() * 2);
        }
        if (found == nullptr || found->pw_dir == nullptr || *found->pw_dir == '\0') {
          return std::nullopt;
        }
        return std::string(found->pw_dir);
      }};
}

util::Result<std::string, InitError> log_directory(const Environment& env) {
  // A set variable wins even when empty, which then means the current directory.
  if (auto dir = utf8_variable(env, kLogDirVariable)) return *std::move(dir);
  auto home = env.variable("HOME");
  // An empty HOME is treated as unset and the user database is asked.
  if (!home || home->empty()) home = env.user_home();
  if (!home || home->empty()) {
    return util::Err{InitError{
        InitError::Kind::NoLogDirectory,
        "Define either 'ZERV_ADBC_LOG_DIR' or 'HOME' evnironment variable for tracing",
        {}}};
  }
  // E.g. HOME=/home/u/ gives /home/u/.local/share/ followed by the driver's directory name.
  return join(join(*home, ".local/share"), "ZervAdbcDriver");
}

util::Result<void, InitError> init(const Environment& env) {
  auto dir = log_directory(env);
  if (!dir.ok()) return util::Err{std::move(dir).error()};
  if (auto made = ensure_directory(*dir); !made.ok()) {
    return util::Err{std::move(made).error()};
  }
  const std::string log_file = join(*dir, kLogFileName);
  // No log is installed yet, so this reaches only a log the caller set up itself.
  LOGGING_DEBUG(kTarget, "Initializing tracing", Field{"log_file", quoted(log_file)});

  auto file =
      RollingFile::open(log_file, RollingOptions{kMaxFileSize, kMaxFiles, local_today});
  if (!file.ok()) {
    return util::Err{InitError{
        InitError::Kind::OpenLogFile,
        fmt::format("Failed to create daily rolling logger: log_file={}, max_files={}, "
                    "max_file_size={}",
                    quoted(log_file), kMaxFiles, kMaxFileSize),
        std::move(file).error()}};
  }
  std::vector<Layer> layers;
  layers.push_back(file_layer(std::make_shared<FileOutput>(std::move(file).value())));
  // Any value turns standard output on, even an empty one; an invalid one counts as unset.
  if (utf8_variable(env, kStdoutVariable)) layers.push_back(stdout_layer());

  // On failure the subscriber is destroyed here, which stops its writer thread.
  auto installed = set_global_default(
      std::make_unique<Subscriber>(filter_from(env), std::move(layers)));
  if (!installed.ok()) {
    return util::Err{
        InitError{InitError::Kind::AlreadyInstalled,
                  "Failed to attach a trace subscriber - it was probably already set",
                  std::move(installed).error()}};
  }
  // Best effort: give the writer a moment to write what is queued when the
  // process exits normally.
  std::atexit([] { flush(std::chrono::seconds(1)); });
  return {};
}

util::Result<void, InitError> init_from_environment() {
  return init(Environment::process());
}

}  // namespace logging
