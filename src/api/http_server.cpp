#include "api/http_server.h"

#include <malloc.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <array>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <future>
#include <limits>
#include <map>
#include <mutex>
#include <thread>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "api/security_headers.h"
#include "core/log.h"
#include "core/text.h"
#include "http/http_answers.h"

namespace qv::api {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using TlsStream = beast::ssl_stream<beast::tcp_stream>;
// The same HTTP handling without TLS, over one end of a local socket pair;
// serveCleartextConnection() uses it to drive the server with raw bytes.
using CleartextStream = beast::basic_stream<asio::local::stream_protocol>;
using Strand = asio::strand<asio::io_context::executor_type>;

namespace {

// Modern suites only; the agent's own key is ECDSA, the RSA entries serve
// operators who bring their own certificate through a proxy set-up.
constexpr const char* kTls12Ciphers =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384:"
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-AES128-GCM-SHA256:"
    "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-RSA-CHACHA20-POLY1305";

// How long a closing connection waits for the peer's TLS close_notify.
constexpr std::chrono::milliseconds kCloseNotifyWait{1'000};
// A refused body is still arriving when the answer is sent; closing at once
// would reset the connection and could destroy the answer before the client
// reads it. Such a connection is half-closed and drained within these bounds.
constexpr std::chrono::milliseconds kUnreadBodyDrainWait{1'000};
constexpr size_t kUnreadBodyDrainLimit = 16 * 1024 * 1024;
// Part of the shutdown grace kept for closing what did not finish in time.
constexpr std::chrono::milliseconds kForceCloseReserve{300};

struct HostPort {
  std::string host;
  uint16_t port = 0;
};

Result<HostPort> splitHostPort(std::string_view endpoint) {
  std::string_view host;
  std::string_view port;
  if (!endpoint.empty() && endpoint.front() == '[') {
    size_t close = endpoint.find(']');
    if (close == std::string_view::npos || close + 1 >= endpoint.size() ||
        endpoint[close + 1] != ':') {
      return fail("address " + std::string(endpoint) + ": missing port in address");
    }
    host = endpoint.substr(1, close - 1);
    port = endpoint.substr(close + 2);
  } else {
    size_t colon = endpoint.rfind(':');
    if (colon == std::string_view::npos) {
      return fail("address " + std::string(endpoint) + ": missing port in address");
    }
    host = endpoint.substr(0, colon);
    port = endpoint.substr(colon + 1);
    if (host.find(':') != std::string_view::npos) {
      return fail("address " + std::string(endpoint) + ": too many colons in address");
    }
  }
  auto number = parseUint64(port);
  if (!number || *number > 65535)
    return fail("address " + std::string(endpoint) + ": invalid port");
  if (host.empty()) return fail("address " + std::string(endpoint) + ": missing host");
  return HostPort{std::string(host), static_cast<uint16_t>(*number)};
}

}  // namespace

bool splitTarget(std::string_view target, std::string& path, std::string& rawQuery) {
  if (target.empty()) return false;
  std::string_view rest = target;
  if (rest.front() != '/') {
    size_t scheme = rest.find("://");
    if (scheme == std::string_view::npos) return false;
    size_t slash = rest.find_first_of("/?", scheme + 3);
    rest = slash == std::string_view::npos ? std::string_view("/") : rest.substr(slash);
    if (rest.front() == '?') return false;
  }
  auto parts = cut(rest, "?");
  auto decoded = percentDecode(parts.before);
  if (!decoded) return false;
  path = std::move(*decoded);
  rawQuery.assign(parts.after);
  return true;
}

namespace {

bool temporaryAcceptError(const boost::system::error_code& ec) {
  switch (ec.value()) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case ECONNABORTED:
    case EINTR:
    case EAGAIN:
    case EPROTO:
    case EPERM:
      return ec.category() == boost::system::system_category();
    default:
      return false;
  }
}

std::string headerSafe(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (char c : value) {
    if (c != '\r' && c != '\n' && c != '\0') out += c;
  }
  return out;
}

}  // namespace

// What the server's shutdown needs of a connection, whatever its stream.
class SessionControl {
 public:
  virtual ~SessionControl() = default;
  virtual asio::any_io_executor executor() = 0;
  // Both must run on the session's executor.
  virtual void closeIfIdle() = 0;
  virtual void closeNow() = 0;
};

struct HttpServer::Impl {
  ServerOptions options;
  asio::ssl::context tls{asio::ssl::context::tls_server};
  asio::io_context ioc;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::vector<std::thread> ioThreads;
  // Handler threads start on demand, one more whenever every started one is
  // busy, up to options.workerThreads: an idle agent has none, a busy one the
  // peak it has needed.
  asio::io_context workers;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> workersWork;
  std::mutex workersMu;
  std::vector<std::thread> workerThreads;
  unsigned busyWorkers = 0;

