// The health probes against real peers on loopback: the agent's own HTTPS
// server with its self-signed identity, scripted plain-HTTP peers and TCP
// listeners.
#include "watchdog/health_probes.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "api/http_server.h"
#include "base/unique_fd.h"
#include "core/text.h"
#include "core/tls_identity.h"
#include "support/fakes/fake_database_probe.h"
#include "support/free_port.h"
#include "support/recording_receiver.h"
#include "support/temp_dir.h"

namespace qv::watchdog {
namespace {

using namespace std::chrono_literals;
using qv::testing::RecordingReceiver;

// Builds a web watch; expectCode 0 or a negative value accepts any status below 500, and pin is
// the expected certificate fingerprint.
Watch watch(std::string check, std::string target, int64_t expectCode = 0, std::string pin = "") {
  Watch w;
  w.service = "web";
  w.check = std::move(check);
  w.target = std::move(target);
  w.expectCode = expectCode;
  w.tlsFingerprint = std::move(pin);
  return w;
}

// A loopback listener that answers every connection from a script once the
// request's headers are in: `head` after `delay`, then the body: none (the
// connection is closed), endless bytes, or nothing more on an open connection,
// each until the client hangs up.
class ScriptedPeer {
 public:
  // kClose ends after the head, kEndless streams 4096-byte chunks, and kStall keeps the connection
  // open and silent.
  enum Body { kClose, kEndless, kStall };

  // Binds an ephemeral loopback port and listens before starting the serving thread, so connects
  // succeed as soon as construction returns.
  ScriptedPeer(std::string head, std::chrono::milliseconds delay = 0ms, Body body = kClose)
      : head_(std::move(head)), delay_(delay), body_(body) {
    listener_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(listener_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(listener_.get(), 8), 0);
    socklen_t len = sizeof addr;
    ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    server_ = std::thread([this] { run(); });
  }
  // Sets the stop flag under the mutex, wakes a serve() sleeping through its delay, and shuts the
  // listener down before joining, so join returns even in the middle of a delay or a stream.
  ~ScriptedPeer() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    wake_.notify_all();
    ::shutdown(listener_.get(), SHUT_RDWR);
    server_.join();
  }

  std::string hostPort() const { return "127.0.0.1:" + std::to_string(port_); }
  std::string port() const { return std::to_string(port_); }
  std::string url() const { return "http://" + hostPort() + "/health"; }
  // Atomic because the serving thread sets it while the test thread reads it.
  bool answered() const { return answered_; }

 private:
  bool stopping() {
    std::lock_guard lock(mu_);
    return stopping_;
  }

  // Polls so a stop request is seen while waiting for a client.
  void run() {
    while (!stopping()) {
      pollfd p{listener_.get(), POLLIN, 0};
      // A 50 ms poll bounds how long a stop request goes unseen; timeouts and poll errors just
      // loop.
      if (::poll(&p, 1, 50) <= 0) continue;
      UniqueFd conn(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      // A failed accept goes back to polling.
      if (!conn) continue;
      serve(conn.get());
    }
  }

  // Reads until the blank line that ends the headers, or until 64 KiB, and gives up silently if
  // the client closes first; a request body is never read.
  void serve(int fd) {
    std::string request;
    char buf[2048];
    while (request.find("\r\n\r\n") == std::string::npos && request.size() < 65536) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return;
      request.append(buf, static_cast<size_t>(n));
    }
    {
      std::unique_lock lock(mu_);
      // With a predicate, wait_for returns true only if stopping_ became true before the delay ran
      // out, and in that case nothing is sent.
      if (wake_.wait_for(lock, delay_, [this] { return stopping_; })) return;
    }
    // Set before the bytes go out: the client may have judged the answer
    // before this thread runs again.
    answered_ = true;
    if (!sendAll(fd, head_)) return;
    // A well-formed chunk: hex size 1000 is 4096, followed by that many 'x' bytes and CRLF, so the
    // stream stays valid for as long as it runs.
    const std::string chunk = "1000\r\n" + std::string(4096, 'x') + "\r\n";
    // Ends when the client closes, because send then fails, or when the peer is stopping.
    while (body_ == kEndless && !stopping() && sendAll(fd, chunk)) {
    }
    // Holds the connection open and silent; a readable socket whose recv returns 0 or an error
    // means the client hung up.
    while (body_ == kStall && !stopping()) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 50) > 0 && ::recv(fd, buf, sizeof buf, 0) <= 0) return;
    }
  }

  static bool sendAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
      // MSG_NOSIGNAL turns a write to a closed connection into an error return instead of SIGPIPE.
      ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  std::string head_;
  std::chrono::milliseconds delay_;
  Body body_;
  UniqueFd listener_;
  uint16_t port_ = 0;
  std::mutex mu_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::atomic<bool> answered_{false};
  std::thread server_;
};

