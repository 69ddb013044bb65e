/*
 * Serves one scripted HTTPS answer on a loopback port, one connection at a time, from a single
 * background thread. The constructor makes a certificate and server context, binds a listener on
 * an OS-chosen port and starts run(). run() polls the listener and hands each connection to
 * handle(), which does the TLS handshake and reads the request head. handle() records the request
 * line and replies from a copy of the current answer taken under the mutex. serve() replaces that
 * answer for later connections, and waitForRequests() waits on the condition variable that
 * handle() signals.
 */
#include "release_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "support/test_certificate.h"

namespace qv::testing {

struct ReleaseServer::State {
  int listener = -1;
  uint16_t port = 0;
  std::string fingerprint;
  SSL_CTX* ctx = nullptr;
  // Atomic because the destructor writes it from the test's thread while run() reads it on the
  // server thread.
  std::atomic<bool> stopping{false};
  mutable std::mutex mutex;
  std::condition_variable changed;
  ReleaseAnswer answer;
  std::vector<std::string> requests;
  std::thread thread;

  void run();
  void handle(int fd);
};

namespace {

std::runtime_error failed(const char* what) {
  return std::runtime_error(std::string("release server: ") + what);
}

bool writeAll(SSL* ssl, std::string_view bytes) {
  while (!bytes.empty()) {
    // Writes at most 64 KiB per SSL_write and loops over partial writes; any failure returns
    // false.
    int chunk = static_cast<int>(bytes.size() < 65536 ? bytes.size() : 65536);
    int n = SSL_write(ssl, bytes.data(), chunk);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace

void ReleaseServer::State::run() {
  while (!stopping) {
    pollfd p{listener, POLLIN, 0};
    // The 100 ms poll timeout bounds how long the destructor waits after setting stopping.
    if (::poll(&p, 1, 100) <= 0) continue;
    int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    handle(fd);
    ::close(fd);
  }
}

void ReleaseServer::State::handle(int fd) {
  // A 5 s receive timeout keeps a client that connects and never sends from holding the only
  // thread; a timed-out read ends the head loop.
  timeval limit{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  SSL* ssl = SSL_new(ctx);
  SSL_set_fd(ssl, fd);
  if (SSL_accept(ssl) != 1) {
    SSL_free(ssl);
    return;
  }
  std::string head;
  char buffer[4096];
  // Reads only up to the blank line ending the headers, or 64 KiB; any request body is left
  // unread.
  while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
    int n = SSL_read(ssl, buffer, sizeof buffer);
    if (n <= 0) break;
    head.append(buffer, static_cast<size_t>(n));
  }
  ReleaseAnswer a;
  {
    std::lock_guard lock(mutex);
    // Keeps only the request line, e.g. "GET /x HTTP/1.1". A head without CRLF, including an empty
    // one, is recorded whole.
    requests.push_back(head.substr(0, head.find("\r\n")));
    a = answer;
  }
  changed.notify_all();
  // The delay comes after recording and notifying, so waitForRequests can return while the reply
  // is still pending.
  if (a.delay.count() > 0) std::this_thread::sleep_for(a.delay);
  std::string out = "HTTP/1.1 " + std::to_string(a.status) + " Scripted\r\nConnection: close\r\n";
  if (!a.location.empty()) out += "Location: " + a.location + "\r\n";
  if (a.chunked) {
    out += "Transfer-Encoding: chunked\r\n\r\n";
  } else {
    // declaredLength lets the header differ from the body sent. For example, a 10-byte body with
    // declaredLength 20 advertises 20, then the connection closes after 10.
    out +=
        "Content-Length: " + std::to_string(a.declaredLength.value_or(a.body.size())) + "\r\n\r\n";
  }
  bool sent = writeAll(ssl, out);
  if (sent && a.chunked) {
    std::string_view rest = a.body;
    char size[32];
    while (sent && !rest.empty()) {
      // Chunks of at most 1 MiB, sized in hex: 1,048,576 bytes gives "100000\r\n".
      std::string_view piece = rest.substr(0, 1 << 20);
      std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
      sent = writeAll(ssl, size) && writeAll(ssl, piece) && writeAll(ssl, "\r\n");
      rest.remove_prefix(piece.size());
    }
    if (sent) sent = writeAll(ssl, "0\r\n\r\n");
  } else if (sent) {
    sent = writeAll(ssl, a.body);
  }
  // close_notify is sent only after a full reply; run() closes the socket in either case.
  if (sent) SSL_shutdown(ssl);
  SSL_free(ssl);
}

ReleaseServer::ReleaseServer() : state_(std::make_shared<State>()) {
  // A client that stops reading mid-body must not end the test process.
  ::signal(SIGPIPE, SIG_IGN);
  const TestCertificate certificate = makeTestCertificate("qvwarden test releases");
  state_->fingerprint = certificate.fingerprint;
  state_->ctx = serverContextFor(certificate);
  state_->listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (state_->listener < 0 ||
      ::bind(state_->listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(state_->listener, 16) != 0 ||
      ::getsockname(state_->listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    throw failed("listen");
  }
  state_->port = ntohs(addr.sin_port);
  // The thread holds its own shared_ptr to State.
  state_->thread = std::thread([s = state_] { s->run(); });
}

ReleaseServer::~ReleaseServer() {
  state_->stopping = true;
  state_->thread.join();
  ::close(state_->listener);
  SSL_CTX_free(state_->ctx);
}

uint16_t ReleaseServer::port() const {
  return state_->port;
}

std::string ReleaseServer::url(const std::string& path) const {
  return "https://127.0.0.1:" + std::to_string(state_->port) + path;
}

std::string ReleaseServer::fingerprint() const {
  return state_->fingerprint;
}

void ReleaseServer::serve(ReleaseAnswer answer) {
  std::lock_guard lock(state_->mutex);
  // Only later connections see this; a reply in progress keeps the copy it took.
  state_->answer = std::move(answer);
}

std::vector<std::string> ReleaseServer::requests() const {
  std::lock_guard lock(state_->mutex);
  return state_->requests;
}

bool ReleaseServer::waitForRequests(size_t count, std::chrono::milliseconds limit) {
  std::unique_lock lock(state_->mutex);
  return state_->changed.wait_for(lock, limit, [&] { return state_->requests.size() >= count; });
}

}  // namespace qv::testing
