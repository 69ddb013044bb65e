// The watchdog's database probes through the running agent, on the real
// MariaDB and PostgreSQL test servers. No broker runs, so a restart is only
// an attempt in the audit trail and never reaches a service. Every server
// setting a test changes is put back in its TearDown.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "api/key_store.h"
#include "api/request_signing.h"
#include "base/unique_fd.h"
#include "core/clock.h"
#include "core/state_files.h"
#include "core/text.h"
#include "core/time_text.h"
#include "dbtools/db_credentials.h"
#include "json/json.h"
#include "support/agent_process.h"
#include "support/fakes/recording_audit_sink.h"
#include "support/free_port.h"
#include "support/prerequisite.h"
#include "support/signed_call.h"
#include "support/temp_dir.h"
#include "support/tls_test_client.h"

namespace qv {
namespace {

using namespace std::chrono_literals;
using testing::RunningProcess;
using testing::TempDir;
using testing::TlsTestClient;

const std::string kRunDir = QV_SERVICES_RUN_DIR;
const std::string kAdminPassword = "wd-admin-5c1e";
const std::string kSleeperPassword = "wd-sleeper-93ad";

struct Server {
  int64_t port = 0;
  std::string socket;
  std::string work;  // where the server keeps its log
};

// Reads the port, socket and work files from the server's run directory, trimming surrounding
// whitespace such as a trailing newline. It returns nullopt when the port or socket file is
// absent, or when the port is not an integer, which SetUp treats as the server not running.
std::optional<Server> testServer(const std::string& name) {
  const std::string dir = kRunDir + "/" + name;
  auto port = readFile(dir + "/port");
  auto socket = readFile(dir + "/socket");
  if (!port || !socket) return std::nullopt;
  auto n = parseInt64(trimSpace(*port));
  if (!n) return std::nullopt;
  auto work = readFile(dir + "/work");
  // Without a work file, the run directory itself is where the server log is looked for.
  return Server{*n, std::string(trimSpace(*socket)), work ? std::string(trimSpace(*work)) : dir};
}

// Issues a GET signed with the given key and returns the status and body unchanged.
std::pair<int, std::string> signedGet(uint16_t port, const api::SigningKey& key,
                                      const std::string& target) {
  return testing::signedCall(port, key, "GET", target);
}

// Each test gets a fresh state directory holding an enrolled controller key and one stored
// database credential. The test then starts the agent itself with its own watch list through
// startAgent.
class DBWatchdogAgent : public ::testing::Test {
 protected:
  TempDir dir;
  // SetUp writes the keys and credentials here, and startAgent adds watchdog.json and caps.json,
  // all before any agent process starts.
  std::string state = dir.file("state");
  // Both servers are looked up when the fixture is constructed, before SetUp, so SetUp can report
  // an absent server as a prerequisite.
  std::optional<Server> mariadb = testServer("mariadb");
  std::optional<Server> postgres = testServer("postgresql");
  // A fresh key for each test; its public half becomes the first controller, and events() signs
  // with it.
  Result<api::SigningKey> key = api::SigningKey::generate();
  // Stays null until startAgent, and TearDown stops only an agent that was started.
  std::unique_ptr<testing::AgentProcess> agent;

  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the test servers are administered as root";
    if (!mariadb || !postgres) {
      QV_MISSING_PREREQUISITE("the database test servers are not running");
    }
    // Key generation may fail, and everything after it needs the key.
    ASSERT_TRUE(key);
    // The probe account exists with no password and no privileges; the
    // administrator may see and end every connection.
    auto created = rootSQL(
        "CREATE USER IF NOT EXISTS 'qv_watchdog'@'%'; "
        "CREATE USER IF NOT EXISTS 'qv_wdadmin'@'%' IDENTIFIED BY '" +
        kAdminPassword +
        "'; "
        "GRANT PROCESS, CONNECTION ADMIN ON *.* TO 'qv_wdadmin'@'%'; "
        "CREATE USER IF NOT EXISTS 'qv_sleeper'@'%' IDENTIFIED BY '" +
        kSleeperPassword + "';");
    // The status must be 0; on failure the client's stderr is printed.
    ASSERT_EQ(created.status, 0) << created.err;