  std::unordered_map<std::string, Route> routes;
  Middleware requestWrapper;
  ConnectionHook hook;

  // Body bytes the requests being read may hold, of kMaxBodyBytesInFlight.
  std::atomic<size_t> bodyBytesInFlight{0};
  std::mutex trimMu;

  std::atomic<bool> closing{false};
  std::atomic<uint64_t> nextConnection{1};
  mutable std::mutex mu;
  std::condition_variable drained;
  struct Listener {
    std::shared_ptr<tcp::acceptor> acceptor;
    Strand strand;
    bool serving = false;
  };
  std::map<uint64_t, Listener> listeners;
  uint64_t nextListener = 1;
  std::map<uint64_t, std::weak_ptr<SessionControl>> sessions;

  explicit Impl(ServerOptions opts)
      : options(std::move(opts)),
        ioc(static_cast<int>(std::max(1u, options.ioThreads))),
        workersWork(workers.get_executor()) {}

  // Before a handler is queued: makes sure a thread is free to run it.
  void reserveWorker() {
    std::lock_guard lock(workersMu);
    ++busyWorkers;
    if (busyWorkers > workerThreads.size() &&
        workerThreads.size() < std::max(1u, options.workerThreads)) {
      workerThreads.emplace_back([this] { workers.run(); });
    }
  }
  void releaseWorker() {
    std::lock_guard lock(workersMu);
    --busyWorkers;
  }

  bool callHook(const ConnectionInfo& info, ConnectionState state) {
    if (!hook) return true;
    try {
      return hook(info, state);
    } catch (const std::exception& e) {
      log::error("server", std::string("qvwarden: connection hook failed: ") + e.what());
    } catch (...) {
      log::error("server", "qvwarden: connection hook failed");
    }
    return true;
  }

  // Takes `bytes` (at least 1) of the in-flight allowance: what was taken,
  // or 0 when it would pass the allowance.
  size_t reserveBodyBytes(size_t bytes) {
    bytes = std::max<size_t>(bytes, 1);
    size_t held = bodyBytesInFlight.load();
    do {
      if (bytes > kMaxBodyBytesInFlight - std::min(held, kMaxBodyBytesInFlight)) return 0;
    } while (!bodyBytesInFlight.compare_exchange_weak(held, held + bytes));
    return bytes;
  }
  void releaseBodyBytes(size_t bytes) { bodyBytesInFlight -= bytes; }

  // Hands free heap pages back to the system (about a millisecond for the
  // agent's heap): one thread at a time, and only while no other large body
  // is held (it would be trimmed for nothing; its own end trims).
  void returnFreedMemory() {
    std::unique_lock lock(trimMu, std::try_to_lock);
    if (lock.owns_lock() && bodyBytesInFlight.load() < kTrimAfterBodyBytes) ::malloc_trim(0);
  }

  const Route* findRoute(const std::string& path) const {
    auto it = routes.find(path);
    return it == routes.end() ? nullptr : &it->second;
  }

  // Before the body: security headers, the server-wide wrapper, then what
  // the route's authentication can refuse from the header. Whether the
  // request goes on; when it does not, `res` holds the answer. Runs on the
  // network thread (both steps are quick by contract).
  bool admitHead(const Route* route, HttpRequest& req, HttpResponse& res) const {
    bool admitted = false;
    Handler admit = [&](HttpRequest& q, HttpResponse& r) {
      admitted = route == nullptr || !route->headCheck || route->headCheck(q, r);
    };
    guarded(req, res, [&](HttpRequest& q, HttpResponse& r) {
      if (requestWrapper) {
        requestWrapper(q, r, admit);
      } else {
        admit(q, r);
      }
    });
    return admitted;
  }

