/*
 * Tests the database connection-count history. dbHistoryEnabled decides from the environment, the
 * watches and the available clients whether to sample and which engine and target to use. sampleDB
 * runs one client command and turns its answer into a DBHistoryPoint. DBHistory loads its JSON
 * file, adds one point per runOnce, trims to a maximum, and saves through the state writer.
 * handleDBHistory serves the points after `since`. ScriptedClients records every command line and
 * answers from a map, so tests can check both the exact command and how its answer is parsed.
 */
#include "dbtools/db_history.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <map>
#include <thread>

#include "core/log.h"
#include "core/text.h"
#include "core/time_text.h"
#include "dbtools/db_history_routes.h"
#include "support/fake_clock.h"
#include "support/fakes/scripted_state_writer.h"
#include "support/temp_dir.h"

namespace qv::dbtools {
namespace {

// Clients that answer from a table keyed by the whole command line.
class ScriptedClients final : public DBHistoryClients {
 public:
  // Clearing either path makes that client absent for dbHistoryEnabled and sampleDB.
  std::string mysql = "/usr/bin/mysql";
  std::string psqlPath = "/usr/bin/psql";
  // Keys are the tool path and the arguments joined by single spaces. This is the same text that
  // run() builds and records in calls.
  std::map<std::string, DBClientRun> answers;
  std::vector<std::string> calls;

