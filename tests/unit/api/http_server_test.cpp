// The server over real TLS on loopback: routing, answers, limits, the
// request pipeline, the connection hook and graceful shutdown.
#include "api/http_server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "core/log.h"
#include "http/http_answers.h"
#include "support/temp_dir.h"
#include "support/tls_test_client.h"

namespace qv::api {
namespace {

using qv::testing::RawResponse;
using qv::testing::TlsClientOptions;
using qv::testing::TlsTestClient;

// Builds a route that has only a path and a handler, so auth, head check and body limit keep their
// Route defaults. Tests that need a body limit or a head check set those fields on the returned
// value before adding it.
Route plain(std::string path, Handler handler) {
  Route r;
  r.path = std::move(path);
  r.handler = std::move(handler);
  return r;
}

// Holds the PEM text of a self-signed certificate and its key in memory, so the temporary
// directory that held the files can be removed once they are read.
struct TestCert {
  std::string cert;
  std::string key;
};

// The function-local static runs the openssl command once per test process, on first use and
// thread-safely. Every Served instance then reuses the same pair. The P-256 key and two-day
// validity keep generation short. Both output streams are discarded, so only the exit status
// reports a failure.
const TestCert& testCert() {
  static const TestCert cert = [] {
    qv::testing::TempDir dir;
    std::string cmd =
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj "
        "/CN=test"
        " -keyout " +
        dir.file("k.pem") + " -out " + dir.file("c.pem") + " >/dev/null 2>&1";
    EXPECT_EQ(std::system(cmd.c_str()), 0);
    return TestCert{qv::testing::readWholeFile(dir.file("c.pem")),
                    qv::testing::readWholeFile(dir.file("k.pem"))};
  }();
  return cert;
}

// One server on an ephemeral loopback port, serving on a background thread.
class Served {
 public:
  // Order matters here. Routes and hooks are configured before listen and serve start. The
  // listener binds port 0 so the kernel picks a free port, which listenerPort reads back for
  // clients. serve runs on a std::async thread so the test thread is free to act as the client.
  explicit Served(std::function<void(HttpServer&)> configure, unsigned ioThreads = 2) {
    ServerOptions options;
    options.address = "127.0.0.1:0";
    options.certificatePem = testCert().cert;
    options.privateKeyPem = testCert().key;
    options.ioThreads = ioThreads;
    auto created = HttpServer::create(options);
    EXPECT_TRUE(created.has_value()) << (created ? "" : created.error().message);
    server = std::move(*created);
    configure(*server);
    auto id = server->listen("127.0.0.1:0");
    EXPECT_TRUE(id.has_value());
    port = server->listenerPort(*id);
    // The id is copied into the lambda. The Status that serve returns stays in `served`, so a test
    // can see serve end while the server is still shutting down.
    served = std::async(std::launch::async, [this, id = *id] { return server->serve(id); });
  }
  // shutdown must come first, with a two-second grace period, so that serve returns; get then
  // joins the async thread. The valid() guard covers tests that already consumed `served`, because
  // a second get on the same future is not allowed.
  ~Served() {
    server->shutdown(std::chrono::milliseconds(2000));
    if (served.valid()) (void)served.get();
  }

  // Returns nullptr when the handshake or connect fails, and attaches the client's error text to
  // the expectation.
  std::unique_ptr<TlsTestClient> client(TlsClientOptions options = {}) {
    std::string error;
    auto c = TlsTestClient::connect(port, &error, options);
    EXPECT_NE(c, nullptr) << error;
    return c;
  }

