#include "src/client/http/agent.h"

#include <curl/curl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

namespace client::http {
namespace {

// A server may take as long as it needs on a request (a commit, a blocking query),
// so a transfer has no time limit and no speed limit of its own: only the
// connection set-up is bounded. A dead peer or a broken path is found by TCP
// keepalive instead: after a minute of silence, a few probes ten seconds apart.
constexpr long kConnectTimeoutMs = 30'000;
constexpr long kKeepaliveIdleSeconds = 60;
constexpr long kKeepaliveIntervalSeconds = 10;
constexpr int kKeepaliveProbes = 3;
// Only plain and TLS HTTP are ever spoken, also on a redirect: an endpoint or a
// reply must not make the transfer library talk another protocol to some host.
constexpr const char* kAllowedProtocols = "http,https";
// curl's receive buffer: each read from the socket takes up to this much, so a
// large body costs few system calls (curl's own tool reads 100 KiB at a time).
constexpr long kReceiveBuffer = 128 * 1024;
// Larger upload chunks for row-insertion bodies of several MiB.
constexpr size_t kLargeBody = 256 * 1024;
constexpr long kLargeUploadBuffer = 1024 * 1024;
// A connection's own work runs at most four transfers at once (the host's thread
// and three fetchers). Each idle handle pair keeps at most one live connection, and
// at most that many pairs stay idle, so an idle connection holds at most four
// sockets to the server; the least recently used pairs beyond that close theirs
// when their transfer ends.
constexpr size_t kMaxIdleHandles = 4;
constexpr long kLiveConnectionsPerHandle = 1;

// FIPS-approved suites only (AES-GCM with ECDHE), TLS 1.2 and 1.3.
constexpr const char* kTls12Ciphers =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384";
constexpr const char* kTls13Ciphers = "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384";

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// ---- transfers ----

struct HandlePair {
  CURLM* multi = curl_multi_init();
  CURL* easy = curl_easy_init();
  // Where the pair's live connection (if any) goes: origin and connect-to rule.
  std::string destination;
  HandlePair() {
    curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, kLiveConnectionsPerHandle);
  }
  ~HandlePair() {
    curl_easy_cleanup(easy);
    curl_multi_cleanup(multi);
  }
  HandlePair(const HandlePair&) = delete;
  HandlePair& operator=(const HandlePair&) = delete;
};

}  // namespace

// ---- AbortScope ----

namespace {
thread_local AbortScope::Deadlines t_abort_deadlines;
// How often a waiting transfer or pause looks at its deadlines: a deadline moved
// by another thread (a cancel) is seen this late at most.
constexpr auto kAbortCheckInterval = std::chrono::milliseconds(20);
}  // namespace

AbortScope::AbortScope(Deadline deadline) {
  if (!deadline) return;
  t_abort_deadlines.push_back(std::move(deadline));
  pushed_ = true;
}

AbortScope::~AbortScope() {
  if (pushed_) t_abort_deadlines.pop_back();
}

const AbortScope::Deadlines& AbortScope::current() { return t_abort_deadlines; }

bool AbortScope::passed() { return passed(t_abort_deadlines); }

bool AbortScope::passed(const Deadlines& deadlines) {
  return std::any_of(deadlines.begin(), deadlines.end(),
                     [](const Deadline& d) { return d->passed(); });
}

void AbortScope::sleep_for(std::chrono::nanoseconds delay) {
  const auto until = std::chrono::steady_clock::now() + delay;
  while (!passed()) {
    const auto left = until - std::chrono::steady_clock::now();
    if (left <= std::chrono::nanoseconds::zero()) return;
    if (t_abort_deadlines.empty()) {
      std::this_thread::sleep_for(left);
      return;
    }
    std::this_thread::sleep_for(
        std::min<std::chrono::nanoseconds>(left, kAbortCheckInterval));
  }
}

void debug_fmt(util::DebugWriter& w, const TransportError& e) {
  w.record("TransportError").field("message", e.message).finish();
}

// ---- Agent ----

struct Agent::Impl {
  TrustedRoots roots;
  HostResolution resolution;

  std::mutex mutex;
  std::vector<std::unique_ptr<HandlePair>> idle;  // guarded by mutex; newest last