    SystemClock clock;
    testing::RecordingAuditSink audit;
    // This setup step uses only a local clock and a recording sink, separate from the agent that
    // runs later.
    api::KeyStore keys(joinPath(state, api::kKeysFileName), clock, audit);
    (void)keys.load();
    // Registration must succeed, or no signed request of this test would be accepted.
    ASSERT_TRUE(keys.addFirstController(api::base64Encode(key->publicKey()), "integration"));
    // Stored as a controller stores it: no port, so the file names only 127.0.0.1.
    dbtools::DBCredentialStore credentials(state, audit);
    // Stored under the name wdadmin, which the full-pool test gives as its dbAdminCredential.
    ASSERT_TRUE(credentials.persist("wdadmin", "mysql", "qv_wdadmin", 0, kAdminPassword));
  }

  void TearDown() override {
    if (agent) (void)agent->stop();
  }

  // Runs SQL as root over the Unix socket; --no-defaults keeps option files out of the login. -N
  // and -B give bare tab-separated rows with no header, so rootValue can use the output directly
  // as a value.
  testing::ProcessResult rootSQL(const std::string& sql) {
    return testing::runProcess({"/usr/bin/mariadb", "--no-defaults", "-uroot", "-S",
                                mariadb->socket, "-N", "-B", "-e", sql},
                               testing::pathOnlyEnvironment(), 30s);
  }

  // A failure is recorded without stopping the test, and the trimmed output is still returned,
  // possibly empty; for example, "0\n" from a COUNT comes back as "0".
  std::string rootValue(const std::string& sql) {
    auto r = rootSQL(sql);
    EXPECT_EQ(r.status, 0) << r.err;
    return std::string(trimSpace(r.out));
  }

  // An enabled policy of `watches`, checked every 10 seconds, with actions
  // allowed by the ceiling and the stored capabilities.
  void startAgent(Json watches, std::vector<std::string> env = {}, std::string pathPrefix = "") {
    Json policy = {{"schema", 4}, {"enabled", true}, {"intervalSec", 10}, {"watches", watches}};
    // The policy is on disk before the agent starts, so its first cycle reads it.
    dir.write("state/watchdog.json", encodeJson(policy));
    // env is taken by value, so adding the capability variable leaves the caller's vector
    // unchanged.
    env.push_back("QVWARDEN_INITCAPS=actions");
    dir.write("state/caps.json", R"({"allowActions":true})");
    agent = std::make_unique<testing::AgentProcess>(
        testing::AgentSettings{.state = state, .pathPrefix = pathPrefix, .env = env});
    // If the agent never becomes ready, its stderr is shown.
    ASSERT_TRUE(agent->ready()) << agent->process().err();
  }

  // Returns an empty list when the body is not JSON or has no events array, so the polling helpers
  // keep waiting instead of failing.
  std::vector<Json> events() {
    auto [status, body] = signedGet(agent->port(), *key, "/events");
    EXPECT_EQ(status, 200) << body;
    std::vector<Json> out;
    if (auto j = parseJson(body); j && j->contains("events")) {
      for (const auto& e : (*j)["events"]) out.push_back(e);
    }
    return out;
  }

  // Fetches the events afresh on every call and counts exact matches of the detail text; two
  // identical events count as 2.
  size_t countEvents(const std::string& detail) {
    size_t n = 0;
    for (const auto& e : events()) n += e.value("detail", "") == detail ? 1 : 0;
    return n;
  }