  std::unique_ptr<HttpServer> server;
  uint16_t port = 0;
  std::future<Status> served;
};

// The route reflects what the parser produced as JSON: the method, the raw target, the decoded
// path, the raw query, the body, the flag for an over-limit body, and every X-Dup value in arrival
// order. An empty `auth` means requests go straight to the handler.
void echoRoute(HttpServer& s, std::string path, size_t limit = kDefaultBodyLimit) {
  s.addRoute({.path = path,
              .handler =
                  [](HttpRequest& req, HttpResponse& res) {
                    Json j = Json::object();
                    j["method"] = req.method;
                    j["target"] = req.target;
                    j["path"] = req.path;
                    j["query"] = req.rawQuery;
                    j["body"] = req.body;
                    j["tooLarge"] = req.bodyTooLarge;
                    j["dup"] = Json::array();
                    // The handler test sends both "X-Dup" and "x-dup" and expects both values
                    // back, so headerValues matches header names without regard to case.
                    for (auto v : req.headerValues("x-dup")) j["dup"].push_back(std::string(v));
                    writeJSON(res, j);
                  },
              .auth = {},
              .bodyLimit = limit});
}

// Every answer must carry these three headers, including 404s, handler errors, wrapper refusals,
// 431s and 503s.
void expectSecurityHeaders(const RawResponse& res) {
  EXPECT_EQ(res.header("Cache-Control"), "no-store");
  EXPECT_EQ(res.header("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(res.header("Referrer-Policy"), "no-referrer");
}

// All cases share one TLS connection. Each answer, even the 500 from a throwing handler, must
// therefore leave the connection usable for the next request. The log sink is declared before
// Served, so it is destroyed after the server and captures everything the server logs.
TEST(HttpServer, AnswersCarryTheConventionsAndSecurityHeaders) {
  CapturingLogSink log;
  Served s([](HttpServer& server) {
    echoRoute(server, "/echo");
    server.addRoute(
        plain("/boom", [](HttpRequest&, HttpResponse&) { throw std::runtime_error("x"); }));
    server.addRoute(
        plain("/refuse", [](HttpRequest&, HttpResponse& res) { writeError(res, 403, "no"); }));
  });
  struct Case {
    std::string what, request;
    int status;
    std::string contentType, body;
    bool head = false;
  };
  // Routing is exact. "/echo/" does not reach "/echo", and a POST to an unknown path gets the same
  // plain-text 404.
  const std::vector<Case> cases = {
      {"exact route", "GET /echo HTTP/1.1\r\nHost: x\r\n\r\n", 200, "application/json", ""},
      {"trailing slash is another path", "GET /echo/ HTTP/1.1\r\nHost: x\r\n\r\n", 404,
       "text/plain; charset=utf-8", "404 page not found\n"},
      {"unknown path", "POST /nothing HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n", 404,
       "text/plain; charset=utf-8", "404 page not found\n"},
      {"handler refusal", "GET /refuse HTTP/1.1\r\nHost: x\r\n\r\n", 403,
       "text/plain; charset=utf-8", "no\n"},
      {"escaping handler", "GET /boom HTTP/1.1\r\nHost: x\r\n\r\n", 500,
       "text/plain; charset=utf-8", "internal server error\n"},
      {"HEAD has no body", "HEAD /refuse HTTP/1.1\r\nHost: x\r\n\r\n", 403,
       "text/plain; charset=utf-8", "", true},
  };
  auto c = s.client();
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.what);
    ASSERT_TRUE(c->send(tc.request));
    // For HEAD the client is told not to wait for body bytes, even though Content-Length is
    // present.
    auto res = c->readResponse(tc.head);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, tc.status);
    EXPECT_EQ(res->header("Content-Type"), tc.contentType);
    // An empty expected body on a GET case means the body is not compared. The echo JSON varies
    // and is not checked here. For HEAD the empty body is exactly what is being checked.
    if (!tc.body.empty() || tc.head) {
      EXPECT_EQ(res->body, tc.body);
    }
    if (tc.head) {
      // HEAD reports the length of the GET body "no\n", which is 3 bytes, while sending no body at
      // all.
      EXPECT_EQ(res->header("Content-Length"), "3");
    }
    expectSecurityHeaders(*res);
  }
  // The escaping handler is logged as an error of the server.
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_EQ(log.lines()[0].level, LogLevel::kError);
  EXPECT_EQ(log.lines()[0].component, "server");
  // The logged text joins the route path with the exception's what() text.
  EXPECT_EQ(log.lines()[0].text, "qvwarden: handler for /boom failed: x");
}

TEST(HttpServer, HandlersSeeTheRawTargetAndEveryHeaderOccurrence) {
  // The route is registered under the decoded path "/a b". Routing therefore matches on the
  // decoded path, while target and query stay exactly as sent, keeping %2F and both x parameters.
  Served s([](HttpServer& server) { echoRoute(server, "/a b"); });
  auto c = s.client();
  ASSERT_TRUE(
      c->send("GET /a%20b?x=%2F&x=2 HTTP/1.1\r\nHost: h\r\nX-Dup: one\r\nx-dup: two\r\n\r\n"));
  auto res = c->readResponse();
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200);
  auto j = parseJson(res->body);
  ASSERT_TRUE(j);
  EXPECT_EQ((*j)["target"], "/a%20b?x=%2F&x=2");
  EXPECT_EQ((*j)["path"], "/a b");
  EXPECT_EQ((*j)["query"], "x=%2F&x=2");
  EXPECT_EQ((*j)["dup"], Json::array({"one", "two"}));
}

