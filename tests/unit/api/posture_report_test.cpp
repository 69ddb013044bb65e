// The security posture: listener scopes, overlay detection, the answer's
// field order and "/posture" with its method rule.
#include "api/posture_report.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "api/posture_routes.h"
#include "core/build_info.h"
#include "support/fake_clock.h"
#include "support/fakes/fake_runner.h"
#include "support/fakes/recording_audit_sink.h"
#include "support/temp_dir.h"

namespace qv::api {
namespace {

// Every 127.x address and IPv4-mapped loopback count as loopback; RFC 1918, 100.x shared space,
// fd00 and fe80 count as private; names count as hostname; wildcards and an empty host count as
// all. A missing, zero, out-of-range or non-numeric port gives invalid with port 0, and
// surrounding blanks are trimmed.
TEST(PostureTest, ListenerScopeOfOneEndpoint) {
  struct Case {
    const char* endpoint;
    const char* scope;
    int port;
  } cases[] = {
      {"127.0.0.1:8799", "loopback", 8799},
      {"127.3.4.5:1", "loopback", 1},
      {"[::1]:8799", "loopback", 8799},
      {"[::ffff:127.0.0.1]:8799", "loopback", 8799},
      {"192.168.1.10:8799", "private", 8799},
      {"10.0.0.1:8799", "private", 8799},
      {"100.100.1.1:8799", "private", 8799},
      {"[fd00::1]:8799", "private", 8799},
      {"[fe80::1%eth0]:8799", "private", 8799},  // the zone is dropped before the address test
      {"[fe80::1]:8799", "private", 8799},
      {"agent.example:8799", "hostname", 8799},
      {"8.8.8.8:443", "public", 443},
      {"[2001:db8::1]:8799", "public", 8799},
      {"0.0.0.0:8799", "all", 8799},
      {"[::]:8799", "all", 8799},
      {":8799", "all", 8799},
      {"  127.0.0.1:8799  ", "loopback", 8799},
      {"127.0.0.1", "invalid", 0},
      {"127.0.0.1:0", "invalid", 0},
      {"127.0.0.1:65536", "invalid", 0},
      {"127.0.0.1:x", "invalid", 0},
      {"::1:8799", "invalid", 0},
  };
  for (const auto& c : cases) {
    ListenerPosture p = listenerPosture(c.endpoint);
    EXPECT_EQ(p.scope, c.scope) << c.endpoint;
    EXPECT_EQ(p.port, c.port) << c.endpoint;
  }
}

// Comma-separated endpoints are reduced to the least safe one, ranked loopback, private, hostname,
// public, with invalid above them all; the port comes from the winning endpoint, and on a tie the
// first endpoint listed wins. An empty list, or one that is only blanks and commas, is invalid.
TEST(PostureTest, LeastSafeEndpointWins) {
  struct Case {
    const char* listen;
    const char* scope;
    int port;
  } cases[] = {
      {"127.0.0.1:8799,192.168.0.5:8799", "private", 8799},
      {"127.0.0.1:8799,192.168.0.5:8799,agent.example:8799", "hostname", 8799},
      {"127.0.0.1:1,127.0.0.1:2", "loopback", 1},  // the first among equals
      {"192.168.0.5:9,8.8.8.8:10,10.0.0.1:11", "public", 10},
      {"127.0.0.1:8799,bogus", "invalid", 0},
      {"", "invalid", 0},
      {" , ", "invalid", 0},
  };
  for (const auto& c : cases) {
    ListenerPosture p = listenerPostureAll(c.listen);
    EXPECT_EQ(p.scope, c.scope) << c.listen;
    EXPECT_EQ(p.port, c.port) << c.listen;
  }
}

TEST(PostureTest, OverlaysByNameAndSharedAddressSpace) {
  using platform::NetInterface;
  struct Case {
    const char* what;
    std::vector<NetInterface> interfaces;
    std::vector<std::string> want;
  } cases[] = {
      {"wg0 with a 100.64/10 address",
       {{"lo", true, true, {"127.0.0.1", "::1"}}, {"wg0", true, false, {"100.64.0.7"}}},
       {"tailscale-or-cgnat", "wireguard"}},
      {"tailscale0", {{"tailscale0", true, false, {"100.101.1.2"}}}, {"tailscale", "tailscale-or-cgnat"}},
      {"zt interface", {{"ztabcdef12", true, false, {}}}, {"zerotier"}},
      {"ZeroTier by name", {{"ZeroTierOne", true, false, {}}}, {"zerotier"}},
      {"WireGuard by name", {{"my-WireGuard", true, false, {}}}, {"wireguard"}},
      {"tailscale wins over the others", {{"wg-tailscale", true, false, {}}}, {"tailscale"}},
      {"IPv4-mapped 100.64 address", {{"eth0", true, false, {"::ffff:100.127.255.255"}}}, {"tailscale-or-cgnat"}},
      {"edges of 100.64/10", {{"eth0", true, false, {"100.63.255.255", "100.128.0.0"}}}, {}},
      {"each once, sorted",
       {{"wg1", true, false, {"100.64.0.1"}}, {"wg0", true, false, {"100.64.0.2"}}, {"zt0", true, false, {}}},
       {"tailscale-or-cgnat", "wireguard", "zerotier"}},
      {"nothing", {{"eth0", true, false, {"192.0.2.1"}}}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(overlayPosture(c.interfaces), c.want) << c.what;
}

// The encoding is compared as exact text, so the order of keys is part of the contract.
// signingRequired is not among the facts set here and still comes out true.
TEST(PostureTest, FieldsInTheirOrder) {
  PostureFacts f;
  f.os = "Debian GNU/Linux 12 (bookworm)";
  f.arch = "amd64";
  f.listener = {"loopback", 8799};
  f.firewall = {"nftables", "disabled"};
  f.overlays = {"wireguard"};
  f.roleCounts = {{"controller", 1}, {"observer", 0}, {"updater", 0}};
  f.releaseKeyConfigured = true;
  f.binarySHA256 = std::string(64, 'c');
  f.privilege = "system";
  f.stateProtection = "private";
  f.processHardened = true;
  f.capabilities = Json{{"allowActions", true}, {"allowReboot", false}, {"allowUpdate", false}};
  f.capabilityCeiling = Json{{"allowActions", true}, {"allowReboot", true}, {"allowUpdate", false}};
  const std::string caps = R"({"allowActions":true,"allowReboot":false,"allowUpdate":false})";
  const std::string ceiling = R"({"allowActions":true,"allowReboot":true,"allowUpdate":false})";
  // The version comes from kAgentVersion rather than being written out. The "j" delimiter is
  // needed because "(bookworm)"," holds the sequence that would end a plain raw string.
  const std::string head = R"({"schema":1,"version":")" + std::string(kAgentVersion) +
                           R"j(","os":"Debian GNU/Linux 12 (bookworm)","arch":"amd64",)j"
                           R"("listener":{"scope":"loopback","port":8799},)"
                           R"("firewall":{"kind":"nftables","status":"disabled"},"overlays":["wireguard"],)"
                           R"("signingRequired":true,"roleCounts":{"controller":1,"observer":0,"updater":0},)"
                           R"("releaseKeyConfigured":true,)";
  const std::string tail = R"("privilege":"system","stateProtection":"private","processHardened":true,)"
                           R"("capabilities":)" + caps + R"(,"capabilityCeiling":)" + ceiling + "}";
  // The digest sits between releaseKeyConfigured and privilege.
  EXPECT_EQ(encodeJson(postureJson(f)), head + R"("binarySHA256":")" + std::string(64, 'c') + "\"," + tail);
  f.binarySHA256.clear();
  EXPECT_EQ(encodeJson(postureJson(f)), head + tail) << "an empty digest is left out";
}

// The route is built from real sources over fakes. The firewall search path names a directory that
// does not exist, so no tool is found and the report gives kind none and status unknown.
TEST(PostureTest, RouteAnswersGetOnly) {
  testing::TempDir dir;
  testing::FakeClock clock;
  testing::RecordingAuditSink audit;
  testing::FakeRunner runner;
  KeyStore keys(dir.file("keys.json"), clock, audit);
  ASSERT_TRUE(keys.load());
  BearerCredential bearer(dir.path(), "bearer-credential-0123456789abcdef", audit);
  // The state directory is created holding one file and is then restricted to its owner (0700),
  // which the report calls private.
  dir.write("state/x", "");
  ::chmod(dir.file("state").c_str(), 0700);
  auto routes = postureRoutes(
      PostureSources{.listen = "127.0.0.1:8799",
                     .stateDir = dir.file("state"),
                     .keys = keys,
                     .runner = runner,
                     .firewall = {.searchPath = dir.file("no-tools")},
                     .releaseKeyConfigured = [] { return false; },
                     .capabilities = [] { return Json{{"allowActions", false}}; },
                     .capabilityCeiling = [] { return Json{{"allowActions", true}}; }},
      AuthServices{keys, bearer, clock});
  ASSERT_EQ(routes.size(), 1u);
  EXPECT_EQ(routes[0].path, "/posture");
  // The handler is called directly below, so these checks cover the handler without the wrapper in
  // front of it.
  EXPECT_TRUE(routes[0].auth) << "behind the read wrapper";

  HttpRequest req;
  req.method = "POST";
  req.path = req.target = "/posture";
  HttpResponse res;
  routes[0].handler(req, res);
  EXPECT_EQ(res.status, 405);
  EXPECT_EQ(res.body, "GET only\n");

  req.method = "GET";
  // The response is reset so that nothing from the 405 answer carries over.
  res = {};
  routes[0].handler(req, res);
  ASSERT_EQ(res.status, 200);
  auto body = parseJson(res.body);
  ASSERT_TRUE(body) << res.body;
  EXPECT_EQ((*body)["listener"]["scope"], "loopback");
  EXPECT_EQ((*body)["firewall"], (Json{{"kind", "none"}, {"status", "unknown"}}));
  EXPECT_EQ((*body)["stateProtection"], "private");
  EXPECT_EQ((*body)["releaseKeyConfigured"], false);
  EXPECT_EQ((*body)["capabilityCeiling"], (Json{{"allowActions", true}}));
  // The digest is computed by the route itself, not by a source supplied here, and it comes out as
  // 64 characters.
  EXPECT_EQ((*body)["binarySHA256"].get<std::string>().size(), 64u);
}

}  // namespace
}  // namespace qv::api