  // Reads the agent's action log as one JSON record per line. It skips lines that do not parse or
  // that name another op or target, and returns nothing when the log does not exist.
  std::vector<Json> audited(const std::string& op, const std::string& target) {
    std::vector<Json> found;
    auto text = readFile(state + "/actions.log");
    if (!text) return found;
    std::istringstream lines(*text);
    for (std::string line; std::getline(lines, line);) {
      auto record = parseJson(line);
      if (record && record->value("op", "") == op && record->value("target", "") == target)
        found.push_back(*record);
    }
    return found;
  }

  // Waits (bounded) until the trail holds a record of `op` for `target`.
  std::vector<Json> waitForAudit(const std::string& op, const std::string& target,
                                 std::chrono::seconds limit = 40s) {
    // Polls every 500 ms, so the default 40 s limit allows about 80 reads. It returns every
    // matching record, so callers can assert that there was exactly one.
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      auto found = audited(op, target);
      if (!found.empty()) return found;
      std::this_thread::sleep_for(500ms);
    }
    return {};
  }

  bool waitForEvent(const std::string& detail, std::chrono::seconds limit = 40s) {
    // The same bounded 500 ms polling as waitForAudit, keyed on an event's detail text.
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      if (countEvents(detail) > 0) return true;
      std::this_thread::sleep_for(500ms);
    }
    return false;
  }

  // A watch of the loopback address at the given port. Tests add fields to the returned object or
  // rename its service so that audit targets tell watches apart.
  Json mysqlWatch(int64_t port) {
    return {{"service", "mysql"},
            {"check", "mysql"},
            {"target", "127.0.0.1:" + std::to_string(port)},
            {"failures", 1},
            {"graceSec", 600}};
  }
};

// A full pool: MariaDB's smallest limit, a short GROUP_CONCAT limit (which a
// joined KILL list would overrun) and sleeping clients, one holding a lock.
class DBWatchdogFullPool : public DBWatchdogAgent {
 protected:
  // These are kept as the text rootValue returned, to be written back verbatim in TearDown.
  std::string oldMaxConnections, oldConcatLimit;
  std::vector<std::unique_ptr<RunningProcess>> sleepers;

  void SetUp() override {
    DBWatchdogAgent::SetUp();
    // After a skip or failure in the base setup the server may be absent, and rootValue would
    // dereference an empty optional.
    if (IsSkipped() || HasFatalFailure()) return;
    oldMaxConnections = rootValue("SELECT @@GLOBAL.max_connections");
    oldConcatLimit = rootValue("SELECT @@GLOBAL.group_concat_max_len");
    ASSERT_EQ(
        rootSQL("SET GLOBAL max_connections = 10; SET GLOBAL group_concat_max_len = 64").status, 0);
    // Eleven clients against a limit of 10. The first takes the named lock with no wait before it
    // sleeps, so the test can see the lock released when that connection is killed.
    for (int i = 0; i < 11; ++i) {
      std::string sql =
          i == 0 ? "SELECT GET_LOCK('qv_wd_held', 0), SLEEP(600)" : "SELECT SLEEP(600)";
      sleepers.push_back(RunningProcess::start(
          {"/usr/bin/mariadb", "--no-defaults", "--protocol=tcp", "-h", "127.0.0.1", "-P",
           std::to_string(mariadb->port), "-uqv_sleeper", "-p" + kSleeperPassword, "-e", sql},
          testing::pathOnlyEnvironment()));
      // Spaces the connections 100 ms apart.
      std::this_thread::sleep_for(100ms);
    }
  }

  void TearDown() override {
    // The agent is stopped first; only then are the clients killed and the settings restored.
    DBWatchdogAgent::TearDown();
    for (auto& s : sleepers) {
      if (!s) continue;
      s->sendSignal(SIGKILL);
      (void)s->wait(5s);
    }
    // The settings are restored only if the old value was read; otherwise a statement with an
    // empty value would be sent.
    if (!oldMaxConnections.empty()) {
      (void)rootSQL("SET GLOBAL max_connections = " + oldMaxConnections +
                    "; SET GLOBAL group_concat_max_len = " + oldConcatLimit);
    }
    (void)rootSQL("KILL USER qv_sleeper");
  }

