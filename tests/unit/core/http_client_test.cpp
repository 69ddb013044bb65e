/*
 * Drives CurlHttpClient against a local RecordingReceiver, which records each request it gets and
 * can answer from a script, stay silent or serve TLS with its own certificate. The tests check the
 * exact request that arrives and that redirects come back instead of being followed. They also
 * cover the answer-body cap, headers-only mode, time limits under concurrency, ignored proxy
 * variables and certificate pinning. The remaining cases are refusal of requests that cannot be
 * built and the error kind of each failure. options() and request() build the inputs so each case
 * states only what it varies.
 */
#include "core/http_client.h"

#include <curl/curl.h>

#include <cstdlib>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/text.h"
#include "support/recording_receiver.h"

namespace qv {
namespace {

using testing::RecordedRequest;
using testing::RecordingReceiver;
using testing::ScriptedAnswer;
using Headers = std::vector<std::pair<std::string, std::string>>;
using namespace std::chrono_literals;

constexpr const char* kNoCertificate = "test server sent no certificate";
constexpr const char* kMismatch = "test certificate fingerprint mismatch";

// Every client here carries both custom refusal texts, so a test can compare an error message with
// kMismatch exactly; an empty pin leaves trust to the system store, as the last TLS case shows.
CurlHttpClientOptions options(std::string pin = "", std::chrono::milliseconds timeout = 10s) {
  CurlHttpClientOptions o;
  o.timeout = timeout;
  o.pinnedLeafSha256 = std::move(pin);
  o.noCertificateText = kNoCertificate;
  o.pinMismatchText = kMismatch;
  return o;
}

OutboundRequest request(std::string method, std::string url, Headers headers = {},
                        std::string body = "") {
  OutboundRequest r;
  r.method = std::move(method);
  r.url = std::move(url);
  r.headers = std::move(headers);
  r.body = std::move(body);
  return r;
}

// Sets environment variables for one test and puts the old values back.
class ScopedEnv {
 public:
  // Saves the value in force before the change so the destructor can put it back; a name that was
  // unset is remembered as nullopt and unset again.
  void set(const char* name, const char* value) {
    const char* old = std::getenv(name);
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    ::setenv(name, value, 1);
  }
  // Restores in reverse order, so a name set twice ends with the value saved by its first set,
  // which is the one from before the test.
  ~ScopedEnv() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second)
        ::setenv(it->first.c_str(), it->second->c_str(), 1);
      else
        ::unsetenv(it->first.c_str());
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// Each case clears the receiver first, so exactly one recorded request belongs to it. The expected
// lists show the client puts Host first and sends the given headers in their order. It adds
// Content-Length only when there is a body (11 for "disk at 93%", 7 for the JSON) and adds nothing
// else: no Content-Type, no Expect.
TEST(CurlHttpClient, SendsExactlyTheRequestsHeadersAndBody) {
  RecordingReceiver receiver;
  const std::string host = "127.0.0.1:" + std::to_string(receiver.port());
  struct Case {
    const char* name;
    OutboundRequest sent;
    std::string target;
    Headers expected;  // what arrives, in order
  };
  const std::vector<Case> cases = {
      {"POST without a type of its own gets none, and no Expect",
       request("POST", receiver.url() + "/alerts",
               {{"Title", "qvwarden: disk"}, {"Priority", "high"}, {"Tags", "warning"}},
               "disk at 93%"),
       "/alerts",
       {{"Host", host},
        {"Title", "qvwarden: disk"},
        {"Priority", "high"},
        {"Tags", "warning"},
        {"Content-Length", "11"}}},
      {"a given Content-Type is sent as given",
       request("POST", receiver.url() + "/hook?a=1&b=2",
               {{"X-QV-Key", "k1"}, {"Content-Type", "application/json"}}, R"({"x":1})"),
       "/hook?a=1&b=2",
       {{"Host", host},
        {"X-QV-Key", "k1"},
        {"Content-Type", "application/json"},
        {"Content-Length", "7"}}},
      {"GET carries no body headers",
       request("GET", receiver.url() + "/state"),
       "/state",
       {{"Host", host}}},
      {"PUT with an empty header value",
       request("PUT", receiver.url() + "/p", {{"X-Empty", ""}}, "b"),
       "/p",
       {{"Host", host}, {"X-Empty", ""}, {"Content-Length", "1"}}},
  };
  CurlHttpClient client(options());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    receiver.clear();
    auto answer = client.send(c.sent);
    ASSERT_TRUE(answer) << answer.error().message;
    EXPECT_EQ(answer->status, 200);
    auto got = receiver.requests();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].method, c.sent.method);
    EXPECT_EQ(got[0].target, c.target);
    EXPECT_EQ(got[0].headers, c.expected);
    EXPECT_EQ(got[0].body, c.sent.body);
  }
}

