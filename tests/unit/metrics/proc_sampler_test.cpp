/*
 * Tests process counting over a fake /proc tree, the ranking of the busiest users, the kernel
 * process ceiling, ProcSampler's history and the /prochistory route. FixtureProc creates numbered
 * directories chowned to a given uid. names() turns a uid map into the lookup that ranking and
 * sampling use. SamplerFixture points a ProcSampler at that tree with a FakeClock, so each runOnce
 * records one sample stamped from the clock. ProcHistoryRoute loads keys and adds the observer
 * role before it builds the routes, then calls the route through its auth wrapper. The last test
 * samples on one thread while others read.
 */
#include "metrics/proc_sampler.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>

#include "api/request_signing.h"
#include "core/time_text.h"
#include "metrics/metrics_routes.h"
#include "support/fake_clock.h"
#include "support/fakes/recording_audit_sink.h"
#include "support/temp_dir.h"

namespace qv {
namespace {

// A /proc look-alike: one directory per process, owned by the process's uid.
struct FixtureProc {
  qv::testing::TempDir dir;
  // Creates the directory first and then chowns it to the uid with group 0. Changing a file's
  // owner to an arbitrary uid normally needs privilege. ASSERT_EQ only returns from this helper,
  // so a failure here does not stop the calling test.
  void process(int pid, uid_t uid) const {
    std::string path = dir.file(std::to_string(pid));
    ASSERT_EQ(::mkdir(path.c_str(), 0555), 0) << path;
    ASSERT_EQ(::chown(path.c_str(), uid, 0), 0) << path;
  }
  // Creates n consecutive pids starting at firstPid, all owned by uid. For example, processes(1,
  // 3, 0) makes 1, 2 and 3 owned by uid 0.
  void processes(int firstPid, int n, uid_t uid) const {
    for (int i = 0; i < n; ++i) process(firstPid + i, uid);
  }
};

UserNameLookup names(std::map<uint32_t, std::string> known) {
  return [known = std::move(known)](uint32_t uid) -> std::optional<std::string> {
    auto it = known.find(uid);
    if (it == known.end()) return std::nullopt;
    return it->second;
  };
}

TEST(ProcScanTest, CountsNumericDirectoriesByTheirOwner) {
  FixtureProc proc;
  proc.process(1, 0);
  proc.process(2, 0);
  proc.process(300, 1000);
  proc.process(301, 4242);
  // Not processes: "0", names, a file, a link to a gone process.
  ASSERT_EQ(::mkdir(proc.dir.file("0").c_str(), 0555), 0);
  ASSERT_EQ(::mkdir(proc.dir.file("sys").c_str(), 0555), 0);
  ASSERT_EQ(::mkdir(proc.dir.file("12x").c_str(), 0555), 0);
  proc.dir.write("uptime", "1.0 1.0\n");
  proc.dir.write("77", "");
  ASSERT_EQ(::symlink("999999", proc.dir.file("78").c_str()), 0);
  ASSERT_EQ(::symlink("1", proc.dir.file("self").c_str()), 0);

  // Of all the entries created, only the numeric directories 1, 2, 300 and 301 count, so the total
  // is 4. perUid is expected in ascending uid order.
  auto counts = platform::countProcessesByOwner(proc.dir.path());
  ASSERT_TRUE(counts);
  EXPECT_EQ(counts->total, 4);
  EXPECT_EQ(counts->perUid,
            (std::vector<std::pair<uint32_t, int64_t>>{{0, 2}, {1000, 1}, {4242, 1}}));

  // root leads with 2. The tie at 1 between uid 4242 (no name, shown as "4242") and alice is
  // broken by text, and "4242" sorts before "alice".
  auto top = topProcessUsers(*counts, kProcTopUsers, names({{0, "root"}, {1000, "alice"}}));
  EXPECT_EQ(procTopText(top), "root:2, 4242:1, alice:1");  // no passwd entry: the uid

  // A root directory that does not exist gives an empty result rather than zero counts.
  EXPECT_FALSE(platform::countProcessesByOwner(proc.dir.file("missing")));
}

TEST(ProcScanTest, KeepsTheFiveBusiestUsersMostFirstThenByName) {
  struct Case {
    const char* name;
    std::vector<std::pair<uint32_t, int64_t>> perUid;
    std::string top;
  };
  const std::map<uint32_t, std::string> known = {{1, "ann"}, {2, "bob"}, {3, "cid"}, {4, "dan"},
                                                 {5, "eve"}, {6, "fay"}, {7, "gus"}};
  // In the tie case, ann holds the top slot with 9, which leaves four slots for six users tied at
  // 2; name order gives bob, cid, dan and eve, and fay and gus are cut.
  const Case cases[] = {
      {"seven cut to five",
       {{1, 1}, {2, 7}, {3, 3}, {4, 5}, {5, 2}, {6, 6}, {7, 4}},
       "bob:7, fay:6, dan:5, gus:4, cid:3"},
      {"ties at the cut go by name",
       {{7, 2}, {6, 2}, {5, 2}, {4, 2}, {3, 2}, {2, 2}, {1, 9}},
       "ann:9, bob:2, cid:2, dan:2, eve:2"},
      {"fewer than five", {{3, 1}, {1, 1}}, "ann:1, cid:1"},
      {"none", {}, ""},
  };
  for (const auto& c : cases) {
    // The counts are built directly here, without any filesystem scan.
    platform::ProcessOwnerCounts counts;
    counts.perUid = c.perUid;
    std::vector<uint32_t> asked;
    auto lookup = names(known);
    // Wraps the lookup so that every uid the ranking asks a name for is recorded.
    auto top = topProcessUsers(counts, kProcTopUsers, [&](uint32_t uid) {
      asked.push_back(uid);
      return lookup(uid);
    });
    EXPECT_EQ(procTopText(top), c.top) << c.name;
    // No case may ask more than once per user, which is seven. With distinct counts, only the five
    // kept users need names.
    EXPECT_LE(asked.size(), 7u) << c.name;
    if (std::string(c.name) == "seven cut to five") {
      EXPECT_EQ(asked.size(), 5u);  // names only for the five
    }
  }
}

// 2000 users all tie at one process each. Their names run opposite to uid order, so choosing the
// top five depends on names. The lookups must still stay far below one per user.
TEST(ProcScanTest, ManyTiedUsersCostABoundedNumberOfLookups) {
  platform::ProcessOwnerCounts counts;
  for (uint32_t uid = 1000; uid < 3000; ++uid) counts.perUid.push_back({uid, 1});
  size_t asked = 0;
  auto top =
      topProcessUsers(counts, kProcTopUsers, [&](uint32_t uid) -> std::optional<std::string> {
        ++asked;
        return "u" + std::to_string(3000 - uid);  // later uids sort first by name
      });
  EXPECT_EQ(top.size(), 5u);
  EXPECT_LE(asked, 64u);
}

TEST(ProcScanTest, ProcessCeilingIsTheSmallerKernelLimit) {
  qv::testing::TempDir dir;
  // Returns 0 while either kernel file is missing. With both present, it returns the smaller
  // value: min(4194304, 63412) = 63412.
  EXPECT_EQ(platform::readProcessLimit(dir.path()), 0);
  dir.write("sys/kernel/pid_max", "4194304\n");
  EXPECT_EQ(platform::readProcessLimit(dir.path()), 0);  // one alone is not enough
  dir.write("sys/kernel/threads-max", "63412\n");
  EXPECT_EQ(platform::readProcessLimit(dir.path()), 63412);
}

struct SamplerFixture {
  FixtureProc proc;
  // A fixed wall-clock start; the expected timestamps below are formatted from it, and each 60 s
  // advance moves them one minute.
  qv::testing::FakeClock clock{Clock::WallTime{std::chrono::seconds{1765800000}}};
  // procRoot is the fixture tree, and names knows only uid 0 and uid 1000.
  ProcSampler sampler{clock, ProcSamplerSettings{.procRoot = proc.dir.path(),
                                                 .names = names({{0, "root"}, {1000, "alice"}})}};
};

TEST(ProcSamplerTest, SamplesEachRunAndKeepsTheNewestDay) {
  SamplerFixture f;
  EXPECT_FALSE(f.sampler.latestProcInfo());
  EXPECT_TRUE(f.sampler.history().empty());
  EXPECT_EQ(f.sampler.interval(), std::chrono::seconds(60));

  // First run: three root pids and two alice pids give a total of 5, shown as "root:3, alice:2".
  // The second run adds one alice pid, giving 6 with a 3/3 tie, which is ordered by name so alice
  // comes first.
  f.proc.processes(1, 3, 0);
  f.proc.processes(100, 2, 1000);
  f.sampler.runOnce({});
  f.clock.advance(std::chrono::seconds(60));
  f.proc.process(200, 1000);
  f.sampler.runOnce({});

  auto history = f.sampler.history();
  ASSERT_EQ(history.size(), 2u);
  EXPECT_EQ(encodeJson(toJson(history[0])),
            R"({"ts":"2025-12-15T12:00:00Z","total":5,"top":"root:3, alice:2"})");
  EXPECT_EQ(encodeJson(toJson(history[1])),
            R"({"ts":"2025-12-15T12:01:00Z","total":6,"top":"alice:3, root:3"})");

  auto info = f.sampler.latestProcInfo();
  ASSERT_TRUE(info);
  EXPECT_EQ(info->total, 6);
  // The caller owns its copy.
  info->topUsers.clear();
  EXPECT_EQ(f.sampler.latestProcInfo()->topUsers.size(), 2u);
  auto j = toJson(*f.sampler.latestProcInfo());
  std::vector<std::string> keys;
  // The key order of the JSON object is part of what is checked, not only its contents.
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"total", "max", "maxPerUser", "topUsers"}));
  EXPECT_EQ(encodeJson(j["topUsers"][0]), R"({"user":"alice","count":3})");

  // The two runs above plus kProcHistoryLimit - 1 runs here exceed the limit by one. Only the
  // first sample is dropped, so the front is the second run's stamp.
  for (size_t i = 2; i < kProcHistoryLimit + 1; ++i) {
    f.clock.advance(std::chrono::seconds(60));
    f.sampler.runOnce({});
  }
  history = f.sampler.history();
  ASSERT_EQ(history.size(), kProcHistoryLimit);  // 1441 runs, the newest 1440
  EXPECT_EQ(history.front().ts, "2025-12-15T12:01:00Z");
  EXPECT_EQ(history.back().ts, formatRFC3339(f.clock.now()));
}