  // A pair whose live connection goes to `destination`, so the request reuses it
  // (no new handshake, no cold congestion window); otherwise a new pair. Handing
  // over another destination's pair would close a connection that a request to
  // that destination is about to want again (fetchers on different hosts take
  // turns on the pool).
  std::unique_ptr<HandlePair> take(const std::string& destination) {
    {
      std::lock_guard lock(mutex);
      for (auto it = idle.rbegin(); it != idle.rend(); ++it) {
        if ((*it)->destination != destination) continue;
        auto pair = std::move(*it);
        idle.erase(std::next(it).base());
        return pair;
      }
    }
    auto pair = std::make_unique<HandlePair>();
    pair->destination = destination;
    return pair;
  }

  void give_back(std::unique_ptr<HandlePair> pair) {
    std::unique_ptr<HandlePair> evicted;  // closed outside the lock
    std::lock_guard lock(mutex);
    idle.push_back(std::move(pair));
    if (idle.size() > kMaxIdleHandles) {
      evicted = std::move(idle.front());
      idle.erase(idle.begin());
    }
  }
};

namespace {

// Installs the client's roots as the only trust anchors of a new TLS context.
// The store is shared by every client of the process: the context takes a
// reference of its own and only reads it (curl sets up its default store before
// calling this, and never touches the one that replaces it).
CURLcode install_roots(CURL*, void* ssl_ctx, void* store) {
  auto* x509_store = static_cast<X509_STORE*>(store);
  X509_STORE_up_ref(x509_store);
  SSL_CTX_set_cert_store(static_cast<SSL_CTX*>(ssl_ctx), x509_store);
  return CURLE_OK;
}

bool fails_before_sending(CURLcode code) {
  switch (code) {
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
      return true;
    default:
      return false;
  }
}

util::IoError::Kind io_kind(CURLcode code) {
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
      return util::IoError::Kind::TimedOut;
    // The connection closed before the announced length is a broken transfer,
    // never an end of the data: readers take an UnexpectedEof between two messages
    // for the clean end of their stream.
    case CURLE_PARTIAL_FILE:
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
      return util::IoError::Kind::ConnectionReset;
    default:
      return util::IoError::Kind::Other;
  }
}

// One request in flight on a pooled handle pair. Driven only by the thread that
// currently owns it (the sender, then the reader of the body), so it needs no lock.
class Transfer {
 public:
  Transfer(std::shared_ptr<Agent::Impl> agent, std::unique_ptr<HandlePair> handles)
      : agent_(std::move(agent)), handles_(std::move(handles)) {}

  ~Transfer() {
    curl_multi_remove_handle(handles_->multi, handles_->easy);
    curl_slist_free_all(headers_);
    curl_slist_free_all(connect_to_);
    // An unfinished transfer's connection is closed on removal; the handles, with
    // their cache of live connections, go back to the pool either way.
    agent_->give_back(std::move(handles_));
  }

