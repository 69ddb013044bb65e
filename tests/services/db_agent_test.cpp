// The database tooling through the running agent: a signed controller stores a
// credential for the real PostgreSQL server, runs checks as jobs and polls them
// to their end; an agent killed outright during a slow check leaves a receipt
// that reads "interrupted" after the restart and no checker process behind.
#include <gtest/gtest.h>
#include <signal.h>

#include <regex>
#include <thread>

#include "api/key_store.h"
#include "api/request_signing.h"
#include "core/clock.h"
#include "core/state_files.h"
#include "core/text.h"
#include "core/time_text.h"
#include "json/json.h"
#include "support/fakes/recording_audit_sink.h"
#include "support/agent_process.h"
#include "support/prerequisite.h"
#include "support/signed_call.h"
#include "support/temp_dir.h"
#include "support/tls_test_client.h"

namespace qv {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;
using testing::TlsTestClient;

const std::string kPassword = R"(p"a\ss #not:a comment \\ 'q' )";

// pathPrefix is used later to put a stub pg_amcheck ahead of the real one for the agent.
struct Agent : testing::AgentProcess {
  explicit Agent(const std::string& state, const std::string& pathPrefix = "")
      : AgentProcess({.state = state, .pathPrefix = pathPrefix}) {}

  // One signed request on a fresh connection: status and parsed JSON (or text).
  std::pair<int, std::string> call(const api::SigningKey& key, const std::string& method,
                                   const std::string& target, const std::string& body = "") {
    return testing::signedCall(port(), key, method, target, body);
  }