// Two pipelined requests are sent in one write. `order` records each step under a mutex, because
// handlers run on server threads. The expected sequence shows that the wrapper runs first and
// already sees Cache-Control set. The auth slot runs before the handler. A wrapper that answers
// and skips `next` stops both auth and the route.
TEST(HttpServer, PipelineRunsWrapperThenRouteThenAuthSlot) {
  std::mutex mu;
  std::vector<std::string> order;
  auto note = [&](std::string s) {
    std::lock_guard lock(mu);
    order.push_back(std::move(s));
  };
  Served s([&](HttpServer& server) {
    server.setRequestWrapper([&](HttpRequest& req, HttpResponse& res, const Handler& next) {
      note("wrapper sees cache-control=" + std::string(res.header("Cache-Control").value_or("")));
      if (req.path == "/limited") {
        res.setHeader("Retry-After", "1");
        writeError(res, 429, "too many requests");
        return;
      }
      next(req, res);
    });
    server.addRoute(
        {.path = "/guarded",
         .handler =
             [&](HttpRequest& req, HttpResponse& res) {
               // This dereferences req.auth, which is filled only by the auth slot. The handler
               // depends on that slot having run before it.
               note("handler role=" + req.auth->role);
               writeJSON(res, Json::object());
             },
         .auth =
             [&](HttpRequest& req, HttpResponse& res, const Handler& next) {
               note("auth");
               req.auth = RequestAuth{
                   .isSigned = true, .readOnly = false, .role = "controller", .keyID = "k"};
               next(req, res);
             }});
    // If the wrapper ever passed /limited on, "never" would show up in `order` and the comparison
    // below would fail.
    server.addRoute(plain("/limited", [&](HttpRequest&, HttpResponse&) { note("never"); }));
  });
  auto c = s.client();
  ASSERT_TRUE(
      c->send("GET /guarded HTTP/1.1\r\nHost: h\r\n\r\nGET /limited HTTP/1.1\r\nHost: h\r\n\r\n"));
  auto first = c->readResponse();
  auto second = c->readResponse();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->status, 200);
  EXPECT_EQ(second->status, 429);
  EXPECT_EQ(second->header("Retry-After"), "1");
  expectSecurityHeaders(*second);
  // Both answers have been read, so every note for both requests has been recorded before the lock
  // is taken.
  std::lock_guard lock(mu);
  EXPECT_EQ(order, (std::vector<std::string>{"wrapper sees cache-control=no-store", "auth",
                                             "handler role=controller",
                                             "wrapper sees cache-control=no-store"}));
}

