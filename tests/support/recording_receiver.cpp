// One I/O thread serves every connection; requests are recorded under a
// mutex so tests read them from their own thread. A silent receiver keeps
// each connection open with a read outstanding, so the client waits until
// its own time limit.
#include "support/recording_receiver.h"

#include <strings.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include "support/test_certificate.h"

namespace qv::testing {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

// Caps each request body at 16 MiB (16 << 20 = 16,777,216 bytes). A larger body makes the read
// fail, so that request is neither recorded nor answered, and its session ends.
constexpr size_t kBodyLimit = 16u << 20;

}  // namespace

// Scans in received order, so with duplicate headers the earliest wins. Lengths must match before
// the case-free compare, so "Host" never matches "Hos".
std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (n.size() == name.size() && strncasecmp(n.data(), name.data(), n.size()) == 0) return v;
  }
  return std::nullopt;
}

// Declared in this order so that destruction closes the acceptor, then the
// I/O context (and with it every session), then the TLS context.
struct RecordingReceiver::State {
  Transport transport = kHttp;
  TestCertificate certificate;
  asio::ssl::context tls{asio::ssl::context::tls_server};
  // A concurrency hint of 1 matches the single thread that runs this context, so every accept,
  // session and handler runs on that one thread.
  asio::io_context io{1};
  tcp::acceptor acceptor{io};
  uint16_t port = 0;
  std::thread thread;

  mutable std::mutex mutex;
  std::condition_variable recorded;
  std::vector<RecordedRequest> requests;
  // Starts with one default answer (200, no headers, empty body) so the script is never empty and
  // script.size() - 1 never wraps.
  std::vector<ScriptedAnswer> script{ScriptedAnswer{}};
  // Counts answers handed out. Past the end, std::min clamps to the last entry: with {409, 201,
  // 200}, requests get 409, 201, 200, 200, ...
  size_t next = 0;
  // When set, it takes precedence over the script. take() copies it under the lock and calls it
  // outside, so a responder that calls requests() does not block on this non-recursive mutex.
  std::function<ScriptedAnswer(const RecordedRequest&)> responder;
  bool silent = false;

  // Records the request; the answer to send, or nothing when silent.
  std::optional<ScriptedAnswer> take(RecordedRequest request) {
    // The request is recorded before silence or answers are checked, so requests() also lists
    // requests that get no answer.
    std::function<ScriptedAnswer(const RecordedRequest&)> compute;
    std::optional<ScriptedAnswer> answer;
    {
      std::lock_guard lock(mutex);
      requests.push_back(request);
      if (!silent) {
        if (responder) {
          compute = responder;
        } else {
          answer = script[std::min(next, script.size() - 1)];
          ++next;
        }
      }
    }
    // Notifies after the lock is released, so woken waitForRequests callers do not block again on
    // the mutex.
    recorded.notify_all();
    if (compute) answer = compute(request);
    return answer;
  }

  void accept();
};

namespace {

// Each async handler holds a shared_ptr to the session, so it lives while a handshake, read or
// write is pending. When one fails, or a reply without keep-alive is written, nothing holds it and
// the connection closes.
template <class Stream>
class Session : public std::enable_shared_from_this<Session<Stream>> {
 public:
  template <class... Args>
  Session(RecordingReceiver::State& state, Args&&... args)
      : state_(state), stream_(std::forward<Args>(args)...) {}

  void start() {
    auto self = this->shared_from_this();
    // HTTPS sessions finish the TLS server handshake before the first read; a failed handshake
    // drops the session.
    if constexpr (std::is_same_v<Stream, beast::ssl_stream<beast::tcp_stream>>) {
      stream_.async_handshake(asio::ssl::stream_base::server, [self](beast::error_code ec) {
        if (!ec) self->read();
      });
    } else {
      read();
    }
  }

 private:
  void read() {
    // A fresh parser for each request, since a request_parser handles one message. buffer_
    // persists, so bytes read past the previous message are kept for this one.
    parser_.emplace();
    parser_->body_limit(kBodyLimit);
    auto self = this->shared_from_this();
    http::async_read(stream_, buffer_, *parser_, [self](beast::error_code ec, size_t) {
      if (!ec) self->answer();
    });
  }

  void answer() {
    auto message = parser_->release();
    RecordedRequest request;
    request.method = std::string(message.method_string());
    request.target = std::string(message.target());
    for (const auto& field : message) {
      request.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    }
    request.body = std::move(message.body());
    std::optional<ScriptedAnswer> scripted = state_.take(std::move(request));
    if (!scripted) {  // silent: wait for a next request that never comes
      read();
      return;
    }
    // A member rather than a local, because async_write needs the response alive until its handler
    // runs.
    response_ = {};
    response_.version(11);
    response_.result(static_cast<unsigned>(scripted->status));
    for (const auto& [name, value] : scripted->headers) response_.insert(name, value);
    response_.body() = scripted->body;
    // Mirrors the client's keep-alive. The write handler reads again only when it is set;
    // otherwise the session ends after the reply.
    response_.keep_alive(message.keep_alive());
    response_.prepare_payload();
    auto self = this->shared_from_this();
    http::async_write(stream_, response_, [self](beast::error_code ec, size_t) {
      if (!ec && self->response_.keep_alive()) self->read();
    });
  }

