// The built agent serving HTTPS as an operator runs it: the listening line and
// its fingerprint, /health over real TLS, the server's own refusals, the
// identity refusals at start-up, late endpoints, slow clients and SIGTERM.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <regex>
#include <thread>

#include "support/agent_process.h"
#include "support/free_port.h"
#include "support/temp_dir.h"
#include "support/tls_test_client.h"

namespace qv {
namespace {

using namespace std::chrono_literals;
using testing::RawResponse;
using testing::TempDir;
using testing::TlsTestClient;

using qv::testing::freePort;

// A running agent on a fresh loopback port whose listening line names its
// endpoints and fingerprint.
struct Agent : testing::AgentProcess {
  explicit Agent(std::string state, std::string extraListen = "")
      : AgentProcess({.state = std::move(state), .extraListen = std::move(extraListen)}) {
    // Every test that builds an Agent also checks the stdout line, which must name the endpoint
    // from listen() and the certificate hash from fingerprint().
    EXPECT_THAT(process().out(),
                ::testing::HasSubstr("qvwarden 1.29.0 listening on https://" + listen() +
                                     " (cert sha256=" + fingerprint() + ")\n"));
  }

  // Each call opens a new TLS connection. A failed handshake records a test failure with the
  // client's error text and still returns null, so callers must check the result.
  std::unique_ptr<TlsTestClient> client(testing::TlsClientOptions options = {}) {
    std::string error;
    auto c = TlsTestClient::connect(port(), &error, options);
    if (!c) ADD_FAILURE() << "no TLS connection: " << error;
    return c;
  }
};

TEST(AgentServer, HealthAndTheServersOwnAnswers) {
  TempDir dir;
  Agent agent(dir.file("state"));
  auto c = agent.client();
  ASSERT_NE(c, nullptr);
  // The certificate the server presents over TLS must hash to the fingerprint printed in the
  // listening line.
  EXPECT_EQ(c->peerCertificateSha256(), agent.fingerprint());

  struct Case {
    std::string what, request;
    int status;
    std::string body;  // exact, or "" when checked separately
    bool head = false;
  };
  // All cases run in order on the one connection c. A single 65,537-byte header value is expected
  // to draw 431, and that body isn't compared.
  const std::vector<Case> cases = {
      {"GET", "GET /health HTTP/1.1\r\nHost: a\r\n\r\n", 200, ""},
      {"HEAD: no body", "HEAD /health HTTP/1.1\r\nHost: a\r\n\r\n", 200, "", true},
      {"POST", "POST /health HTTP/1.1\r\nHost: a\r\nContent-Length: 0\r\n\r\n", 405,
       "method not allowed\n"},
      {"trailing slash", "GET /health/ HTTP/1.1\r\nHost: a\r\n\r\n", 404, "404 page not found\n"},
      {"oversized headers",
       "GET /health HTTP/1.1\r\nHost: a\r\nX-Big: " + std::string(65'537, 'b') + "\r\n\r\n", 431,
       ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.what);
    ASSERT_TRUE(c->send(tc.request));
    // tc.head tells the reader that no body follows, even though a Content-Length is sent.
    auto res = c->readResponse(tc.head);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, tc.status);
    // The three response headers are required on every status, including the 404, 405 and 431 the
    // server produces itself.
    EXPECT_EQ(res->header("Cache-Control"), "no-store");
    EXPECT_EQ(res->header("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(res->header("Referrer-Policy"), "no-referrer");
    if (!tc.body.empty()) {
      EXPECT_EQ(res->body, tc.body);
    }
    if (tc.status == 405) {
      EXPECT_EQ(res->header("Allow"), "GET, HEAD");
    }
    if (tc.what == "GET") {
      EXPECT_EQ(res->header("Content-Type"), "application/json");
      // The pattern fixes the key order, schema 1, ok:true and a trailing newline, and allows only
      // lower-case letters and digits in arch.
      std::regex shape(
          R"(\{"arch":"[a-z0-9]+","name":"[^"]*","ok":true,"os":"[^"]+","schema":1,"version":"1\.29\.0"\}\n)");
      EXPECT_TRUE(std::regex_match(res->body, shape)) << res->body;
    }
    if (tc.head) {
      EXPECT_EQ(res->body, "");
      // A HEAD answer keeps the GET body's Content-Length, so the header must be present and
      // nonzero while the body stays empty.
      EXPECT_NE(res->header("Content-Length").value_or("0"), "0");
    }
  }

  std::string error;
  // A client limited to TLS 1.0 and 1.1 at security level 0 must fail the handshake, so neither
  // version is accepted.
  EXPECT_EQ(TlsTestClient::connect(
                agent.port(), &error,
                {.minVersion = TLS1_VERSION, .maxVersion = TLS1_1_VERSION, .securityLevel = 0}),
            nullptr);
  EXPECT_NE(error.find("handshake failed"), std::string::npos) << error;
}

TEST(AgentServer, IdentityIsCreatedOnceAndKept) {
  TempDir dir;
  std::string first;
  {
    Agent agent(dir.file("state"));
    // The inner scope ends the first agent before its files are checked and the folder is used
    // again.
    first = agent.fingerprint();
  }
  // After the first start, each of the three identity files must exist with mode 0600.
  for (const char* name : {"agent-cert.pem", "agent-key.pem", "agent-id"}) {
    struct stat st {};
    ASSERT_EQ(::stat(dir.file(std::string("state/") + name).c_str(), &st), 0) << name;
    EXPECT_EQ(st.st_mode & 0777, 0600u) << name;
  }
  // A second start on the same state reuses the stored certificate, so the fingerprint is
  // unchanged.
  Agent again(dir.file("state"));
  EXPECT_EQ(again.fingerprint(), first);
}

// A write killed before its rename leaves a temporary file that the next
// start removes; the files beside it stay as they are.
TEST(AgentServer, AStartRemovesWhatInterruptedWritesLeft) {
  TempDir dir;
  { Agent first(dir.file("state")); }
  const std::string state = dir.file("state");
  // The certificate is read before the stray files are written, so the test can show later that it
  // was left untouched.
  const std::string certificate = testing::readWholeFile(state + "/agent-cert.pem");
  dir.write("state/.agent-cert.pem.tmp-0123456789abcdef", "half a certificate");
  dir.write("state/.agent-id.tmp-fedcba9876543210", "");
  dir.write("state/notes.txt", "the operator's own");
  // No gone.json exists beside this file, and it must survive. The two temporary files whose
  // targets, agent-cert.pem and agent-id, do exist must go.
  dir.write("state/.gone.json.tmp-00112233445566aa", "possibly the only copy");
  Agent again(state);
  EXPECT_FALSE(std::filesystem::exists(state + "/.agent-cert.pem.tmp-0123456789abcdef"));
  EXPECT_FALSE(std::filesystem::exists(state + "/.agent-id.tmp-fedcba9876543210"));
  EXPECT_EQ(testing::readWholeFile(state + "/notes.txt"), "the operator's own");
  EXPECT_TRUE(std::filesystem::exists(state + "/.gone.json.tmp-00112233445566aa"));
  EXPECT_EQ(testing::readWholeFile(state + "/agent-cert.pem"), certificate);
  // The message counts exactly the two files that were deleted.
  EXPECT_THAT(again.process().err(),
              ::testing::HasSubstr("qvwarden: removed 2 temporary file(s) of interrupted state writes\n"));
}

// Maps each direct entry's name to its contents, or to "link" for a symbolic link. Two equal
// results mean no entry was added, removed or rewritten; subfolders are not read.
std::map<std::string, std::string> snapshot(const std::string& dir) {
  std::map<std::string, std::string> files;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    files[e.path().filename()] = e.is_symlink() ? "link" : testing::readWholeFile(e.path());
  }
  return files;
}

TEST(AgentServer, DamagedIdentityEndsStartUpWithoutWritingAnything) {
  TempDir other;
  { Agent donor(other.file("state")); }
  const std::string cert = testing::readWholeFile(other.file("state/agent-cert.pem"));
  const std::string key = testing::readWholeFile(other.file("state/agent-key.pem"));
  TempDir second;
  { Agent donor(second.file("state")); }
  const std::string otherKey = testing::readWholeFile(second.file("state/agent-key.pem"));

  struct Case {
    std::string what;
    std::function<void(const TempDir&)> prepare;
    std::string message;
  };
  // A key with no certificate and a certificate reached through a link are both incomplete or
  // unsafe; a mismatched pair is invalid; an upper-case agent id is refused even when the
  // certificate and key are correct.
  const std::vector<Case> cases = {
      {"only the key", [&](const TempDir& d) { d.write("state/agent-key.pem", key); },
       "qvwarden: TLS cert error: stored TLS identity is incomplete or unsafe\n"},
      {"certificate is a link",
       [&](const TempDir& d) {
         d.write("elsewhere.pem", cert);
         d.write("state/agent-key.pem", key);
         std::filesystem::create_symlink(d.file("elsewhere.pem"), d.file("state/agent-cert.pem"));
       },
       "qvwarden: TLS cert error: stored TLS identity is incomplete or unsafe\n"},
      {"pair of two identities",
       [&](const TempDir& d) {
         d.write("state/agent-cert.pem", cert);
         d.write("state/agent-key.pem", otherKey);
       },
       "qvwarden: TLS cert error: stored TLS identity is invalid\n"},
      {"agent id in upper case",
       [&](const TempDir& d) {
         d.write("state/agent-cert.pem", cert);
         d.write("state/agent-key.pem", key);
         d.write("state/agent-id", "0123456789ABCDEF0123456789ABCDEF");
       },
       "qvwarden: stable agent identity error: stored agent id is invalid\n"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.what);
    TempDir d;
    tc.prepare(d);
    ::chmod(d.file("state").c_str(), 0700);
    auto before = snapshot(d.file("state"));
    // runAgentToEnd waits for the agent to exit. Start-up must end with status 1, exactly that one
    // message on stderr and nothing on stdout.
    auto r = testing::runAgentToEnd({.state = d.file("state")});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, tc.message);
    EXPECT_EQ(r.out, "");
    // The folder must be exactly as prepared: a refused start creates, removes and rewrites
    // nothing.
    EXPECT_EQ(snapshot(d.file("state")), before);
  }
}

TEST(AgentServer, AnEndpointThatCannotOpenDoesNotHoldTheOthersBack) {
  TempDir dir;
  const std::string missing =
      "10.255.255.1:" + std::to_string(freePort());  // a private address not on this host
  // extraListen adds a second endpoint whose bind fails. The constructor still requires the
  // listening line for the main endpoint.
  Agent agent(dir.file("state"), missing);
  auto c = agent.client();
  ASSERT_NE(c, nullptr);
  ASSERT_TRUE(c->send("GET /health HTTP/1.1\r\nHost: a\r\n\r\n"));
  auto res = c->readResponse();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  // The failing endpoint keeps being retried while the main one already answers /health.
  ASSERT_TRUE(agent.process().waitForOutput("retrying", 30s, true));
  EXPECT_THAT(
      agent.process().err(),
      ::testing::HasSubstr("qvwarden: can't listen on " + missing + " yet (listen tcp " + missing +
                           ": bind: Cannot assign requested address); retrying\n"));
}

TEST(AgentServer, SigtermLetsTheOpenRequestFinishAndEndsWithZero) {
  TempDir dir;
  Agent agent(dir.file("state"));
  auto c = agent.client();
  ASSERT_NE(c, nullptr);
  // Only five of the ten body bytes declared by Content-Length are sent, so the request is still
  // being read.
  ASSERT_TRUE(c->send("POST /health HTTP/1.1\r\nHost: a\r\nContent-Length: 10\r\n\r\n01234"));
  std::this_thread::sleep_for(200ms);  // the request is being read when the stop arrives
  ASSERT_TRUE(agent.process().sendSignal(SIGTERM));
  // New connections are refused once the shutdown has begun.
  bool refused = false;
  // Tries a new TLS connection up to 100 times, 20 ms apart, about two seconds in all, until one
  // is refused.
  for (int i = 0; i < 100 && !refused; ++i) {
    std::string error;
    refused = TlsTestClient::connect(agent.port(), &error) == nullptr;
    if (!refused) std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(refused);
  // The other five bytes complete the request after SIGTERM, and the server still answers it (405
  // for a POST to /health).
  ASSERT_TRUE(c->send("56789"));
  auto res = c->readResponse();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 405);
  // Once the open request is answered, the agent must exit within 6 seconds with status 0.
  auto ended = agent.process().wait(6s);
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->status, 0) << ended->err;
}

TEST(AgentServer, UnderTheServiceManagerReportsReadyAndStopping) {
  TempDir dir;
  const std::string socketPath = dir.file("notify.sock");
  // A datagram socket bound at socketPath plays the service manager's notify socket. Its 10-second
  // receive timeout makes receive() return "" on silence.
  int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", socketPath.c_str());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  auto receive = [&] {
    char buf[256];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
  };