// The server-wide wrapper and a route's head check answer before the body
// is read: the client has sent only the header of an 8 MiB upload when the
// refusal arrives, and the connection then ends.
TEST(HttpServer, WrapperAndHeadCheckRefuseBeforeTheBody) {
  std::atomic<int> handled{0};
  Served s([&](HttpServer& server) {
    server.setRequestWrapper([](HttpRequest& req, HttpResponse& res, const Handler& next) {
      if (req.path == "/limited") {
        res.setHeader("Retry-After", "7");
        writeError(res, 429, "too many requests");
        return;
      }
      next(req, res);
    });
    for (const char* path : {"/limited", "/guarded"}) {
      Route r = plain(path, [&](HttpRequest&, HttpResponse& res) {
        ++handled;
        writeJSON(res, Json::object());
      });
      // A 16 MiB limit makes the declared 8 MiB body acceptable. The refusals below therefore come
      // from the wrapper and the head check, not from the size limit.
      r.bodyLimit = 16 << 20;
      r.headCheck = [](HttpRequest& req, HttpResponse& res) {
        // Only the presence of X-Key is checked. Returning false after writing the 401 stops the
        // request before any body byte is read.
        if (req.header("X-Key")) return true;
        writeError(res, 401, "request signing required");
        return false;
      };
      server.addRoute(std::move(r));
    }
  });
  struct Case {
    const char* name;
    std::string head;
    int status;
    std::string body;
  } cases[] = {
      {"budget", "POST /limited HTTP/1.1\r\nHost: h\r\nX-Key: k\r\nContent-Length: 8388608\r\n\r\n", 429,
       "too many requests\n"},
      {"authentication", "POST /guarded HTTP/1.1\r\nHost: h\r\nContent-Length: 8388608\r\n\r\n", 401,
       "request signing required\n"},
      {"a chunked upload", "POST /guarded HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n", 401,
       "request signing required\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs a fresh client, because each refusal closes its connection: the unread body
    // would otherwise be taken as the next request.
    auto client = s.client();
    ASSERT_TRUE(client->send(c.head));
    auto res = client->readResponse();
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status);
    EXPECT_EQ(res->body, c.body);
    EXPECT_EQ(res->header("Connection"), "close");
    expectSecurityHeaders(*res);
  }
  // Without a body to skip, the connection goes on after a refusal.
  auto client = s.client();
  // Two GETs without bodies are pipelined. The first lacks X-Key and is refused, the second is
  // served on the same connection. handled ending at 1 shows that no refused request reached a
  // handler.
  ASSERT_TRUE(client->send("GET /guarded HTTP/1.1\r\nHost: h\r\n\r\nGET /guarded HTTP/1.1\r\nHost: h\r\nX-Key: k\r\n\r\n"));
  auto refused = client->readResponse();
  auto served = client->readResponse();
  ASSERT_TRUE(refused && served);
  EXPECT_EQ(refused->status, 401);
  EXPECT_EQ(served->status, 200);
  EXPECT_EQ(handled.load(), 1);
}