  // Connects as the passwordless probe account over TCP and returns only stderr, where a full pool
  // shows up as "Too many connections".
  std::string probeAnswer() {
    return testing::runProcess(
               {"/usr/bin/mariadb", "--no-defaults", "--protocol=tcp", "-h", "127.0.0.1", "-P",
                std::to_string(mariadb->port), "-uqv_watchdog", "-e", "SELECT 1"},
               testing::pathOnlyEnvironment(), 30s)
        .err;
  }
};

TEST_F(DBWatchdogFullPool, EveryClientConnectionIsDroppedAndNothingRestarts) {
  bool full = false;
  // Up to 50 tries 200 ms apart, about 10 s, for the sleepers to fill the pool.
  for (int i = 0; i < 50 && !full; ++i) {
    full = containsText(probeAnswer(), "Too many connections");
    if (!full) std::this_thread::sleep_for(200ms);
  }
  ASSERT_TRUE(full) << probeAnswer();
  // The lock must be held before the agent starts, so that its release afterwards means something.
  ASSERT_EQ(rootValue("SELECT IS_USED_LOCK('qv_wd_held') IS NOT NULL"), "1");

  Json watch = mysqlWatch(mariadb->port);
  watch["dbAdminCredential"] = "wdadmin";
  startAgent(Json::array({watch}));
  auto kills = waitForAudit("watchdog_db_kill", "mysql");
  // Exactly one kill record; a second would mean the drop was repeated.
  ASSERT_EQ(kills.size(), 1u);
  EXPECT_EQ(kills[0]["ok"], true) << kills[0].dump();
  EXPECT_TRUE(startsWith(kills[0].value("result", ""), "dropped stuck connections"))
      << kills[0].dump();
  EXPECT_TRUE(waitForEvent(
      "mysql hit its connection limit — dropped the stuck client connections to free the pool "
      "(no restart)"));

  // Per the server: no sleeper left, the lock free, the pool open again.
  EXPECT_EQ(rootValue("SELECT COUNT(*) FROM information_schema.processlist WHERE user = "
                      "'qv_sleeper'"),
            "0");
  // The lock is free again, so the holder's connection was among those killed.
  EXPECT_EQ(rootValue("SELECT IS_USED_LOCK('qv_wd_held') IS NULL"), "1");
  EXPECT_FALSE(containsText(probeAnswer(), "Too many connections"));
  EXPECT_TRUE(audited("watchdog_restart", "mysql").empty());
}

TEST_F(DBWatchdogAgent, AReadOfTheCrashedTableRaisesOneCriticalEvent) {
  // The log sits in the server's work directory, or in its run directory when there is no work
  // file.
  const std::string log = mariadb->work + "/server.log";
  // The damaged MyISAM table: the read fails and the server logs it.
  (void)rootSQL("SELECT COUNT(*) FROM qvdamaged.items WHERE label <> ''");
  std::string crashed;
  // Waits up to 5 s (50 × 100 ms) for the log line and keeps the last matching line, which the
  // expected detail must reproduce exactly.
  for (int i = 0; i < 50 && crashed.empty(); ++i) {
    std::istringstream lines(readFile(log).value_or(""));
    for (std::string line; std::getline(lines, line);) {
      if (containsText(line, "is marked as crashed")) crashed = std::string(trimSpace(line));
    }
    if (crashed.empty()) std::this_thread::sleep_for(100ms);
  }
  ASSERT_FALSE(crashed.empty()) << "the server logged no crashed table";

  Json watch = mysqlWatch(mariadb->port);
  watch["tailErrorLog"] = true;
  startAgent(Json::array({watch}), {"QVWARDEN_MYSQL_ERROR_LOG=" + log});
  // Lines longer than 220 are cut to their first 220 bytes plus "…"; a 250-byte line keeps 220
  // bytes, while a 100-byte line stays whole.
  const std::string detail = "mysql: possible database corruption in the error log — " +
                             (crashed.size() > 220 ? crashed.substr(0, 220) + "…" : crashed);
  ASSERT_TRUE(waitForEvent(detail)) << "events: " << Json(events()).dump();
  // Later cycles find the same line and stay silent.
  std::this_thread::sleep_for(12s);
  EXPECT_EQ(countEvents(detail), 1u);
  bool critical = false;
  // The loop keeps the severity of the last event with this detail.
  for (const auto& e : events()) {
    if (e.value("detail", "") == detail) critical = e.value("severity", "") == "critical";
  }
  EXPECT_TRUE(critical);
  EXPECT_TRUE(audited("watchdog_restart", "mysql").empty());
}