  void configure(const OutgoingRequest& request) {
    CURL* easy = handles_->easy;
    curl_easy_reset(easy);
    errbuf_[0] = '\0';
    curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(easy, CURLOPT_PATH_AS_IS, 1L);
    curl_easy_setopt(easy, CURLOPT_HTTP_VERSION,
                     static_cast<long>(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(easy, CURLOPT_PROXY, "");
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, kConnectTimeoutMs);
    curl_easy_setopt(easy, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(easy, CURLOPT_TCP_KEEPIDLE, kKeepaliveIdleSeconds);
    curl_easy_setopt(easy, CURLOPT_TCP_KEEPINTVL, kKeepaliveIntervalSeconds);
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, kAllowedProtocols);
    curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, kAllowedProtocols);
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errbuf_);
    curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, kReceiveBuffer);
    configure_single_send(easy, request);
    configure_tls(easy);
    configure_method(easy, request);
    body_size_ = request.body.size();

    for (const auto& line : request.header_lines) {
      headers_ = curl_slist_append(headers_, line.c_str());
    }
    // No "Expect: 100-continue" round trip, and no form content type of curl's
    // own on bodies that have none from the caller.
    headers_ = curl_slist_append(headers_, "Expect:");
    if (request.body.empty()) headers_ = curl_slist_append(headers_, "Content-Type:");
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers_);

    if (request.endpoint != nullptr && !request.endpoint->connect_to.empty()) {
      connect_to_ = curl_slist_append(nullptr, request.endpoint->connect_to.c_str());
      curl_easy_setopt(easy, CURLOPT_CONNECT_TO, connect_to_);
    }

    if (request.endpoint != nullptr) netloc_ = request.endpoint->netloc;
    curl_easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, &Transfer::on_open_socket);
    curl_easy_setopt(easy, CURLOPT_OPENSOCKETDATA, this);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &Transfer::on_header);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Transfer::on_body);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, this);
    configure_abort(easy);
    curl_multi_add_handle(handles_->multi, easy);
  }

  // Runs the transfer until the reply's head is complete or the transfer ends.
  // The body is a view owned by the caller, so also wait until it has been sent
  // (curl stops sending by itself on an error status).
  util::Result<void, TransportError> await_head() {
    pump([this] { return head_done_ && (status_ >= 300 || body_sent()); });
    if (head_done_) return {};
    if (result_ == CURLE_OK) {
      return util::Err{
          TransportError{"connection closed before the reply's head", false}};
    }
    if (result_ == CURLE_COULDNT_RESOLVE_HOST && agent_->resolution.on_resolve_failed) {
      agent_->resolution.on_resolve_failed(netloc_, error_text());
    }
    curl_off_t sent = 0;
    curl_easy_getinfo(handles_->easy, CURLINFO_REQUEST_SIZE, &sent);
    const bool before_sent = fails_before_sending(result_) && sent == 0;
    return util::Err{
        TransportError{error_text(), before_sent, result_ == CURLE_ABORTED_BY_CALLBACK}};
  }

  // Body bytes are copied from curl's receive buffer straight into `dst`, so a
  // large read (a whole message body) costs one copy in user space. What a
  // chunk from curl holds beyond `dst` waits in the spill buffer for the next
  // read, and the transfer stays paused until that has been taken.
  util::Result<size_t, util::IoError> read_some(uint8_t* dst, size_t capacity) {
    if (capacity == 0) return size_t{0};
    if (spill_pos_ < spill_.size()) {
      const size_t n = std::min(capacity, spill_.size() - spill_pos_);
      std::memcpy(dst, spill_.data() + spill_pos_, n);
      spill_pos_ += n;
      return n;
    }
    spill_.clear();
    spill_pos_ = 0;
    target_ = {dst, capacity};
    target_filled_ = 0;
    if (paused_) {
      paused_ = false;
      // May deliver the held-back chunk right away through on_body.
      curl_easy_pause(handles_->easy, CURLPAUSE_CONT);
    }
    pump([this] { return target_filled_ > 0; });
    const size_t n = target_filled_;
    target_ = {};
    target_filled_ = 0;
    if (n > 0) return n;
    if (result_ != CURLE_OK)
      return util::Err{util::IoError{io_kind(result_), error_text()}};
    return size_t{0};
  }

  bool body_sent() const {
    curl_off_t uploaded = 0;
    curl_easy_getinfo(handles_->easy, CURLINFO_SIZE_UPLOAD_T, &uploaded);
    return static_cast<size_t>(uploaded) >= body_size_;
  }

  uint16_t status() const { return status_; }
  std::string status_text() const { return status_text_; }
  std::vector<std::pair<std::string, std::string>> take_headers() {
    return std::move(headers_received_);
  }

 private:
  void configure_tls(CURL* easy) {
    curl_easy_setopt(easy, CURLOPT_SSLVERSION,
                     static_cast<long>(CURL_SSLVERSION_TLSv1_2));
    curl_easy_setopt(easy, CURLOPT_SSL_CIPHER_LIST, kTls12Ciphers);
    curl_easy_setopt(easy, CURLOPT_TLS13_CIPHERS, kTls13Ciphers);
    // The client's roots replace curl's defaults in every new TLS context.
    curl_easy_setopt(easy, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(easy, CURLOPT_CAPATH, nullptr);
    curl_easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, &install_roots);
    curl_easy_setopt(easy, CURLOPT_SSL_CTX_DATA, agent_->roots.x509_store());
  }

  // curl sends a request again by itself when a reused connection closes before
  // any reply. A request that must not run twice either streams its body through
  // callbacks that refuse the rewind such a resend needs (the send then fails), or,
  // having no body, goes out on a new connection.
  void configure_single_send(CURL* easy, const OutgoingRequest& request) {
    if (!request.send_once) return;
    if (request.body.empty()) {
      curl_easy_setopt(easy, CURLOPT_FRESH_CONNECT, 1L);
      return;
    }
    body_ = request.body;
    curl_easy_setopt(easy, CURLOPT_READFUNCTION, &Transfer::on_read_body);
    curl_easy_setopt(easy, CURLOPT_READDATA, this);
    curl_easy_setopt(easy, CURLOPT_SEEKFUNCTION, &Transfer::on_seek_body);
    curl_easy_setopt(easy, CURLOPT_SEEKDATA, this);
  }

  // The abort deadline of the sending thread's scope, checked at every progress
  // report.
  void configure_abort(CURL* easy) {
    abort_ = AbortScope::current();
    if (abort_.empty()) return;
    curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, &Transfer::on_progress);
    curl_easy_setopt(easy, CURLOPT_XFERINFODATA, this);
  }

  static int on_progress(void* self_ptr, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return AbortScope::passed(static_cast<Transfer*>(self_ptr)->abort_) ? 1 : 0;
  }

  // Every new connection opens its socket here, so it is where the resolver hears
  // of it.
  static curl_socket_t on_open_socket(void* self_ptr, curlsocktype,
                                      curl_sockaddr* address) {
    auto* self = static_cast<Transfer*>(self_ptr);
    if (self->agent_->resolution.on_new_connection) {
      self->agent_->resolution.on_new_connection(self->netloc_);
    }
    const curl_socket_t fd =
        ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
    // The probe count has no transfer option; idle time and interval are set by
    // the transfer library on the connected socket.
    if (fd >= 0 && address->socktype == SOCK_STREAM) {
      ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &kKeepaliveProbes,
                   sizeof kKeepaliveProbes);
    }
    return fd;
  }

  static size_t on_read_body(char* dst, size_t size, size_t count, void* self_ptr) {
    auto* self = static_cast<Transfer*>(self_ptr);
    const size_t n = std::min(size * count, self->body_.size() - self->body_pos_);
    std::copy_n(self->body_.data() + self->body_pos_, n, dst);
    self->body_pos_ += n;
    return n;
  }

  static int on_seek_body(void* self_ptr, curl_off_t offset, int origin) {
    auto* self = static_cast<Transfer*>(self_ptr);
    // Only a seek that changes nothing is allowed: nothing was sent yet.
    if (origin == SEEK_SET && offset == 0 && self->body_pos_ == 0)
      return CURL_SEEKFUNC_OK;
    return CURL_SEEKFUNC_FAIL;
  }

  static void configure_method(CURL* easy, const OutgoingRequest& request) {
    const bool has_body = !request.body.empty();
    if (request.method == "GET" && !has_body) {
      curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
      return;
    }
    if (request.method == "POST" || has_body) {
      curl_easy_setopt(easy, CURLOPT_POST, 1L);
      curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE,
                       static_cast<curl_off_t>(request.body.size()));
      // Run-once bodies stream through on_read_body instead (see above).
      if (!request.send_once || !has_body) {
        const void* fields =
            has_body ? static_cast<const void*>(request.body.data()) : "";
        curl_easy_setopt(easy, CURLOPT_POSTFIELDS, fields);
      }
      if (request.body.size() > kLargeBody) {
        curl_easy_setopt(easy, CURLOPT_UPLOAD_BUFFERSIZE, kLargeUploadBuffer);
      }
    }
    if (request.method != "POST") {
      const std::string method(request.method);
      curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.c_str());  // copied by curl
    }
  }

  template <class Pred>
  void pump(Pred ready) {
    // Without a deadline a wait ends only on activity; with one it wakes up often
    // enough to see the deadline moved by another thread.
    const int poll_ms =
        abort_.empty()
            ? 1000
            : static_cast<int>(std::chrono::milliseconds(kAbortCheckInterval).count());
    while (!done_ && !ready()) {
      if (AbortScope::passed(abort_)) {
        give_up();
        return;
      }
      int running = 0;
      curl_multi_perform(handles_->multi, &running);
      collect_completion();
      if (done_ || ready()) break;
      curl_multi_poll(handles_->multi, nullptr, 0, poll_ms, nullptr);
    }
  }

  // Ends the transfer as the progress callback would: removing the unfinished
  // handle later closes its connection.
  void give_up() {
    done_ = true;
    result_ = CURLE_ABORTED_BY_CALLBACK;
    std::snprintf(errbuf_, sizeof errbuf_, "%s",
                  "the request was given up by its sender");
  }

  void collect_completion() {
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(handles_->multi, &queued)) {
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == handles_->easy) {
        done_ = true;
        result_ = msg->data.result;
      }
    }
  }

  std::string error_text() const {
    std::string text = errbuf_[0] != '\0' ? errbuf_ : curl_easy_strerror(result_);
    return text;
  }

  static size_t on_header(char* data, size_t size, size_t count, void* self_ptr) {
    auto* self = static_cast<Transfer*>(self_ptr);
    std::string_view line(data, size * count);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
      line.remove_suffix(1);
    if (line.starts_with("HTTP/")) {
      // A new head (after an interim 1xx reply, the final one) starts afresh.
      self->headers_received_.clear();
      self->parse_status_line(line);
    } else if (line.empty()) {
      if (self->status_ >= 200) self->head_done_ = true;
    } else if (const size_t colon = line.find(':'); colon != std::string_view::npos) {
      std::string_view value = line.substr(colon + 1);
      while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) {
        value.remove_prefix(1);
      }
      self->headers_received_.emplace_back(std::string(line.substr(0, colon)),
                                           std::string(value));
    }
    return size * count;
  }

  void parse_status_line(std::string_view line) {
    // HTTP/1.1 200 OK
    const size_t first = line.find(' ');
    if (first == std::string_view::npos) return;
    std::string_view rest = line.substr(first + 1);
    const size_t second = rest.find(' ');
    std::string_view code = rest.substr(0, second);
    unsigned value = 0;
    for (char c : code) value = value * 10 + static_cast<unsigned>(c - '0');
    status_ = static_cast<uint16_t>(std::min(value, 65535u));
    status_text_ =
        second == std::string_view::npos ? "" : std::string(rest.substr(second + 1));
  }

  // Fills the reader's buffer first. Bytes beyond it are spilled, and receiving
  // pauses: curl delivers what it has already read from the socket (to the spill
  // buffer), and reads no more until the reader has taken it.
  static size_t on_body(char* data, size_t size, size_t count, void* self_ptr) {
    auto* self = static_cast<Transfer*>(self_ptr);
    const auto* bytes = reinterpret_cast<const uint8_t*>(data);
    const size_t n = size * count;
    self->head_done_ = true;
    const size_t direct = std::min(n, self->target_.size() - self->target_filled_);
    if (direct > 0) {
      std::memcpy(self->target_.data() + self->target_filled_, bytes, direct);
      self->target_filled_ += direct;
    }
    if (direct < n) {
      self->spill_.insert(self->spill_.end(), bytes + direct, bytes + n);
      if (!self->paused_) {
        self->paused_ = true;
        curl_easy_pause(self->handles_->easy, CURLPAUSE_RECV);
      }
    }
    return n;
  }

  std::shared_ptr<Agent::Impl> agent_;
  std::unique_ptr<HandlePair> handles_;
  AbortScope::Deadlines abort_;  // the transfer stops once one has passed
  curl_slist* headers_ = nullptr;
  curl_slist* connect_to_ = nullptr;
  char errbuf_[CURL_ERROR_SIZE] = {};

  std::string netloc_;  // host:port of the endpoint, for the resolver's events
  size_t body_size_ = 0;
  std::span<const uint8_t> body_;  // streamed by on_read_body for single sends
  size_t body_pos_ = 0;
  bool head_done_ = false;
  bool done_ = false;
  bool paused_ = false;
  CURLcode result_ = CURLE_OK;
  uint16_t status_ = 0;
  std::string status_text_;
  std::vector<std::pair<std::string, std::string>> headers_received_;
  std::span<uint8_t> target_;  // the reader's buffer while a read waits for body bytes
  size_t target_filled_ = 0;
  std::vector<uint8_t> spill_;  // body bytes received beyond the reader's buffer
  size_t spill_pos_ = 0;
};

