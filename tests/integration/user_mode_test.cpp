// "--user-once" as an ordinary user runs it: the built executable dropped to
// an unprivileged uid with a private HOME and nothing else in its environment
// but PATH, delivering to a loopback receiver.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "json/json.h"
#include "support/process_runner.h"
#include "support/recording_receiver.h"
#include "support/temp_dir.h"

namespace qv {
namespace {

using qv::testing::ProcessUser;
using qv::testing::TempDir;

// No passwd entry: the pass must do with $HOME alone.
constexpr ProcessUser kUser{.uid = 64998, .gid = 64998};

// Builds a HOME owned by kUser with mode 0700. Passes run as that user with only PATH and HOME in
// their environment, plus any extra entries.
struct UserHome {
  TempDir dir;
  // folder is set after dir, because members are initialised in declaration order.
  std::string folder = dir.file(".qvwarden");

  UserHome() {
    EXPECT_EQ(::chown(dir.path().c_str(), kUser.uid, kUser.gid), 0);
    EXPECT_EQ(::chmod(dir.path().c_str(), 0700), 0);
  }
  // Written as the user would: their own file in their folder.
  void put(const std::string& name, const std::string& content) const {
    // Creates the folder if needed and gives it to kUser on every call. The file is written by the
    // test process and then chowned to the user.
    std::filesystem::create_directories(folder);
    EXPECT_EQ(::chown(folder.c_str(), kUser.uid, kUser.gid), 0);
    std::string path = folder + "/" + name;
    dir.write(".qvwarden/" + name, content);
    EXPECT_EQ(::chown(path.c_str(), kUser.uid, kUser.gid), 0);
  }
  qv::testing::ProcessResult pass(const std::vector<std::string>& extra = {}) const {
    auto env = qv::testing::pathOnlyEnvironment();
    env.push_back("HOME=" + dir.path());
    env.insert(env.end(), extra.begin(), extra.end());
    // runProcess with kUser runs the binary under that uid and gid.
    return qv::testing::runProcess({QV_AGENT_BINARY, "--user-once"}, env, kUser);
  }
  Json file(const std::string& name) const {
    // A missing or unparsable file gives a default Json.
    return parseJson(qv::testing::readWholeFile(folder + "/" + name)).value_or(Json());
  }
  // Collects the names of direct entries only.
  std::set<std::string> entries() const {
    std::set<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(folder))
      names.insert(e.path().filename());
    return names;
  }
};

// Returns user.json text with one webhook notifier at receiver + "/hook", and the services text
// inserted as it is.
std::string userConfig(const std::string& receiver, const std::string& services) {
  // Thresholds no host reaches, so only the watched service decides.
  return R"({"name":"desk","thresholds":{"cpuPct":1000,"diskPct":1000,"fail2banPerHour":1000000,"gpuTempC":1000},)"
         R"("notifiers":[{"kind":"webhook","url":")" +
         receiver + R"(/hook"}],"services":)" + services + "}";
}