// -X skips the startup file, and -q, -t and -A give bare unaligned rows. The socket path is passed
// as the host, which psql takes as the socket directory.
testing::ProcessResult postgresSQL(const Server& pg, const std::string& sql) {
  return testing::runProcess(
      {"/usr/lib/postgresql/15/bin/psql", "-X", "-q", "-t", "-A", "-h", pg.socket, "-p",
       std::to_string(pg.port), "-U", "postgres", "-d", "postgres", "-c", sql},
      testing::pathOnlyEnvironment(), 30s);
}

// Runs the server's fixture script with a verb and its run directory; 120 s leaves time for a stop
// or a start to finish.
testing::ProcessResult postgresScript(const std::string& verb) {
  return testing::runProcess({"/bin/bash", std::string(QV_SERVICES_SCRIPTS) + "/postgresql.sh",
                              verb, kRunDir + "/postgresql"},
                             testing::pathOnlyEnvironment(), 120s);
}

// A table of its own whose first page header is overwritten while the server
// is down; the table is dropped again (which reads no page) at the end.
class DBWatchdogDamagedPage : public DBWatchdogAgent {
 protected:
  // The agent stops before the table is dropped.
  void TearDown() override {
    DBWatchdogAgent::TearDown();
    if (postgres) (void)postgresSQL(*postgres, "DROP TABLE IF EXISTS qv_wd_pages");
  }
};