TEST(ProcSamplerTest, CountsTheRealProcTable) {
  qv::testing::FakeClock clock;
  // Default settings read the host's real process table instead of a fixture.
  ProcSampler sampler(clock);
  sampler.runOnce({});
  auto info = sampler.latestProcInfo();
  ASSERT_TRUE(info);
  EXPECT_GE(info->total, 1);
  ASSERT_FALSE(info->topUsers.empty());
  int64_t mine = 0;
  for (const auto& u : info->topUsers) {
    if (u.user == "root") mine = u.count;
  }
  EXPECT_GE(mine, 1);  // this test runs as root
  // The ceiling comes from the real kernel files, so it must be positive on the host.
  EXPECT_GT(info->max, 0);
}

// The route as the server calls it: behind the read wrapper.
struct ProcHistoryRoute {
  SamplerFixture f;
  qv::testing::TempDir dir;
  qv::testing::RecordingAuditSink audit;
  // Members are built in declaration order, so f and dir already exist when keys and bearer take
  // f.clock and dir paths. Reordering the fields would hand over uninitialised objects.
  api::KeyStore keys{dir.file("keys.json"), f.clock, audit};
  api::BearerCredential bearer{dir.path(),
                               std::string("bootstrap-credential-") + std::string(20, 'z'), audit};
  api::SigningKey observer = *api::SigningKey::fromSeed(std::string(32, '\2'));
  std::vector<api::Route> routes;

