#include "monitor/user_mode.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <sstream>

#include "core/state_files.h"
#include "support/fake_clock.h"
#include "support/fakes/fake_runner.h"
#include "support/fakes/recording_http_client.h"
#include "support/temp_dir.h"

namespace qv::monitor {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

EnvLookup envOf(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](const char* name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

TEST(UserModeFolderTest, StateThenHomeThenPasswordDatabase) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    std::optional<std::string> passwdHome;
    std::string want;  // the folder, or the error text
  };
  const Case cases[] = {
      {"trimmed state", {{"QVWARDEN_STATE", "  /x  "}, {"HOME", "/home/u"}}, "/etc/u", "/x"},
      {"blank state gives $HOME",
       {{"QVWARDEN_STATE", " \t "}, {"HOME", "/home/u"}},
       "/etc/u",
       "/home/u/.qvwarden"},
      {"no $HOME gives the passwd home", {}, "/var/lib/u", "/var/lib/u/.qvwarden"},
      {"empty $HOME gives the passwd home", {{"HOME", ""}}, "/var/lib/u", "/var/lib/u/.qvwarden"},
      {"neither",
       {{"HOME", ""}},
       std::nullopt,
       "no home folder: $HOME is not set and uid 4321 has no home directory"},
  };
  for (const auto& c : cases) {
    std::vector<uint32_t> asked;
    auto folder = userModeStateDir(envOf(c.env), 4321, [&](uint32_t uid) {
      asked.push_back(uid);
      return c.passwdHome;
    });
    EXPECT_EQ(folder ? *folder : folder.error().message, c.want) << c.name;
    for (auto uid : asked) EXPECT_EQ(uid, 4321u) << c.name;
  }
}

TEST(UserModeConfigTest, KeepsWhatDecoded) {
  struct Case {
    const char* name;
    std::string text;
    std::string degradation;
    std::string wantName;
    double cpuPct;
    double diskPct;
    size_t notifiers;
    size_t services;
  };
  const Case cases[] = {
      {"whole",
       R"({"name":"laptop","thresholds":{"cpuPct":70,"diskPct":80},"notifiers":[{"kind":"ntfy","url":"https://n.example/t"}],"services":["sshd"]})",
       "", "laptop", 70, 80, 1, 1},
      {"key case ignored", R"({"Name":"l","THRESHOLDS":{"cpupct":5}})", "", "l", 5, 0, 0, 0},
      {"not JSON", R"({"name":"laptop",)", "invalid", "", 0, 0, 0, 0},
      {"not an object", R"([1,2])", "invalid", "", 0, 0, 0, 0},
      {"name of the wrong type", R"({"name":7,"thresholds":{"cpuPct":70},"services":["a"]})",
       "invalid", "", 70, 0, 0, 1},
      {"one threshold of the wrong type",
       R"({"name":"l","thresholds":{"cpuPct":"x","diskPct":60}})", "invalid", "l", 0, 60, 0, 0},
      {"notifiers not a list", R"({"name":"l","notifiers":{"kind":"ntfy"},"services":["a"]})",
       "invalid", "l", 0, 0, 0, 1},
      {"services of the wrong type", R"({"name":"l","services":"sshd"})", "invalid", "l", 0, 0, 0,
       0},
  };
  for (const auto& c : cases) {
    auto read = decodeUserModeConfig(c.text);
    EXPECT_EQ(read.degradation, c.degradation) << c.name;
    EXPECT_EQ(read.config.name, c.wantName) << c.name;
    EXPECT_EQ(read.config.thresholds.cpuPct, c.cpuPct) << c.name;
    EXPECT_EQ(read.config.thresholds.diskPct, c.diskPct) << c.name;
    EXPECT_EQ(read.config.notifiers.size(), c.notifiers) << c.name;
    EXPECT_EQ(read.config.services.size(), c.services) << c.name;
  }

  qv::testing::TempDir dir;
  EXPECT_EQ(readUserModeConfig(dir.file("user.json")).degradation, "");  // missing
  ASSERT_EQ(::mkdir(dir.file("user.json").c_str(), 0700), 0);
  EXPECT_EQ(readUserModeConfig(dir.file("user.json")).degradation, "unreadable");
}

