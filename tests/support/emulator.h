// Test fixture that runs the server emulator (emulator/main.js under Node.js) on free
// loopback ports for the duration of a test.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace test_support {

// Set fields one by one (designated initialisers trip -Wmissing-field-initializers).
struct EmulatorOptions {
  int addresses = 1;    // listens on 127.0.0.1 .. 127.0.0.<addresses>
  bool tls = false;     // HTTPS with a self-signed certificate (ca_file())
  std::string release;  // server release, e.g. "5.5.0"; empty: default
  std::vector<std::string> extra_args;  // further command-line arguments
  std::chrono::seconds start_timeout{30};
};

struct ControlReply {
  int status = 0;
  std::string body;
};

// A request-log entry's state. Every entry is logged on arrival with a null
// status, which the answer replaces (a number, or "reset" for a connection
// closed unanswered); `held` is set while the server holds the reply.
bool answered(const nlohmann::json& entry);
bool reply_held(const nlohmann::json& entry);
// Whether `entry`, a request of a query logged after the query's finish-query,
// may still have been sent before it. The server reads a new connection a turn
// of its loop after the connections it already reads, so the first request of a
// new connection may be logged after one sent later; but not after the end of
// the query's transaction (logged at `transaction_end_seq`), which is sent only
// once the finish-query has been answered.
bool maybe_sent_before_finish(const nlohmann::json& log, const nlohmann::json& entry,
                              int64_t transaction_end_seq);

// Spawns the emulator, waits for its readiness line and kills it on destruction.
// The child also exits when this process dies: it watches its stdin pipe.
class Emulator {
 public:
  explicit Emulator(EmulatorOptions options = {});
  ~Emulator();
  Emulator(const Emulator&) = delete;
  Emulator& operator=(const Emulator&) = delete;

  // "http://127.0.0.1:PORT" (https with tls); with an index, that loopback address.
  std::string endpoint(int address_index = 0) const;
  // The same port under another host name, e.g. "ipv4-127-0-0-2" or "localhost".
  std::string endpoint_for_host(std::string_view host) const;
  int port() const { return port_; }
  int control_port() const { return control_port_; }
  pid_t pid() const { return pid_; }
  // PEM file of the self-signed certificate (empty without tls); hand it to the
  // driver through SSL_CERT_FILE.
  const std::string& ca_file() const { return ca_file_; }

  // One request to the control interface; `json` is the request body (may be empty).
  ControlReply control(std::string_view method, std::string_view path,
                       std::string_view json = {}) const;
  // Like control(), with JSON in and out; a non-2xx reply throws std::runtime_error
  // (which fails the calling test).
  nlohmann::json control_json(std::string_view method, std::string_view path,
                              const nlohmann::json& body = nullptr) const;

  // The request log as parsed JSON (an array of entries) or as raw text;
  // `kind` filters by request kind ("get-data", "finish-query", ...).
  nlohmann::json requests(std::string_view kind = {}) const;
  std::string requests_text(std::string_view kind = {}) const;

  // Lets the server send the replies it holds to requests of `kind` (of every kind
  // when empty) and waits, at most `limit`, until each such request in the log has
  // been answered; whether all were. A request the server is still processing when
  // this is called holds its reply only later, where a single release would miss
  // it: the release is repeated while a reply is held.
  bool release_held(std::string_view kind = {},
                    std::chrono::milliseconds limit = std::chrono::seconds(20)) const;
  // Waits, at most `limit`, until a request of `kind` has arrived (it may still be
  // processed), or until the server holds the reply to one (it has been
  // processed); whether it did.
  bool wait_for_request(std::string_view kind,
                        std::chrono::milliseconds limit = std::chrono::seconds(20)) const;
  bool wait_for_held(std::string_view kind,
                     std::chrono::milliseconds limit = std::chrono::seconds(20)) const;
  // The log as "kind=status ...", "kind=held" while the server holds the reply and
  // "kind=pending" while it processes the request: for failure messages.
  std::string request_story(std::string_view kind = {}) const;

  void reset() const;                                    // state, faults, log, settings
  void configure(const nlohmann::json& settings) const;  // PATCH /config
  void add_fault(const nlohmann::json& rule) const;      // POST /faults
  nlohmann::json sql(std::string_view statement) const;  // autocommit SQL, for set-up

 private:
  void stop();

  pid_t pid_ = -1;
  int stdin_fd_ = -1;
  int port_ = 0;
  int control_port_ = 0;
  bool tls_ = false;
  std::string ca_file_;
};

}  // namespace test_support