// Bodies being read hold at most kMaxBodyBytesInFlight together: past it a
// request is answered 503 with Retry-After, unread; once the first is done
// the next gets in.
TEST(HttpServer, BodiesInFlightAreCapped) {
  std::atomic<int> heads{0};
  Served s([&](HttpServer& server) {
    Route r = plain("/big", [](HttpRequest& req, HttpResponse& res) {
      writeJSON(res, Json{{"bytes", req.body.size()}});
    });
    // The route's own limit equals the global in-flight cap, so the cap is the only thing that can
    // refuse the second request.
    r.bodyLimit = kMaxBodyBytesInFlight;
    // The allowance is taken on the same thread right after this check.
    r.headCheck = [&](HttpRequest&, HttpResponse&) {
      ++heads;
      return true;
    };
    server.addRoute(std::move(r));
  });
  // Example: the first request reserves cap − 1024 bytes. The second asks for 2048, which would
  // bring the total to cap + 1024, over the cap, so it gets 503.
  const size_t big = kMaxBodyBytesInFlight - 1024;
  auto first = s.client();
  ASSERT_TRUE(first->send("POST /big HTTP/1.1\r\nHost: h\r\nContent-Length: " + std::to_string(big) +
                          "\r\n\r\n" + std::string(1024, 'a')));
  // Waits up to 5 s, 500 × 10 ms, for the head check. The extra 20 ms sleep below leaves time for
  // the allowance to be taken after the check.
  for (int i = 0; i < 500 && heads.load() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(heads.load(), 1);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  auto second = s.client();
  ASSERT_TRUE(second->send("POST /big HTTP/1.1\r\nHost: h\r\nContent-Length: 2048\r\n\r\n"));
  auto busy = second->readResponse();
  ASSERT_TRUE(busy);
  EXPECT_EQ(busy->status, 503);
  EXPECT_EQ(busy->header("Retry-After"), "1");
  EXPECT_EQ(busy->body, "server busy\n");

  // Sends the remaining big − 1024 bytes, so the server receives exactly `big` bytes in total, as
  // the echoed count confirms.
  ASSERT_TRUE(first->send(std::string(big - 1024, 'b')));
  auto done = first->readResponse();
  ASSERT_TRUE(done);
  EXPECT_EQ(done->status, 200);
  EXPECT_EQ(done->body, "{\"bytes\":" + std::to_string(big) + "}\n");
  auto third = s.client();
  // Once the first body is done its allowance is released, and even a 3-byte body is admitted
  // again.
  ASSERT_TRUE(third->send("POST /big HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\n\r\nxyz"));
  auto admitted = third->readResponse();
  ASSERT_TRUE(admitted);
  EXPECT_EQ(admitted->status, 200);
}

TEST(HttpServer, RouteBodyLimitAppliesToLengthAndChunkedBodies) {
  // The limit is 10 bytes and it is inclusive. A body of exactly 10 bytes is read, and 11 bytes
  // are not. Chunked bodies count the sum of their chunks: 3 + 7 = 10 passes, 3 + 8 = 11 does not.
  Served s([](HttpServer& server) { echoRoute(server, "/small", 10); });
  struct Case {
    std::string what, request;
    bool tooLarge;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"length at the limit",
       "POST /small HTTP/1.1\r\nHost: h\r\nContent-Length: 10\r\n\r\n0123456789", false,
       "0123456789"},
      {"length over the limit",
       "POST /small HTTP/1.1\r\nHost: h\r\nContent-Length: 11\r\n\r\n01234567890", true, ""},
      {"chunked within",
       "POST /small HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: "
       "chunked\r\n\r\n3\r\nabc\r\n7\r\ndefghij\r\n0\r\n\r\n",
       false, "abcdefghij"},
      {"chunked over",
       "POST /small HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: "
       "chunked\r\n\r\n3\r\nabc\r\n8\r\ndefghijk\r\n0\r\n\r\n",
       true, ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.what);
    auto c = s.client();
    ASSERT_TRUE(c->send(tc.request));
    auto res = c->readResponse();
    ASSERT_TRUE(res);
    auto j = parseJson(res->body);
    ASSERT_TRUE(j);
    // An over-limit request still reaches the handler, with bodyTooLarge set and an empty body, so
    // the route chooses its answer.
    EXPECT_EQ((*j)["tooLarge"], tc.tooLarge);
    EXPECT_EQ((*j)["body"], tc.body);
    if (tc.tooLarge) {
      EXPECT_EQ(res->header("Connection"), "close");
      // After an over-limit answer the server closes the connection, because the unread body
      // cannot be skipped.
      EXPECT_TRUE(c->peerClosed());
    }
  }
}

