// The running agent under floods from many loopback sources (127.0.0.N): the
// connection budget closes what is over the limits before TLS, the request
// budget answers 429 before any signature work, and "/logs" serves signed
// controllers.
#include <gtest/gtest.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "api/request_signing.h"
#include "support/agent_process.h"
#include "support/loopback_client.h"
#include "support/prerequisite.h"
#include "support/temp_dir.h"

namespace qv {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;

// A TCP connection from a chosen loopback source, optionally with TLS on top.
class SourceClient {
 public:
  // Returns nullptr when testing::connectFromSource gives a negative descriptor. No TLS is started
  // here, so a caller can watch the server close a connection before any handshake.
  static std::unique_ptr<SourceClient> connectFrom(const std::string& source, uint16_t port) {
    auto c = std::unique_ptr<SourceClient>(new SourceClient());
    c->fd_ = testing::connectFromSource(source, port);
    if (c->fd_ < 0) return nullptr;
    return c;
  }
  // Frees the SSL object before its context and closes the socket last. Each step is guarded
  // because a failed connect or a skipped handshake leaves the pointers null or the descriptor at
  // -1.
  ~SourceClient() {
    if (ssl_) SSL_free(ssl_);
    if (ctx_) SSL_CTX_free(ctx_);
    if (fd_ >= 0) ::close(fd_);
  }

  // True when the server ends the connection (EOF or reset) within `wait`
  // without anything being sent: what a refused connection looks like.
  bool closedByServerWithin(std::chrono::milliseconds wait) {
    // A timeout or poll error (<= 0) means not closed. When the socket is readable, a non-blocking
    // one-byte recv returning 0 (EOF) or a negative value (reset) counts as closed. A positive
    // count means data arrived, which a refused connection never sends.
    pollfd p{.fd = fd_, .events = POLLIN, .revents = 0};
    if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) return false;
    char b;
    return ::recv(fd_, &b, 1, MSG_DONTWAIT) <= 0;
  }

  // Meant to be called once per client: each call makes a new context and SSL object over fd_, and
  // the destructor frees only the last pair. Returns true only when SSL_connect completes.
  bool handshake() {
    ctx_ = SSL_CTX_new(TLS_client_method());
    ssl_ = SSL_new(ctx_);
    SSL_set_fd(ssl_, fd_);
    return SSL_connect(ssl_) == 1;
  }

  // The head keeps the status line and the headers through the CRLF that ends the last header.
  // That way every header, the last one included, sits between two CRLFs, which header() relies
  // on.
  struct Response {
    int status = 0;
    std::string head;
    std::string body;
    // The name goes into the pattern as is and is matched case-insensitively. Only the first match
    // is used, and "" means absent. For example, head "HTTP/1.1 429 X\r\nRetry-After: 1\r\n" gives
    // header("retry-after") == "1".
    std::string header(const std::string& name) const {
      std::smatch m;
      std::regex re("\r\n" + name + ": ([^\r]*)\r\n", std::regex::icase);
      return std::regex_search(head, m, re) ? m[1].str() : "";
    }
  };

  // Sends all of text, looping over partial SSL_write results, then reads one response. Bytes read
  // past that response stay in buffer_ for the next call. Any write or read failure, including the
  // server closing, gives nullopt.
  std::optional<Response> request(const std::string& text) {
    for (size_t sent = 0; sent < text.size();) {
      int n = SSL_write(ssl_, text.data() + sent, static_cast<int>(text.size() - sent));
      if (n <= 0) return std::nullopt;
      sent += static_cast<size_t>(n);
    }
    size_t end;
    while ((end = buffer_.find("\r\n\r\n")) == std::string::npos) {
      if (!fill()) return std::nullopt;
    }
    Response res;
    // The head keeps end+2 bytes so its last header still ends in CRLF. Erasing end+4 also drops
    // the blank line, leaving only body bytes at the front of buffer_.
    res.head = buffer_.substr(0, end + 2);
    buffer_.erase(0, end + 4);
    // Offset 9 skips "HTTP/1.1 ": "HTTP/1.1 200 OK" yields "200".
    res.status = std::stoi(res.head.substr(9, 3));
    // The leading "0" makes a missing Content-Length parse as 0 instead of throwing. A present
    // value is unchanged: "0" + "42" is "042", which gives 42. The body is read only by this
    // length.
    size_t length = std::stoul("0" + res.header("Content-Length"));
    while (buffer_.size() < length) {
      if (!fill()) return std::nullopt;
    }
    res.body = buffer_.substr(0, length);
    buffer_.erase(0, length);
    return res;
  }

 private:
  SourceClient() = default;
  // One SSL_read of up to 16 KiB is appended per call. It returns false on close or error, which
  // ends request() with nullopt.
  bool fill() {
    char chunk[16384];
    int n = SSL_read(ssl_, chunk, sizeof chunk);
    if (n <= 0) return false;
    buffer_.append(chunk, static_cast<size_t>(n));
    return true;
  }
  int fd_ = -1;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  std::string buffer_;
};