class BodyStream : public util::InputStream {
 public:
  explicit BodyStream(std::unique_ptr<Transfer> transfer)
      : transfer_(std::move(transfer)) {}
  util::Result<size_t, util::IoError> read_some(uint8_t* dst, size_t capacity) override {
    if (!transfer_) return size_t{0};
    auto got = transfer_->read_some(dst, capacity);
    // At the end of the body the connection is free: it goes back to the pool now
    // rather than when the stream goes, so that the request that follows this
    // reply (often from the same thread) can reuse it.
    if (got.ok() && *got == 0 && capacity > 0) transfer_.reset();
    return got;
  }

 private:
  std::unique_ptr<Transfer> transfer_;  // null once the body has ended
};

// Parses `url` with the URL library; the error is its text.
struct UrlHandle {
  CURLU* url = curl_url();
  ~UrlHandle() { curl_url_cleanup(url); }

  std::string get(CURLUPart part, unsigned flags = 0) const {
    char* text = nullptr;
    if (curl_url_get(url, part, &text, flags) != CURLUE_OK) return "";
    std::string out(text);
    curl_free(text);
    return out;
  }
};

}  // namespace

util::Result<Agent, std::string> Agent::create(AgentOptions options) {
  global_init();
  auto impl = std::make_shared<Impl>();
  impl->roots = std::move(options.roots);
  impl->resolution = std::move(options.resolution);
  return Agent(std::move(impl));
}