  // INVOCATION_ID is set alongside NOTIFY_SOCKET. READY=1 must arrive after ready(), and
  // STOPPING=1 after SIGTERM.
  testing::AgentProcess agent(
      {.state = dir.file("state"),
       .env = {"NOTIFY_SOCKET=" + socketPath, "INVOCATION_ID=0123456789abcdef0123456789abcdef"}});
  ASSERT_TRUE(agent.ready()) << agent.process().err();
  EXPECT_EQ(receive(), "READY=1");
  ASSERT_TRUE(agent.process().sendSignal(SIGTERM));
  EXPECT_EQ(receive(), "STOPPING=1");
  auto ended = agent.process().wait(6s);
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->status, 0) << ended->err;
  // Under the service manager, the listening line still goes to stdout with the loopback address.
  EXPECT_THAT(ended->out, ::testing::HasSubstr("listening on https://127.0.0.1:" +
                                               std::to_string(agent.port())));
  ::close(fd);
}

TEST(AgentServer, SlowClientsAreCutOff) {
  TempDir dir;
  Agent agent(dir.file("state"));
  using Clock = std::chrono::steady_clock;
  // Both clients wait up to 25 seconds, longer than either cut-off measured, so their own timeouts
  // can't be what ends the connections.
  auto trickle = agent.client({.timeout = 25s});
  auto staller = agent.client({.timeout = 25s});
  ASSERT_TRUE(trickle && staller);

  // Headers one byte every 250 ms would take far longer than 5 seconds.
  auto trickled = std::async(std::launch::async, [&] {
    // The request comes to 103 bytes, so sending it at 250 ms per byte would take about 26
    // seconds.
    const std::string request =
        "GET /health HTTP/1.1\r\nHost: a\r\nX-Slow: " + std::string(60, 's') + "\r\n\r\n";
    auto start = Clock::now();
    for (char ch : request) {
      // send fails once the server has closed the connection, which ends the loop early.
      if (!trickle->send(std::string(1, ch))) break;
      std::this_thread::sleep_for(250ms);
      // If the server hasn't cut the connection after 12 seconds, the lambda returns false, and
      // trickleCut fails.
      if (Clock::now() - start > 12s) return std::pair{false, Clock::now() - start};
    }
    bool closed = trickle->peerClosed();
    return std::pair{closed, Clock::now() - start};
  });
  // A body that stops halfway, within the headers' time.
  auto stalled = std::async(std::launch::async, [&] {
    auto start = Clock::now();
    // Ten of the hundred declared body bytes are sent, then nothing more.
    staller->send("POST /health HTTP/1.1\r\nHost: a\r\nContent-Length: 100\r\n\r\n0123456789");
    auto answer =
        staller->readResponse();  // nothing comes: the connection closes without an answer
    return std::pair{!answer.has_value(), Clock::now() - start};
  });
  auto [trickleCut, trickleAfter] = trickled.get();
  auto [stallCut, stallAfter] = stalled.get();
  EXPECT_TRUE(trickleCut);
  // Trickled headers must be cut off between 4 and 9 seconds after the first byte.
  EXPECT_GE(trickleAfter, 4s);
  EXPECT_LT(trickleAfter, 9s);
  EXPECT_TRUE(stallCut);
  // A stalled body is cut off later, between 14 and 19 seconds after it was sent.
  EXPECT_GE(stallAfter, 14s);
  EXPECT_LT(stallAfter, 19s);
}

}  // namespace
}  // namespace qv