TEST(HttpServer, OversizedHeadersAreRefusedBeforeAnyHandler) {
  std::atomic<int> handled{0};
  Served s([&](HttpServer& server) {
    server.addRoute(plain("/h", [&](HttpRequest&, HttpResponse& res) {
      ++handled;
      writeJSON(res, Json::object());
    }));
  });
  // The limit covers the whole block from the request line to the blank
  // line, however it is split between the target and the fields.
  struct Case {
    size_t blockBytes;
    size_t targetPadding;
    int status;
  };
  // The block limit is 65,536 bytes, inclusive. 65,537 gets 431 whether the bytes sit in the
  // header fields or in a target padded with 40,000 or 64,000 characters.
  const Case cases[] = {
      {60'000, 0, 200},      {65'536, 0, 200},      {65'537, 0, 431},
      {65'536, 40'000, 200}, {65'537, 40'000, 431}, {70'000, 64'000, 431},
  };
  int accepted = 0;
  for (const auto& tc : cases) {
    std::string head =
        "GET /h?" + std::string(tc.targetPadding, 'q') + " HTTP/1.1\r\nHost: h\r\nX-Pad: ";
    // The 4 bytes subtracted are the final "\r\n\r\n". Example: a 60,000-byte block with a head of
    // h bytes gets 60,000 − h − 4 padding bytes, and the assertion below confirms the total.
    std::string block = head + std::string(tc.blockBytes - head.size() - 4, 'a') + "\r\n\r\n";
    ASSERT_EQ(block.size(), tc.blockBytes);
    auto c = s.client();
    ASSERT_TRUE(c->send(block));
    auto res = c->readResponse();
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, tc.status)
        << tc.blockBytes << " bytes, target padding " << tc.targetPadding;
    expectSecurityHeaders(*res);
    if (tc.status == 200) ++accepted;
  }
  // Only the three 200 cases may reach the handler. A 431 is answered before any routing.
  EXPECT_EQ(handled, accepted);
}

TEST(HttpServer, RefusesTlsBelow12) {
  Served s([](HttpServer& server) { echoRoute(server, "/e"); });
  struct Case {
    int maxVersion;
    bool connects;
  };
  for (const auto& tc :
       {Case{TLS1_1_VERSION, false}, Case{TLS1_VERSION, false}, Case{TLS1_2_VERSION, true}}) {
    std::string error;
    auto c = TlsTestClient::connect(
        s.port, &error,
        {.minVersion = TLS1_VERSION, .maxVersion = tc.maxVersion, .securityLevel = 0});
    EXPECT_EQ(c != nullptr, tc.connects) << tc.maxVersion << " " << error;
  }
}

TEST(HttpServer, BlockingHandlersDoNotHoldTheNetworkThread) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  Served s(
      [&](HttpServer& server) {
        // The shared_future is copied into the handler, so the handler can wait on its own copy.
        // The handler blocks until the test calls release.
        server.addRoute(plain("/slow", [released](HttpRequest&, HttpResponse& res) {
          released.wait();
          writeJSON(res, Json::object());
        }));
        echoRoute(server, "/fast");
      },
      /*ioThreads=*/1);
  auto slow = s.client();
  ASSERT_TRUE(slow->send("GET /slow HTTP/1.1\r\nHost: h\r\n\r\n"));
  auto fast = s.client();
  ASSERT_TRUE(fast->send("GET /fast HTTP/1.1\r\nHost: h\r\n\r\n"));
  auto res = fast->readResponse();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  release.set_value();
  auto slowRes = slow->readResponse();
  ASSERT_TRUE(slowRes);
  EXPECT_EQ(slowRes->status, 200);
}

