// The executable's one-shot modes and its start-up refusals, run as a user would
// with nothing in the environment but PATH and what each case sets.
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "app/run_modes.h"
#include "json/json.h"
#include "support/process_runner.h"
#include "support/temp_dir.h"

namespace qv {
namespace {

using qv::testing::runProcess;
using qv::testing::TempDir;

// The exact stderr line for a start without a usable token. Rows whose arguments are not a
// recognised one-shot mode also expect it, which shows that such arguments fall through to an
// ordinary agent start.
constexpr const char* kNoToken =
    "qvwarden: no token set (QVWARDEN_TOKEN or token= in config). Refusing to start.\n";
// Forty characters, given in the listen rows so that only the listen address can cause the refusal
// there.
const std::string kToken(40, 't');

// Starts from the support library's PATH-only environment and appends the caller's entries after
// it, so a case sees only PATH plus what it sets.
std::vector<std::string> environment(const std::vector<std::string>& extra) {
  auto env = qv::testing::pathOnlyEnvironment();
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

// Lists the names of the immediate entries of dir. The error_code overload makes a missing or
// unreadable directory give an empty list instead of throwing.
std::vector<std::string> entriesOf(const std::string& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
    names.push_back(e.path().filename().string());
  }
  return names;
}

// The check runs in three steps: exactly one newline-terminated line, then a JSON object of six
// primitive values with ascending keys, then output byte-identical to re-encoding that object.
TEST(Modes, SelfTestPrintsTheSortedObject) {
  auto r = runProcess({QV_AGENT_BINARY, "--self-test"}, environment({}));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  ASSERT_TRUE(r.out.ends_with("\n"));
  // The first newline must be the last byte. For a 50-byte output, find must return 49, so there
  // is no second line.
  EXPECT_EQ(r.out.find('\n'), r.out.size() - 1) << "one line only";
  auto parsed = parseJson(r.out);
  ASSERT_TRUE(parsed) << r.out;
  const Json& obj = *parsed;
  EXPECT_EQ(obj.at("schema"), 1);
  EXPECT_EQ(obj.at("ok"), true);
  EXPECT_EQ(obj.at("version"), "1.29.0");
  EXPECT_EQ(obj.at("os"), "linux");
#if defined(__x86_64__)
  EXPECT_EQ(obj.at("arch"), "amd64");
#endif
  // Five of the keys are checked by name above. The sixth, the toolchain text, is pinned only by
  // this count.
  ASSERT_EQ(obj.size(), 6u) << "five fixed keys and the toolchain text";
  std::vector<std::string> keys;
  // Keys are collected in the object's iteration order and must come out ascending.
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    EXPECT_TRUE(it.value().is_primitive()) << it.key();
    keys.push_back(it.key());
  }
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end())) << r.out;
  // Byte for byte what the canonical encoder writes for that object.
  EXPECT_EQ(r.out, encodeJson(obj) + "\n");
}

TEST(Modes, OneShotModes) {
  TempDir dir;
  // env defaults to empty, so rows that need no variables beyond PATH can leave it out.
  struct Row {
    std::vector<std::string> args;
    int status;
    std::string out;
    std::string err;
    std::vector<std::string> env{};
  } rows[] = {
      {{"--sentinel"}, 0, std::string(kSentinelNotice) + "\n", ""},
      // One silent pass into the folder it is given (the user-mode tests look inside).
      {{"--user-once"}, 0, "", "", {"QVWARDEN_STATE=" + dir.file("user")}},
      {{"--broker-service"}, 0, "", "qvwarden: the privilege broker may only run under the system service manager\n"},
  };
  // Each row is a fresh process with the PATH-only environment plus its own entries. args[0]
  // labels any mismatch, and stdout and stderr are compared whole.
  for (const auto& row : rows) {
    std::vector<std::string> argv{QV_AGENT_BINARY};
    argv.insert(argv.end(), row.args.begin(), row.args.end());
    auto r = runProcess(argv, environment(row.env));
    EXPECT_EQ(r.status, row.status) << row.args[0];
    EXPECT_EQ(r.out, row.out) << row.args[0];
    EXPECT_EQ(r.err, row.err) << row.args[0];
  }
}

