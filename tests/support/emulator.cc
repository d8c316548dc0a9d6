/*
 * Starts a Node emulator script as a child process for tests and drives it over a separate HTTP
 * control port. The constructor builds the command line and spawns the child with its stdin and
 * stdout on pipes. It then reads one JSON readiness line that gives the serving port, the control
 * port and an optional CA file. Every control call opens a fresh loopback connection, and the log
 * helpers poll the request list through eventually to wait for held replies or release them. stop,
 * which the destructor also runs, terminates the child and closes its stdin.
 */
#include "tests/support/emulator.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <thread>

#include "tests/support/process_counts.h"

extern char** environ;

namespace test_support {
namespace {

// Prefers a non-empty VERODO_SOURCE_DIR, then the compile-time default, and throws when neither
// exists.
std::string source_dir() {
  if (const char* dir = std::getenv("VERODO_SOURCE_DIR");
      dir != nullptr && *dir != '\0') {
    return dir;
  }
#ifdef VERODO_DEFAULT_SOURCE_DIR
  return VERODO_DEFAULT_SOURCE_DIR;
#else
  throw std::runtime_error("VERODO_SOURCE_DIR is not set");
#endif
}

std::string node_binary() {
  const char* node = std::getenv("VERODO_NODE");
  // An empty value counts as unset, so the bare name "node" is used and posix_spawnp resolves it
  // through PATH.
  return node != nullptr && *node != '\0' ? node : "node";
}

[[noreturn]] void fail(const std::string& what) {
  // errno is appended only when nonzero, which is why callers reporting failures that have no
  // system error clear errno first.
  throw std::runtime_error("emulator: " + what +
                           (errno != 0 ? std::string(": ") + std::strerror(errno) : ""));
}

// Reads one line from `fd` before `deadline`; the emulator prints its readiness line
// as soon as it listens.
std::string read_line(int fd, std::chrono::steady_clock::time_point deadline) {
  std::string line;
  char c = 0;
  while (true) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // The remaining time is recomputed on every pass, so EINTR retries and the wait for each byte
    // stay within the one deadline.
    if (left.count() <= 0) fail("timed out waiting for the readiness line");
    pollfd p{fd, POLLIN, 0};
    int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    // A poll timeout loops back, and the deadline check above then raises the timeout error.
    if (ready <= 0) continue;
    // Reading one byte at a time never consumes anything past the newline.
    ssize_t n = ::read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    // End of file means the child closed its stdout, usually by exiting, and no system error
    // applies.
    if (n <= 0) {
      errno = 0;
      fail("exited before it was ready");
    }
    if (c == '\n') return line;
    line.push_back(c);
  }
}

// A blocking HTTP/1.1 exchange with Connection: close over a plain socket.
ControlReply http_request(int port, std::string_view method, std::string_view path,
                          std::string_view body) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) fail("socket");
  // Sixty-second send and receive timeouts turn a stalled emulator into a failing send or recv
  // instead of a hung test.
  timeval timeout{60, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    fail("connect to the control port");
  }
  std::string request = std::string(method) + " " + std::string(path) +
                        " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
                        "Content-Type: application/json\r\nContent-Length: " +
                        std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
  for (size_t sent = 0; sent < request.size();) {
    // MSG_NOSIGNAL makes a peer that closes early report EPIPE instead of raising SIGPIPE in the
    // test process.
    ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ::close(fd);
      fail("send to the control port");
    }
    sent += static_cast<size_t>(n);
  }
  std::string response;
  char buffer[65536];
  while (true) {
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      fail("receive from the control port");
    }
    // Because the request says Connection: close, end of stream marks the end of the reply, so
    // Content-Length is never parsed.
    if (n == 0) break;
    response.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  size_t head_end = response.find("\r\n\r\n");
  if (response.compare(0, 9, "HTTP/1.1 ") != 0 || head_end == std::string::npos) {
    errno = 0;
    fail("malformed control reply");
  }
  // The status is read from the digits after the prefix, so "HTTP/1.1 204 No Content" gives 204,
  // and the body is everything after the blank line.
  return ControlReply{std::atoi(response.c_str() + 9), response.substr(head_end + 4)};
}

