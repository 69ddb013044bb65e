/*
 * Serves the exporter's HTTP endpoints with Boost.Beast. start binds the acceptor, arms accepting
 * and runs the io_context on the network threads. Each accepted socket becomes a Session, which
 * reads one request head and passes the request to the worker pool, where answerRequest consults
 * the Prober. The resulting Reply is posted back to the connection's strand for writing. Sessions
 * stay alive only through the shared pointers their pending handlers capture. Impl's open count
 * and stopped flag are shared by the accept loop, the sessions and stop.
 */
#include "exporter/exporter_server.h"

#include <atomic>
#include <thread>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/url/parse.hpp>

namespace qv::exporter {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

// A new connection has 10 seconds to send its first request head. A kept-alive connection may then
// sit idle for up to 90 seconds between requests.
constexpr auto kFirstRequestTimeout = std::chrono::seconds(10);
constexpr auto kIdleTimeout = std::chrono::seconds(90);  // longer than any scrape interval in use
constexpr auto kWriteTimeout = std::chrono::seconds(30);
// Caps a request head at 16 KiB.
constexpr uint32_t kHeaderLimit = 16 * 1024;

constexpr std::string_view kIndex =
    "qvwarden-exporter\n\n"
    "/probe?target=NAME  the named agent's metrics, fetched now over its signed API\n"
    "/metrics            the exporter's own metrics\n";

Reply text(unsigned status, std::string body) {
  return Reply{status, "text/plain; charset=utf-8", std::move(body)};
}

}  // namespace

Result<ListenAddress> parseListenAddress(std::string_view text) {
  std::string_view host;
  std::string_view port;
  // Bracketed form: "[::1]:9858" gives host "::1" and port "9858". A missing ']' or anything other
  // than ':' right after it is invalid.
  if (!text.empty() && text[0] == '[') {
    size_t close = text.find(']');
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') {
      return fail(ErrorKind::kInvalid, "listen address must be HOST:PORT");
    }
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
  } else {
    size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) return fail(ErrorKind::kInvalid, "listen address must be HOST:PORT");
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  if (host.empty()) {
    return fail(ErrorKind::kRefused, "listen address " + std::string(text) +
                                         " means every address; write 0.0.0.0:PORT or [::]:PORT to mean that");
  }
  unsigned value = 0;
  // At most five digits, so the running value cannot overflow. "99999" passes the digit loop and
  // is rejected by the 65535 check.
  if (port.empty() || port.size() > 5) return fail(ErrorKind::kInvalid, "listen address has no valid port");
  for (char c : port) {
    if (c < '0' || c > '9') return fail(ErrorKind::kInvalid, "listen address has no valid port");
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value > 65535) return fail(ErrorKind::kInvalid, "listen address has no valid port");
  // Only the exact text "localhost" is mapped; every other host must already be an IP literal for
  // make_address to accept it.
  std::string h(host == "localhost" ? "127.0.0.1" : host);
  boost::system::error_code ec;
  asio::ip::make_address(h, ec);
  if (ec) return fail(ErrorKind::kInvalid, "listen host must be an IP address: " + std::string(host));
  return ListenAddress{h, static_cast<uint16_t>(value)};
}

Reply answerRequest(Prober& prober, std::string_view method, std::string_view target,
                    std::optional<std::string_view> scrapeTimeout) {
  // HEAD builds the same Reply as GET; the write step sends only its headers.
  if (method != "GET" && method != "HEAD") return text(405, "method not allowed\n");
  // Only origin form, a path with an optional query such as "/probe?target=a", parses; anything
  // else gets a 400.
  auto url = boost::urls::parse_origin_form(target);
  if (!url) return text(400, "bad request target\n");
  std::string path = url->path();
  if (path == "/") return text(200, std::string(kIndex));
  if (path == "/metrics") {
    return Reply{200, std::string(kExpositionContentType), prober.selfMetrics()};
  }
  if (path != "/probe") return text(404, "not found\n");
  std::optional<std::string> name;
  // Every parameter is scanned, so "?target=a&target=b" is refused rather than picking one.
  // Parameters other than target are ignored.
  for (auto param : url->params()) {
    if (param.key != "target") continue;
    if (name) return text(400, "target given more than once\n");
    name = param.value;
  }
  if (!name || name->empty()) return text(400, "missing target\n");
  // A name the Prober does not know gets a 400 before any probe runs.
  if (!prober.knows(*name)) return text(400, "unknown target\n");
  return Reply{200, std::string(kExpositionContentType), prober.probe(*name, fetchDeadline(scrapeTimeout))};
}