// Each n gives a distinct loopback source address, so the agent keeps separate per-source budgets
// for them.
std::string source(int n) {
  return "127.0.0." + std::to_string(n);
}

// The agent with a TLS client from any loopback source.
struct Agent : testing::AgentProcess {
  explicit Agent(std::vector<std::string> extraEnv = {})
      : AgentProcess({.env = std::move(extraEnv)}) {}

  // A TLS connection from `from`, retried while a just-closed connection is
  // still being released.
  std::unique_ptr<SourceClient> tls(const std::string& from) {
    // Up to 100 attempts 20 ms apart. A failed connect and a failed handshake are both retried.
    // Returns nullptr after the last attempt.
    for (int i = 0; i < 100; ++i) {
      auto c = SourceClient::connectFrom(from, port());
      if (c && c->handshake()) return c;
      std::this_thread::sleep_for(20ms);
    }
    return nullptr;
  }
};

// Each header in extra must end in CRLF. The final CRLF ends the head, and no body is sent.
std::string get(const std::string& target, const std::string& extra = "") {
  return "GET " + target + " HTTP/1.1\r\nHost: a\r\n" + extra + "\r\n";
}

std::string signedGet(const api::SigningKey& key, const std::string& target,
                      const std::string& nonce) {
  // Signs the method, target, an empty body, the current time and the given nonce. Passing the
  // same nonce twice produces byte-identical requests, which the replay check below depends on.
  auto headers = api::signRequest(key, "GET", target, "", std::time(nullptr), nonce);
  return get(target, "X-Qv-Key: " + headers->keyID + "\r\nX-Qv-Timestamp: " + headers->timestamp +
                         "\r\nX-Qv-Nonce: " + headers->nonce +
                         "\r\nX-Qv-Sign: " + headers->signature + "\r\n");
}

// Enrols a controller key through the bearer bootstrap.
api::SigningKey enrolController(Agent& agent) {
  auto key = api::SigningKey::generate();
  EXPECT_TRUE(key.has_value());
  std::string body = R"({"publicKeyBase64":")" + api::base64Encode(key->publicKey()) +
                     R"(","label":"budgets","readOnly":false,"role":"controller"})";
  auto c = agent.tls(source(1));
  EXPECT_NE(c, nullptr);
  auto res = c->request("POST /keys HTTP/1.1\r\nHost: a\r\nAuthorization: Bearer " +
                        std::string(testing::kAgentTestToken) +
                        "\r\nContent-Type: application/json\r\nContent-Length: " +
                        std::to_string(body.size()) + "\r\n\r\n" + body);
  EXPECT_TRUE(res.has_value());
  if (res) {
    EXPECT_EQ(res->status, 200) << res->body;
  }
  return *key;
}

TEST(AgentBudgets, OpenConnectionsPerSourceAndInTotal) {
  Agent agent;
  std::vector<std::unique_ptr<SourceClient>> open;
  for (int i = 0; i < 32; ++i) {
    open.push_back(agent.tls(source(10)));
    ASSERT_NE(open.back(), nullptr) << i;
  }
  // A bare TCP connection, since the connection budget closes excess connections before TLS.
  auto refused = SourceClient::connectFrom(source(10), agent.port());
  ASSERT_NE(refused, nullptr);
  EXPECT_TRUE(refused->closedByServerWithin(20s)) << "33rd open connection from one source";
  auto other = agent.tls(source(11));
  ASSERT_NE(other, nullptr) << "another source is still admitted";
  // Closing this connection frees its slot, so the total count below is made up only of sources 10
  // to 17.
  other.reset();

  // Closes one of source 10's 32, leaving 31, so exactly one new connection from it should be
  // admitted.
  open.pop_back();
  auto next = agent.tls(source(10));  // retried until the close has been released
  ASSERT_NE(next, nullptr) << "one closed lets the next in";
  open.push_back(std::move(next));

  // 32 open from each of eight sources is the total of 256.
  for (int s = 11; s < 18; ++s) {
    for (int i = 0; i < 32; ++i) {
      open.push_back(agent.tls(source(s)));
      ASSERT_NE(open.back(), nullptr) << s << "/" << i;
    }
  }
  // Source 99 has nothing open, so only the total limit can refuse it.
  auto over = SourceClient::connectFrom(source(99), agent.port());
  ASSERT_NE(over, nullptr);
  EXPECT_TRUE(over->closedByServerWithin(20s)) << "257th whatever its source";

  open.clear();
  auto again = agent.tls(source(99));
  EXPECT_NE(again, nullptr) << "all released again";
  EXPECT_NE(agent.process().err().find("qvwarden: throttled 127.0.0.10: connection budget\n"),
            std::string::npos)
      << agent.process().err();
}