  // With the body read: security headers, then the route and its
  // authentication wrapper. Runs on a worker thread.
  void runPipeline(const Route* route, HttpRequest& req, HttpResponse& res) const {
    guarded(req, res, [route](HttpRequest& q, HttpResponse& r) {
      if (route == nullptr) {
        writeNotFound(r);
      } else if (route->auth) {
        route->auth(q, r, route->handler);
      } else {
        route->handler(q, r);
      }
    });
  }

  // `step` behind the security headers; a step that throws is a 500.
  void guarded(HttpRequest& req, HttpResponse& res, const Handler& step) const {
    try {
      securityHeaders(req, res, step);
    } catch (const std::exception& e) {
      log::error("server", "qvwarden: handler for " + req.path + " failed: " + e.what());
      res = HttpResponse{};
      writeError(res, 500, "internal server error");
    } catch (...) {
      log::error("server", "qvwarden: handler for " + req.path + " failed");
      res = HttpResponse{};
      writeError(res, 500, "internal server error");
    }
    // A handler that replaced the response must not drop them.
    for (const char* name : {"Cache-Control", "X-Content-Type-Options", "Referrer-Policy"}) {
      if (!res.header(name)) {
        setSecurityHeaders(res);
        break;
      }
    }
  }

  void startSession(tcp::socket socket);
  // Registers and runs an admitted connection; its id, or 0 when the hook refused it.
  template <class Stream, class Socket>
  uint64_t admitSession(Socket socket, ConnectionInfo info);
  void sessionEnded(const ConnectionInfo& info) {
    callHook(info, ConnectionState::kClosed);
    std::lock_guard lock(mu);
    sessions.erase(info.id);
    drained.notify_all();
  }
  asio::awaitable<void> acceptLoop(std::shared_ptr<tcp::acceptor> acceptor,
                                   std::promise<Status> done);
};

// One connection: TLS (the listeners) or cleartext (serveCleartextConnection).
template <class Stream>
class Session final : public SessionControl, public std::enable_shared_from_this<Session<Stream>> {
  static constexpr bool kTls = std::is_same_v<Stream, TlsStream>;

 public:
  template <class Socket>
  Session(HttpServer::Impl& server, Socket socket, ConnectionInfo info)
      : server_(server), stream_(makeStream(server, std::move(socket))), info_(std::move(info)) {}

  asio::any_io_executor executor() override { return stream_.get_executor(); }

  asio::awaitable<void> run(std::shared_ptr<Session> self) {
    try {
      co_await serveConnection();
    } catch (const std::exception& e) {
      log::error("server",
                 "qvwarden: connection from " + info_.remoteAddress + " failed: " + e.what());
    }
    closeNow();
    server_.sessionEnded(info_);
    (void)self;
  }

  void closeIfIdle() override {
    if (idle_) closeNow();
  }
  void closeNow() override {
    boost::system::error_code ec;
    lowest().socket().shutdown(asio::socket_base::shutdown_both, ec);
    lowest().close();
  }

 private:
  template <class Socket>
  static Stream makeStream(HttpServer::Impl& server, Socket socket) {
    if constexpr (kTls) {
      return Stream(beast::tcp_stream(std::move(socket)), server.tls);
    } else {
      (void)server;
      return Stream(std::move(socket));
    }
  }

  auto& lowest() { return beast::get_lowest_layer(stream_); }