  std::string mysqlClient() override { return mysql; }
  std::string psql() override { return psqlPath; }
  // A command line that is not in the map gets a default DBClientRun, but it is still recorded, so
  // a wrong command shows up in calls.
  DBClientRun run(const std::string& tool, const std::vector<std::string>& args) override {
    std::string line = tool;
    for (const auto& a : args) line += " " + a;
    calls.push_back(line);
    auto it = answers.find(line);
    return it == answers.end() ? DBClientRun{} : it->second;
  }
};

// Answers are matched on the whole line, so this text must equal the query that sampleDB sends,
// character for character.
const std::string kMySQLQuery =
    "-e SHOW GLOBAL STATUS WHERE Variable_name IN ('Threads_connected','Threads_running')";
const std::string kPgQuery =
    "-tAqc SELECT count(*), count(*) FILTER (WHERE state='active') FROM pg_stat_activity WHERE "
    "backend_type = 'client backend'";

// A variable missing from the map reads as the empty string, which is the same as unset.
EnvironmentLookup envOf(std::map<std::string, std::string> values) {
  return [values](std::string_view name) {
    auto it = values.find(std::string(name));
    return it == values.end() ? std::string() : it->second;
  };
}

// Without QVWARDEN_DBHISTORY, or when it is blank, the first mysql or postgres watch chooses the
// engine and target, even when no client is installed. "false" and "0", trimmed and in any case,
// turn sampling off. When it is set on, the available client decides, mysql first, and the target
// comes from the first watch of that engine.
TEST(DBHistorySampling, EnvironmentThenTheFirstDatabaseWatchDecides) {
  const std::vector<DBWatch> mysqlFirst = {{"http", "http://127.0.0.1/"},
                                           {" MySQL ", "127.0.0.1:3307"},
                                           {"pg", "5433"},
                                           {"mysql", "db"}};
  const std::vector<DBWatch> pgFirst = {
      {"tcp", "127.0.0.1:80"}, {"PostgreSQL", ""}, {"mysql", "3307"}};
  struct Case {
    std::string what;
    std::map<std::string, std::string> env;
    std::vector<DBWatch> watches;
    bool mysqlClient, psql;
    DBSampling want;
  } cases[] = {
      {"no database watch", {}, {{"http", "x"}, {"service", ""}}, true, true, {}},
      {"mysql watch first", {}, mysqlFirst, true, true, {true, "mysql", "127.0.0.1:3307"}},
      {"pg watch first", {}, pgFirst, true, true, {true, "postgres", ""}},
      {"blank setting reads as unset",
       {{"QVWARDEN_DBHISTORY", "  "}},
       pgFirst,
       false,
       false,
       {true, "postgres", ""}},
      {"FALSE in capitals", {{"QVWARDEN_DBHISTORY", " FALSE "}}, mysqlFirst, true, true, {}},
      {"0", {{"QVWARDEN_DBHISTORY", "0"}}, mysqlFirst, true, true, {}},
      {"on, both clients: mysql",
       {{"QVWARDEN_DBHISTORY", "1"}},
       pgFirst,
       true,
       true,
       {true, "mysql", "3307"}},
      {"on, psql only",
       {{"QVWARDEN_DBHISTORY", "yes"}},
       mysqlFirst,
       false,
       true,
       {true, "postgres", "5433"}},
      {"on, no client", {{"QVWARDEN_DBHISTORY", "1"}}, mysqlFirst, false, false, {}},
      {"engine named, no watch of it",
       {{"QVWARDEN_DBHISTORY", "1"}, {"QVWARDEN_DBHISTORY_ENGINE", " PostgreSQL "}},
       {{"mysql", "3307"}},
       true,
       true,
       {true, "postgresql", ""}},
      {"engine named postgres",
       {{"QVWARDEN_DBHISTORY", "1"}, {"QVWARDEN_DBHISTORY_ENGINE", "postgres"}},
       mysqlFirst,
       true,
       false,
       {true, "postgres", "5433"}},
      {"unknown engine",
       {{"QVWARDEN_DBHISTORY", "1"}, {"QVWARDEN_DBHISTORY_ENGINE", "oracle"}},
       mysqlFirst,
       true,
       true,
       {}},
  };
  for (const auto& c : cases) {
    ScriptedClients clients;
    if (!c.mysqlClient) clients.mysql.clear();
    if (!c.psql) clients.psqlPath.clear();
    EXPECT_EQ(dbHistoryEnabled(envOf(c.env), c.watches, clients), c.want) << c.what;
    // Deciding whether to sample must never run a client.
    EXPECT_TRUE(clients.calls.empty()) << c.what;
  }
}

TEST(DBHistorySampling, EachClientAnswerGivesItsPoint) {
  const std::string mysqlBase = "/usr/bin/mysql --connect-timeout=3 -N -B ";
  const std::string pgBase = "/usr/bin/psql -X -w -d postgres ";
  struct Case {
    std::string what, engine, target;
    std::string commandLine;  // the run expected; "" when nothing may run
    DBClientRun answer;
    DBHistoryPoint want;
  } cases[] = {
      {"mysql counts",
       "mysql",
       "",
       mysqlBase + kMySQLQuery,
       {"Threads_connected\t7\nthreads_running\t2", true},
       {0, true, 7, 2}},
      {"mysql port only",
       "mysql",
       "3307",
       mysqlBase + "--protocol=tcp --host=127.0.0.1 --port=3307 " + kMySQLQuery,
       {"Threads_connected 3", true},
       {0, true, 3, 0}},
      {"mysql host only",
       "mysql",
       "db",
       mysqlBase + "--protocol=tcp --host=db --port=3306 " + kMySQLQuery,
       {"", true},
       {0, true, 0, 0}},
      {"mysql empty host",
       "mysql",
       ":3307",
       mysqlBase + "--protocol=tcp --host=127.0.0.1 --port=3307 " + kMySQLQuery,
       {"", true},
       {0, true, 0, 0}},
      {"mysql bracketed IPv6",
       "mysql",
       "[::1]:3307",
       mysqlBase + "--protocol=tcp --host=::1 --port=3307 " + kMySQLQuery,
       {"", true},
       {0, true, 0, 0}},
      {"mysql refused login",
       "mysql",
       "",
       mysqlBase + kMySQLQuery,
       {"ERROR 1045 (28000): Access denied for user 'root'@'localhost' (using password: NO)",
        false},
       {0, true, 0, 0}},
      {"mysql full pool",
       "mysql",
       "",
       mysqlBase + kMySQLQuery,
       {"ERROR 1040 (08004): Too many connections", false},
       {0, true, 0, 0}},
      {"mysql down",
       "mysql",
       "",
       mysqlBase + kMySQLQuery,
       {"ERROR 2002 (HY000): Can't connect to local server through socket", false},
       {0, false, 0, 0}},
      {"mysql cut run keeps no counters",
       "mysql",
       "",
       mysqlBase + kMySQLQuery,
       {"Threads_connected\t7", false},
       {0, false, 0, 0}},
      {"mysql odd lines",
       "mysql",
       "",
       mysqlBase + kMySQLQuery,
       {"Threads_connected\nThreads_connected\tmany\nThreads_running\t-4\nx y 5", true},
       {0, true, 0, 0}},
      {"pg counts", "postgres", "", pgBase + kPgQuery, {"\n 12|3 \n9|9", true}, {0, true, 12, 3}},
      {"pg target",
       "postgresql",
       "db:5433",
       pgBase + "--host=db --port=5433 " + kPgQuery,
       {"2|1", true},
       {0, true, 2, 1}},
      {"pg three parts", "postgres", "", pgBase + kPgQuery, {"1|2|3", true}, {0, true, 0, 0}},
      {"pg missing role",
       "postgres",
       "5432",
       pgBase + "--host=127.0.0.1 --port=5432 " + kPgQuery,
       {"psql: error: connection to server at \"127.0.0.1\", port 5432 failed: FATAL:  role "
        "\"agent\" "
        "does not exist",
        false},
       {0, true, 0, 0}},
      {"pg no password",
       "postgres",
       "",
       pgBase + kPgQuery,
       {"fe_sendauth: no password supplied", false},
       {0, true, 0, 0}},
      {"pg down",
       "postgres",
       "",
       pgBase + kPgQuery,
       {"psql: error: connection to server on socket \"/run/postgresql/.s.PGSQL.5432\" failed: "
        "Connection refused",
        false},
       {0, false, 0, 0}},
  };
  // Each case must run exactly one command with that line, and the point takes the timestamp
  // passed to sampleDB.
  for (const auto& c : cases) {
    ScriptedClients clients;
    if (!c.commandLine.empty()) clients.answers[c.commandLine] = c.answer;
    DBHistoryPoint want = c.want;
    want.ts = 1765800000;
    EXPECT_EQ(sampleDB(clients, {true, c.engine, c.target}, 1765800000), want) << c.what;
    EXPECT_EQ(clients.calls, std::vector<std::string>{c.commandLine}) << c.what;
  }
}

// With neither client present, both engines give an unreachable point at the given time without
// running anything.
TEST(DBHistorySampling, NoClientIsAnUnreachablePointAndRunsNothing) {
  for (std::string engine : {"mysql", "postgres"}) {
    ScriptedClients clients;
    clients.mysql.clear();
    clients.psqlPath.clear();
    EXPECT_EQ(sampleDB(clients, {true, engine, ""}, 42), (DBHistoryPoint{42, false, 0, 0}))
        << engine;
    EXPECT_TRUE(clients.calls.empty()) << engine;
  }
}

// Members are built in declaration order, so `history` is built last, after the clock, writer and
// clients that deps() refers to. The env and watches lambdas capture this, so changes to those
// fields after construction are seen on the next runOnce.
struct HistoryFixture {
  qv::testing::TempDir dir;
  qv::testing::FakeClock clock;
  qv::testing::ScriptedStateWriter writer;
  ScriptedClients clients;
  std::map<std::string, std::string> env;
  std::vector<DBWatch> watches = {{"mysql", ""}};
  DBHistory history{dir.path(), deps()};