TEST(UserModeConditionsTest, RoundTripAndUndecodableFiles) {
  qv::testing::TempDir dir;
  const std::string path = dir.file("conditions.json");
  EXPECT_TRUE(loadUserModeConditions(path).empty());
  Conditions conditions{{"cpu_high", {"cpu_high", "warning", "CPU 95% (≥ 90% threshold)", 95.5}},
                        {"service_down:sshd", {"service_down", "critical", "sshd is down", 1}}};
  ASSERT_TRUE(saveUserModeConditions(path, conditions));
  EXPECT_EQ(loadUserModeConditions(path), conditions);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  for (const char* text : {"{", "[]", R"({"cpu_high":{"value":"x"}})", R"({"cpu_high":3})"}) {
    dir.write("conditions.json", text);
    EXPECT_TRUE(loadUserModeConditions(path).empty()) << text;
  }
}

TEST(UserModeHistoryTest, PointFromSnapshot) {
  auto snapshotWith = [](auto change) {
    MetricsSnapshot s;
    s.cpuPct = 12.5;
    s.load = std::vector<double>{0.5, 0.25, 0.125};
    s.mem = {25, 100};
    s.disks = {{"/", 50, 100}, {"/data", 95, 100}};
    change(s);
    return encodeJson(toJson(userModeHistoryPointFrom("2026-01-02T03:04:05Z", s, 2)));
  };
  struct Case {
    const char* name;
    std::function<void(MetricsSnapshot&)> change;
    std::string want;
  };
  const Case cases[] = {
      {"every field, in order", [](MetricsSnapshot&) {},
       R"({"ts":"2026-01-02T03:04:05Z","cpu":12.5,"load1":0.5,"memPct":25.0,"diskPct":95.0,"active":2})"},
      {"no load values", [](MetricsSnapshot& s) { s.load = std::vector<double>{}; },
       R"({"ts":"2026-01-02T03:04:05Z","cpu":12.5,"memPct":25.0,"diskPct":95.0,"active":2})"},
      {"memory total 0",
       [](MetricsSnapshot& s) {
         s.mem = {25, 0};
       },
       R"({"ts":"2026-01-02T03:04:05Z","cpu":12.5,"load1":0.5,"diskPct":95.0,"active":2})"},
      {"no CPU", [](MetricsSnapshot& s) { s.cpuPct.reset(); },
       R"({"ts":"2026-01-02T03:04:05Z","load1":0.5,"memPct":25.0,"diskPct":95.0,"active":2})"},
      {"no disk with a size",
       [](MetricsSnapshot& s) {
         s.disks = {{"/x", 5, 0}};
       },
       R"({"ts":"2026-01-02T03:04:05Z","cpu":12.5,"load1":0.5,"memPct":25.0,"active":2})"},
  };
  for (const auto& c : cases) EXPECT_EQ(snapshotWith(c.change), c.want) << c.name;
}

std::string numbered(size_t from, size_t n) {
  std::string text;
  for (size_t i = from; i < from + n; ++i) text += R"({"n":)" + std::to_string(i) + "}\n";
  return text;
}

TEST(UserModeHistoryTest, AppendKeepsTheNewestWeek) {
  UserModeHistoryPoint point;
  point.ts = "2026-01-02T03:04:05Z";
  point.active = 1;
  const std::string added = R"({"ts":"2026-01-02T03:04:05Z","active":1})";
  enum class Put { kFile, kFifo, kLink, kDirectory };
  struct Case {
    const char* name;
    Put put;
    std::string content;
    size_t lines;       // after the append
    std::string first;  // the oldest line kept
  };
  const std::string longLine(70 << 10, 'x');
  const Case cases[] = {
      {"missing", Put::kFile, "", 1, added},
      {"2016 lines plus one", Put::kFile, numbered(0, 2016), 2016, R"({"n":1})"},
      {"a 70 KiB line between valid ones", Put::kFile,
       numbered(0, 2) + longLine + "\n" + numbered(2, 2), 5, R"({"n":0})"},
      {"blank and CRLF lines", Put::kFile, "\n  \r\n{\"n\":0}\r\n\n \t{\"n\":1} \n", 3,
       R"({"n":0})"},
      {"3 MiB: only the oldest bytes go", Put::kFile,
       std::string(3 << 20, 'y') + "\n" + numbered(0, 1000), 1001, R"({"n":0})"},
      {"a FIFO in its place", Put::kFifo, "", 1, added},
      {"a link in its place", Put::kLink, "", 1, added},
  };
  for (const auto& c : cases) {
    qv::testing::TempDir dir;
    const std::string path = dir.file("history.jsonl");
    const std::string elsewhere = dir.write("elsewhere", numbered(0, 3));
    switch (c.put) {
      case Put::kFile:
        if (!c.content.empty()) dir.write("history.jsonl", c.content);
        break;
      case Put::kFifo:
        ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
        break;
      case Put::kLink:
        ASSERT_EQ(::symlink(elsewhere.c_str(), path.c_str()), 0);
        break;
      case Put::kDirectory:
        break;
    }
    appendUserModeHistory(path, point);
    struct stat st {};
    ASSERT_EQ(::lstat(path.c_str(), &st), 0) << c.name;
    EXPECT_TRUE(S_ISREG(st.st_mode)) << c.name;
    EXPECT_EQ(st.st_mode & 0777, 0600u) << c.name;
    std::string text = qv::testing::readWholeFile(path);
    ASSERT_FALSE(text.empty()) << c.name;
    EXPECT_EQ(text.back(), '\n') << c.name;
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    EXPECT_EQ(lines.size(), c.lines) << c.name;
    EXPECT_EQ(lines.front(), c.first) << c.name;
    EXPECT_EQ(lines.back(), added) << c.name;
    EXPECT_EQ(qv::testing::readWholeFile(elsewhere), numbered(0, 3))
        << c.name << ": never redirected";
  }

  qv::testing::TempDir dir;
  ASSERT_EQ(::mkdir(dir.file("history.jsonl").c_str(), 0700), 0);
  appendUserModeHistory(dir.file("history.jsonl"), point);  // ignored
  EXPECT_TRUE(fs::is_directory(dir.file("history.jsonl")));
}