// The receiver is scripted with the 302 and then a plain answer; a client that followed Location
// would get the second one and leave two recorded requests, so one request and status 302 show the
// redirect is returned as the answer.
TEST(CurlHttpClient, ARedirectIsTheAnswer) {
  RecordingReceiver receiver;
  ScriptedAnswer redirect;
  redirect.status = 302;
  redirect.headers = {{"Location", receiver.url() + "/elsewhere"}};
  receiver.answer(std::vector<ScriptedAnswer>{redirect, ScriptedAnswer{}});
  CurlHttpClient client(options());
  auto answer = client.send(request("POST", receiver.url() + "/first", {}, "x"));
  ASSERT_TRUE(answer) << answer.error().message;
  EXPECT_EQ(answer->status, 302);
  EXPECT_EQ(receiver.requests().size(), 1u);
  bool sawLocation = false;
  for (const auto& [name, value] : answer->headers) {
    if (name == "Location") sawLocation = value == receiver.url() + "/elsewhere";
  }
  EXPECT_TRUE(sawLocation);
}

// The 200000-byte body is far over answerLimit; the send still succeeds with the server's status
// and keeps exactly the first 1000 bytes rather than failing.
TEST(CurlHttpClient, AnswerBodyIsCutAtTheLimit) {
  RecordingReceiver receiver;
  ScriptedAnswer big;
  big.status = 201;
  big.body = std::string(200000, 'a');
  receiver.answer(std::vector<ScriptedAnswer>{big});
  auto o = options();
  o.answerLimit = 1000;
  CurlHttpClient client(o);
  auto answer = client.send(request("GET", receiver.url() + "/"));
  ASSERT_TRUE(answer) << answer.error().message;
  EXPECT_EQ(answer->status, 201);
  EXPECT_EQ(answer->body, std::string(1000, 'a'));
}

// With headersOnly the 200000-byte body never reaches the answer, yet the 503 and Retry-After come
// through; the scripted 204 afterwards checks the same client still completes a following request.
TEST(CurlHttpClient, HeadersOnlyKeepsTheStatusAndHeadersAndReadsNoBody) {
  RecordingReceiver receiver;
  ScriptedAnswer big;
  big.status = 503;
  big.headers = {{"Retry-After", "30"}};
  big.body = std::string(200000, 'a');
  ScriptedAnswer empty;
  empty.status = 204;
  receiver.answer(std::vector<ScriptedAnswer>{big, empty});
  auto o = options();
  o.headersOnly = true;
  CurlHttpClient client(o);
  auto answer = client.send(request("GET", receiver.url() + "/health"));
  ASSERT_TRUE(answer) << answer.error().message;
  EXPECT_EQ(answer->status, 503);
  EXPECT_TRUE(answer->body.empty());
  bool sawRetry = false;
  for (const auto& [name, value] : answer->headers) {
    if (name == "Retry-After") sawRetry = value == "30";
  }
  EXPECT_TRUE(sawRetry);
  // An answer without a body ends the ordinary way.
  auto bodiless = client.send(request("GET", receiver.url() + "/health"));
  ASSERT_TRUE(bodiless) << bodiless.error().message;
  EXPECT_EQ(bodiless->status, 204);
}

// With a synchronous resolver and signals off (the client is used from many
// threads), libcurl cannot stop a hanging name lookup; its threaded resolver
// keeps the lookup inside the request's time limit.
TEST(CurlHttpClient, TheTimeLimitCoversNameResolution) {
  // Only the linked libcurl is checked: the test passes when its feature bits include
  // CURL_VERSION_ASYNCHDNS.
  const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
  ASSERT_NE(info, nullptr);
  EXPECT_NE(info->features & CURL_VERSION_ASYNCHDNS, 0);
}

// waitForRequests(1) makes sure the first send already hangs on the silent receiver before the
// second starts, so the two really overlap; the second must get its 200 while the first is open,
// and the first then ends with kTimedOut after its 400 ms.
TEST(CurlHttpClient, SilentTargetTimesOutWhileAnotherIsServedConcurrently) {
  RecordingReceiver silent;
  silent.staySilent();
  RecordingReceiver next;
  CurlHttpClient client(options("", 400ms));
  auto stuck = std::async(std::launch::async, [&] {
    return client.send(request("POST", silent.url() + "/", {}, "a"));
  });
  ASSERT_TRUE(silent.waitForRequests(1));
  auto served = client.send(request("POST", next.url() + "/", {}, "b"));
  ASSERT_TRUE(served) << served.error().message;
  EXPECT_EQ(served->status, 200);
  auto timedOut = stuck.get();
  ASSERT_FALSE(timedOut);
  EXPECT_EQ(timedOut.error().kind, ErrorKind::kTimedOut);
  ASSERT_EQ(next.requests().size(), 1u);
  EXPECT_EQ(next.requests()[0].body, "b");
}