  asio::awaitable<void> serveConnection() {
    const ServerLimits& limits = server_.options.limits;
    boost::system::error_code ec;

    if constexpr (kTls) {
      lowest().expires_after(limits.headerTimeout);
      co_await stream_.async_handshake(asio::ssl::stream_base::server,
                                       asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
    }

    beast::flat_buffer buffer;
    bool first = true;
    for (;;) {
      if (buffer.size() == 0) {
        if (!first) server_.callHook(info_, ConnectionState::kIdle);
        idle_ = true;
        if (server_.closing) co_return;
        lowest().expires_after(first ? limits.headerTimeout : limits.idleTimeout);
        size_t n = co_await stream_.async_read_some(buffer.prepare(4096),
                                                    asio::redirect_error(asio::use_awaitable, ec));
        idle_ = false;
        if (ec) co_return;
        buffer.commit(n);
      }
      first = false;
      server_.callHook(info_, ConnectionState::kActive);
      bool keepAlive = co_await serveOneRequest(buffer);
      if (!keepAlive) break;
    }
    if (unreadBody_) {
      // The peer is still sending and would not answer a close_notify now.
      co_await drainUnreadBody();
      // A flood of refused uploads leaves its connections' buffers freed but
      // kept by the allocator; hand them back now and then.
      server_.returnFreedMemory();
      co_return;
    }
    if constexpr (kTls) {
      lowest().expires_after(kCloseNotifyWait);
      co_await stream_.async_shutdown(asio::redirect_error(asio::use_awaitable, ec));
    } else {
      lowest().socket().shutdown(asio::socket_base::shutdown_send, ec);
    }
  }

  // Half-closes the connection so the answer and a FIN reach the client, then
  // discards what it still sends until it stops, bounded in time and bytes.
  asio::awaitable<void> drainUnreadBody() {
    boost::system::error_code ec;
    lowest().socket().shutdown(asio::socket_base::shutdown_send, ec);
    lowest().expires_after(kUnreadBodyDrainWait);
    std::array<char, 16384> scratch;
    size_t drained = 0;
    while (!ec && drained < kUnreadBodyDrainLimit) {
      drained += co_await lowest().async_read_some(asio::buffer(scratch),
                                                   asio::redirect_error(asio::use_awaitable, ec));
    }
  }

  enum class HeaderRead { kDone, kTooLarge, kMalformed, kEnded };

  // Reads the request line and fields into the parser. The size limit covers
  // the whole header block, request line included: the parser is never
  // offered more than what is left of it, and a block still unfinished when
  // the allowance is used up is too large. (The parser's own limit counts the
  // request line and the fields separately, each up to the limit.)
  asio::awaitable<HeaderRead> readHeader(beast::flat_buffer& buffer,
                                         http::request_parser<http::string_body>& parser) {
    const size_t limit = server_.options.limits.maxHeaderBytes;
    size_t consumed = 0;
    boost::system::error_code ec;
    for (;;) {
      if (buffer.size() > 0) {
        const size_t offered = std::min(buffer.size(), limit - consumed);
        size_t used = parser.put(asio::buffer(buffer.data().data(), offered), ec);
        buffer.consume(used);
        consumed += used;
        if (parser.is_header_done()) co_return HeaderRead::kDone;
        if (ec == http::error::header_limit) co_return HeaderRead::kTooLarge;
        if (ec && ec != http::error::need_more) co_return HeaderRead::kMalformed;
        // The parser consumes whole lines only; what it left is an
        // unfinished line that counts against the allowance as well.
        if (consumed + buffer.size() >= limit) co_return HeaderRead::kTooLarge;
      }
      size_t n = co_await stream_.async_read_some(buffer.prepare(4096),
                                                  asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return HeaderRead::kEnded;  // end of stream, time-out or reset: no answer
      buffer.commit(n);
    }
  }

  // Reads, answers and writes one request; whether the connection goes on.
  asio::awaitable<bool> serveOneRequest(beast::flat_buffer& buffer) {
    const ServerLimits& limits = server_.options.limits;
    boost::system::error_code ec;
    auto start = std::chrono::steady_clock::now();

    http::request_parser<http::string_body> parser;
    parser.header_limit(static_cast<std::uint32_t>(limits.maxHeaderBytes));
    // The route's limit is known only once the path is read.
    parser.body_limit(std::numeric_limits<std::uint64_t>::max());
    lowest().expires_at(start + limits.headerTimeout);
    switch (co_await readHeader(buffer, parser)) {
      case HeaderRead::kDone:
        break;
      case HeaderRead::kTooLarge:
        co_await writeRefusal(431, "431 Request Header Fields Too Large");
        co_return false;
      case HeaderRead::kMalformed:
        co_await writeRefusal(400, "400 Bad Request");
        co_return false;
      case HeaderRead::kEnded:
        co_return false;
    }

    auto& head = parser.get();
    HttpRequest req;
    req.method.assign(head.method_string());
    req.target.assign(head.target());
    if (!splitTarget(req.target, req.path, req.rawQuery)) {
      co_await writeRefusal(400, "400 Bad Request");
      co_return false;
    }
    const Route* route = server_.findRoute(req.path);
    const size_t limit = route != nullptr ? route->bodyLimit : kDefaultBodyLimit;
    const unsigned version = head.version();
    for (const auto& field : head) {
      req.headers.push_back({std::string(field.name_string()), std::string(field.value())});
    }
    req.remoteAddress = info_.remoteAddress;
    req.remotePort = info_.remotePort;
    req.connectionID = info_.id;

    bool tooLarge = false;
    auto length = parser.content_length();
    if (length && *length > limit) tooLarge = true;
    req.bodyTooLarge = tooLarge;
    // What is refused here is answered without reading the body; the
    // connection then ends (its rest is drained, bounded) if one was coming.
    const bool bodyComing = !parser.is_done();
    {
      HttpResponse refusal;
      bool admitted = server_.admitHead(route, req, refusal);
      if (admitted && bodyComing && !tooLarge) {
        reserved_ = server_.reserveBodyBytes(length ? static_cast<size_t>(*length) : limit);
        if (reserved_ == 0) {
          refusal = HttpResponse{};
          setSecurityHeaders(refusal);
          refusal.setHeader("Retry-After", "1");
          writeError(refusal, 503, "server busy");
          admitted = false;
        }
      }
      if (!admitted) {
        unreadBody_ = bodyComing;
        bool keep = head.keep_alive() && !bodyComing && !server_.closing;
        bool written = co_await writeResponse(refusal, version, keep, req.method == "HEAD");
        co_return written && keep;
      }
    }
    struct ReleaseBody {
      Session& session;
      ~ReleaseBody() { session.releaseBodyBytes(); }
    } releaseBody{*this};

    if (!tooLarge && bodyComing) {
      parser.body_limit(limit);
      auto expect = head[http::field::expect];
      if (head.version() >= 11 && equalFoldAscii(expect, "100-continue")) {
        http::response<http::empty_body> cont{http::status::continue_, head.version()};
        lowest().expires_after(limits.writeTimeout);
        co_await http::async_write(stream_, cont, asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return false;
      }
      lowest().expires_at(start + limits.readTimeout);
      co_await http::async_read(stream_, buffer, parser,
                                asio::redirect_error(asio::use_awaitable, ec));
      if (ec == http::error::body_limit) {
        tooLarge = true;
      } else if (ec) {
        co_return false;  // a time-out or a broken body closes without an answer
      }
    }

    bool keepAlive = head.keep_alive() && !tooLarge;
    unreadBody_ = tooLarge;
    if (!tooLarge) req.body = std::move(parser.get().body());
    req.bodyTooLarge = tooLarge;

    HttpResponse res;
    lowest().expires_never();  // handler time is bounded by the handlers themselves
    HttpServer::Impl& server = server_;
    server.reserveWorker();
    co_await asio::co_spawn(
        server_.workers,
        [&]() -> asio::awaitable<void> {
          struct Release {
            HttpServer::Impl& server;
            ~Release() { server.releaseWorker(); }
          } release{server};
          server.runPipeline(route, req, res);
          co_return;
        },
        asio::use_awaitable);

    keepAlive = keepAlive && !server_.closing;
    const bool large = req.body.size() >= kTrimAfterBodyBytes;
    bool written = co_await writeResponse(res, version, keepAlive, req.method == "HEAD");
    if (large) {
      // The body and what was decoded from it are freed by now.
      req = HttpRequest{};
      res = HttpResponse{};
      releaseBodyBytes();
      server_.returnFreedMemory();
    }
    co_return written&& keepAlive;
  }

  void releaseBodyBytes() {
    if (reserved_ != 0) server_.releaseBodyBytes(reserved_);
    reserved_ = 0;
  }

  asio::awaitable<bool> writeResponse(const HttpResponse& res, unsigned version, bool keepAlive,
                                      bool headOnly) {
    boost::system::error_code ec;
    lowest().expires_after(server_.options.limits.writeTimeout);
    if (headOnly) {
      http::response<http::empty_body> out;
      out.result(static_cast<unsigned>(res.status));
      out.version(version);
      for (const auto& h : res.headers) out.insert(headerSafe(h.name), headerSafe(h.value));
      out.keep_alive(keepAlive);
      if (res.status >= 200 && res.status != 204 && res.status != 304)
        out.content_length(res.body.size());
      co_await http::async_write(stream_, out, asio::redirect_error(asio::use_awaitable, ec));
    } else {
      http::response<http::string_body> out;
      out.result(static_cast<unsigned>(res.status));
      out.version(version);
      for (const auto& h : res.headers) out.insert(headerSafe(h.name), headerSafe(h.value));
      out.keep_alive(keepAlive);
      out.body() = res.body;
      out.prepare_payload();
      co_await http::async_write(stream_, out, asio::redirect_error(asio::use_awaitable, ec));
    }
    co_return !ec;
  }

  // An answer the server gives itself before any route runs; the
  // connection closes after it.
  asio::awaitable<void> writeRefusal(int status, std::string_view message) {
    HttpResponse res;
    setSecurityHeaders(res);
    writeError(res, status, message);
    co_await writeResponse(res, 11, false, false);
  }

  HttpServer::Impl& server_;
  Stream stream_;
  ConnectionInfo info_;
  bool idle_ = false;        // touched only on the session's strand
  bool unreadBody_ = false;  // the last request's body was refused, not read
  size_t reserved_ = 0;      // of the server's in-flight body allowance, for this request
};

template <class Stream, class Socket>
uint64_t HttpServer::Impl::admitSession(Socket socket, ConnectionInfo info) {
  info.id = nextConnection++;
  if (!callHook(info, ConnectionState::kNew)) {
    boost::system::error_code ec;
    socket.close(ec);
    return 0;
  }
  auto session = std::make_shared<Session<Stream>>(*this, std::move(socket), info);
  {
    std::lock_guard lock(mu);
    sessions[info.id] = session;
  }
  asio::co_spawn(session->executor(), session->run(session), asio::detached);
  return info.id;
}

void HttpServer::Impl::startSession(tcp::socket socket) {
  boost::system::error_code ec;
  auto remote = socket.remote_endpoint(ec);
  if (ec) {
    socket.close(ec);
    return;
  }
  // Answers are small and written whole; Nagle would hold them for the peer's delayed ACK.
  socket.set_option(tcp::no_delay(true), ec);
  ConnectionInfo info;
  info.remoteAddress = remote.address().to_string();
  info.remotePort = remote.port();
  admitSession<TlsStream>(std::move(socket), std::move(info));
}

asio::awaitable<void> HttpServer::Impl::acceptLoop(std::shared_ptr<tcp::acceptor> acceptor,
                                                   std::promise<Status> done) {
  Status result = ok();
  std::chrono::milliseconds backoff{0};
  for (;;) {
    boost::system::error_code ec;
    tcp::socket socket(asio::make_strand(ioc));
    co_await acceptor->async_accept(socket, asio::redirect_error(asio::use_awaitable, ec));
    if (closing) {
      result = fail(ErrorKind::kClosed, std::string(kServerClosed));
      break;
    }
    if (ec) {
      if (temporaryAcceptError(ec)) {
        backoff = backoff.count() == 0 ? std::chrono::milliseconds(5)
                                       : std::min(backoff * 2, std::chrono::milliseconds(1'000));
        asio::steady_timer timer(co_await asio::this_coro::executor, backoff);
        co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        continue;
      }
      result = fail("accept tcp: " + ec.message(), ec.value());
      break;
    }
    backoff = std::chrono::milliseconds(0);
    startSession(std::move(socket));
  }
  boost::system::error_code ignored;
  acceptor->close(ignored);
  done.set_value(std::move(result));
}

bool isServerClosed(const Error& error) {
  return error.kind == ErrorKind::kClosed;
}

HttpServer::HttpServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Result<std::unique_ptr<HttpServer>> HttpServer::create(ServerOptions options) {
  auto impl = std::make_unique<Impl>(std::move(options));
  SSL_CTX* ctx = impl->tls.native_handle();
  impl->tls.set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                        asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                        asio::ssl::context::no_tlsv1_1 | asio::ssl::context::single_dh_use);
  SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE);
  if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1 ||
      SSL_CTX_set_cipher_list(ctx, kTls12Ciphers) != 1) {
    return fail("TLS settings refused by the TLS library");
  }
  boost::system::error_code ec;
  impl->tls.use_certificate_chain(asio::buffer(impl->options.certificatePem), ec);
  if (ec) return fail("load TLS certificate: " + ec.message());
  impl->tls.use_private_key(asio::buffer(impl->options.privateKeyPem), asio::ssl::context::pem, ec);
  if (ec) return fail("load TLS private key: " + ec.message());
  if (SSL_CTX_check_private_key(ctx) != 1)
    return fail("TLS private key does not match the certificate");

  impl->work.emplace(impl->ioc.get_executor());
  for (unsigned i = 0; i < std::max(1u, impl->options.ioThreads); ++i) {
    impl->ioThreads.emplace_back([io = &impl->ioc] { io->run(); });
  }
  return std::unique_ptr<HttpServer>(new HttpServer(std::move(impl)));
}

HttpServer::~HttpServer() {
  impl_->closing = true;
  impl_->work.reset();
  impl_->ioc.stop();
  for (auto& t : impl_->ioThreads) t.join();
  impl_->workersWork.reset();
  impl_->workers.stop();
  // Joined outside the lock: a handler that is finishing releases its worker
  // under it.
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(impl_->workersMu);
    threads.swap(impl_->workerThreads);
  }
  for (auto& t : threads) t.join();
}

void HttpServer::addRoute(Route route) {
  std::string path = route.path;
  impl_->routes[path] = std::move(route);
}

void HttpServer::setRequestWrapper(Middleware wrapper) {
  impl_->requestWrapper = std::move(wrapper);
}
void HttpServer::setConnectionHook(ConnectionHook hook) {
  impl_->hook = std::move(hook);
}

const std::string& HttpServer::address() const {
  return impl_->options.address;
}

Result<uint64_t> HttpServer::listen(const std::string& endpoint) {
  if (impl_->closing) return fail(ErrorKind::kClosed, std::string(kServerClosed));
  auto hostPort = splitHostPort(endpoint);
  if (!hostPort) return fail("listen tcp " + endpoint + ": " + hostPort.error().message);
  boost::system::error_code ec;
  auto address = asio::ip::make_address(hostPort->host, ec);
  if (ec)
    return fail("listen tcp " + endpoint + ": lookup " + hostPort->host + ": not an IP address");

  Strand strand = asio::make_strand(impl_->ioc);
  auto acceptor = std::make_shared<tcp::acceptor>(strand);
  tcp::endpoint ep(address, hostPort->port);
  acceptor->open(ep.protocol(), ec);
  if (ec) return fail("listen tcp " + endpoint + ": socket: " + ec.message(), ec.value());
  acceptor->set_option(asio::socket_base::reuse_address(true), ec);
  if (address.is_v6()) acceptor->set_option(asio::ip::v6_only(true), ec);
  acceptor->bind(ep, ec);
  if (ec) return fail("listen tcp " + endpoint + ": bind: " + ec.message(), ec.value());
  acceptor->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail("listen tcp " + endpoint + ": listen: " + ec.message(), ec.value());

  std::lock_guard lock(impl_->mu);
  if (impl_->closing) return fail(ErrorKind::kClosed, std::string(kServerClosed));
  uint64_t id = impl_->nextListener++;
  impl_->listeners.emplace(id, Impl::Listener{std::move(acceptor), strand, false});
  return id;
}

uint16_t HttpServer::listenerPort(uint64_t listener) const {
  std::lock_guard lock(impl_->mu);
  auto it = impl_->listeners.find(listener);
  if (it == impl_->listeners.end()) return 0;
  boost::system::error_code ec;
  auto ep = it->second.acceptor->local_endpoint(ec);
  return ec ? 0 : ep.port();
}

Status HttpServer::serve(uint64_t listener) {
  std::promise<Status> done;
  auto result = done.get_future();
  {
    std::lock_guard lock(impl_->mu);
    auto it = impl_->listeners.find(listener);
    if (impl_->closing) return fail(ErrorKind::kClosed, std::string(kServerClosed));
    if (it == impl_->listeners.end() || it->second.serving) return fail("listener is not open");
    it->second.serving = true;
    asio::co_spawn(it->second.strand, impl_->acceptLoop(it->second.acceptor, std::move(done)),
                   asio::detached);
  }
  Status status = result.get();
  std::lock_guard lock(impl_->mu);
  impl_->listeners.erase(listener);
  return status;
}

void HttpServer::shutdown(std::chrono::milliseconds grace) {
  auto deadline = std::chrono::steady_clock::now() + grace;
  impl_->closing = true;
  std::vector<std::shared_ptr<SessionControl>> open;
  {
    std::lock_guard lock(impl_->mu);
    for (auto& [id, l] : impl_->listeners) {
      asio::post(l.strand, [acceptor = l.acceptor] {
        boost::system::error_code ec;
        acceptor->close(ec);
      });
    }
    for (auto& [id, weak] : impl_->sessions) {
      if (auto s = weak.lock()) open.push_back(std::move(s));
    }
  }
  for (auto& s : open) asio::post(s->executor(), [s] { s->closeIfIdle(); });
  open.clear();

  std::unique_lock lock(impl_->mu);
  auto drainBy = deadline - kForceCloseReserve;
  impl_->drained.wait_until(lock, drainBy, [&] { return impl_->sessions.empty(); });
  if (impl_->sessions.empty()) return;
  for (auto& [id, weak] : impl_->sessions) {
    if (auto s = weak.lock()) open.push_back(std::move(s));
  }
  lock.unlock();
  for (auto& s : open) asio::post(s->executor(), [s] { s->closeNow(); });
  open.clear();
  lock.lock();
  impl_->drained.wait_until(lock, deadline, [&] { return impl_->sessions.empty(); });
}

namespace {

// The peer's side of a cleartext exchange: sends `input`, then ends its
// sending, and reads whatever comes back until the server closes, the
// output limit is reached or the deadline passes.
std::string exchangeOverSocket(int fd, std::string_view input, size_t outputLimit,
                               std::chrono::steady_clock::time_point deadline) {
  std::string output;
  size_t sent = 0;
  bool sending = true;
  if (input.empty()) {
    ::shutdown(fd, SHUT_WR);
    sending = false;
  }
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, static_cast<short>(POLLIN | (sending ? POLLOUT : 0)), 0};
    int ready = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), 1'000)));
    if (ready < 0 && errno != EINTR) break;
    if (ready <= 0) continue;
    if (sending && (p.revents & (POLLOUT | POLLERR | POLLHUP))) {
      ssize_t n = ::send(fd, input.data() + sent, std::min<size_t>(input.size() - sent, 65'536),
                         MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) sent += static_cast<size_t>(n);
      if ((n < 0 && errno != EAGAIN && errno != EINTR) || sent == input.size()) {
        ::shutdown(fd, SHUT_WR);  // the server has stopped reading, or all is sent
        sending = false;
      }
    }
    if (p.revents & (POLLIN | POLLERR | POLLHUP)) {
      char chunk[16384];
      ssize_t n = ::recv(fd, chunk, sizeof chunk, MSG_DONTWAIT);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) break;
      if (n > 0)
        output.append(chunk, std::min(static_cast<size_t>(n), outputLimit - output.size()));
      if (output.size() >= outputLimit) break;
    }
  }
  return output;
}

}  // namespace

std::string HttpServer::serveCleartextConnection(std::string_view input, const ConnectionInfo& peer,
                                                 size_t outputLimit) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return {};
  const ServerLimits& limits = impl_->options.limits;
  auto deadline = std::chrono::steady_clock::now() + limits.readTimeout + limits.writeTimeout +
                  kUnreadBodyDrainWait;
  asio::local::stream_protocol::socket serverEnd(asio::make_strand(impl_->ioc));
  boost::system::error_code ec;
  serverEnd.assign(asio::local::stream_protocol(), fds[0], ec);
  if (ec) {
    ::close(fds[0]);
    ::close(fds[1]);
    return {};
  }
  uint64_t id = impl_->admitSession<CleartextStream>(std::move(serverEnd), peer);
  std::string output = exchangeOverSocket(fds[1], input, outputLimit, deadline);
  ::close(fds[1]);
  if (id != 0) {
    // Returns once the connection's close has reached the hook.
    std::unique_lock lock(impl_->mu);
    impl_->drained.wait_until(lock, deadline, [&] { return impl_->sessions.count(id) == 0; });
  }
  return output;
}

}  // namespace qv::api