// Shared state: open counts live sessions against maxConnections, and stopped is set once by stop
// and then read by the accept loop and by sessions after each write.
struct ExporterServer::Impl {
  Prober& prober;
  ServerSettings settings;
  asio::io_context io;
  tcp::acceptor acceptor{io};
  asio::thread_pool workers;
  std::vector<std::thread> threads;
  std::atomic<unsigned> open{0};
  std::atomic<bool> stopped{false};

  // The worker pool's thread count, settings.workers, bounds how many probes run at once.
  Impl(Prober& p, ServerSettings s) : prober(p), settings(s), workers(s.workers) {}

  class Session : public std::enable_shared_from_this<Session> {
   public:
    Session(Impl& server, tcp::socket socket) : server_(server), stream_(std::move(socket)) {}
    // accept increments open before it constructs each Session, so this decrement keeps the count
    // balanced once the last handler releases the session.
    ~Session() { server_.open.fetch_sub(1); }

    // A fresh parser for each request, since a Beast parser handles a single message; first
    // selects the shorter first-request timeout.
    void read(bool first) {
      parser_.emplace();
      parser_->header_limit(kHeaderLimit);
      // A body limit of 0 makes any request that carries a body fail to read, so only bare request
      // heads are served.
      parser_->body_limit(0);
      stream_.expires_after(first ? std::chrono::seconds(kFirstRequestTimeout) : std::chrono::seconds(kIdleTimeout));
      http::async_read(stream_, buffer_, *parser_,
                       [self = shared_from_this()](beast::error_code ec, size_t) { self->onRead(ec); });
    }

   private:
    void onRead(beast::error_code ec) {
      if (ec) return close();
      // The timer is cleared while the probe runs on a worker, so a slow probe does not cut the
      // connection; write sets its own timeout.
      stream_.expires_never();
      auto& req = parser_->get();
      // Method, target, header and keep-alive are copied into the worker's lambda, so the worker
      // thread reads nothing from the parser.
      std::string method(req.method_string());
      std::string target(req.target());
      std::optional<std::string> timeout;
      if (auto it = req.find("X-Prometheus-Scrape-Timeout-Seconds"); it != req.end()) {
        timeout = std::string(it->value());
      }
      bool keepAlive = req.keep_alive();
      unsigned version = req.version();
      // The probe runs on the worker pool, never on a network thread. The reply is posted back to
      // the stream's executor, the connection's strand, so all socket work for this connection
      // stays serialized.
      asio::post(server_.workers, [self = shared_from_this(), method, target, timeout, keepAlive, version] {
        Reply reply = answerRequest(self->server_.prober, method, target,
                                    timeout ? std::optional<std::string_view>(*timeout) : std::nullopt);
        asio::post(self->stream_.get_executor(), [self, reply = std::move(reply), keepAlive, version,
                                                  head = method == "HEAD"]() mutable {
          self->write(std::move(reply), keepAlive, version, head);
        });
      });
    }

    void write(Reply reply, bool keepAlive, unsigned version, bool head) {
      auto res = std::make_shared<http::response<http::string_body>>(static_cast<http::status>(reply.status), version);
      res->set(http::field::server, "qvwarden-exporter");
      res->set(http::field::content_type, reply.contentType);
      res->set(http::field::cache_control, "no-store");
      // A 405 lists the allowed methods in its Allow header.
      if (reply.status == 405) res->set(http::field::allow, "GET, HEAD");
      res->keep_alive(keepAlive);
      // For HEAD the body is dropped but its length is kept. prepare_payload would set
      // Content-Length to 0, so the next lines restore the length a GET would have sent.
      size_t length = reply.body.size();
      if (!head) res->body() = std::move(reply.body);
      res->prepare_payload();
      if (head) res->content_length(length);
      stream_.expires_after(kWriteTimeout);
      if (head) {
        // For HEAD only the header is written, through a serializer; res and sr are captured so
        // they live until the write completes.
        auto sr = std::make_shared<http::response_serializer<http::string_body>>(*res);
        http::async_write_header(stream_, *sr, [self = shared_from_this(), res, sr, keepAlive](beast::error_code ec, size_t) {
          self->afterWrite(ec, keepAlive);
        });
        return;
      }
      http::async_write(stream_, *res, [self = shared_from_this(), res, keepAlive](beast::error_code ec, size_t) {
        self->afterWrite(ec, keepAlive);
      });
    }