// Every file of a folder with its bytes and modification time.
std::map<std::string, std::pair<std::string, int64_t>> folderState(const std::string& folder) {
  std::map<std::string, std::pair<std::string, int64_t>> out;
  for (const auto& e : fs::directory_iterator(folder)) {
    struct stat st {};
    ::lstat(e.path().c_str(), &st);
    out[e.path().filename()] = {qv::testing::readWholeFile(e.path()),
                                st.st_mtim.tv_sec * 1'000'000'000 + st.st_mtim.tv_nsec};
  }
  return out;
}

struct Pass {
  qv::testing::TempDir home;
  std::string folder = home.file(".qvwarden");
  qv::testing::FakeClock clock{Clock::WallTime{std::chrono::seconds{1765800000}}};
  qv::testing::FakeRunner runner;
  qv::testing::RecordingHttpClient client;
  std::ostringstream err;

  int run() {
    err.str("");
    return runUserMode(UserModeDeps{.clock = clock,
                                    .runner = runner,
                                    .client = client,
                                    .err = err,
                                    .env = envOf({{"HOME", home.path()}}),
                                    .uid = 0,
                                    .homeOf = {},
                                    .adjustMetrics = [this](MetricsEnvironment& env) {
                                      // Nothing of the host: empty kernel trees and no tools.
                                      env.procRoot = home.file("proc");
                                      env.sysRoot = home.file("sys");
                                      env.mountTable = home.file("mounts");
                                      env.searchPath = home.file("bin");
                                      env.fail2banLogs = {};
                                      env.probeT3 = false;
                                      env.mysqlCandidates = std::vector<std::string>{};
                                      env.cpuSampleWindow = std::chrono::milliseconds(1);
                                    }});
  }
  void writeConfig(std::string_view text) {
    ASSERT_TRUE(ensurePrivateDirectory(folder));
    ASSERT_TRUE(writePrivateFileAtomicVerified(folder + "/user.json", text));
  }
  Json snapshot() const {
    return parseJson(qv::testing::readWholeFile(folder + "/snapshot.json")).value();
  }
};

TEST(UserModePassTest, AFreshLockLeavesEveryFileAsItWas) {
  Pass p;
  p.writeConfig(R"({"name":"l"})");
  ASSERT_EQ(p.run(), 0);
  ASSERT_TRUE(writePrivateFileAtomicVerified(p.folder + "/.lock", "99"));
  timespec times[2] = {{0, UTIME_OMIT}, {0, 0}};
  times[1].tv_sec =
      std::chrono::duration_cast<std::chrono::seconds>((p.clock.now() - 5min).time_since_epoch())
          .count();
  ASSERT_EQ(::utimensat(AT_FDCWD, (p.folder + "/.lock").c_str(), times, 0), 0);
  auto before = folderState(p.folder);
  EXPECT_EQ(before.size(), 6u);  // user.json, agent-id, conditions, snapshot, history, .lock

  EXPECT_EQ(p.run(), 0);
  EXPECT_EQ(p.err.str(), "qvwarden: user mode: a previous run is still in progress\n");
  EXPECT_EQ(folderState(p.folder), before);

  p.clock.advance(6min);  // now 11 minutes old: taken over, and removed at the end
  EXPECT_EQ(p.run(), 0);
  EXPECT_EQ(p.err.str(), "");
  EXPECT_FALSE(fs::exists(p.folder + "/.lock"));
}

TEST(UserModePassTest, ConditionsRaiseAndClearOnceAcrossPasses) {
  Pass p;
  // A wrong-typed field: "config" is invalid, which raises persistent_state_degraded.
  p.writeConfig(
      R"({"name":"laptop","services":7,"notifiers":[{"kind":"webhook","url":"http://127.0.0.1:9/h"},{"kind":"pager","url":"x"}]})");
  ASSERT_EQ(p.run(), 0);
  EXPECT_EQ(p.err.str(), "");
  auto first = p.snapshot();
  EXPECT_EQ(first["mode"], "user");
  EXPECT_EQ(first["version"], "1.29.0");
  EXPECT_EQ(first["notifiers"], 1);
  EXPECT_EQ(first["metrics"]["name"], "laptop");
  EXPECT_FALSE(first["metrics"].contains("procs"));
  EXPECT_EQ(encodeJson(first["metrics"]["persistentState"]),
            R"({"healthy":false,"stores":[{"kind":"config","state":"invalid"}]})");
  ASSERT_EQ(first["changed"].size(), 1u);
  EXPECT_EQ(first["changed"][0]["kind"], "persistent_state_degraded");
  EXPECT_EQ(first["active"].size(), 1u);
  ASSERT_EQ(p.client.requests().size(), 1u);
  EXPECT_EQ(p.client.requests()[0].url, "http://127.0.0.1:9/h");

  p.clock.advance(5min);
  ASSERT_EQ(p.run(), 0);
  auto second = p.snapshot();
  EXPECT_EQ(second["changed"].size(), 0u);
  EXPECT_EQ(second["active"].size(), 1u);
  EXPECT_EQ(p.client.requests().size(), 1u);  // nothing new to say

  p.writeConfig(
      R"({"name":"laptop","notifiers":[{"kind":"webhook","url":"http://127.0.0.1:9/h"}]})");
  p.clock.advance(5min);
  ASSERT_EQ(p.run(), 0);
  auto third = p.snapshot();
  ASSERT_EQ(third["changed"].size(), 1u);
  EXPECT_EQ(third["changed"][0]["cleared"], true);
  EXPECT_EQ(third["active"].size(), 0u);
  ASSERT_EQ(p.client.requests().size(), 2u);
  EXPECT_NE(p.client.requests()[1].body.find("Resolved"), std::string::npos)
      << p.client.requests()[1].body;

  auto history = qv::testing::readWholeFile(p.folder + "/history.jsonl");
  EXPECT_EQ(std::count(history.begin(), history.end(), '\n'), 3);
  EXPECT_FALSE(fs::exists(p.folder + "/.lock"));
  struct stat st {};
  ASSERT_EQ(::stat(p.folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST(UserModePassTest, FailuresGiveOneLineAndStatusOne) {
  struct Case {
    const char* name;
    std::function<void(Pass&)> setUp;
    std::string line;
  };
  const Case cases[] = {
      {"uncreatable folder", [](Pass& p) { p.home.write(".qvwarden", "a file"); },
       "qvwarden: user mode: state folder: "},
      {"invalid agent id",
       [](Pass& p) {
         ASSERT_TRUE(ensurePrivateDirectory(p.folder));
         ASSERT_TRUE(writePrivateFileAtomicVerified(p.folder + "/agent-id", "not an id"));
       },
       "qvwarden: user mode: identity: "},
      {"a directory as snapshot.json",
       [](Pass& p) { ASSERT_TRUE(ensurePrivateDirectory(p.folder + "/snapshot.json")); },
       "qvwarden: user mode: snapshot: "},
  };
  for (const auto& c : cases) {
    Pass p;
    c.setUp(p);
    EXPECT_EQ(p.run(), 1) << c.name;
    const std::string err = p.err.str();
    EXPECT_TRUE(err.starts_with(c.line)) << c.name << ": " << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << c.name << ": " << err;
    EXPECT_FALSE(fs::exists(p.folder + "/.lock")) << c.name;
  }
}

}  // namespace
}  // namespace qv::monitor