TEST(UserModePass, RaisesOnceKeepsItActiveAndClearsOnce) {
  UserHome home;
  qv::testing::RecordingReceiver receiver;
  home.put("user.json", userConfig(receiver.url(), R"(["qv-absent-service"])"));
  // The folder is opened to 0755 before the first pass; the checks below expect the pass to
  // tighten it to 0700.
  ASSERT_EQ(::chmod(home.folder.c_str(), 0755), 0);

  auto first = home.pass();
  ASSERT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(first.out, "");
  EXPECT_EQ(first.err, "");
  // The first pass raises service_down for the absent service and sends exactly one webhook.
  ASSERT_TRUE(receiver.waitForRequests(1));
  auto raised = parseJson(receiver.requests()[0].body).value_or(Json());
  EXPECT_EQ(raised["event"]["kind"], "service_down");
  EXPECT_EQ(raised["event"]["detail"], "qv-absent-service is not running");
  EXPECT_EQ(raised["host"], "desk");
  EXPECT_EQ(receiver.requests()[0].target, "/hook");

  struct stat st {};
  ASSERT_EQ(::stat(home.folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // Exactly these five entries must remain; a pass leaves no lock or temporary file.
  EXPECT_EQ(home.entries(), (std::set<std::string>{"user.json", "agent-id", "conditions.json",
                                                   "snapshot.json", "history.jsonl"}));
  for (const char* name : {"agent-id", "conditions.json", "snapshot.json", "history.jsonl"}) {
    ASSERT_EQ(::stat((home.folder + "/" + name).c_str(), &st), 0) << name;
    EXPECT_EQ(st.st_mode & 0777, 0600u) << name;
    EXPECT_EQ(st.st_uid, kUser.uid) << name;
  }
  auto snapshot = home.file("snapshot.json");
  EXPECT_EQ(snapshot["mode"], "user");
  EXPECT_EQ(snapshot["notifiers"], 1);
  EXPECT_EQ(snapshot["changed"].size(), 1u);
  EXPECT_EQ(snapshot["active"].size(), 1u);
  EXPECT_FALSE(snapshot["metrics"].contains("procs"));

  auto second = home.pass();
  ASSERT_EQ(second.status, 0) << second.err;
  EXPECT_EQ(second.out, "");
  // The second pass sends nothing within 300 ms: the condition is still active, but nothing
  // changed.
  EXPECT_FALSE(receiver.waitForRequests(2, std::chrono::milliseconds(300)));
  snapshot = home.file("snapshot.json");
  EXPECT_EQ(snapshot["changed"].size(), 0u);
  ASSERT_EQ(snapshot["active"].size(), 1u);
  EXPECT_EQ(snapshot["active"][0]["kind"], "service_down");

  // With the service removed from the config, the third pass clears the condition and sends one
  // resolved notice.
  home.put("user.json", userConfig(receiver.url(), "[]"));
  auto third = home.pass();
  ASSERT_EQ(third.status, 0) << third.err;
  ASSERT_TRUE(receiver.waitForRequests(2));
  auto cleared = parseJson(receiver.requests()[1].body).value_or(Json());
  EXPECT_EQ(cleared["event"]["cleared"], true);
  EXPECT_EQ(cleared["title"], "✅ Resolved: service_down on desk");
  EXPECT_EQ(home.file("snapshot.json")["active"].size(), 0u);
  EXPECT_EQ(receiver.requests().size(), 2u);

  std::string history = qv::testing::readWholeFile(home.folder + "/history.jsonl");
  // history.jsonl gains one line per pass, so three passes give three lines.
  EXPECT_EQ(std::count(history.begin(), history.end(), '\n'), 3);
  EXPECT_EQ(home.entries().size(), 5u) << "no lock or temporary file is left";
}

TEST(UserModePass, UnusableFolderIdentityOrSnapshotEndWithOne) {
  struct Case {
    const char* name;
    std::function<void(const UserHome&)> setUp;
    std::vector<std::string> env;
    std::string line;
  };
  // Each case must end the pass with status 1, nothing on stdout, a single stderr line starting
  // with the case's prefix, and no .lock left.
  const Case cases[] = {
      {"uncreatable folder",
       [](const UserHome&) {},
       {"QVWARDEN_STATE=/proc/qv-user-folder"},
       "qvwarden: user mode: state folder: "},
      {"invalid agent id",
       [](const UserHome& h) { h.put("agent-id", "not an id\n"); },
       {},
       "qvwarden: user mode: identity: "},
      {"a directory as snapshot.json",
       [](const UserHome& h) {
         // "{}" is a usable config, so the pass gets as far as the snapshot, whose path is a
         // directory.
         h.put("user.json", "{}");
         std::filesystem::create_directories(h.folder + "/snapshot.json");
         EXPECT_EQ(::chown((h.folder + "/snapshot.json").c_str(), kUser.uid, kUser.gid), 0);
       },
       {},
       "qvwarden: user mode: snapshot: "},
  };
  for (const auto& c : cases) {
    UserHome home;
    c.setUp(home);
    auto r = home.pass(c.env);
    EXPECT_EQ(r.status, 1) << c.name << ": " << r.err;
    EXPECT_EQ(r.out, "") << c.name;
    EXPECT_TRUE(r.err.starts_with(c.line)) << c.name << ": " << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << c.name << ": " << r.err;
    EXPECT_FALSE(std::filesystem::exists(home.folder + "/.lock")) << c.name;
  }
}

TEST(UserModePass, AWrongTypedFieldDegradesConfigAndTheRestApplies) {
  UserHome home;
  // Thresholds no host reaches, so only the degraded configuration raises.
  home.put("user.json", R"({"name":"box","services":"not-a-list",)"
                        R"("thresholds":{"cpuPct":1000,"diskPct":1000,"gpuTempC":1000}})");
  auto r = home.pass();
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  auto snapshot = home.file("snapshot.json");
  EXPECT_EQ(snapshot["metrics"]["name"], "box");
  EXPECT_EQ(encodeJson(snapshot["metrics"]["persistentState"]),
            R"({"healthy":false,"stores":[{"kind":"config","state":"invalid"}]})");
  ASSERT_EQ(snapshot["active"].size(), 1u);
  // The degraded config raises persistent_state_degraded as the only active condition.
  EXPECT_EQ(snapshot["active"][0]["kind"], "persistent_state_degraded");
}

}  // namespace
}  // namespace qv