    void afterWrite(beast::error_code ec, bool keepAlive) {
      // A write error, a request without keep-alive, or a stopped server ends the connection.
      // Otherwise the next request is read under the idle timeout.
      if (ec || !keepAlive || server_.stopped) return close();
      read(false);
    }

    // Errors are ignored because the peer may already be gone; no new handler is queued, so the
    // session is freed when its last handler returns.
    void close() {
      beast::error_code ignored;
      stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
      stream_.socket().close(ignored);
    }

    Impl& server_;
    beast::tcp_stream stream_;
    beast::flat_buffer buffer_;
    std::optional<http::request_parser<http::empty_body>> parser_;
  };

  void accept() {
    // Each socket gets its own strand, so one connection's handlers never run at the same time,
    // while separate connections run in parallel across the network threads.
    acceptor.async_accept(asio::make_strand(io), [this](beast::error_code ec, tcp::socket socket) {
      if (ec) {
        // After an accept error the loop re-arms, unless stop has closed the acceptor, which ends
        // the accept chain.
        if (!stopped && acceptor.is_open()) accept();
        return;
      }
      // fetch_add returns the count before this connection. With maxConnections 256 and 256
      // sessions open, the new socket is closed at once and the count is restored.
      if (open.fetch_add(1) >= settings.maxConnections) {
        open.fetch_sub(1);
        beast::error_code ignored;
        socket.close(ignored);
      } else {
        std::make_shared<Session>(*this, std::move(socket))->read(true);
      }
      accept();
    });
  }
};

ExporterServer::ExporterServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Result<std::unique_ptr<ExporterServer>> ExporterServer::start(const ListenAddress& address, Prober& prober,
                                                              ServerSettings settings) {
  auto impl = std::make_unique<Impl>(prober, settings);
  boost::system::error_code ec;
  tcp::endpoint endpoint(asio::ip::make_address(address.host, ec), address.port);
  if (ec) return fail(ErrorKind::kInvalid, "listen host must be an IP address");
  auto& a = impl->acceptor;
  a.open(endpoint.protocol(), ec);
  if (!ec) a.set_option(asio::socket_base::reuse_address(true), ec);
  // An IPv6 socket is made v6-only, so binding [::] does not also take IPv4 connections.
  if (!ec && endpoint.address().is_v6()) a.set_option(asio::ip::v6_only(true), ec);
  if (!ec) a.bind(endpoint, ec);
  if (!ec) a.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    return fail(ErrorKind::kUnavailable, "cannot listen on " + address.host + ":" +
                                             std::to_string(address.port) + ": " + ec.message());
  }
  // Accepting is armed before the threads start, so io.run has work to do and does not return at
  // once.
  impl->accept();
  // At least one network thread runs, even when ioThreads is 0.
  for (unsigned i = 0; i < std::max(1u, settings.ioThreads); ++i) {
    impl->threads.emplace_back([io = &impl->io] { io->run(); });
  }
  return std::unique_ptr<ExporterServer>(new ExporterServer(std::move(impl)));
}

ExporterServer::~ExporterServer() { stop(); }

// Returns 0 when the acceptor has no local endpoint, for example after it is closed.
uint16_t ExporterServer::port() const {
  boost::system::error_code ec;
  auto ep = impl_->acceptor.local_endpoint(ec);
  return ec ? 0 : ep.port();
}

void ExporterServer::stop() {
  // exchange makes a second call return at once, so the destructor's call after an explicit stop
  // does nothing.
  if (impl_->stopped.exchange(true)) return;
  // The acceptor is closed by a handler run on the io context, where its accept handler also runs.
  asio::post(impl_->io, [this] {
    boost::system::error_code ignored;
    impl_->acceptor.close(ignored);
  });
  impl_->workers.join();  // running probes end within their deadlines
  // After the workers drain, io.stop makes run return on every network thread, so open connections
  // get no further handlers; the threads are then joined.
  impl_->io.stop();
  for (auto& t : impl_->threads) t.join();
}

}  // namespace qv::exporter