  RecordingReceiver::State& state_;
  Stream stream_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  http::response<http::string_body> response_;
};

}  // namespace

void RecordingReceiver::State::accept() {
  // Re-arms the accept after starting each session, so connections keep being accepted until the
  // acceptor or context stops.
  acceptor.async_accept([this](beast::error_code ec, tcp::socket socket) {
    if (ec) return;  // closed: the receiver is stopping
    if (transport == kHttps) {
      std::make_shared<Session<beast::ssl_stream<beast::tcp_stream>>>(*this, std::move(socket), tls)
          ->start();
    } else {
      std::make_shared<Session<beast::tcp_stream>>(*this, std::move(socket))->start();
    }
    accept();
  });
}

// TLS is set up first, so a bad certificate throws before any socket opens. Port 0 lets the OS
// pick a free port, read back from local_endpoint().
RecordingReceiver::RecordingReceiver(Transport transport) : state_(std::make_shared<State>()) {
  State& s = *state_;
  s.transport = transport;
  if (transport == kHttps) {
    s.certificate = makeTestCertificate("qvwarden test receiver");
    beast::error_code ec;
    s.tls.use_certificate_chain(asio::buffer(s.certificate.certPem), ec);
    if (!ec) s.tls.use_private_key(asio::buffer(s.certificate.keyPem), asio::ssl::context::pem, ec);
    if (ec) throw std::runtime_error("test receiver TLS: " + ec.message());
  }
  tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), 0);
  s.acceptor.open(endpoint.protocol());
  s.acceptor.bind(endpoint);
  s.acceptor.listen();
  s.port = s.acceptor.local_endpoint().port();
  s.accept();
  // Starts last, after the first accept is queued, so run() has work and does not return at once.
  // Capturing s by reference holds because the destructor joins before state_ is released.
  s.thread = std::thread([&s] { s.io.run(); });
}

RecordingReceiver::~RecordingReceiver() {
  // stop() makes run() return without waiting for pending reads. The join must precede State's
  // destruction, since every handler refers to it.
  state_->io.stop();
  state_->thread.join();
}

uint16_t RecordingReceiver::port() const {
  return state_->port;
}

std::string RecordingReceiver::url() const {
  return std::string(state_->transport == kHttps ? "https" : "http") +
         "://127.0.0.1:" + std::to_string(state_->port);
}

std::string RecordingReceiver::fingerprint() const {
  return state_->certificate.fingerprint;
}

std::string RecordingReceiver::certificatePem() const {
  return state_->certificate.certPem;
}

void RecordingReceiver::answer(std::vector<int> statuses) {
  std::vector<ScriptedAnswer> answers;
  for (int status : statuses) {
    ScriptedAnswer one;
    one.status = status;
    answers.push_back(std::move(one));
  }
  answer(std::move(answers));
}

void RecordingReceiver::answer(std::vector<ScriptedAnswer> answers) {
  // An empty list falls back to the one default 200 answer, keeping the script non-empty for
  // take().
  if (answers.empty()) answers.push_back(ScriptedAnswer{});
  std::lock_guard lock(state_->mutex);
  state_->script = std::move(answers);
  state_->next = 0;
  // Cleared because take() prefers a responder, so a new script would otherwise never be used.
  state_->responder = nullptr;
}

void RecordingReceiver::answerWith(
    std::function<ScriptedAnswer(const RecordedRequest&)> responder) {
  std::lock_guard lock(state_->mutex);
  // Leaves the script and its position untouched; a later answer() clears the responder again.
  state_->responder = std::move(responder);
}

void RecordingReceiver::staySilent(bool silent) {
  std::lock_guard lock(state_->mutex);
  state_->silent = silent;
}

std::vector<RecordedRequest> RecordingReceiver::requests() const {
  std::lock_guard lock(state_->mutex);
  return state_->requests;
}

// Drops only the recorded requests. The script position `next` is kept, so answers continue where
// they left off.
void RecordingReceiver::clear() {
  std::lock_guard lock(state_->mutex);
  state_->requests.clear();
}

bool RecordingReceiver::waitForRequests(size_t count, std::chrono::milliseconds limit) {
  std::unique_lock lock(state_->mutex);
  // Counts every request recorded since construction or the last clear(), including those before
  // this call. Returns false when `limit` passes first.
  return state_->recorded.wait_for(lock, limit, [&] { return state_->requests.size() >= count; });
}

}  // namespace qv::testing
