// "/dependencies" below the authentication wrapper: the GET sources, the POST
// query checks as tables, the caller roles and the one-request slot.

#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "api/key_store.h"
#include "dependencies/dependency_query.h"
#include "dependencies/dependency_routes.h"
#include "json/json.h"
#include "support/temp_dir.h"

namespace qv::dependencies {
namespace {

using qv::testing::TempDir;

// The listener cases accept this 43-character value and refuse 42 characters, 44 characters, a
// trailing '=' and a '+'.
const std::string kChallenge(43, 'A');
// Digests must be 64 lowercase characters; the cases refuse uppercase 'A's and a 63-character
// string.
const std::string kDigest(64, 'a');
// Target ids are accepted at 21 and 23 characters (manyTargets) and refused at 19, at 65 or when
// they contain a '/'.
const std::string kTargetId = "target-0123456789abcd";  // 21 characters

enum class Caller { kController, kObserver };

// Sets the auth fields the wrapper would set. An observer gets the read-only flag and the observer
// role, and a controller gets neither; both use key "key-1". The target gets "?query" only when
// the query is not empty.
api::HttpRequest request(std::string method, std::string rawQuery = "",
                         Caller caller = Caller::kController) {
  api::HttpRequest req;
  req.method = std::move(method);
  req.path = "/dependencies";
  req.rawQuery = std::move(rawQuery);
  req.target = req.path + (req.rawQuery.empty() ? "" : "?" + req.rawQuery);
  api::withRequestAuth(req, true, caller == Caller::kObserver,
                       std::string(caller == Caller::kObserver ? api::kRoleObserver
                                                               : api::kRoleController),
                       "key-1");
  return req;
}

// The JSON is built by hand so that cases can control key spelling and add keys. extra is spliced
// in before the closing brace, so it must start with a comma.
std::string listenerBody(int schema = 2, const std::string& challenge = kChallenge,
                         const std::string& extra = "") {
  return "{\"schema\":" + std::to_string(schema) +
         ",\"source\":\"dependencyListeners\",\"challenge\":\"" + challenge + "\"" + extra + "}";
}

// extra lands inside the target object after listenerDigests, in the same way as in listenerBody.
std::string targetJson(const std::string& id = kTargetId, const std::string& extra = "",
                       const std::string& digest = kDigest) {
  return "{\"id\":\"" + id + "\",\"dependency\":\"redis\",\"listenerDigests\":[\"" + digest +
         "\"]" + extra + "}";
}

// The default body has one valid target, so each case changes only what it tests.
std::string remoteBody(int schema = 2, const std::string& targets = "[" + targetJson() + "]",
                       const std::string& extra = "") {
  return "{\"schema\":" + std::to_string(schema) +
         ",\"source\":\"remoteConnections\",\"challenge\":\"" + kChallenge +
         "\",\"targets\":" + targets + extra + "}";
}

// Builds distinct targets. For i = 5, the id is "target-1000000000000005" (23 characters) and the
// digest is 60 'a's followed by "1005", which makes 64 characters.
std::string manyTargets(int count) {
  std::string out = "[";
  for (int i = 0; i < count; ++i) {
    if (i > 0) out += ",";
    std::string digest = std::to_string(1000 + i);
    digest = std::string(64 - digest.size(), 'a') + digest;
    out += targetJson("target-" + std::to_string(1000000000000000 + i), "", digest);
  }
  return out + "]";
}

class DependencyRoute : public ::testing::Test {
 protected:
  DependencyRoute() {
    // This single fastcgi_pass line is what the GET answer reports as nginx depending on php-fpm
    // with kind "fastcgi".
    dir_.write("nginx.conf", "fastcgi_pass unix:/run/php/php8.2-fpm.sock;\n");
  }
  // Only the temporary nginx.conf is offered as a candidate, with no link folders, and nginx is
  // always reported available, so the answer does not depend on the host.
  DependencyRouteOptions options() {
    return {.nginxCandidates = {dir_.file("nginx.conf")},
            .nginxLinkFolders = {},
            .nginxAvailable = [] { return true; }};
  }
  api::HttpResponse call(api::HttpRequest req) {
    api::HttpResponse res;
    handler_.handleDependencies(req, res);
    return res;
  }