  // The default answer, 5 connected and 1 running, matches the empty mysql target of the default
  // watch.
  HistoryFixture() {
    clients.answers["/usr/bin/mysql --connect-timeout=3 -N -B " + kMySQLQuery] = {
        "Threads_connected\t5\nThreads_running\t1", true};
  }
  DBHistoryDeps deps() {
    return {clock, writer, clients, [this](std::string_view n) { return envOf(env)(n); },
            [this] { return watches; }};
  }
  std::string file() const { return dir.file("db-history.json"); }
  int64_t now() { return unixSeconds(clock.now()); }
  // A file of `count` points, one every 300 s ending at `last`.
  void writeFile(size_t count, int64_t last) {
    // For example, count 3 ending at L gives timestamps L-600, L-300 and L, all stored under
    // engine postgres.
    std::vector<DBHistoryPoint> points;
    for (size_t i = 0; i < count; ++i)
      points.push_back({last - static_cast<int64_t>(count - 1 - i) * 300, true, 1, 0});
    ASSERT_TRUE(writer.write(file(), encodeDBHistoryFile("postgres", points)));
  }
};

// The expected points sit 300 s apart across one kDBHistoryInterval. The file is saved with mode
// 0600, and a fresh DBHistory on the same directory loads the same points and engine.
TEST(DBHistoryLoop, SamplesSavesPrivatelyAndLoadsBackAfterARestart) {
  HistoryFixture f;
  f.history.load();
  f.history.runOnce({});
  f.clock.advance(kDBHistoryInterval);
  f.history.runOnce({});
  std::vector<DBHistoryPoint> want = {{f.now() - 300, true, 5, 1}, {f.now(), true, 5, 1}};
  EXPECT_EQ(f.history.since(0).points, want);
  EXPECT_EQ(f.history.since(0).engine, "mysql");
  EXPECT_TRUE(f.history.since(0).sampling);
  struct stat st {};
  ASSERT_EQ(::stat(f.file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  DBHistory again(f.dir.path(), f.deps());
  again.load();
  EXPECT_EQ(again.since(0).points, want);
  EXPECT_EQ(again.since(0).engine, "mysql");
}

// Once sampling is off, runOnce neither writes nor runs a client. The view reports sampling false
// but keeps the engine and points loaded from the file.
TEST(DBHistoryLoop, DisabledAddsNothingAndKeepsTheLastHistory) {
  HistoryFixture f;
  f.writeFile(3, f.now() - 600);
  f.history.load();
  f.env["QVWARDEN_DBHISTORY"] = "false";
  int writes = f.writer.writes;
  f.history.runOnce({});
  EXPECT_EQ(f.writer.writes, writes);
  EXPECT_TRUE(f.clients.calls.empty());
  DBHistoryView view = f.history.since(0);
  EXPECT_FALSE(view.sampling);
  EXPECT_EQ(view.engine, "postgres");
  EXPECT_EQ(view.points.size(), 3u);
}

// With a full file, one new sample drops the oldest point, so the first timestamp moves forward by
// 300 and the new sample comes last.
TEST(DBHistoryLoop, KeepsTheNewest4032Points) {
  HistoryFixture f;
  f.writeFile(kDBHistoryMaxPoints, f.now() - 300);
  f.history.load();
  int64_t oldest = f.history.since(0).points.front().ts;
  f.history.runOnce({});
  auto points = f.history.since(0).points;
  ASSERT_EQ(points.size(), kDBHistoryMaxPoints);
  EXPECT_EQ(points.front().ts, oldest + 300);
  EXPECT_EQ(points.back(), (DBHistoryPoint{f.now(), true, 5, 1}));
  // A file longer than that (not one this agent wrote) is cut the same way.
  f.writeFile(kDBHistoryMaxPoints + 10, f.now());
  f.history.load();
  EXPECT_EQ(f.history.since(0).points.size(), kDBHistoryMaxPoints);
}

// With a failing writer, the point is kept in memory, exactly one warning is logged with the given
// prefix, and no file is created.
TEST(DBHistoryLoop, AFailedSaveKeepsThePointsInMemory) {
  HistoryFixture f;
  f.history.load();
  f.writer.failing = true;
  CapturingLogSink log;
  f.history.runOnce({});
  EXPECT_EQ(f.history.since(0).points.size(), 1u);
  ASSERT_EQ(log.texts().size(), 1u);
  EXPECT_TRUE(log.texts()[0].starts_with("qvwarden: database history not saved: "))
      << log.texts()[0];
  EXPECT_FALSE(std::ifstream(f.file()).good());
}

// The route reads while the loop appends; every read sees a whole, ordered history.
TEST(DBHistoryConcurrent, ReadsWhileTheLoopSamples) {
  HistoryFixture f;
  f.history.load();
  f.writer.failing = true;  // no disk in the way; the warnings go to the capture
  CapturingLogSink log;
  std::thread loop([&] {
    for (int i = 0; i < 200; ++i) f.history.runOnce({});
  });
  size_t seen = 0;
  for (int reads = 0; reads < 1000000 && seen < 200; ++reads) {
    auto points = f.history.since(0).points;
    EXPECT_GE(points.size(), seen);
    seen = points.size();
  }
  loop.join();
  EXPECT_EQ(f.history.since(0).points.size(), 200u);
}

// since(-1) includes a point at ts 5. A point without "active" is still valid. A wrong type
// anywhere, or a file larger than kDBHistoryFileLimit, gives an empty history, and a missing file
// also leaves the engine empty.
TEST(DBHistoryFile, AnythingButAReadableValidFileGivesAnEmptyHistory) {
  const std::string valid =
      R"({"engine":"mysql","points":[{"ts":5,"reachable":true,"connections":2}]})";
  struct Case {
    std::string what, content;
    size_t points;
  } cases[] = {
      {"valid", valid, 1},
      {"not json", "{", 0},
      {"a list", "[]", 0},
      {"engine a number", R"({"engine":1,"points":[]})", 0},
      {"points an object", R"({"engine":"mysql","points":{}})", 0},
      {"a point of the wrong type", R"({"engine":"mysql","points":[{"ts":"5"}]})", 0},
      {"a point that is not an object", R"({"engine":"mysql","points":[5]})", 0},
      {"over the size limit", valid + std::string(kDBHistoryFileLimit, ' '), 0},
  };
  for (const auto& c : cases) {
    HistoryFixture f;
    f.dir.write("db-history.json", c.content);
    f.history.load();
    EXPECT_EQ(f.history.since(-1).points.size(), c.points) << c.what;
  }
  HistoryFixture missing;
  missing.history.load();
  EXPECT_TRUE(missing.history.since(-1).points.empty());
  EXPECT_EQ(missing.history.since(-1).engine, "");
}

// The file lists points out of order, and the route answers them sorted by timestamp. A
// non-numeric since returns everything. since=300 excludes the point at 300, so the comparison is
// strictly greater. Zero or unreachable counts are left out of the JSON, and the body ends with a
// newline.
TEST(DBHistoryRoute, AnswersThePointsAfterSinceInOrder) {
  HistoryFixture f;
  f.dir.write(
      "db-history.json",
      R"({"engine":"postgres","points":[{"ts":300,"reachable":true,"connections":4,"active":2},)"
      R"({"ts":100,"reachable":false},{"ts":200,"reachable":true,"connections":1}]})");
  f.history.load();
  auto answer = [&](std::string target) {
    api::HttpRequest req;
    req.method = "GET";
    req.target = target;
    req.path = "/dbhistory";
    // rawQuery is whatever follows "?", or empty when the target has none.
    req.rawQuery = std::string(cut(target, "?").after);
    api::HttpResponse res;
    handleDBHistory(f.history, req, res);
    EXPECT_EQ(res.status, 200) << target;
    return res.body;
  };
  const std::string head =
      R"({"schema":1,"engine":"postgres","sampling":true,"intervalSec":300,"points":)";
  const std::string all =
      R"([{"ts":100,"reachable":false},{"ts":200,"reachable":true,"connections":1},)"
      R"({"ts":300,"reachable":true,"connections":4,"active":2}]})";
  struct Case {
    std::string target, points;
  } cases[] = {
      {"/dbhistory", all},
      {"/dbhistory?since=abc", all},
      {"/dbhistory?since=150", R"([{"ts":200,"reachable":true,"connections":1},)"
                               R"({"ts":300,"reachable":true,"connections":4,"active":2}]})"},
      {"/dbhistory?since=300", "[]}"},
  };
  for (const auto& c : cases) EXPECT_EQ(answer(c.target), head + c.points + "\n") << c.target;
}

}  // namespace
}  // namespace qv::dbtools