  // The observer key must be loaded and given its role before procHistoryRoutes captures the auth
  // services.
  ProcHistoryRoute() {
    EXPECT_TRUE(keys.load());
    EXPECT_TRUE(keys.addRole(api::base64Encode(observer.publicKey()), "o", "observer"));
    routes = procHistoryRoutes(f.sampler, api::AuthServices{keys, bearer, f.clock});
  }
  // A signed call covers the method, the target, an empty body, the fake clock's seconds and a
  // fresh random nonce. An unsigned call sends none of the headers.
  api::HttpResponse call(const std::string& method, bool signedCall = true) {
    api::HttpRequest req;
    req.method = method;
    req.target = req.path = "/prochistory";
    if (signedCall) {
      auto h = api::signRequest(observer, req.method, req.target, "", unixSeconds(f.clock.now()),
                                api::randomNonce());
      req.headers = {{"X-Qv-Key", h->keyID},
                     {"X-Qv-Timestamp", h->timestamp},
                     {"X-Qv-Nonce", h->nonce},
                     {"X-Qv-Sign", h->signature}};
    }
    api::HttpResponse res;
    // The auth wrapper receives the handler and decides whether to run it, as the 401 for an
    // unsigned call shows.
    routes.at(0).auth(req, res, routes.at(0).handler);
    return res;
  }
};