std::string with_kind(std::string path, std::string_view kind) {
  // An empty kind leaves the path unfiltered, while a kind of "fetch" gives
  // "/requests?kind=fetch".
  if (!kind.empty()) path += "?kind=" + std::string(kind);
  return path;
}

}  // namespace

Emulator::Emulator(EmulatorOptions options) : tls_(options.tls) {
  std::string script = source_dir() + "/emulator/main.js";
  // Both ports are requested as 0, and the real numbers come back in the readiness line.
  std::vector<std::string> args = {
      node_binary(),          script, "--port",      "0",
      "--control-port",       "0",    "--addresses", std::to_string(options.addresses),
      "--exit-on-stdin-close"};
  if (options.tls) args.push_back("--tls");
  if (!options.release.empty()) {
    args.push_back("--release");
    args.push_back(options.release);
  }
  args.insert(args.end(), options.extra_args.begin(), options.extra_args.end());
  std::vector<char*> argv;
  // argv points into the strings held by args, so args must stay alive and unmodified until the
  // spawn call returns.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  // Both pipes are close-on-exec on our side, so no other child inherits the write
  // end of the emulator's stdin and keeps it alive after we are gone.
  int in[2];
  int out[2];
  if (::pipe2(in, O_CLOEXEC) != 0) fail("pipe");
  if (::pipe2(out, O_CLOEXEC) != 0) {
    ::close(in[0]);
    ::close(in[1]);
    fail("pipe");
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  // The child starts with no blocked signals and default handlers for the ones we use
  // to stop it, whatever the spawning thread has set up.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t signals;
  sigemptyset(&signals);
  // The mask comes from the still-empty set, and the same set is then filled with the signals
  // whose handlers are reset to default.
  posix_spawnattr_setsigmask(&attributes, &signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGPIPE);
  posix_spawnattr_setsigdefault(&attributes, &signals);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  int rc = ::posix_spawnp(&pid_, argv[0], &actions, &attributes, argv.data(), environ);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  // After the child's ends are closed, the parent holds only the write end of stdin and the read
  // end of stdout, so the child exiting produces end of file on out[0].
  stdin_fd_ = in[1];
  if (rc != 0) {
    ::close(out[0]);
    ::close(stdin_fd_);
    // posix_spawnp returns its error instead of setting errno, so the code is copied into errno
    // for the message, and pid_ is cleared so stop sends no signal.
    errno = rc;
    pid_ = -1;
    fail("cannot start " + args[0]);
  }
  try {
    auto line =
        read_line(out[0], std::chrono::steady_clock::now() + options.start_timeout);
    ::close(out[0]);
    auto ready = nlohmann::json::parse(line);
    port_ = ready.at("port").get<int>();
    control_port_ = ready.at("controlPort").get<int>();
    // A null caFile leaves ca_file_ unchanged.
    if (!ready.at("caFile").is_null()) ca_file_ = ready.at("caFile").get<std::string>();
  } catch (...) {
    ::close(out[0]);
    // A destructor does not run for a constructor that throws, so stop runs here to kill the child
    // when the readiness line times out, fails to parse or lacks a field.
    stop();
    throw;
  }
}

Emulator::~Emulator() { stop(); }

void Emulator::stop() {
  // stop can run repeatedly because it resets pid_ and stdin_fd_ once each has been handled.
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    int status = 0;
    // After SIGTERM, the loop polls every 10 ms for up to five seconds and then falls back to
    // SIGKILL and a blocking reap.
    while (::waitpid(pid_, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    pid_ = -1;
  }
  if (stdin_fd_ >= 0) {
    ::close(stdin_fd_);
    stdin_fd_ = -1;
  }
}

std::string Emulator::endpoint(int address_index) const {
  return endpoint_for_host("127.0.0." + std::to_string(address_index + 1));
}

std::string Emulator::endpoint_for_host(std::string_view host) const {
  return std::string(tls_ ? "https" : "http") + "://" + std::string(host) + ":" +
         std::to_string(port_);
}

ControlReply Emulator::control(std::string_view method, std::string_view path,
                               std::string_view json) const {
  return http_request(control_port_, method, path, json);
}

nlohmann::json Emulator::control_json(std::string_view method, std::string_view path,
                                      const nlohmann::json& body) const {
  // A null body is sent as an empty body with Content-Length 0.
  auto reply = control(method, path, body.is_null() ? std::string() : body.dump());
  if (reply.status < 200 || reply.status > 299) {
    throw std::runtime_error("emulator control " + std::string(method) + " " +
                             std::string(path) + " answered " +
                             std::to_string(reply.status) + ": " + reply.body);
  }
  return nlohmann::json::parse(reply.body);
}

nlohmann::json Emulator::requests(std::string_view kind) const {
  return control_json("GET", with_kind("/requests", kind));
}

std::string Emulator::requests_text(std::string_view kind) const {
  return control("GET", with_kind("/requests", kind)).body;
}

bool answered(const nlohmann::json& entry) {
  // An entry whose status is present but null counts as unanswered.
  return entry.contains("status") && !entry["status"].is_null();
}

bool reply_held(const nlohmann::json& entry) { return entry.value("held", false); }

bool maybe_sent_before_finish(const nlohmann::json& log, const nlohmann::json& entry,
                              int64_t transaction_end_seq) {
  // True when no earlier entry shares this connection id; the entry also has to come before the
  // transaction end sequence number.
  const bool first_on_its_connection =
      std::none_of(log.begin(), log.end(), [&](const nlohmann::json& other) {
        return other["connectionId"] == entry["connectionId"] && other["seq"] < entry["seq"];
      });
  return first_on_its_connection && entry["seq"] < transaction_end_seq;
}

bool Emulator::release_held(std::string_view kind,
                            std::chrono::milliseconds limit) const {
  return eventually(
      [&] {
        // Each pass fetches the log again and posts a release if anything is held. It succeeds
        // only when every entry has a status, and an empty log counts as all answered.
        bool all_answered = true;
        bool any_held = false;
        for (const nlohmann::json& entry : requests(kind)) {
          all_answered = all_answered && answered(entry);
          any_held = any_held || reply_held(entry);
        }
        // control is used here instead of control_json, so the status of the release reply is
        // ignored and the next pass shows the effect.
        if (any_held) control("POST", "/release");
        return all_answered;
      },
      limit);
}

bool Emulator::wait_for_request(std::string_view kind,
                                std::chrono::milliseconds limit) const {
  return eventually([&] { return !requests(kind).empty(); }, limit);
}

bool Emulator::wait_for_held(std::string_view kind,
                             std::chrono::milliseconds limit) const {
  return eventually(
      [&] {
        const nlohmann::json log = requests(kind);
        // The log counts as held as soon as any single entry is held.
        return std::any_of(log.begin(), log.end(), reply_held);
      },
      limit);
}

std::string Emulator::request_story(std::string_view kind) const {
  std::string story;
  for (const nlohmann::json& entry : requests(kind)) {
    if (!story.empty()) story += ' ';
    // Entries are separated by spaces, as in "fetch=held query=200 other=pending", and an entry
    // with no kind is shown as "?".
    story += entry.value("kind", "?") + "=";
    story += reply_held(entry) ? "held"
             : answered(entry) ? entry["status"].dump()
                               : "pending";
  }
  return story;
}

void Emulator::reset() const { control_json("POST", "/reset"); }

void Emulator::configure(const nlohmann::json& settings) const {
  control_json("PATCH", "/config", settings);
}

void Emulator::add_fault(const nlohmann::json& rule) const {
  control_json("POST", "/faults", rule);
}

nlohmann::json Emulator::sql(std::string_view statement) const {
  // The statement is sent as the "sql" field of a JSON object, and a non-2xx reply throws through
  // control_json.
  return control_json("POST", "/sql", nlohmann::json{{"sql", statement}});
}

}  // namespace test_support
