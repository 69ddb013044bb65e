// What the load drivers share: the built agent started as a child on a free
// loopback port with a fresh state directory and a token, and a TLS
// connection from a chosen 127.0.0.N source that sends requests and reads
// their status. Loopback only.
#pragma once

#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "support/free_port.h"
#include "support/loopback_client.h"

namespace qv::bench {

class BenchConn {
 public:
  static std::unique_ptr<BenchConn> open(const std::string& from, uint16_t port,
                                         int timeoutMs = 10000) {
    auto c = std::unique_ptr<BenchConn>(new BenchConn());
    c->fd_ = qv::testing::connectFromSource(
        from, port, {.timeout = std::chrono::milliseconds(timeoutMs), .resetOnClose = true});
    if (c->fd_ < 0) return nullptr;
    return c;
  }
  ~BenchConn() {
    if (ssl_) SSL_free(ssl_);
    if (fd_ >= 0) ::close(fd_);
  }
  BenchConn(const BenchConn&) = delete;
  BenchConn& operator=(const BenchConn&) = delete;

  bool handshake(SSL_CTX* ctx) {
    ssl_ = SSL_new(ctx);
    SSL_set_fd(ssl_, fd_);
    bool ok = SSL_connect(ssl_) == 1;
    ERR_clear_error();
    return ok;
  }
  // Blocking: sends a request and returns the status code (0 when the connection ended).
  int request(const std::string& text) {
    if (SSL_write(ssl_, text.data(), static_cast<int>(text.size())) <= 0) return fail();
    size_t end;
    while ((end = buffer_.find("\r\n\r\n")) == std::string::npos) {
      if (!readMore()) return fail();
    }
    int status = std::atoi(buffer_.c_str() + 9);
    size_t length = 0;
    if (auto p = buffer_.find("Content-Length: "); p != std::string::npos && p < end) {
      length = std::strtoul(buffer_.c_str() + p + 16, nullptr, 10);
    }
    buffer_.erase(0, end + 4);
    while (buffer_.size() < length) {
      if (!readMore()) return fail();
    }
    buffer_.erase(0, length);
    return status;
  }
  // For a driver that polls many connections from one thread.
  void makeNonBlocking() {
    ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK);
    SSL_set_mode(ssl_, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  }
  int fd() const { return fd_; }
  SSL* ssl() const { return ssl_; }

 private:
  BenchConn() = default;
  bool readMore() {
    char chunk[8192];
    int n = SSL_read(ssl_, chunk, sizeof chunk);
    if (n <= 0) return false;
    buffer_.append(chunk, static_cast<size_t>(n));
    return true;
  }
  int fail() {
    ERR_clear_error();
    return 0;
  }
  int fd_ = -1;
  SSL* ssl_ = nullptr;
  std::string buffer_;
};

// The agent as a child, its output discarded; stopped (SIGTERM, then SIGKILL
// after 5 s) and its directory removed when the object goes.
class BenchAgent {
 public:
  // `prefix` names the directory under /tmp; null when it cannot start.
  static std::unique_ptr<BenchAgent> start(const std::string& agentPath, const std::string& prefix,
                                           const std::string& token) {
    std::string pattern = "/tmp/" + prefix + "-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) return nullptr;
    auto agent = std::unique_ptr<BenchAgent>(new BenchAgent());
    agent->dir_ = pattern;
    agent->port_ = qv::testing::freePort();
    const std::string listen = "QVWARDEN_LISTEN=127.0.0.1:" + std::to_string(agent->port_);
    const std::string state = "QVWARDEN_STATE=" + agent->dir_ + "/state";
    const std::string tokenVar = "QVWARDEN_TOKEN=" + token;
    const std::string journal = "QVWARDEN_JOURNAL_DIR=" + agent->dir_ + "/journal";
    agent->pid_ = ::fork();
    if (agent->pid_ == 0) {
      int null = ::open("/dev/null", O_WRONLY);
      ::dup2(null, 1);
      ::dup2(null, 2);
      char* env[] = {const_cast<char*>("PATH=/usr/sbin:/usr/bin:/sbin:/bin"),
                     const_cast<char*>(listen.c_str()),
                     const_cast<char*>(state.c_str()),
                     const_cast<char*>(tokenVar.c_str()),
                     const_cast<char*>(journal.c_str()),
                     nullptr};
      char* args[] = {const_cast<char*>(agentPath.c_str()), nullptr};
      ::execve(args[0], args, env);
      ::_exit(127);
    }
    return agent;
  }
  ~BenchAgent() { stop(); }
  BenchAgent(const BenchAgent&) = delete;
  BenchAgent& operator=(const BenchAgent&) = delete;

  pid_t pid() const { return pid_; }
  uint16_t port() const { return port_; }
  bool alive() {
    int status = 0;
    if (!gone_ && pid_ > 0 && ::waitpid(pid_, &status, WNOHANG) == pid_) gone_ = true;
    return pid_ > 0 && !gone_;
  }
  void stop() {
    if (alive()) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      for (int i = 0; i < 100 && ::waitpid(pid_, &status, WNOHANG) == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
      gone_ = true;
    }
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
    dir_.clear();
  }
  // A first TLS connection from 127.0.0.1, retried (bounded) while the agent starts.
  std::unique_ptr<BenchConn> firstConnection(SSL_CTX* ctx) {
    std::unique_ptr<BenchConn> conn;
    for (int i = 0; i < 200 && !conn && alive(); ++i) {
      conn = BenchConn::open("127.0.0.1", port_);
      if (conn && !conn->handshake(ctx)) conn.reset();
      if (!conn) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return conn;
  }

 private:
  BenchAgent() = default;
  std::string dir_;
  uint16_t port_ = 0;
  pid_t pid_ = -1;
  bool gone_ = false;
};

}  // namespace qv::bench