TEST_F(DBWatchdogDamagedPage, AnInvalidPageRaisesOneCriticalEvent) {
  // CHECKPOINT writes the table's pages to its file before the server stops. pg_relation_filepath
  // returns that file's path relative to the data directory.
  auto made = postgresSQL(*postgres,
                          "DROP TABLE IF EXISTS qv_wd_pages; CREATE TABLE qv_wd_pages (id int); "
                          "INSERT INTO qv_wd_pages SELECT generate_series(1, 100); CHECKPOINT; "
                          "SELECT pg_relation_filepath('qv_wd_pages');");
  ASSERT_EQ(made.status, 0) << made.err;
  const std::string relation(trimSpace(made.out));
  // A path under base/ lies inside the data directory, which the overwrite below joins it to.
  ASSERT_TRUE(startsWith(relation, "base/")) << made.out;

  // The server is down during the overwrite, so it holds no copy of the page that could replace
  // the damage.
  ASSERT_EQ(postgresScript("stop").status, 0);
  {
    // Opened for reading and writing without truncation, so only the first bytes change and the
    // file keeps its size.
    std::fstream file(postgres->work + "/data/" + relation,
                      std::ios::in | std::ios::out | std::ios::binary);
    ASSERT_TRUE(file.is_open());
    // 24 bytes, the length of a PostgreSQL page header, all 0xff.
    const std::string garbage(24, '\xff');
    file.write(garbage.data(), static_cast<std::streamsize>(garbage.size()));
  }
  auto started = postgresScript("start");
  ASSERT_EQ(started.status, 0) << started.out << started.err;
  auto read = postgresSQL(*postgres, "SELECT count(*) FROM qv_wd_pages");
  // The read must fail on block 0 before the agent is asked to notice the failure.
  ASSERT_TRUE(containsText(read.err, "invalid page in block 0")) << read.err;

  const std::string log = postgres->work + "/server.log";
  std::string line;
  for (int i = 0; i < 50 && line.empty(); ++i) {
    std::istringstream lines(readFile(log).value_or(""));
    for (std::string l; std::getline(lines, l);) {
      if (containsText(l, "invalid page in block 0")) line = std::string(trimSpace(l));
    }
    if (line.empty()) std::this_thread::sleep_for(100ms);
  }
  ASSERT_FALSE(line.empty());

  Json watch = {{"service", "postgresql"},
                {"check", "pg"},
                {"target", "127.0.0.1:" + std::to_string(postgres->port)},
                {"tailErrorLog", true}};
  startAgent(Json::array({watch}), {"QVWARDEN_POSTGRES_LOG=" + log});
  // Cut the same way as the MariaDB detail: at most 220 bytes, followed by "…".
  const std::string detail = "postgresql: possible database corruption in the postgres log — " +
                             (line.size() > 220 ? line.substr(0, 220) + "…" : line);
  ASSERT_TRUE(waitForEvent(detail)) << "events: " << Json(events()).dump();
  // 11 s covers at least one further 10 s cycle.
  std::this_thread::sleep_for(11s);
  EXPECT_EQ(countEvents(detail), 1u);
  EXPECT_TRUE(audited("watchdog_restart", "postgresql").empty());
}