// Counts hook calls per connection and checks each admitted one closes once.
struct HookLog {
  // `mu` guards every field below. The hook runs on server threads while the test reads these
  // fields.
  std::mutex mu;
  std::condition_variable changed;
  // Keyed by connection id. Each list holds that connection's states in the order the hook saw
  // them.
  std::map<uint64_t, std::vector<ConnectionState>> states;
  // The next kNew is answered false and is not recorded. A refused connection therefore leaves no
  // entry at all.
  bool refuseNext = false;
  std::string lastPeer;  // "address:port" of the newest connection

  // The lambda captures `this`, so a HookLog must outlive the server it is attached to.
  ConnectionHook hook() {
    return [this](const ConnectionInfo& info, ConnectionState state) {
      std::lock_guard lock(mu);
      if (state == ConnectionState::kNew && refuseNext) {
        refuseNext = false;
        return false;
      }
      states[info.id].push_back(state);
      lastPeer = info.remoteAddress + ":" + std::to_string(info.remotePort);
      changed.notify_all();
      return true;
    };
  }
  // Callers must already hold `mu`. waitClosed calls this from inside its wait predicate.
  size_t closedCount() {
    size_t n = 0;
    for (auto& [id, list] : states)
      n += static_cast<size_t>(std::count(list.begin(), list.end(), ConnectionState::kClosed));
    return n;
  }
  // Returns false if fewer than n closes appear within 10 s. The predicate is checked again after
  // every notify.
  bool waitClosed(size_t n) {
    std::unique_lock lock(mu);
    return changed.wait_for(lock, std::chrono::seconds(10), [&] { return closedCount() >= n; });
  }
};

