// A small blocking TLS client for tests: raw bytes over a real handshake, so
// tests can send what well-behaved clients never would (oversized or slow
// headers, stalled bodies, old protocol versions) and read answers back.
// Header-only; link OpenSSL::SSL.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qv::testing {

struct TlsClientOptions {
  int minVersion = 0;                         // e.g. TLS1_VERSION; 0 leaves the library default
  int maxVersion = 0;                         // e.g. TLS1_1_VERSION
  int securityLevel = -1;                     // 0 lets an old protocol be offered at all
  std::chrono::milliseconds timeout{10'000};  // per read or write
  std::string source{};                       // an IPv4 loopback source address to bind; "" any
};

struct RawResponse {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  std::optional<std::string> header(std::string_view name) const {
    for (const auto& [n, v] : headers) {
      if (n.size() == name.size() && strncasecmp(n.data(), name.data(), n.size()) == 0) return v;
    }
    return std::nullopt;
  }
};

class TlsTestClient {
 public:
  // Connects to 127.0.0.1 (or `host`, an IPv4 literal) and completes the handshake.
  static std::unique_ptr<TlsTestClient> connect(uint16_t port, std::string* error = nullptr,
                                                TlsClientOptions options = {},
                                                const std::string& host = "127.0.0.1") {
    ::signal(SIGPIPE, SIG_IGN);  // a server that hangs up must fail a write, not end the test
    auto client = std::unique_ptr<TlsTestClient>(new TlsTestClient());
    auto setError = [&](std::string text) {
      if (error) *error = std::move(text);
      return nullptr;
    };
    client->fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (client->fd_ < 0) return setError("socket failed");
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(options.timeout.count() / 1000);
    tv.tv_usec = static_cast<suseconds_t>((options.timeout.count() % 1000) * 1000);
    ::setsockopt(client->fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(client->fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    int one = 1;
    ::setsockopt(client->fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (!options.source.empty()) {
      sockaddr_in local{};
      local.sin_family = AF_INET;
      ::inet_pton(AF_INET, options.source.c_str(), &local.sin_addr);
      if (::bind(client->fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
        return setError("bind to " + options.source + " failed");
      }
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    ::inet_pton(AF_INET, host.c_str(), &addr.sin_addr);
    if (::connect(client->fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      return setError("connect failed");
    }
    client->ctx_ = SSL_CTX_new(TLS_client_method());
    if (options.securityLevel >= 0) SSL_CTX_set_security_level(client->ctx_, options.securityLevel);
    if (options.minVersion) SSL_CTX_set_min_proto_version(client->ctx_, options.minVersion);
    if (options.maxVersion) SSL_CTX_set_max_proto_version(client->ctx_, options.maxVersion);
    if (options.securityLevel == 0) SSL_CTX_set_cipher_list(client->ctx_, "ALL:@SECLEVEL=0");
    client->ssl_ = SSL_new(client->ctx_);
    SSL_set_fd(client->ssl_, client->fd_);
    if (SSL_connect(client->ssl_) != 1) {
      char buf[256];
      ERR_error_string_n(ERR_get_error(), buf, sizeof buf);
      return setError(std::string("handshake failed: ") + buf);
    }
    return client;
  }

  ~TlsTestClient() {
    if (ssl_) SSL_free(ssl_);
    if (ctx_) SSL_CTX_free(ctx_);
    if (fd_ >= 0) ::close(fd_);
  }

  bool send(std::string_view data) {
    while (!data.empty()) {
      int n = SSL_write(ssl_, data.data(), static_cast<int>(data.size()));
      if (n <= 0) return false;
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  // Reads one response: status line, headers, then a Content-Length body
  // (none for HEAD). nullopt when the connection ends first.
  std::optional<RawResponse> readResponse(bool headRequest = false) {
    size_t end;
    while ((end = buffer_.find("\r\n\r\n")) == std::string::npos) {
      if (!fill()) return std::nullopt;
    }
    std::string head = buffer_.substr(0, end);
    buffer_.erase(0, end + 4);
    RawResponse res;
    size_t lineEnd = head.find("\r\n");
    std::string statusLine = head.substr(0, lineEnd);
    if (statusLine.size() < 12) return std::nullopt;
    res.status = std::stoi(statusLine.substr(9, 3));
    size_t pos = lineEnd == std::string::npos ? head.size() : lineEnd + 2;
    while (pos < head.size()) {
      size_t next = head.find("\r\n", pos);
      if (next == std::string::npos) next = head.size();
      std::string line = head.substr(pos, next - pos);
      size_t colon = line.find(':');
      if (colon != std::string::npos) {
        std::string value = line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.erase(0, 1);
        res.headers.emplace_back(line.substr(0, colon), value);
      }
      pos = next + 2;
    }
    size_t length = 0;
    if (auto cl = res.header("Content-Length"); cl && !headRequest) length = std::stoul(*cl);
    while (buffer_.size() < length) {
      if (!fill()) return std::nullopt;
    }
    res.body = buffer_.substr(0, length);
    buffer_.erase(0, length);
    return res;
  }

  // True when the server ends the connection (close_notify, reset or EOF)
  // before the read time-out.
  bool peerClosed() {
    while (fill()) {
    }
    return !timedOut_;
  }

  // Lower-case hex SHA-256 of the server certificate's DER.
  std::string peerCertificateSha256() const {
    X509* cert = SSL_get1_peer_certificate(ssl_);
    if (!cert) return {};
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    X509_digest(cert, EVP_sha256(), digest, &len);
    X509_free(cert);
    static const char* kHex = "0123456789abcdef";
    std::string out;
    for (unsigned i = 0; i < len; ++i) {
      out += kHex[digest[i] >> 4];
      out += kHex[digest[i] & 15];
    }
    return out;
  }

  std::string protocol() const { return SSL_get_version(ssl_); }

 private:
  TlsTestClient() = default;

  bool fill() {
    char buf[16384];
    int n = SSL_read(ssl_, buf, sizeof buf);
    if (n > 0) {
      buffer_.append(buf, static_cast<size_t>(n));
      return true;
    }
    int err = SSL_get_error(ssl_, n);
    timedOut_ = err == SSL_ERROR_SYSCALL && (errno == EAGAIN || errno == EWOULDBLOCK);
    return false;
  }

  int fd_ = -1;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  std::string buffer_;
  bool timedOut_ = false;
};

}  // namespace qv::testing