// The agent's own HTTPS server, with an identity made by loadOrCreateCert,
// answering 200 on "/health".
class AgentPeer {
 public:
  // Makes a fresh certificate in its own temp directory, serves "/health" over TLS on an ephemeral
  // loopback port, and runs serve() on a separate thread through std::async.
  AgentPeer() {
    auto identity = loadOrCreateCert(dir_.path());
    EXPECT_TRUE(identity) << (identity ? "" : identity.error().message);
    fingerprint_ = identity->fingerprint;
    api::ServerOptions options;
    options.address = "127.0.0.1:0";
    options.certificatePem = identity->certificatePem;
    options.privateKeyPem = identity->privateKeyPem;
    auto created = api::HttpServer::create(options);
    EXPECT_TRUE(created) << (created ? "" : created.error().message);
    server_ = std::move(*created);
    server_->addRoute({.path = "/health",
                       .handler =
                           [](api::HttpRequest&, api::HttpResponse& res) {
                             res.status = 200;
                             res.body = "ok";
                           },
                       .auth = {},
                       .bodyLimit = api::kDefaultBodyLimit});
    auto id = server_->listen("127.0.0.1:0");
    EXPECT_TRUE(id);
    port_ = server_->listenerPort(*id);
    // The future holds the status from serve(); the destructor waits on it, so the server thread
    // ends before the peer goes away.
    served_ = std::async(std::launch::async, [this, id = *id] { return server_->serve(id); });
  }
  // shutdown makes serve() return, allowing it 2000 ms; get() then waits for the async thread to
  // finish.
  ~AgentPeer() {
    server_->shutdown(2000ms);
    (void)served_.get();
  }

  // Passing another host name such as localhost reaches the same listener under a name the
  // certificate does not carry.
  std::string url(std::string_view host = "127.0.0.1") const {
    return "https://" + std::string(host) + ":" + std::to_string(port_) + "/health";
  }
  const std::string& fingerprint() const { return fingerprint_; }

 private:
  qv::testing::TempDir dir_;
  std::string fingerprint_;
  std::unique_ptr<api::HttpServer> server_;
  uint16_t port_ = 0;
  std::future<Status> served_;
};

// "ab12..." -> "AB:12:..."
std::string colonPairsUpper(std::string_view hex) {
  // Takes two characters per step and puts ':' between pairs; an odd length leaves a single last
  // character.
  std::string out;
  for (size_t i = 0; i < hex.size(); i += 2) {
    if (!out.empty()) out += ':';
    out += toUpperAscii(hex.substr(i, 2));
  }
  return out;
}

// A second certificate from its own directory gives a different fingerprint; if creation fails, 64
// 'a' characters are returned instead.
std::string otherFingerprint() {
  qv::testing::TempDir dir;
  auto identity = loadOrCreateCert(dir.path());
  EXPECT_TRUE(identity);
  return identity ? identity->fingerprint : std::string(64, 'a');
}