TEST(HttpServer, ConnectionHookSeesEveryConnectionCloseExactlyOnce) {
  HookLog log;
  // Served sits in a unique_ptr so the test can shut the server down mid-test with reset, and
  // still inspect `log` afterwards.
  auto s = std::make_unique<Served>([&](HttpServer& server) {
    server.setConnectionHook(log.hook());
    echoRoute(server, "/e");
  });
  using CS = ConnectionState;
  {  // keep-alive: two requests, then the client leaves
    auto c = s->client();
    ASSERT_TRUE(c->send("GET /e HTTP/1.1\r\nHost: h\r\n\r\n"));
    ASSERT_TRUE(c->readResponse());
    ASSERT_TRUE(c->send("GET /e HTTP/1.1\r\nHost: h\r\n\r\n"));
    ASSERT_TRUE(c->readResponse());
  }
  ASSERT_TRUE(log.waitClosed(1));
  {  // not TLS at all
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(s->port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // The 18 bytes are the plain-text request without a terminator. MSG_NOSIGNAL prevents a
    // SIGPIPE if the server has already dropped the socket.
    ASSERT_GT(::send(fd, "GET / HTTP/1.1\r\n\r\n", 18, MSG_NOSIGNAL), 0);
    char buf[64];
    // Reads until the server closes, so the failed TLS connection has ended before the test waits
    // for its close state.
    while (::read(fd, buf, sizeof buf) > 0) {
    }
    ::close(fd);
  }
  ASSERT_TRUE(log.waitClosed(2));
  {  // refused before the handshake: no hook state afterwards
    {
      std::lock_guard lock(log.mu);
      // The flag is set under `mu` because the hook reads it on a server thread.
      log.refuseNext = true;
    }
    std::string error;
    EXPECT_EQ(TlsTestClient::connect(s->port, &error), nullptr);
  }
  auto open = s->client();  // still open when the server shuts down
  ASSERT_TRUE(open->send("GET /e HTTP/1.1\r\nHost: h\r\n\r\n"));
  ASSERT_TRUE(open->readResponse());
  // Destroying Served calls shutdown, which closes the still-open idle connection and produces its
  // kClosed.
  s.reset();
  ASSERT_TRUE(log.waitClosed(3));

  std::lock_guard lock(log.mu);
  // Three entries, not four: the refused connection is absent. The expected lists are in
  // connection order, so the map relies on ids growing with each accepted connection.
  ASSERT_EQ(log.states.size(), 3u);
  std::vector<std::vector<CS>> seen;
  for (auto& [id, list] : log.states) seen.push_back(list);
  EXPECT_EQ(
      seen,
      (std::vector<std::vector<CS>>{
          {CS::kNew, CS::kActive, CS::kIdle, CS::kActive, CS::kIdle, CS::kClosed},  // keep-alive
          {CS::kNew, CS::kClosed},                                                  // TLS failure
          {CS::kNew, CS::kActive, CS::kIdle, CS::kClosed},                          // shutdown
      }));
}

TEST(HttpServer, CleartextConnectionIsServedLikeAListenersConnection) {
  HookLog log;
  Served s([&](HttpServer& server) {
    server.setConnectionHook(log.hook());
    echoRoute(server, "/e", 8);
  });
  ConnectionInfo peer;
  peer.remoteAddress = "192.0.2.7";
  peer.remotePort = 4242;
  // Two pipelined requests, then a body over the route's limit: the route
  // learns it was not read, and the server closes after that answer.
  std::string out = s.server->serveCleartextConnection(
      "GET /e?x HTTP/1.1\r\nHost: h\r\n\r\n"
      "POST /e HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\n\r\nabc"
      "POST /e HTTP/1.1\r\nHost: h\r\nContent-Length: 9\r\n\r\n123456789",
      peer);
  auto count = [&](std::string_view what) {
    size_t n = 0;
    // The search restarts at at + 1, so every occurrence is counted, including ones that overlap.
    for (size_t at = out.find(what); at != std::string::npos; at = out.find(what, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count("HTTP/1.1 200 OK\r\n"), 3u) << out;
  EXPECT_EQ(count("\"query\":\"x\""), 1u);
  EXPECT_EQ(count("\"body\":\"abc\""), 1u);
  EXPECT_EQ(count("\"tooLarge\":true"), 1u);
  EXPECT_EQ(count("Connection: close"), 1u);
  EXPECT_EQ(count("Cache-Control: no-store"), 3u);

  // The hook has seen the whole connection, under the given peer, by the time the call returns.
  std::lock_guard lock(log.mu);
  ASSERT_EQ(log.states.size(), 1u);
  EXPECT_EQ(log.states.begin()->second.front(), ConnectionState::kNew);
  EXPECT_EQ(log.states.begin()->second.back(), ConnectionState::kClosed);
  // The peer shown to the hook is the ConnectionInfo passed in, not a socket address.
  EXPECT_EQ(log.lastPeer, "192.0.2.7:4242");
}

TEST(HttpServer, ShutdownLetsOpenRequestsFinishAndRefusesNewConnections) {
  std::promise<void> entered;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  Served s([&](HttpServer& server) {
    // `entered` tells the test the handler is running. This guarantees shutdown starts while a
    // request is in flight.
    server.addRoute(plain("/slow", [&, released](HttpRequest&, HttpResponse& res) {
      entered.set_value();
      released.wait();
      writeJSON(res, Json::object({{"done", true}}));
    }));
  });
  auto c = s.client();
  ASSERT_TRUE(c->send("GET /slow HTTP/1.1\r\nHost: h\r\n\r\n"));
  entered.get_future().wait();
  auto stopping =
      std::async(std::launch::async, [&] { s.server->shutdown(std::chrono::milliseconds(5000)); });
  // serve returns as soon as shutdown begins, with a server-closed error, while the handler is
  // still blocked.
  auto servedResult = s.served.get();
  ASSERT_FALSE(servedResult);
  EXPECT_TRUE(isServerClosed(servedResult.error()));
  std::string error;
  EXPECT_EQ(TlsTestClient::connect(s.port, &error), nullptr);
  release.set_value();
  auto res = c->readResponse();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  // The in-flight request still completes. Its answer says Connection: close because the server is
  // stopping.
  EXPECT_EQ(res->header("Connection"), "close");
  stopping.get();
}

}  // namespace
}  // namespace qv::api