// Replays a real server's greeting, takes the login, says OK and then never
// answers: a wedged server, which the client would wait on forever.
class WedgedServer {
 public:
  // Binding port 0 lets the kernel choose a free loopback port, which getsockname reads back. The
  // thread starts last, once the socket and port are set.
  explicit WedgedServer(std::string greeting) : greeting_(std::move(greeting)) {
    fd_ = UniqueFd(::socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    (void)::bind(fd_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    (void)::listen(fd_.get(), 8);
    socklen_t len = sizeof addr;
    ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  // stop_ is set before shutdown makes accept fail, so serve leaves its loop and join can return.
  ~WedgedServer() {
    stop_ = true;
    ::shutdown(fd_.get(), SHUT_RDWR);
    thread_.join();
  }
  int port() const { return port_; }
  int logins() const { return logins_; }

 private:
  // Each connection gets the stored greeting, and one read is taken as the login; after it, a
  // fixed reply is sent and the login is counted. The connection is then held open without
  // reading, so the client sees neither an answer nor a close.
  void serve() {
    std::vector<UniqueFd> held;
    while (!stop_) {
      int c = ::accept(fd_.get(), nullptr, nullptr);
      // Fails once the destructor shuts the listening socket down.
      if (c < 0) break;
      UniqueFd conn(c);
      (void)::send(conn.get(), greeting_.data(), greeting_.size(), MSG_NOSIGNAL);
      char buf[4096];
      // If the client closes or the read fails, no reply is sent and no login is counted.
      if (::recv(conn.get(), buf, sizeof buf, 0) > 0) {
        static const char ok[] = {7, 0, 0, 2, 0, 0, 0, 2, 0, 0, 0};
        (void)::send(conn.get(), ok, sizeof ok, MSG_NOSIGNAL);
        ++logins_;
      }
      held.push_back(std::move(conn));  // the query is read by no one
    }
  }
  std::string greeting_;
  UniqueFd fd_;
  int port_ = 0;
  // Atomic because the serve thread writes these while the test thread reads them.
  std::atomic<bool> stop_{false};
  std::atomic<int> logins_{0};
  std::thread thread_;
};

// Returns the bytes of a single read of at most 4096, or an empty string when the connect fails or
// nothing arrives.
std::string realGreeting(int64_t port) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return {};
  char buf[4096];
  ssize_t n = ::recv(fd.get(), buf, sizeof buf, 0);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

TEST_F(DBWatchdogAgent, AWedgedServerThatNeverAnswersCountsAsDown) {
  std::string greeting = realGreeting(mariadb->port);
  ASSERT_GT(greeting.size(), 4u);
  WedgedServer wedged(greeting);
  startAgent(Json::array({mysqlWatch(wedged.port())}));
  // The wedged server never answers the query, so the probe must time out and count as a failure.
  auto restarts = waitForAudit("watchdog_restart", "mysql");
  ASSERT_EQ(restarts.size(), 1u);
  // At least one login shows that the probe got past the handshake before hanging.
  EXPECT_GE(wedged.logins(), 1);
}

TEST_F(DBWatchdogAgent, PostgresIsHealthyWhenReadyAndRestartedWhenItsPortIsClosed) {
  Json live = {{"service", "postgresql"},
               {"check", "pg"},
               {"target", "127.0.0.1:" + std::to_string(postgres->port)},
               {"failures", 1}};
  // A different service name from the live watch's, so the two audit targets stay apart; nothing
  // listens on the free port.
  Json closed = {{"service", "postgres"},
                 {"check", "postgresql"},
                 {"target", "127.0.0.1:" + std::to_string(testing::freePort())},
                 {"failures", 1}};
  startAgent(Json::array({live, closed}));
  ASSERT_EQ(waitForAudit("watchdog_restart", "postgres").size(), 1u);
  // 11 s covers another cycle, in which the live server must still pass its check.
  std::this_thread::sleep_for(11s);
  EXPECT_TRUE(audited("watchdog_restart", "postgresql").empty());
}

TEST_F(DBWatchdogAgent, WithoutAClientOnlyAClosedPortIsRestarted) {
  // A search path with no database client on it: the agent decides by the port.
  std::filesystem::create_directories(dir.file("empty-bin"));
  // PATH is changed only around startAgent and is put back right after, so the rest of the test
  // runs with the original.
  const std::string savedPath = std::getenv("PATH") ? std::getenv("PATH") : "";
  ::setenv("PATH", dir.file("empty-bin").c_str(), 1);
  Json closed = mysqlWatch(testing::freePort());
  // Renamed so that its restart record cannot be confused with the live watch's mysql target.
  closed["service"] = "mariadb";
  startAgent(Json::array({mysqlWatch(mariadb->port), closed}));
  ::setenv("PATH", savedPath.c_str(), 1);
  ASSERT_EQ(waitForAudit("watchdog_restart", "mariadb").size(), 1u);
  std::this_thread::sleep_for(11s);
  EXPECT_TRUE(audited("watchdog_restart", "mysql").empty());
}

TEST_F(DBWatchdogAgent, TheClientSeesNoAgentVariable) {
  // A recording wrapper in front of the real client, first on the search path.
  const std::string record = dir.file("client-env.txt");
  // The wrapper appends its environment to the record and then runs the real client with the same
  // arguments.
  dir.write("wrapper/mysql", "#!/bin/sh\nenv >> " + record + "\nexec /usr/bin/mariadb \"$@\"\n",
            0755);
  ::chmod(dir.path().c_str(), 0755);
  startAgent(Json::array({mysqlWatch(mariadb->port)}), {}, dir.file("wrapper"));
  // Waits up to 20 s (100 × 200 ms) for the wrapper's first run.
  for (int i = 0; i < 100 && !std::filesystem::exists(record); ++i)
    std::this_thread::sleep_for(200ms);
  auto text = readFile(record);
  ASSERT_TRUE(text) << "the wrapper never ran";
  EXPECT_FALSE(containsText(*text, "QVWARDEN_"));
  EXPECT_TRUE(audited("watchdog_restart", "mysql").empty());
}

}  // namespace
}  // namespace qv