// Trust comes from the pin alone: with no pin the self-signed certificate fails, while the
// matching fingerprint passes even under a host name the certificate lacks, and also in
// colon-separated upper case. A pin one character short does not decode, so ordinary verification
// applies and fails.
TEST(HealthProbes, HttpsIsTrustedByThePinOnly) {
  AgentPeer agent;
  const std::string other = otherFingerprint();
  ASSERT_NE(other, agent.fingerprint());
  struct Case {
    const char* name;
    std::string url;
    std::string pin;
    bool healthy;
  };
  const std::vector<Case> cases = {
      {"no pin: the self-signed certificate is refused", agent.url(), "", false},
      {"the right pin", agent.url(), agent.fingerprint(), true},
      {"the right pin under a host name the certificate does not carry", agent.url("localhost"),
       agent.fingerprint(), true},
      {"the right pin in upper case with colons", agent.url(), colonPairsUpper(agent.fingerprint()),
       true},
      {"the pin of another certificate", agent.url(), other, false},
      {"a pin that does not decode: normal verification", agent.url(),
       agent.fingerprint().substr(1), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(httpHealthy(watch("https", c.url, 0, c.pin), 6s), c.healthy);
  }
}

// A positive expectCode must match exactly, while 0 or a negative value accepts any status below
// 500. Redirects are not followed: the receiver sees exactly one request, and 302 counts as
// healthy.
TEST(HealthProbes, HttpStatusIsJudgedAgainstTheExpectedCode) {
  RecordingReceiver unavailable;
  unavailable.answer(std::vector<int>{503});
  RecordingReceiver redirect;
  redirect.answer(std::vector<int>{302});
  RecordingReceiver notFound;
  notFound.answer(std::vector<int>{404});
  struct Case {
    const char* name;
    std::string url;
    int64_t expectCode;
    bool healthy;
  };
  const std::vector<Case> cases = {
      {"503, any status below 500 expected", unavailable.url() + "/health", 0, false},
      {"503 expected", unavailable.url() + "/health", 503, true},
      {"302 is not followed and counts as an answer", redirect.url() + "/health", 0, true},
      {"404 with a negative code: below 500", notFound.url() + "/health", -1, true},
      {"404 when 200 is expected", notFound.url() + "/health", 200, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(httpHealthy(watch("http", c.url, c.expectCode), 6s), c.healthy);
  }
  EXPECT_EQ(redirect.requests().size(), 1u);
}

TEST(HealthProbes, AnEndlessBodyIsJudgedByItsStatusUnread) {
  // A time-out would make either unhealthy: healthy means judged on the headers.
  ScriptedPeer streaming("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", 0ms,
                         ScriptedPeer::kEndless);
  // The peer never stops sending chunks, so only a probe that stops after the status line can
  // finish inside 6 s.
  EXPECT_TRUE(httpHealthy(watch("http", streaming.url()), 6s));
  EXPECT_TRUE(streaming.answered());
  // Content-Length promises 100000 bytes that never arrive; 503 matches the expected code without
  // them being read, so the watch is healthy.
  ScriptedPeer stalled("HTTP/1.1 503 Service Unavailable\r\nContent-Length: 100000\r\n\r\n", 0ms,
                       ScriptedPeer::kStall);
  EXPECT_TRUE(httpHealthy(watch("http", stalled.url(), 503), 6s));
}

// The peer waits 7000 ms before writing, past the 6 s budget. answered() is read while the peer is
// still inside that wait, and the destructor then wakes it so nothing is sent.
TEST(HealthProbes, AnAnswerAfterSevenSecondsIsUnhealthy) {
  ScriptedPeer slow("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", 7000ms);
  EXPECT_FALSE(httpHealthy(watch("http", slow.url()), 6s));
  EXPECT_FALSE(slow.answered());  // the probe gave up before the answer came
}

// An empty head makes a peer that accepts and holds each connection until the client leaves.
// Targets must be host:port with a non-empty host and a port from 1 to 65535; IPv6 hosts need
// brackets, and surrounding spaces are trimmed.
TEST(HealthProbes, TcpNeedsAnEstablishedConnection) {
  ScriptedPeer open("");
  const std::string openPort = open.port();
  const std::string closedPort = std::to_string(qv::testing::freePort());
  struct Case {
    const char* name;
    std::string target;
    bool reachable;
  };
  const std::vector<Case> cases = {
      {"an open port", "127.0.0.1:" + openPort, true},
      {"a name, resolved asynchronously", "localhost:" + openPort, true},
      {"surrounding space", "  127.0.0.1:" + openPort + " ", true},
      {"a closed port: refused", "127.0.0.1:" + closedPort, false},
      {"no port", "127.0.0.1", false},
      {"port 0", "127.0.0.1:0", false},
      {"port out of range", "127.0.0.1:65536", false},
      {"empty host", ":" + openPort, false},
      {"an unbracketed IPv6 host", "::1:" + openPort, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(tcpReachable(c.target, 4s), c.reachable);
  }
}

// setPGHealthy marks "postgresql" unhealthy here and "postgres" comes back healthy, so each kind
// is checked under both names: three kinds times two watches gives six calls.
TEST(HealthProbes, PostgresKindsAreAskedOfTheDatabaseProbes) {
  qv::testing::FakeDatabaseProbe databases;
  databases.setPGHealthy("postgresql", false);
  // The service callback always answers true, so a false result can only come from the database
  // probes.
  WatchProbes probes([](std::string_view) { return true; }, databases);
  for (const char* kind : {"pg", " Postgres ", "POSTGRESQL"}) {
    Watch w = watch(kind, "5432");
    w.service = "postgresql";
    EXPECT_FALSE(probes.watchHealthy(w)) << kind;
    w.service = "postgres";
    EXPECT_TRUE(probes.watchHealthy(w)) << kind;
  }
  EXPECT_EQ(databases.calls().size(), 6u);
}

// Kinds and targets are trimmed and compared without case. Service checks pass the trimmed name to
// the callback. The mysql kind, postgres without database probes, and unknown kinds are unhealthy
// and never call it.
TEST(HealthProbes, WatchesAreDispatchedByTrimmedKindOnTheTrimmedTarget) {
  ScriptedPeer peer("HTTP/1.1 204 No Content\r\n\r\n");
  const std::string hostPort = peer.hostPort();
  std::vector<std::string> asked;
  // Records each service name it is asked about and reports only redis as running.
  WatchProbes probes([&](std::string_view service) {
    asked.emplace_back(service);
    return service == "redis";
  });
  auto serviceWatch = [](std::string check, std::string service) {
    Watch w;
    w.check = std::move(check);
    w.service = std::move(service);
    return w;
  };
  struct Case {
    const char* name;
    Watch watch;
    bool healthy;
    std::vector<std::string> asked;
  };
  const std::vector<Case> cases = {
      {"empty kind is a service check", serviceWatch("", "redis"), true, {"redis"}},
      {"service kind in another case, name trimmed",
       serviceWatch(" Service ", " redis "),
       true,
       {"redis"}},
      {"a service that is not running", serviceWatch("service", "nginx"), false, {"nginx"}},
      {"tcp in upper case on a stored target with spaces",
       watch(" TCP ", " " + hostPort + " "),
       true,
       {}},
      {"http on a stored target with spaces", watch("HTTP", " " + peer.url() + "\t"), true, {}},
      {"mysql is asked of the database probes, never here", watch("mysql", hostPort), false, {}},
      {"postgres without the database probes", watch("pg", hostPort), false, {}},
      {"an unknown kind", watch("ping", hostPort), false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Cleared for each case so the expected list covers only that case's own calls.
    asked.clear();
    EXPECT_EQ(probes.watchHealthy(c.watch), c.healthy);
    EXPECT_EQ(asked, c.asked);
  }
}

}  // namespace
}  // namespace qv::watchdog
