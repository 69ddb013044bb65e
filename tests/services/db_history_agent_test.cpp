// The database load history through the running agent, on the real MariaDB
// and PostgreSQL test servers: the policy's first database watch picks the
// server, the agent's account logs in with its own client defaults
// (~/.my.cnf, ~/.pgpass), "/dbhistory" serves counted samples of both
// engines across a restart, and "db-history.json" stays private without
// following a link planted beside it. A login the server refuses still
// shows it answering.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "api/key_store.h"
#include "api/request_signing.h"
#include "core/clock.h"
#include "core/state_files.h"
#include "core/text.h"
#include "core/time_text.h"
#include "json/json.h"
#include "support/agent_process.h"
#include "support/fakes/recording_audit_sink.h"
#include "support/prerequisite.h"
#include "support/signed_call.h"
#include "support/temp_dir.h"
#include "support/tls_test_client.h"

namespace qv {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;
using testing::TlsTestClient;

const std::string kRunDir = QV_SERVICES_RUN_DIR;
const std::string kPassword = "history-login-7f3a";

struct Server {
  int64_t port = 0;
  std::string socket;  // socket path (MariaDB) or socket directory (PostgreSQL)
};

std::optional<Server> testServer(const std::string& name) {
  auto port = readFile(kRunDir + "/" + name + "/port");
  auto socket = readFile(kRunDir + "/" + name + "/socket");
  if (!port || !socket) return std::nullopt;
  auto n = parseInt64(trimSpace(*port));
  if (!n) return std::nullopt;
  return Server{*n, std::string(trimSpace(*socket))};
}

std::pair<int, std::string> signedGet(uint16_t port, const api::SigningKey& key,
                                      const std::string& target) {
  return testing::signedCall(port, key, "GET", target);
}

class DBHistoryAgent : public ::testing::Test {
 protected:
  TempDir dir;
  std::string state = dir.file("state");
  std::string home = dir.file("home");
  std::optional<Server> mariadb = testServer("mariadb");
  std::optional<Server> postgres = testServer("postgresql");
  Result<api::SigningKey> key = api::SigningKey::generate();

  void SetUp() override {
    if (!mariadb || !postgres) {
      QV_MISSING_PREREQUISITE("the database test servers are not running");
    }
    ASSERT_TRUE(key);
    std::string account = ::getpwuid(::geteuid())->pw_name;
    // A MariaDB account with no privileges (server status needs none), and a
    // PostgreSQL role named as the agent's account, which psql logs in as.
    auto my = testing::runProcess(
        {"/usr/bin/mariadb", "--no-defaults", "-uroot", "-S", mariadb->socket, "-e",
         "CREATE USER IF NOT EXISTS 'qv_history'@'%' IDENTIFIED BY '" + kPassword +
             "'; ALTER USER 'qv_history'@'%' IDENTIFIED BY '" + kPassword + "';"},
        testing::pathOnlyEnvironment());
    ASSERT_EQ(my.status, 0) << my.err;
    auto pg = testing::runProcess(
        {"/usr/lib/postgresql/15/bin/psql", "-X", "-q", "-h", postgres->socket, "-p",
         std::to_string(postgres->port), "-U", "postgres", "-d", "postgres", "-c",
         "DO $$ BEGIN IF NOT EXISTS (SELECT FROM pg_roles WHERE rolname = '" + account +
             "') THEN CREATE ROLE \"" + account + "\" LOGIN; END IF; END $$; ALTER ROLE \"" +
             account + "\" LOGIN PASSWORD '" + kPassword + "'; GRANT pg_read_all_stats TO \"" +
             account + "\";"},
        testing::pathOnlyEnvironment());
    ASSERT_EQ(pg.status, 0) << pg.err;
    dir.write("home/.my.cnf", "[client]\nuser=qv_history\npassword=" + kPassword + "\n");
    dir.write("home/.pgpass", "127.0.0.1:" + std::to_string(postgres->port) + ":*:" + account +
                                  ":" + kPassword + "\n");

    SystemClock clock;
    testing::RecordingAuditSink audit;
    api::KeyStore keys(joinPath(state, api::kKeysFileName), clock, audit);
    (void)keys.load();
    ASSERT_TRUE(keys.addFirstController(api::base64Encode(key->publicKey()), "integration"));
  }