  // Polls the job until it reaches a final state (bounded).
  Json finalJob(const api::SigningKey& key, const std::string& id) {
    // Polling is bounded at 600 tries 100 ms apart, about a minute. A non-200 or unparsable reply
    // counts as unfinished, and any state other than queued, running or stopping counts as final.
    for (int i = 0; i < 600; ++i) {
      auto [status, body] = call(key, "GET", "/jobs?id=" + id);
      auto j = parseJson(body);
      if (status == 200 && j) {
        std::string state = (*j)["job"]["state"];
        if (state != "queued" && state != "running" && state != "stopping") return (*j)["job"];
      }
      std::this_thread::sleep_for(100ms);
    }
    // On timeout the failure is recorded and an empty Json is returned, so the caller's checks on
    // the state also fail.
    ADD_FAILURE() << "job " << id << " never finished";
    return Json();
  }
};

// Returns nullopt when the fixture's port file is missing or its trimmed text is not an integer.
std::optional<int64_t> postgresPort() {
  auto text = readFile(std::string(QV_SERVICES_RUN_DIR) + "/postgresql/port");
  if (!text) return std::nullopt;
  return parseInt64(trimSpace(*text));
}

// Starts a postgres_integrity job that names the stored credential "pg.main" instead of carrying a
// password, and returns "" when the reply holds no job.
std::string startJob(Agent& agent, const api::SigningKey& key, const std::string& databases,
                     int64_t port) {
  Json body{{"kind", "postgres_integrity"}, {"engine", "postgres"}, {"user", "qvcheck"},
            {"databases", databases},       {"port", port},         {"credential", "pg.main"}};
  auto [status, answer] = agent.call(key, "POST", "/jobs", encodeJson(body));
  EXPECT_EQ(status, 200) << answer;
  auto j = parseJson(answer);
  if (!j || !j->contains("job")) return "";
  return (*j)["job"]["id"];
}

TEST(DatabaseToolingThroughTheAgent, CredentialChecksAndAReceiptThatSurvivesAKill) {
  auto pgPort = postgresPort();
  if (!pgPort) {
    QV_MISSING_PREREQUISITE("postgresql test server is not running");
  }
  auto socketDir = readFile(std::string(QV_SERVICES_RUN_DIR) + "/postgresql/socket");
  ASSERT_TRUE(socketDir);
  std::string pgDir(trimSpace(*socketDir));
  auto alter = testing::runProcess(
      {"/usr/lib/postgresql/15/bin/psql", "-X", "-q", "-h", pgDir, "-p", std::to_string(*pgPort),
       "-U", "postgres", "-d", "postgres", "-c",
       "ALTER ROLE qvcheck PASSWORD '" + std::string(R"(p"a\ss #not:a comment \\ ''q'' )") + "'"},
      testing::pathOnlyEnvironment());
  ASSERT_EQ(alter.status, 0) << alter.err;

  TempDir dir;
  std::string state = dir.file("state");
  auto key = api::SigningKey::generate();
  ASSERT_TRUE(key);
  {
    SystemClock clock;
    testing::RecordingAuditSink audit;
    api::KeyStore keys(joinPath(state, api::kKeysFileName), clock, audit);
    (void)keys.load();
    ASSERT_TRUE(keys.addFirstController(api::base64Encode(key->publicKey()), "integration"));
  }

  std::string id;
  {
    Agent agent(state);
    Json cred{{"op", "set"},       {"name", "pg.main"}, {"engine", "postgres"},
              {"user", "qvcheck"}, {"port", *pgPort},   {"password", kPassword}};
    auto [status, answer] = agent.call(*key, "POST", "/dbcredential", encodeJson(cred));
    ASSERT_EQ(status, 200) << answer;
    // The listing gives credential names only, never the password.
    EXPECT_EQ(agent.call(*key, "GET", "/dbcredential").second,
              "{\"schema\":1,\"credentials\":[\"pg.main\"]}\n");

    // The clean database must succeed, while the damaged one must fail with the checker's "line
    // pointer" complaint in stdout.
    Json healthy = agent.finalJob(*key, startJob(agent, *key, "qvhealthy", *pgPort));
    EXPECT_EQ(healthy["state"], "succeeded") << healthy.dump();
    Json damaged = agent.finalJob(*key, startJob(agent, *key, "qvdamaged", *pgPort));
    EXPECT_EQ(damaged["state"], "failed");
    EXPECT_NE(std::string(damaged.value("stdout", "")).find("line pointer"), std::string::npos);
    // The agent is stopped here so that only one agent at a time uses this state directory.
    agent.stop();
  }

  // A slow checker first on the agent's search path.
  TempDir tools;
  std::string pidFile = tools.file("checker.pid");
  // The stub writes its own pid and then execs sleep, so that pid stays the sleeping checker's for
  // the rest of the test.
  tools.write("pg_amcheck", "#!/bin/sh\necho $$ > " + pidFile + "\nexec sleep 120\n", 0755);
  {
    Agent agent(state, tools.path());
    id = startJob(agent, *key, "qvhealthy", *pgPort);
    ASSERT_FALSE(id.empty());
    std::optional<int64_t> checker;
    for (int i = 0; i < 100 && !checker; ++i) {
      // The trailing newline shows the echo finished, so a partly written pid is never parsed.
      if (auto t = readFile(pidFile); t && t->ends_with("\n")) checker = parseInt64(trimSpace(*t));
      if (!checker) std::this_thread::sleep_for(100ms);
    }
    ASSERT_TRUE(checker) << "the slow check never started";
    // SIGKILL gives the agent no chance to clean up, so whatever ends the checker cannot depend on
    // the agent's shutdown path.
    ASSERT_TRUE(agent.process().sendSignal(SIGKILL));
    agent.process().wait(10s);
    bool gone = false;
    for (int i = 0; i < 100 && !gone; ++i) {
      auto stat = readFile("/proc/" + std::to_string(*checker) + "/stat");
      // The process counts as gone when its /proc entry has vanished or its state field, after the
      // parenthesised name, is Z (a zombie).
      gone = !stat || stat->find(") Z ") != std::string::npos;
      if (!gone) std::this_thread::sleep_for(100ms);
    }
    EXPECT_TRUE(gone) << "the checker outlived the agent";
  }
  {
    // A fresh agent without the stub path is started on the same state to read the receipt left by
    // the killed run.
    Agent agent(state);
    auto [status, answer] = agent.call(*key, "GET", "/jobs?id=" + id);
    ASSERT_EQ(status, 200) << answer;
    auto j = parseJson(answer);
    ASSERT_TRUE(j);
    EXPECT_EQ((*j)["job"]["state"], "interrupted");
    EXPECT_EQ((*j)["job"]["phase"], "Helper restarted before the job finished");
    // The receipts of the earlier checks are still there, newest first.
    auto [ls, list] = agent.call(*key, "GET", "/jobs");
    auto lj = parseJson(list);
    ASSERT_TRUE(lj);
    // Three receipts are expected: the healthy check, the damaged check and the interrupted one.
    EXPECT_EQ((*lj)["jobs"].size(), 3u);
  }
}

}  // namespace
}  // namespace qv
