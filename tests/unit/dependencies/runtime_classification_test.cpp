// The runtime classification over hand-made socket tables: canonical names,
// the pair table, local TCP and Unix-socket matching, and the digests.

#include "dependencies/runtime_classification.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/base64url.h"
#include "dependencies/runtime_dependencies.h"

namespace qv::dependencies {
namespace {

using Names = std::vector<std::string>;

DependencySocketRow listen(Names processes, std::string address, int port) {
  return {"listen", std::move(address), port, "0.0.0.0", 0, std::move(processes)};
}

DependencySocketRow connection(Names processes, std::string remote, int remotePort) {
  return {"established", "127.0.0.1", 52000, std::move(remote), remotePort, std::move(processes)};
}

// Flattens relationships to "dependent->dependency kind" strings, so a whole result, order
// included, is compared in one EXPECT_EQ.
std::vector<std::string> pairsOf(const std::vector<DependencyRelationship>& relationships) {
  std::vector<std::string> out;
  for (const auto& r : relationships) out.push_back(r.dependent + "->" + r.dependency + " " + r.kind);
  return out;
}

const std::vector<std::string> kLocal = {"127.0.0.1", "::1", "10.0.0.5", "fe80::1"};

// Each process gets a dependent name and a dependency name separately. php-fpm, node and
// prometheus get both, nginx only a dependent, mysqld only a dependency, sshd neither. A version
// suffix such as 8.2 is accepted, but php-fpmx and php are not; names are trimmed and lower-cased
// first.
TEST(RuntimeNamesTest, DependentAndDependencyNames) {
  struct Case {
    const char* process;
    const char* dependent;
    const char* dependency;
  };
  for (const Case& c : std::vector<Case>{
           {"php-fpm8.2", "php-fpm", "php-fpm"},
           {"php-fpm", "php-fpm", "php-fpm"},
           {"php-fpmx", "", ""},
           {"php", "", ""},
           {"  Nginx ", "nginx", ""},
           {"apache2", "apache", ""},
           {"httpd", "apache", ""},
           {"node", "nodejs", "nodejs"},
           {"next-server", "nodejs", "nodejs"},
           {"nodered", "node-red", ""},
           {"spamd", "spamassassin", ""},
           {"hass", "home-assistant", ""},
           {"prometheus", "prometheus", "prometheus"},
           {"mysqld", "", "mysql"},
           {"mariadbd", "", "mysql"},
           {"postgres", "", "postgresql"},
           {"redis-server", "", "redis"},
           {"redis-check-rdb", "", ""},
           {"dockerd", "", "docker"},
           {"prometheus-node-exporter", "", "node-exporter"},
           {"windows_exporter", "", "windows-exporter"},
           {"sshd", "", ""},
       }) {
    EXPECT_EQ(runtimeDependentName(c.process), c.dependent) << c.process;
    EXPECT_EQ(runtimeDependencyName(c.process), c.dependency) << c.process;
  }
  // Pins the pair table at 49 entries, so adding or removing a pair must change this count.
  EXPECT_EQ(dependencyPairTable().size(), 49u);
  // Holders yield a dependent name only when all of them give the same non-empty name. Mixed,
  // partly empty or absent holders give an empty string.
  EXPECT_EQ(canonicalRuntimeDependent({"nginx", "nginx", "nginx"}), "nginx");
  EXPECT_EQ(canonicalRuntimeDependent({"nginx", "node"}), "");
  EXPECT_EQ(canonicalRuntimeDependent({"nginx", ""}), "");
  EXPECT_EQ(canonicalRuntimeDependent({}), "");
  // redis-server is chosen over redis-check-rdb although it is listed second.
  EXPECT_EQ(runtimeProcessName({"redis-check-rdb", "redis-server"}), "redis-server");
  EXPECT_EQ(runtimeProcessName({"sshd"}), "sshd");
}

TEST(RuntimeNamesTest, AddressNormalisation) {
  struct Case {
    const char* in;
    const char* out;
  };
  // Normalisation trims and lower-cases, drops brackets and an IPv6 zone, turns IPv4-mapped
  // addresses into plain IPv4, and shortens IPv6. '*' and host names pass through apart from case.
  for (const Case& c : std::vector<Case>{
           {" 127.0.0.1 ", "127.0.0.1"},
           {"[fe80::1%12]", "fe80::1"},
           {"::FFFF:10.0.0.5", "10.0.0.5"},
           {"2001:DB8:0:0:0:0:0:1", "2001:db8::1"},
           {"[::]", "::"},
           {"*", "*"},
           {"LocalHost", "localhost"},
       }) {
    EXPECT_EQ(normalizeDependencyAddress(c.in), c.out) << c.in;
  }
  // Any 127.x.y.z address counts as loopback, as does a mapped 127.0.0.1.
  EXPECT_TRUE(isLoopbackAddress("127.8.0.1"));
  EXPECT_TRUE(isLoopbackAddress("::1"));
  EXPECT_TRUE(isLoopbackAddress("::ffff:127.0.0.1"));
  EXPECT_FALSE(isLoopbackAddress("10.0.0.5"));
  EXPECT_EQ(localDependencyAddresses({"10.0.0.5", "127.0.0.1", "fe80::1"}),
            (std::vector<std::string>{"127.0.0.1", "::1", "10.0.0.5", "fe80::1"}));
}

// A relationship needs a connection whose remote address and port match a listener, a dependent
// name for the connecting process, a dependency name agreed by the listener's holders, and that
// pair in the table.
TEST(RuntimeClassificationTest, LocalTcpCases) {
  struct Case {
    const char* what;
    std::vector<DependencySocketRow> rows;
    std::vector<std::string> pairs;
  };
  const std::string tcp = " established-tcp";
  std::vector<Case> cases = {
      {"php-fpm to a wildcard mysqld over loopback",
       {listen({"mysqld"}, "0.0.0.0", 3306), connection({"php-fpm8.2"}, "127.0.0.1", 3306)},
       {"php-fpm->mysql" + tcp}},
      {"a process called php has no dependent name",
       {listen({"mysqld"}, "0.0.0.0", 3306), connection({"php"}, "127.0.0.1", 3306)},
       {}},
      {"another host's address does not match a wildcard listener",
       {listen({"mysqld"}, "0.0.0.0", 3306), connection({"php-fpm8.2"}, "192.0.2.50", 3306)},
       {}},
      {"a local interface address matches a wildcard listener",
       {listen({"mariadbd"}, "::", 3306), connection({"node"}, "::ffff:10.0.0.5", 3306)},
       {"nodejs->mysql" + tcp}},
      {"remote port 0 and a listener on port 70000 are skipped",
       {listen({"mysqld"}, "0.0.0.0", 70000), connection({"php-fpm"}, "127.0.0.1", 70000),
        listen({"redis-server"}, "0.0.0.0", 0), connection({"php-fpm"}, "127.0.0.1", 0)},
       {}},
      {"a listener on a zoned link-local address",
       {listen({"postgres"}, "[fe80::1%12]", 5432), connection({"node"}, "fe80::1", 5432)},
       {"nodejs->postgresql" + tcp}},
      {"a specific listener address must be the one connected to",
       {listen({"postgres"}, "127.0.0.1", 5432), connection({"node"}, "10.0.0.5", 5432)},
       {}},
      {"a pair outside the table", {listen({"mysqld"}, "0.0.0.0", 3306), connection({"nginx"}, "127.0.0.1", 3306)}, {}},
      {"a listener whose holders disagree",
       {listen({"mysqld", "nginx"}, "0.0.0.0", 3306), connection({"php-fpm"}, "127.0.0.1", 3306)},
       {}},
      {"nginx master and workers, two connections, one relationship",
       {listen({"node"}, "127.0.0.1", 3000), connection({"nginx", "nginx"}, "127.0.0.1", 3000),
        connection({"nginx"}, "127.0.0.1", 3000)},
       {"nginx->nodejs" + tcp}},
      {"answers follow the pair table",
       {listen({"redis-server"}, "0.0.0.0", 6379), listen({"node"}, "0.0.0.0", 3000),
        connection({"php-fpm8.2"}, "127.0.0.1", 6379), connection({"nginx"}, "127.0.0.1", 3000),
        connection({"node"}, "::1", 6379)},
       {"nginx->nodejs" + tcp, "nodejs->redis" + tcp, "php-fpm->redis" + tcp}},
      {"the first matching listener whose pair is allowed wins",
       {listen({"nginx"}, "0.0.0.0", 8080), listen({"postgres"}, "127.0.0.1", 8080),
        listen({"memcached"}, "0.0.0.0", 8080), listen({"redis-server"}, "127.0.0.1", 8080),
        connection({"php-fpm"}, "127.0.0.1", 8080)},
       {"php-fpm->postgresql" + tcp}},
      {"a wildcard listener before a specific one",
       {listen({"memcached"}, "0.0.0.0", 8080), listen({"redis-server"}, "127.0.0.1", 8080),
        connection({"php-fpm"}, "127.0.0.1", 8080)},
       {"php-fpm->memcached" + tcp}},
  };
  // The case text is streamed so a failure names its scenario.
  for (const auto& c : cases) {
    EXPECT_EQ(pairsOf(classifyRuntimeRelationships(c.rows, kLocal)), c.pairs) << c.what;
  }
}

TEST(RuntimeClassificationTest, UnixSocketsAndTheMerge) {
  // Listeners carry their path in the second field, and connections carry the peer path in the
  // third. A "*" peer matches nothing, and spaces around a path are trimmed. The redis-server row
  // holding the path as its own end yields no pair.
  std::vector<DependencyUnixSocketRow> rows = {
      {"listen", {"/run/redis/redis.sock"}, {}, {"redis-server"}},
      {"listen", {"/run/mysqld/mysqld.sock"}, {}, {"mariadbd"}},
      {"listen", {"*"}, {}, {"postgres"}},
      {"established", {}, {" /run/redis/redis.sock "}, {"node"}},
      {"established", {}, {"/run/mysqld/mysqld.sock"}, {"php-fpm8.2"}},
      {"established", {}, {"*"}, {"node"}},
      {"established", {"/run/redis/redis.sock"}, {}, {"redis-server"}},
  };
  auto unixPairs = classifyUnixRuntimeRelationships(rows);
  EXPECT_EQ(pairsOf(unixPairs),
            (std::vector<std::string>{"nodejs->redis established-unix", "php-fpm->mysql established-unix"}));

  auto tcpPairs = classifyRuntimeRelationships(
      {listen({"redis-server"}, "127.0.0.1", 6379), connection({"node"}, "127.0.0.1", 6379),
       listen({"node"}, "127.0.0.1", 3000), connection({"nginx"}, "127.0.0.1", 3000)},
      kLocal);
  // The merge combines both lists into one list ordered by dependent.
  EXPECT_EQ(pairsOf(mergeRuntimeRelationships({tcpPairs, unixPairs})),
            (std::vector<std::string>{"nginx->nodejs established-tcp", "nodejs->redis established-unix",
                                      "php-fpm->mysql established-unix"}));

  // The keys '*', '0' and empty never intersect, even when both sides hold them. Neither do keys
  // containing NUL or keys of 513 bytes. "@abstract" still matches " @abstract" after trimming.
  EXPECT_FALSE(dependencyKeysIntersect({"*", "0", ""}, {"*", "0", ""}));
  EXPECT_FALSE(dependencyKeysIntersect({std::string("a\0b", 3)}, {std::string("a\0b", 3)}));
  EXPECT_FALSE(dependencyKeysIntersect({std::string(513, 'a')}, {std::string(513, 'a')}));
  EXPECT_TRUE(dependencyKeysIntersect({"@abstract", "x"}, {"y", " @abstract"}));
}

ChallengeKey testKey() {
  // Byte i of the key is i, giving fixed digests and matching the decoded challenge below.
  ChallengeKey key{};
  for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(i);
  return key;
}

TEST(RuntimeDigestTest, KnownAnswerAndRefusals) {
  // printf 'tcp|192.0.2.10|3306' | openssl dgst -sha256 -mac HMAC -macopt hexkey:000102...1f
  EXPECT_EQ(dependencyEndpointDigest(testKey(), "::ffff:192.0.2.10", 3306),
            "47b9f13b6fb7be64f1845f35a358acc7fe8d8a196cb0eb31de922801202213f0");
  EXPECT_FALSE(dependencyEndpointDigest(testKey(), "db.example", 3306).has_value());
  EXPECT_FALSE(dependencyEndpointDigest(testKey(), "192.0.2.10", 0).has_value());
  EXPECT_FALSE(dependencyEndpointDigest(testKey(), "192.0.2.10", 65536).has_value());
}

TEST(RuntimeDigestTest, LoopbackIsNeverDigested) {
  auto key = testKey();
  std::vector<DependencySocketRow> rows = {
      listen({"mysqld"}, "0.0.0.0", 3306),
      listen({"redis-server"}, "127.0.0.1", 6379),
      listen({"redis-server"}, "::1", 6380),
      listen({"postgres"}, "10.0.0.5", 5432),
      listen({"sshd"}, "0.0.0.0", 22),
      listen({"nginx"}, "0.0.0.0", 80),  // a dependent only
  };
  auto listeners = dependencyListenerDigests(rows, key, kLocal);
  ASSERT_EQ(listeners.size(), 2u);
  EXPECT_EQ(listeners[0].dependency, "mysql");
  std::vector<std::string> mysql = {*dependencyEndpointDigest(key, "10.0.0.5", 3306),
                                    *dependencyEndpointDigest(key, "fe80::1", 3306)};
  std::sort(mysql.begin(), mysql.end());
  EXPECT_EQ(listeners[0].listenerDigests, mysql);
  EXPECT_EQ(listeners[1].dependency, "postgresql");
  EXPECT_EQ(listeners[1].listenerDigests, std::vector<std::string>{*dependencyEndpointDigest(key, "10.0.0.5", 5432)});

  // A target carrying the digest of a loopback endpoint never matches.
  std::vector<RemoteConnectionDependencyTarget> targets = {
      {"redis-on-loopback-0001", "redis", {*dependencyEndpointDigest(key, "127.0.0.1", 6379)}},
      {"postgres-host-b-000001", "postgresql", {*dependencyEndpointDigest(key, "192.0.2.7", 5432)}},
  };
  std::vector<DependencySocketRow> connections = {
      connection({"node"}, "127.0.0.1", 6379),
      connection({"node"}, "192.0.2.7", 5432),
      connection({"node"}, "::ffff:192.0.2.7", 5432),
      connection({"nginx"}, "192.0.2.7", 5432),  // pair not allowed
  };
  auto relationships = classifyRemoteConnectionRelationships(connections, key, targets);
  ASSERT_EQ(relationships.size(), 1u);
  EXPECT_EQ(relationships[0].dependent, "nodejs");
  EXPECT_EQ(relationships[0].dependency, "postgresql");
  EXPECT_EQ(relationships[0].target, "postgres-host-b-000001");
  EXPECT_EQ(relationships[0].kind, "established-remote-tcp");
}

TEST(RuntimeQueryValidationTest, Challenges) {
  std::string good = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8";
  // 43 base64url characters carry 258 bits: 32 key bytes plus 2 leftover bits that must be zero. A
  // final 'B', value 1, sets one of them and is refused. Padding, '+', '/', and lengths 42, 44 and
  // 0 are also refused.
  ASSERT_EQ(good.size(), 43u);
  auto bytes = dependencyChallengeBytes(good);
  ASSERT_TRUE(bytes.has_value());
  EXPECT_EQ(*bytes, testKey());
  EXPECT_EQ(base64UrlEncode(std::string(bytes->begin(), bytes->end())), good);
  struct Case {
    const char* what;
    std::string text;
  };
  for (const Case& c : std::vector<Case>{
           {"42 characters", good.substr(0, 42)},
           {"44 characters", good + "A"},
           {"padding", good.substr(0, 42) + "="},
           {"standard alphabet", "+" + good.substr(1)},
           {"slash", good.substr(0, 42) + "/"},
           {"leftover bits set", good.substr(0, 42) + "B"},
           {"empty", ""},
       }) {
    EXPECT_FALSE(dependencyChallengeBytes(c.text).has_value()) << c.what;
  }
  // One character holds only 6 bits, not a full byte. "_-8" is 63, 62, 60 in the URL alphabet: 18
  // bits giving 0xff, 0xef and two zero bits.
  EXPECT_FALSE(base64UrlDecode("A").has_value());
  EXPECT_EQ(base64UrlDecode("_-8"), std::string("\xff\xef", 2));
}

TEST(RuntimeQueryValidationTest, Targets) {
  // Pads decimal i on the left with 'a' to 64 lowercase characters; for example, digest(1000) is
  // 60 'a's then 1000. Distinct i always give distinct digests.
  auto digest = [](int i) {
    std::string text = std::to_string(i);
    return std::string(64 - text.size(), 'a') + text;
  };
  // Builds a target holding count digests numbered upward from first.
  auto target = [&](std::string id, std::string dependency, int first, int count) {
    RemoteConnectionDependencyTarget t{std::move(id), std::move(dependency), {}};
    for (int i = 0; i < count; ++i) t.listenerDigests.push_back(digest(first + i));
    return t;
  };
  using Targets = std::vector<RemoteConnectionDependencyTarget>;
  const std::string id = "host-b_mysql-00000001";
  EXPECT_TRUE(validRemoteConnectionDependencyTargets({target(id, "mysql", 0, 3)}));
  // Two targets of 256 digests each, 512 in all, are accepted. Adding a third target with one
  // digest reaches 513 and is refused below.
  EXPECT_TRUE(validRemoteConnectionDependencyTargets(
      {target(id, "mysql", 0, 256), target(id + "2", "redis", 1000, 256)}));
  // Holds 65 targets with distinct ids and distinct digests, so only their number can cause the
  // refusal.
  std::vector<Targets> many(1);
  for (int i = 0; i < 65; ++i) many[0].push_back(target(id + std::to_string(i), "mysql", i, 1));
  struct Case {
    const char* what;
    Targets targets;
  };
  // The id used here has 21 characters; 19 and 65 are refused, as is a dot. In "a digest twice",
  // the first target holds digests 0 and 1 and the second starts at 1. sshd has no dependency
  // name, and nginx is only a dependent.
  std::vector<Case> refused = {
      {"none", {}},
      {"65 targets", many[0]},
      {"duplicated id", {target(id, "mysql", 0, 1), target(id, "redis", 5, 1)}},
      {"id of 19 characters", {target(id.substr(0, 19), "mysql", 0, 1)}},
      {"id of 65 characters", {target(std::string(65, 'a'), "mysql", 0, 1)}},
      {"id with a dot", {target("host.b-mysql-00000001", "mysql", 0, 1)}},
      {"upper-case digest", {RemoteConnectionDependencyTarget{id, "mysql", {std::string(64, 'A')}}}},
      {"short digest", {RemoteConnectionDependencyTarget{id, "mysql", {std::string(63, 'a')}}}},
      {"no digests", {target(id, "mysql", 0, 0)}},
      {"257 digests", {target(id, "mysql", 0, 257)}},
      {"513 digests in all",
       {target(id, "mysql", 0, 256), target(id + "2", "redis", 1000, 256), target(id + "3", "redis", 2000, 1)}},
      {"a digest twice across targets", {target(id, "mysql", 0, 2), target(id + "2", "redis", 1, 1)}},
      {"a dependency outside the table", {target(id, "sshd", 0, 1)}},
      {"a dependent-only name", {target(id, "nginx", 0, 1)}},
  };
  for (const auto& c : refused) EXPECT_FALSE(validRemoteConnectionDependencyTargets(c.targets)) << c.what;
}

}  // namespace
}  // namespace qv::dependencies