// On one connection, the test expects 300 signed reads of a missing log file to answer 200 and the
// 301st to be refused with 429.
TEST(AgentBudgets, ReadClassLimitAndNoncesOfRefusedRequests) {
  Agent agent;
  auto key = enrolController(agent);
  auto flood = agent.tls(source(20));
  ASSERT_NE(flood, nullptr);
  const std::string target = "/logs?source=path%3A%2Fvar%2Flog%2Fno-such-file.log&lines=1";
  for (int i = 0; i < 300; ++i) {
    auto res = flood->request(signedGet(key, target, api::randomNonce()));
    ASSERT_TRUE(res.has_value()) << i;
    ASSERT_EQ(res->status, 200) << i << " " << res->body;
  }
  // The nonce and the exact request bytes are kept so the refused request can be resent unchanged
  // from another source.
  const std::string nonce = api::randomNonce();
  const std::string refusedRequest = signedGet(key, target, nonce);
  auto refused = flood->request(refusedRequest);
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(refused->status, 429);
  EXPECT_EQ(refused->body, R"({"error":"request rate limit exceeded"})");
  EXPECT_EQ(refused->header("Content-Type"), "application/json");
  // Prefixing "0" keeps stoi from throwing when Retry-After is missing; a missing header then
  // reads as 0 and fails the check.
  EXPECT_GE(std::stoi("0" + refused->header("Retry-After")), 1);
  EXPECT_EQ(refused->header("Cache-Control"), "no-store");

  // /keys is in a different class than /logs, so the same source still gets 200.
  auto otherClass = flood->request(signedGet(key, "/keys", api::randomNonce()));
  ASSERT_TRUE(otherClass.has_value());
  EXPECT_EQ(otherClass->status, 200) << "another class from the same address";

  // The very same signed request from another source: its nonce was never used.
  auto elsewhere = agent.tls(source(21));
  ASSERT_NE(elsewhere, nullptr);
  // A 200 here shows the 429 above was decided before the nonce was recorded. The 401 that follows
  // shows that a served request does spend it.
  auto replayed = elsewhere->request(refusedRequest);
  ASSERT_TRUE(replayed.has_value());
  EXPECT_EQ(replayed->status, 200) << replayed->body;
  auto twice = elsewhere->request(refusedRequest);
  ASSERT_TRUE(twice.has_value());
  EXPECT_EQ(twice->status, 401) << "now the nonce is spent";
  EXPECT_NE(agent.process().err().find("qvwarden: throttled read for 127.0.0.20\n"),
            std::string::npos);
}

TEST(AgentLogs, SignedControllerReadsLogs) {
  TempDir logDir;
  // The log directory must be under /var/log. The call is accepted when it creates the directory
  // or finds it already there.
  ASSERT_TRUE(::mkdir("/var/log", 0755) == 0 || errno == EEXIST);
  char pattern[] = "/var/log/qvwarden-test-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) QV_MISSING_PREREQUISITE("needs a directory of its own under /var/log");
  const std::string root = pattern;
  // Removes the tree on every exit path, including a failed ASSERT. The error_code overload keeps
  // the destructor from throwing.
  struct Cleanup {
    std::string root;
    ~Cleanup() {
      std::error_code ec;
      std::filesystem::remove_all(root, ec);
    }
  } cleanup{root};
  {
    FILE* f = std::fopen((root + "/app.log").c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs("first\nsecond\nthird\n", f);
    std::fclose(f);
  }

  // Points the journal at a path that is never created, so "/logs" with no source answers an empty
  // body.
  Agent agent({"QVWARDEN_JOURNAL_DIR=" + logDir.file("no-journal")});
  auto key = enrolController(agent);
  auto c = agent.tls(source(30));
  ASSERT_NE(c, nullptr);
  struct Case {
    std::string target;
    int status;
    std::string body;
  } cases[] = {
      {"/logs?source=path%3A" + root + "%2Fapp.log&lines=2", 200, "second\nthird\n"},
      {"/logs?source=path%3A" + root + "%2Fapp.log&lines=0", 200, "first\nsecond\nthird\n"},
      {"/logs?source=path%3A%2Fetc%2Fshadow", 200,
       "refused: only log files may be read via path: (not '/etc/shadow')"},
      {"/logs?source=a%0Ab", 200, "refused: invalid log source"},
      {"/logs", 200, ""},  // "os" from an empty journal directory
  };
  // Refusals come back as 200 with a plain-text reason. lines=2 returns the last two lines, and
  // lines=0 returns the whole file.
  for (const auto& tc : cases) {
    auto res = c->request(signedGet(key, tc.target, api::randomNonce()));
    ASSERT_TRUE(res.has_value()) << tc.target;
    EXPECT_EQ(res->status, tc.status) << tc.target;
    EXPECT_EQ(res->body, tc.body) << tc.target;
    EXPECT_EQ(res->header("Content-Type"), "text/plain; charset=utf-8") << tc.target;
  }
  // The same target without signature headers must be rejected.
  auto unsignedRes = c->request(get("/logs"));
  ASSERT_TRUE(unsignedRes.has_value());
  EXPECT_EQ(unsignedRes->status, 401);
}

}  // namespace
}  // namespace qv