// Every proxy variable points at port 1 on loopback and no_proxy is empty, so nothing is exempted;
// had the client used them, neither receiver would record a request. Both plain HTTP and a pinned
// HTTPS client are checked.
TEST(CurlHttpClient, ProxiesInTheEnvironmentAreIgnored) {
  RecordingReceiver plain;
  RecordingReceiver tls(RecordingReceiver::kHttps);
  ScopedEnv env;
  for (const char* name : {"http_proxy", "https_proxy", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"}) {
    env.set(name, "http://127.0.0.1:1");
  }
  env.set("no_proxy", "");
  CurlHttpClient client(options("", 5s));
  auto viaPlain = client.send(request("POST", plain.url() + "/n", {}, "x"));
  ASSERT_TRUE(viaPlain) << viaPlain.error().message;
  EXPECT_EQ(plain.requests().size(), 1u);
  CurlHttpClient pinned(options(tls.fingerprint(), 5s));
  auto viaTls = pinned.send(request("POST", tls.url() + "/n", {}, "x"));
  ASSERT_TRUE(viaTls) << viaTls.error().message;
  EXPECT_EQ(tls.requests().size(), 1u);
}

TEST(CurlHttpClient, TlsIsTrustedByThePinOrTheSystemStore) {
  RecordingReceiver receiver(RecordingReceiver::kHttps);
  struct Case {
    const char* name;
    std::string pin;
    bool accepted;
    ErrorKind kind;
    std::string message;  // empty: any text
  };
  // The pin must equal the receiver's fingerprint text exactly: the upper-case form and the
  // 63-digit form are both mismatches. The kind given for the accepted row is never read.
  const std::vector<Case> cases = {
      {"the leaf's fingerprint", receiver.fingerprint(), true, ErrorKind::kInternal, ""},
      {"another fingerprint", std::string(64, 'a'), false, ErrorKind::kRefused, kMismatch},
      {"the fingerprint in upper case", toUpperAscii(receiver.fingerprint()), false,
       ErrorKind::kRefused, kMismatch},
      {"63 digits", receiver.fingerprint().substr(1), false, ErrorKind::kRefused, kMismatch},
      {"no pin: the system store refuses a self-signed server", "", false, ErrorKind::kRefused, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    receiver.clear();
    CurlHttpClient client(options(c.pin, 5s));
    auto answer = client.send(request("POST", receiver.url() + "/ingest", {{"X-A", "1"}}, "{}"));
    if (c.accepted) {
      ASSERT_TRUE(answer) << answer.error().message;
      EXPECT_EQ(answer->status, 200);
      EXPECT_EQ(receiver.requests().size(), 1u);
      continue;
    }
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().kind, c.kind) << answer.error().message;
    if (!c.message.empty()) {
      EXPECT_EQ(answer.error().message, c.message);
    }
    // An empty receiver shows the refusal happened during the handshake, before any request was
    // sent.
    EXPECT_TRUE(receiver.requests().empty());
  }
}

// Every case must fail with kInvalid before anything is sent, so the receiver stays empty across
// all of them. The refused inputs are CR, LF, NUL, ESC or DEL in a value, a colon, space or
// emptiness in a name, a space in the method, an ftp URL and an empty URL.
TEST(CurlHttpClient, RequestsThatCannotBeBuiltAreNotSent) {
  RecordingReceiver receiver;
  struct Case {
    const char* name;
    OutboundRequest sent;
  };
  const std::string url = receiver.url() + "/";
  const std::vector<Case> cases = {
      {"CR LF in a value", request("POST", url, {{"Title", "disk\r\nX-Injected: 1"}}, "x")},
      {"LF in a value", request("POST", url, {{"Title", "disk\nX: 1"}}, "x")},
      {"CR in a value", request("POST", url, {{"Title", "disk\r"}}, "x")},
      {"NUL in a value", request("POST", url, {{"Title", std::string("a\0b", 3)}}, "x")},
      {"another control character", request("POST", url, {{"Title", "a\x1b[31m"}}, "x")},
      {"DEL", request("POST", url, {{"Title", "a\x7f"}}, "x")},
      {"colon in a name", request("POST", url, {{"X:Y", "1"}}, "x")},
      {"space in a name", request("POST", url, {{"X Y", "1"}}, "x")},
      {"empty name", request("POST", url, {{"", "1"}}, "x")},
      {"method with a space", request("PO ST", url, {}, "x")},
      {"another scheme",
       request("POST", "ftp://127.0.0.1:" + std::to_string(receiver.port()) + "/")},
      {"no URL", request("POST", "")},
  };
  CurlHttpClient client(options("", 2s));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto answer = client.send(c.sent);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().kind, ErrorKind::kInvalid) << answer.error().message;
  }
  EXPECT_TRUE(receiver.requests().empty());
  // A tab is allowed in a header value and arrives as sent.
  auto tab = client.send(request("POST", url, {{"Title", "a\tb"}}, "x"));
  ASSERT_TRUE(tab) << tab.error().message;
  ASSERT_EQ(receiver.requests().size(), 1u);
  EXPECT_EQ(receiver.requests()[0].header("Title"), "a\tb");
}

TEST(CurlHttpClient, ConnectionFailuresAreUnavailable) {
  // The receiver is destroyed at the end of this block, so nothing listens on its port when the
  // client connects, and the failed connection is reported as kUnavailable.
  std::string url;
  {
    RecordingReceiver gone;
    url = gone.url() + "/";
  }
  CurlHttpClient client(options("", 2s));
  auto answer = client.send(request("POST", url, {}, "x"));
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().kind, ErrorKind::kUnavailable) << answer.error().message;
}

}  // namespace
}  // namespace qv
