// The read-only POST queries of "/dependencies" as a signed controller sends
// them: the body goes through the route (over an empty process table, so only
// the decoding and checks are exercised) and through the decoders alone.
//
// Properties: every answer is 200, 400 or 413 with one of the route's texts
// (the media type is right, the caller a controller); a 200 comes only for a
// query that decodes exactly and passes its checks; an exactly decoded query
// written back as JSON decodes to the same fields; a valid query has a
// 43-character challenge of 32 bytes and 1 to 64 targets.
#include <set>
#include <string>

#include "api/key_store.h"
#include "dependencies/dependency_query.h"
#include "dependencies/dependency_routes.h"
#include "fuzz_support.h"
#include "json/json.h"

namespace {

using namespace qv::dependencies;

qv::Json remoteJson(const RemoteConnectionDependencyRequest& r) {
  qv::Json targets = qv::Json::array();
  for (const auto& t : r.targets) {
    targets.push_back({{"id", t.id}, {"dependency", t.dependency},
                       {"listenerDigests", t.listenerDigests}});
  }
  return {{"schema", r.schema}, {"source", r.source}, {"challenge", r.challenge},
          {"targets", targets}};
}

bool sameTargets(const RemoteConnectionDependencyRequest& a,
                 const RemoteConnectionDependencyRequest& b) {
  if (a.targets.size() != b.targets.size()) return false;
  for (size_t i = 0; i < a.targets.size(); ++i) {
    if (a.targets[i].id != b.targets[i].id || a.targets[i].dependency != b.targets[i].dependency ||
        a.targets[i].listenerDigests != b.targets[i].listenerDigests) {
      return false;
    }
  }
  return true;
}

DependencyRouteHandler& handler() {
  static const std::string empty = qv::fuzz::scratchDirectory("dependency-query");
  static RuntimeDependencyCollector runtime([] {
    RuntimeDependencyOptions options;
    options.procRoot = empty;
    options.unixSockets = [] { return qv::platform::UnixSocketTable{}; };
    options.interfaceAddresses = [] { return std::optional<std::vector<std::string>>(); };
    return options;
  }());
  static DependencyRouteHandler h(runtime, {.nginxCandidates = {empty + "/nginx.conf"},
                                            .nginxLinkFolders = {},
                                            .nginxAvailable = [] { return false; }});
  return h;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static qv::fuzz::DiscardingLogSink sink;
  static qv::LogSink* previous = qv::setLogSink(&sink);
  (void)previous;
  std::string_view body = qv::fuzz::asText(data, size);

  RemoteConnectionDependencyRequest remote;
  bool remoteDecoded = decodeExactDependencyJSON(body, remote).has_value();
  bool remoteValid = remoteDecoded && validRemoteConnectionDependencyRequest(remote);
  if (remoteDecoded) {
    RemoteConnectionDependencyRequest again;
    QV_FUZZ_CHECK(decodeExactDependencyJSON(qv::encodeJson(remoteJson(remote)), again).has_value());
    QV_FUZZ_CHECK(again.schema == remote.schema && again.source == remote.source &&
                  again.challenge == remote.challenge && sameTargets(again, remote));
  }
  if (remoteValid) {
    QV_FUZZ_CHECK(remote.challenge.size() == 43 && dependencyChallengeBytes(remote.challenge));
    QV_FUZZ_CHECK(!remote.targets.empty() && remote.targets.size() <= 64);
  }
  DependencyListenerRequest listener;
  bool listenerDecoded = decodeExactDependencyJSON(body, listener).has_value();
  bool listenerValid = listenerDecoded && validDependencyListenerRequest(listener);
  if (listenerValid) QV_FUZZ_CHECK(listener.challenge.size() == 43);

  qv::api::HttpRequest req;
  req.method = "POST";
  req.path = "/dependencies";
  req.target = req.path;
  req.headers.push_back({"Content-Type", "application/json"});
  req.body = std::string(body);
  qv::api::withRequestAuth(req, true, false, std::string(qv::api::kRoleController), "fuzz");
  qv::api::HttpResponse res;
  handler().handleDependencies(req, res);

  static const std::set<std::string> kTexts = {
      "invalid dependency query\n", "invalid remote-connection query\n",
      "invalid dependency-listener query\n", "unsupported dependency source\n"};
  QV_FUZZ_CHECK(res.status == 200 || res.status == 400 || res.status == 413);
  if (res.status == 413) QV_FUZZ_CHECK(body.empty() || body.size() > 65'536);
  if (res.status == 400) QV_FUZZ_CHECK(kTexts.contains(res.body));
  if (res.status == 200) {
    QV_FUZZ_CHECK(remoteValid || listenerValid);
    auto answer = qv::parseJson(res.body);
    QV_FUZZ_CHECK(answer.has_value() && (*answer)["schema"] == 2);
  }
  return 0;
}