TEST(ProcHistoryRouteTest, ServesTheHistoryToSignedReaders) {
  ProcHistoryRoute r;
  ASSERT_EQ(r.routes.size(), 1u);
  EXPECT_EQ(r.routes[0].path, "/prochistory");

  auto empty = r.call("GET");
  ASSERT_EQ(empty.status, 200) << empty.body;
  // With no samples yet, the body is still a complete document with an empty samples array, ending
  // in a newline.
  EXPECT_EQ(empty.body, "{\"schema\":1,\"samples\":[]}\n");

  r.f.proc.processes(1, 2, 0);
  r.f.sampler.runOnce({});
  // GET and HEAD are expected to return the same full body here.
  for (const char* method : {"GET", "HEAD"}) {
    auto res = r.call(method);
    EXPECT_EQ(res.status, 200) << method;
    EXPECT_EQ(res.header("Content-Type"), "application/json");
    EXPECT_EQ(res.body,
              "{\"schema\":1,\"samples\":[{\"ts\":\"2025-12-15T12:00:00Z\",\"total\":2,\"top\":"
              "\"root:2\"}]}\n")
        << method;
  }

  auto post = r.call("POST");
  EXPECT_EQ(post.status, 405);
  EXPECT_EQ(post.header("Allow"), "GET, HEAD");
  EXPECT_EQ(post.body, "method not allowed\n");

  // The same request without signing headers is refused at the auth step.
  EXPECT_EQ(r.call("GET", false).status, 401);
}

TEST(ProcHistoryRouteConcurrentTest, SamplerPublishesWhileHandlersRead) {
  ProcHistoryRoute r;
  // The process tree never changes during this test, so every published sample must have a total
  // of 3.
  r.f.proc.processes(1, 3, 1000);
  std::atomic<bool> done{false};
  std::thread sampler([&] {
    for (int i = 0; i < 300; ++i) r.f.sampler.runOnce({});
    done = true;
  });
  std::vector<std::thread> readers;
  for (int t = 0; t < 3; ++t) {
    // Readers call the handler directly, skipping auth, and loop until the sampler thread sets
    // done. They may run zero times if sampling finishes first.
    readers.emplace_back([&] {
      while (!done) {
        api::HttpRequest req;
        req.method = "GET";
        req.target = req.path = "/prochistory";
        api::HttpResponse res;
        r.routes[0].handler(req, res);
        EXPECT_EQ(res.status, 200);
        auto info = r.f.sampler.latestProcInfo();
        // Absent until the first runOnce has published a sample.
        if (info) {
          EXPECT_EQ(info->total, 3);
        }
      }
    });
  }
  sampler.join();
  for (auto& t : readers) t.join();
  // 300 runs stay below kProcHistoryLimit, so nothing is trimmed and every run is kept.
  EXPECT_EQ(r.f.sampler.history().size(), 300u);
}

}  // namespace
}  // namespace qv