  TempDir dir_;
  RuntimeDependencyCollector runtime_;
  // handler_ is declared after dir_ and runtime_, so members are built in that order and options()
  // can read dir_ when it runs here.
  DependencyRouteHandler handler_{runtime_, options()};
};

// An empty query falls back to the nginx source, and an observer may read it.
TEST_F(DependencyRoute, GetAnswersTheNginxReceiptByDefault) {
  for (std::string query : {"", "source=nginx"}) {
    api::HttpResponse res = call(request("GET", query, Caller::kObserver));
    ASSERT_EQ(res.status, 200) << res.body;
    EXPECT_EQ(res.body,
              "{\"schema\":1,\"source\":\"nginx\",\"available\":true,\"accessible\":true,"
              "\"complete\":true,\"relationships\":[{\"dependent\":\"nginx\","
              "\"dependency\":\"php-fpm\",\"kind\":\"fastcgi\"}]}\n");
  }
}

// Only the shape of the runtime answer is checked, not its relationships.
TEST_F(DependencyRoute, GetRuntimeConnectionsAnswersTheRuntimeReceipt) {
  api::HttpResponse res = call(request("GET", "source=runtimeConnections", Caller::kObserver));
  ASSERT_EQ(res.status, 200) << res.body;
  auto body = parseJson(res.body);
  ASSERT_TRUE(body.has_value());
  EXPECT_EQ((*body)["schema"], 1);
  EXPECT_EQ((*body)["source"], "runtimeConnections");
  EXPECT_TRUE((*body)["relationships"].is_array());
}

// The GET query must hold exactly one "source" key with one decodable value. Extra keys, repeats
// and bad escapes give "one source is required". A well-formed but unknown, empty or differently
// cased name gives "unsupported dependency source". Any method other than GET or POST gets 405.
TEST_F(DependencyRoute, RefusesBadQueriesAndMethods) {
  struct Case {
    std::string method, query;
    int status;
    std::string message;
  };
  std::vector<Case> cases = {
      {"GET", "source=nginx&x=1", 400, "one source is required"},
      {"GET", "source=nginx&source=nginx", 400, "one source is required"},
      {"GET", "x=nginx", 400, "one source is required"},
      {"GET", "source=%zz", 400, "one source is required"},
      {"GET", "source=apache", 400, "unsupported dependency source"},
      {"GET", "source=", 400, "unsupported dependency source"},
      {"GET", "source=NGINX", 400, "unsupported dependency source"},
      {"PUT", "", 405, "GET or read-only POST required"},
      {"DELETE", "", 405, "GET or read-only POST required"},
  };
  for (const auto& c : cases) {
    api::HttpResponse res = call(request(c.method, c.query));
    EXPECT_EQ(res.status, c.status) << c.method << " ?" << c.query;
    EXPECT_EQ(res.body, c.message + "\n") << c.method << " ?" << c.query;
  }
}

// POST checks run in layers. The media type comes first (415). An empty body and one of 70,000
// bytes both get 413. Then come parse errors, and then the source and the per-source rules, each
// with its own message. The observer cases carry valid bodies and get 403.
TEST_F(DependencyRoute, ChecksPostQueriesBeforeTheCaller) {
  struct Case {
    std::string name, contentType, body;
    Caller caller;
    int status;
    std::string message;  // empty: a JSON answer
  };
  const std::string badRemote = "invalid remote-connection query";
  const std::string badListener = "invalid dependency-listener query";
  // The media type is matched case-insensitively, with surrounding spaces and parameters allowed,
  // but "application/json-patch" is refused. Sixty-four targets pass and sixty-five fail.
  std::vector<Case> cases = {
      {"TextPlain", "text/plain", listenerBody(), Caller::kController, 415,
       "application/json required"},
      {"NoContentType", "", listenerBody(), Caller::kController, 415, "application/json required"},
      {"JsonLookalike", "application/json-patch", listenerBody(), Caller::kController, 415,
       "application/json required"},
      {"EmptyBody", "application/json", "", Caller::kController, 413, "invalid dependency query"},
      {"OverLimit", "application/json", std::string(70'000, ' '), Caller::kController, 413,
       "invalid dependency query"},
      {"NotJson", "application/json", "source=x", Caller::kController, 400,
       "invalid dependency query"},
      {"NotAnObject", "application/json", "[1]", Caller::kController, 400,
       "invalid dependency query"},
      {"SourceNotText", "application/json", "{\"source\":5}", Caller::kController, 400,
       "invalid dependency query"},
      {"OtherSource", "application/json", "{\"source\":\"nginx\"}", Caller::kController, 400,
       "unsupported dependency source"},
      {"RemoteSchemaOne", "application/json", remoteBody(1), Caller::kController, 400, badRemote},
      {"RemoteExtraKey", "application/json", remoteBody(2, "[" + targetJson() + "]", ",\"x\":1"),
       Caller::kController, 400, badRemote},
      {"RemoteTwoValues", "application/json", remoteBody() + " {}", Caller::kController, 400,
       badRemote},
      {"RemoteNoTargets", "application/json", remoteBody(2, "[]"), Caller::kController, 400,
       badRemote},
      {"RemoteTargetsNotList", "application/json", remoteBody(2, "{}"), Caller::kController, 400,
       badRemote},
      {"RemoteTargetExtraKey", "application/json",
       remoteBody(2, "[" + targetJson(kTargetId, ",\"x\":1") + "]"), Caller::kController, 400,
       badRemote},
      {"RemoteShortId", "application/json",
       remoteBody(2, "[" + targetJson(std::string(19, 'i')) + "]"), Caller::kController, 400,
       badRemote},
      {"RemoteLongId", "application/json",
       remoteBody(2, "[" + targetJson(std::string(65, 'i')) + "]"), Caller::kController, 400,
       badRemote},
      {"RemoteIdWithSlash", "application/json",
       remoteBody(2, "[" + targetJson("target/0123456789abcdef") + "]"), Caller::kController, 400,
       badRemote},
      {"RemoteUpperCaseDigest", "application/json",
       remoteBody(2, "[" + targetJson(kTargetId, "", std::string(64, 'A')) + "]"),
       Caller::kController, 400, badRemote},
      {"RemoteShortDigest", "application/json",
       remoteBody(2, "[" + targetJson(kTargetId, "", std::string(63, 'a')) + "]"),
       Caller::kController, 400, badRemote},
      {"RemoteDigestsNotText", "application/json",
       remoteBody(2, "[{\"id\":\"" + kTargetId +
                         "\",\"dependency\":\"redis\",\"listenerDigests\":[1]}]"),
       Caller::kController, 400, badRemote},
      {"RemoteBadChallenge", "application/json",
       "{\"schema\":2,\"source\":\"remoteConnections\",\"challenge\":\"" +
           std::string(44, 'A') + "\",\"targets\":[" + targetJson() + "]}",
       Caller::kController, 400, badRemote},
      {"RemoteTooManyTargets", "application/json", remoteBody(2, manyTargets(65)),
       Caller::kController, 400, badRemote},
      {"RemoteFromObserver", "application/json", remoteBody(), Caller::kObserver, 403,
       "signed administrator required"},
      {"RemoteFromController", "application/json; charset=utf-8", remoteBody(),
       Caller::kController, 200, ""},
      {"RemoteSixtyFourTargets", "application/json", remoteBody(2, manyTargets(64)),
       Caller::kController, 200, ""},
      {"ListenerSchemaOne", "application/json", listenerBody(1), Caller::kController, 400,
       badListener},
      {"ListenerShortChallenge", "application/json", listenerBody(2, std::string(42, 'A')),
       Caller::kController, 400, badListener},
      {"ListenerPaddedChallenge", "application/json", listenerBody(2, std::string(42, 'A') + "="),
       Caller::kController, 400, badListener},
      {"ListenerStandardAlphabet", "application/json",
       listenerBody(2, std::string(42, 'A') + "+"), Caller::kController, 400, badListener},
      {"ListenerKeyCase", "application/json",
       "{\"schema\":2,\"SOURCE\":\"dependencyListeners\",\"challenge\":\"" + kChallenge + "\"}",
       Caller::kController, 400, badListener},
      {"ListenerExtraKey", "application/json", listenerBody(2, kChallenge, ",\"targets\":[]"),
       Caller::kController, 400, badListener},
      {"ListenerFromObserver", "application/json", listenerBody(), Caller::kObserver, 403,
       "signed administrator required"},
      {"ListenerFromController", " Application/JSON ", listenerBody(), Caller::kController, 200,
       ""},
  };
  for (const auto& c : cases) {
    api::HttpRequest req = request("POST", "", c.caller);
    // An empty contentType means the request carries no Content-Type header at all.
    if (!c.contentType.empty()) req.headers.push_back({"Content-Type", c.contentType});
    req.body = c.body;
    api::HttpResponse res = call(std::move(req));
    EXPECT_EQ(res.status, c.status) << c.name << ": " << res.body;
    if (!c.message.empty()) {
      EXPECT_EQ(res.body, c.message + "\n") << c.name;
    } else {
      auto body = parseJson(res.body);
      ASSERT_TRUE(body.has_value()) << c.name;
      EXPECT_EQ((*body)["schema"], 2) << c.name;
      EXPECT_EQ((*body)["challenge"], kChallenge) << c.name;
    }
  }
}

// When the server has already flagged the body as too large, the answer is the same 413 as an
// oversized body, even though req.body is empty.
TEST_F(DependencyRoute, BodyTheServerCutOffIsRefused) {
  api::HttpRequest req = request("POST");
  req.headers.push_back({"Content-Type", "application/json"});
  req.bodyTooLarge = true;
  api::HttpResponse res = call(std::move(req));
  EXPECT_EQ(res.status, 413);
  EXPECT_EQ(res.body, "invalid dependency query\n");
}

// An empty query defaults to nginx, and values are percent-decoded, so "%74" becomes 't'. A
// trailing '&' is ignored, and a bare "source" yields an empty name that is refused later. A
// repeated key, a differently cased key, an extra key or a broken escape gives nullopt.
TEST(DependencyQuerySource, OnlyOneSourceKeyWithOneValue) {
  struct Case {
    std::string query;
    std::optional<std::string> source;
  };
  std::vector<Case> cases = {
      {"", "nginx"},
      {"source=runtimeConnections", "runtimeConnections"},
      {"source=run%74imeConnections", "runtimeConnections"},
      {"source=nginx&", "nginx"},
      {"source", ""},
      {"source=a&source=b", std::nullopt},
      {"Source=nginx", std::nullopt},
      {"source=nginx&other", std::nullopt},
      {"source=%", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(dependencySourceFromQuery(c.query), c.source) << c.query;
}

// Exact decoding fills every field of both request types. Trailing whitespace after the object is
// accepted, but a second object is refused.
TEST(DependencyQueryDecoding, ExactDecodingKeepsEveryField) {
  RemoteConnectionDependencyRequest request;
  ASSERT_TRUE(decodeExactDependencyJSON(remoteBody(), request).has_value());
  EXPECT_EQ(request.schema, 2);
  EXPECT_EQ(request.source, "remoteConnections");
  EXPECT_EQ(request.challenge, kChallenge);
  ASSERT_EQ(request.targets.size(), 1u);
  EXPECT_EQ(request.targets[0].id, kTargetId);
  EXPECT_EQ(request.targets[0].dependency, "redis");
  EXPECT_EQ(request.targets[0].listenerDigests, std::vector<std::string>{kDigest});
  EXPECT_TRUE(validRemoteConnectionDependencyRequest(request));

  DependencyListenerRequest listener;
  ASSERT_TRUE(decodeExactDependencyJSON(listenerBody() + "\n", listener).has_value());
  EXPECT_TRUE(validDependencyListenerRequest(listener));
  EXPECT_FALSE(decodeExactDependencyJSON(listenerBody() + listenerBody(), listener).has_value());
}

// The nginxAvailable hook parks the first GET inside the handler while it holds the single slot.
// Every later request then gets 429, even a PUT that would otherwise get 405, so the slot is taken
// before the method is checked.
TEST(DependencyRouteConcurrent, SecondRequestIsRefusedWhileOneRuns) {
  TempDir dir;
  std::promise<void> entered;
  std::promise<void> release;
  // A shared_future is copyable, so the lambda that captures it by value also stays copyable.
  std::shared_future<void> released = release.get_future().share();
  RuntimeDependencyCollector runtime;
  DependencyRouteHandler handler(
      runtime, {.nginxCandidates = {dir.file("missing.conf")},
                .nginxLinkFolders = {},
                .nginxAvailable = [&entered, released] {
                  // entered tells the main thread that the first request is now inside the
                  // handler; released.wait then blocks until the main thread sets release.
                  entered.set_value();
                  released.wait();
                  // When nginx is reported unavailable, the first request still answers 200.
                  return false;
                }});
  api::HttpResponse first;
  std::thread running([&] {
    api::HttpRequest req = request("GET");
    handler.handleDependencies(req, first);
  });
  entered.get_future().wait();
  for (std::string method : {"GET", "POST", "PUT"}) {
    api::HttpRequest req = request(method);
    api::HttpResponse res;
    handler.handleDependencies(req, res);
    EXPECT_EQ(res.status, 429) << method;
    EXPECT_EQ(res.body, "dependency classifier busy\n");
  }
  release.set_value();
  running.join();
  EXPECT_EQ(first.status, 200);
  // The slot is free again once the first answer is written.
  api::HttpRequest again = request("GET", "source=apache");
  api::HttpResponse res;
  handler.handleDependencies(again, res);
  EXPECT_EQ(res.status, 400);
}

}  // namespace
}  // namespace qv::dependencies