namespace {

util::Result<Endpoint, std::string> endpoint_of(const UrlHandle& parsed,
                                                const HostResolution& resolution) {
  Endpoint endpoint;
  endpoint.url = parsed.get(CURLUPART_URL);
  endpoint.host = parsed.get(CURLUPART_HOST);
  const std::string scheme = parsed.get(CURLUPART_SCHEME);
  const std::string port = parsed.get(CURLUPART_PORT, CURLU_DEFAULT_PORT);
  endpoint.port = static_cast<uint16_t>(std::atoi(port.c_str()));
  endpoint.origin = scheme + "://" + endpoint.host + ":" + port;
  endpoint.netloc = endpoint.host + ":" + port;
  if (resolution.fixed_address) {
    const std::string& netloc = endpoint.netloc;
    if (auto address = resolution.fixed_address(netloc)) {
      endpoint.connect_to = netloc + ":" + *address + ":" + port;
    }
  }
  return endpoint;
}

}  // namespace

util::Result<Endpoint, std::string> Agent::endpoint(const std::string& url) const {
  global_init();
  UrlHandle parsed;
  if (CURLUcode rc = curl_url_set(parsed.url, CURLUPART_URL, url.c_str(), 0);
      rc != CURLUE_OK) {
    return util::Err{std::string(curl_url_strerror(rc))};
  }
  return endpoint_of(parsed, impl_->resolution);
}