// Every refusal ends with status 2 and its one line before anything is written
// into the state directory.
TEST(Modes, StartUpRefusalsLeaveTheStateDirectoryAlone) {
  // The table drives one fresh agent per row. Each row describes the files to pre-create, the
  // environment and the single stderr line expected.
  struct Row {
    const char* name;
    std::vector<std::string> args;
    std::vector<std::string> env;  // "{dir}" is the case's folder
    std::string conf;              // {dir}/agent.conf when not empty
    std::string authToken;         // {dir}/state/auth-token when not empty
    std::string err;
  } rows[] = {
      {"--self-test with a second argument runs the agent",
       {"--self-test", "extra"},
       {},
       "",
       "",
       kNoToken},
      {"unknown argument runs the agent", {"--selftest"}, {}, "", "", kNoToken},
      {"wildcard IPv4 listen",
       {},
       {"QVWARDEN_LISTEN=0.0.0.0:8799", "QVWARDEN_TOKEN=" + kToken},
       "",
       "",
       "qvwarden: unsafe listen configuration: 0.0.0.0:8799: wildcard helper listeners are not "
       "allowed\n"},
      {"host name listen",
       {},
       {"QVWARDEN_LISTEN=localhost:8799", "QVWARDEN_TOKEN=" + kToken},
       "",
       "",
       "qvwarden: unsafe listen configuration: localhost:8799: Unix helper listeners require an "
       "explicit IP address\n"},
      {"public listen from agent.conf, checked before the token",
       {},
       {"QVWARDEN_CONFIG={dir}/agent.conf"},
       "listen=127.0.0.1:8799,8.8.8.8:8799\n",
       "",
       "qvwarden: unsafe listen configuration: 8.8.8.8:8799: helper listeners are limited to "
       "loopback, private, VPN, or link-local addresses\n"},
      {"empty token in the environment and agent.conf, no auth-token",
       {},
       {"QVWARDEN_TOKEN=", "QVWARDEN_CONFIG={dir}/agent.conf"},
       "token=\"\"\n",
       "",
       kNoToken},
      {"auth-token too short to count",
       {},
       {"QVWARDEN_CONFIG={dir}/agent.conf"},
       "token=\n",
       std::string(31, 'a') + "\n",
       kNoToken},
  };
  // Every row gets its own TempDir, so a state directory or config left by one case cannot affect
  // the next.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    TempDir dir;
    // The state path is only named, not created. The absence check below depends on it not
    // existing before launch.
    const std::string state = dir.file("state");
    if (!row.conf.empty()) dir.write("agent.conf", row.conf);
    // In the one row with an auth-token, the state directory exists before launch holding only
    // that file. Its 31 characters still produce kNoToken, so it is not accepted as a token.
    if (!row.authToken.empty()) dir.write("state/auth-token", row.authToken);
    std::vector<std::string> env{"QVWARDEN_STATE=" + state};
    for (std::string e : row.env) {
      // Replaces every "{dir}", whose length is 5, with the case's folder. For example,
      // "QVWARDEN_CONFIG={dir}/agent.conf" becomes "QVWARDEN_CONFIG=<folder>/agent.conf".
      for (size_t at; (at = e.find("{dir}")) != std::string::npos;) e.replace(at, 5, dir.path());
      env.push_back(e);
    }
    std::vector<std::string> argv{QV_AGENT_BINARY};
    argv.insert(argv.end(), row.args.begin(), row.args.end());

    auto r = runProcess(argv, environment(env));
    // Every refusal shares status 2 and an empty stdout; only the stderr line differs per row.
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, row.err);
    // A failing stat proves the refusal came before the state directory was created.
    if (row.authToken.empty()) {
      struct stat st {};
      EXPECT_NE(::stat(state.c_str(), &st), 0) << "state directory was created";
    } else {
      // The pre-written file must be the only entry, so the agent added nothing before refusing.
      EXPECT_EQ(entriesOf(state), std::vector<std::string>{"auth-token"});
    }
  }
}

}  // namespace
}  // namespace qv