  // The stored policy: disabled (nothing is ever restarted), one database watch.
  void setPolicy(const std::string& service, const std::string& check, int64_t port) {
    Json watch = {
        {"service", service}, {"check", check}, {"target", "127.0.0.1:" + std::to_string(port)}};
    Json policy = {
        {"schema", 4}, {"enabled", false}, {"intervalSec", 30}, {"watches", Json::array({watch})}};
    dir.write("state/watchdog.json", encodeJson(policy));
  }

  std::unique_ptr<testing::AgentProcess> startAgent() {
    auto agent = std::make_unique<testing::AgentProcess>(
        testing::AgentSettings{.state = state, .env = {"HOME=" + home}});
    EXPECT_TRUE(agent->ready()) << agent->process().err();
    return agent;
  }

  // "/dbhistory" once it holds `count` points (bounded wait).
  Json historyWith(testing::AgentProcess& agent, size_t count, const std::string& query = "") {
    Json last;
    for (int i = 0; i < 100; ++i) {
      auto [status, body] = signedGet(agent.port(), *key, "/dbhistory" + query);
      EXPECT_EQ(status, 200) << body;
      if (auto j = parseJson(body)) {
        last = *j;
        if (last["points"].size() >= count) return last;
      }
      std::this_thread::sleep_for(100ms);
    }
    ADD_FAILURE() << "no " << count << " points: " << last.dump();
    return last;
  }
};

void expectCountedSample(const Json& point) {
  EXPECT_EQ(point.value("reachable", false), true) << point.dump();
  // The sampler's own session is connected and running a statement.
  EXPECT_GE(point.value("connections", 0), 1) << point.dump();
  EXPECT_GE(point.value("active", 0), 1) << point.dump();
}

TEST_F(DBHistoryAgent, CountedSamplesOfBothEnginesSurviveARestartInAPrivateFile) {
  std::string file = state + "/db-history.json";
  setPolicy("mysql", "mysql", mariadb->port);
  {
    auto agent = startAgent();
    Json h = historyWith(*agent, 1);
    EXPECT_EQ(h["schema"], 1);
    EXPECT_EQ(h["engine"], "mysql");
    EXPECT_EQ(h["sampling"], true);
    EXPECT_EQ(h["intervalSec"], 300);
    ASSERT_EQ(h["points"].size(), 1u);
    expectCountedSample(h["points"][0]);
    (void)agent->stop();
  }
  struct stat st {};
  ASSERT_EQ(::lstat(file.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A link planted where a fixed temporary name would be is never written through.
  std::string victim = dir.write("victim", "untouched\n", 0644);
  std::filesystem::create_symlink(victim, file + ".tmp");

  setPolicy("postgresql", "pg", postgres->port);
  std::this_thread::sleep_for(1100ms);  // the next sample falls in a later second
  {
    auto agent = startAgent();
    Json h = historyWith(*agent, 2);
    EXPECT_EQ(h["engine"], "postgres");
    ASSERT_EQ(h["points"].size(), 2u);
    expectCountedSample(h["points"][0]);  // the MariaDB point from before the restart
    expectCountedSample(h["points"][1]);
    int64_t first = h["points"][0]["ts"];
    Json later = historyWith(*agent, 1, "?since=" + std::to_string(first));
    ASSERT_EQ(later["points"].size(), 1u);
    EXPECT_EQ(later["points"][0], h["points"][1]);
    int64_t newest = h["points"][1]["ts"];
    Json none = historyWith(*agent, 0, "?since=" + std::to_string(newest));
    EXPECT_EQ(none["points"], Json::array());
    (void)agent->stop();
  }
  EXPECT_EQ(testing::readWholeFile(victim), "untouched\n");
  EXPECT_TRUE(std::filesystem::is_symlink(file + ".tmp"));
  ASSERT_EQ(::lstat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto stored = parseJson(testing::readWholeFile(file));
  ASSERT_TRUE(stored);
  EXPECT_EQ((*stored)["engine"], "postgres");
  EXPECT_EQ((*stored)["points"].size(), 2u);
}

TEST_F(DBHistoryAgent, ARefusedLoginIsAReachableServerWithoutCounts) {
  std::filesystem::remove(home + "/.my.cnf");
  setPolicy("mysql", "mysql", mariadb->port);
  auto agent = startAgent();
  Json h = historyWith(*agent, 1);
  ASSERT_EQ(h["points"].size(), 1u);
  Json point = h["points"][0];
  EXPECT_EQ(point.value("reachable", false), true) << point.dump();
  EXPECT_FALSE(point.contains("connections")) << point.dump();
  EXPECT_FALSE(point.contains("active")) << point.dump();
}

}  // namespace
}  // namespace qv