util::Result<Endpoint, std::string> Agent::with_host(const Endpoint& base,
                                                     const std::string& host) const {
  UrlHandle parsed;
  if (CURLUcode rc = curl_url_set(parsed.url, CURLUPART_URL, base.url.c_str(), 0);
      rc != CURLUE_OK) {
    return util::Err{std::string(curl_url_strerror(rc))};
  }
  if (CURLUcode rc = curl_url_set(parsed.url, CURLUPART_HOST, host.c_str(), 0);
      rc != CURLUE_OK) {
    return util::Err{std::string(curl_url_strerror(rc))};
  }
  return endpoint_of(parsed, impl_->resolution);
}

util::Result<Reply, TransportError> Agent::send(const OutgoingRequest& request) const {
  const std::string destination =
      request.endpoint == nullptr
          ? std::string()
          : request.endpoint->origin + ' ' + request.endpoint->connect_to;
  if (AbortScope::passed()) {
    return util::Err{TransportError{"the request was given up before it was sent",
                                    /*before_request_sent=*/true, /*aborted=*/true}};
  }
  auto transfer = std::make_unique<Transfer>(impl_, impl_->take(destination));
  transfer->configure(request);
  UTIL_TRY(transfer->await_head());
  Reply reply;
  reply.response.status = transfer->status();
  reply.status_text = transfer->status_text();
  reply.response.headers = transfer->take_headers();
  reply.response.body = std::make_unique<BodyStream>(std::move(transfer));
  return reply;
}

}  // namespace client::http
