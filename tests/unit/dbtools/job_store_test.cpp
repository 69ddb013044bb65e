/*
 * Tests HelperJobStore together with a JobRunner from JobStoreFixture. The areas covered are
 * creation per owner key, the rule of one active job, cancelling before and during a run, the time
 * limit, recovery after a restart, a bad receipt file, pruning, failed saves and the stored-size
 * limit. runQueued drives the runner, either on the test thread or on a jthread.
 * FakeDBCheckRunner's hold, waitStarted and release keep a check in the middle of its run while
 * the test probes the store. Results are read through helperJobJson in the owner view, the audit
 * sink, the health snapshot and the raw jobs.json file.
 */
#include "dbtools/job_store.h"

#include <gtest/gtest.h>

#include <thread>

#include "dbtools/db_routes.h"
#include "dbtools/job_runner.h"
#include "unit/dbtools/job_store_fixture.h"

namespace qv::dbtools {
namespace {

using qv::testing::readWholeFile;

using Fixture = JobStoreFixture;

// The engine "postgres" matches the postgres_integrity kind; RefusesBadJobRequests shows that a
// mismatched pair is refused.
DBCheckRequest pgRequest() {
  return {"postgres", "qv", "db1", 0, "", ""};
}

// A missing job records a test failure and yields a null Json, so the checks after it fail instead
// of dereferencing an empty result.
Json onlyJob(HelperJobStore& store, const std::string& owner, const std::string& id) {
  auto j = store.get(owner, id);
  EXPECT_TRUE(j);
  return j ? helperJobJson(*j, JobView::kOwner) : Json();
}

// Keeps the order that store.list returns; the restart test shows this order is newest first.
Json listOf(HelperJobStore& store, const std::string& owner) {
  Json out = Json::array();
  for (const auto& job : store.list(owner)) out.push_back(helperJobJson(job, JobView::kOwner));
  return out;
}

TEST(HelperJobStore, RunsOneJobAtATimeVisibleOnlyToItsOwner) {
  Fixture f;
  ASSERT_TRUE(f.store.load());
  // With hold set, the fake check blocks until release(), so the job stays in the running state
  // while the test probes the store.
  f.checks.hold = true;

  auto a = f.store.create("keyA", "ticket-7", "postgres_integrity", pgRequest());
  ASSERT_TRUE(a) << a.error().message;
  std::string id = a->id;
  Json queued = helperJobJson(*a, JobView::kOwner);
  EXPECT_EQ(queued["state"], "queued");
  EXPECT_FALSE(queued.contains("ownerKeyID"));
  // runQueued blocks while the check is held, so it runs on a jthread, and waitStarted makes sure
  // the job is running before the second create.
  std::jthread worker([&] { f.runQueued(); });
  f.checks.waitStarted();

  // The second create comes from the same owner and is still refused: only one active job is
  // allowed for the whole helper, not one per owner.
  auto second = f.store.create("keyA", "", "postgres_integrity", pgRequest());
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().kind, ErrorKind::kRefused);
  EXPECT_EQ(second.error().message, "the helper already has an active long-running job");
  Json running = onlyJob(f.store, "keyA", id);
  EXPECT_EQ(running["state"], "running");
  EXPECT_EQ(running["phase"], "Checking PostgreSQL objects");
  // Progress is 3 while the check runs and 4 when it completes; the restart test's data gives
  // progressTotal as 4.
  EXPECT_EQ(running["progressCurrent"], 3);

  // For keyB the job does not exist: get and list hide it, and cancel answers kNotFound rather
  // than kRefused.
  EXPECT_FALSE(f.store.get("keyB", id));
  EXPECT_TRUE(f.store.list("keyB").empty());
  auto foreign = f.store.cancel("keyB", id);
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error().kind, ErrorKind::kNotFound);

  f.checks.release();
  worker.join();
  Json done = onlyJob(f.store, "keyA", id);
  EXPECT_EQ(done["state"], "succeeded");
  EXPECT_EQ(done["phase"], "Integrity check complete");
  EXPECT_EQ(done["stdout"], "all tables ok\n");
  EXPECT_EQ(done["progressCurrent"], 4);
  EXPECT_EQ(done["clientReference"], "ticket-7");
  EXPECT_TRUE(done.contains("finishedAt"));

  // A second job is created and run to completion. The four audit records are then the create and
  // the completion of each of the two jobs, and only the first pair is inspected.
  EXPECT_TRUE(f.store.create("keyA", "", "postgres_integrity", pgRequest()));
  f.runQueued();
  auto audit = f.audit.records();
  ASSERT_EQ(audit.size(), 4u);
  EXPECT_EQ(audit[0].op, "job_create");
  EXPECT_EQ(audit[1].op, "job_postgres_integrity");
  // The audit result is the check's stdout without the trailing newline that the stored "stdout"
  // keeps.
  EXPECT_EQ(audit[1].result, "all tables ok");
  EXPECT_TRUE(audit[1].ok);
}

// The job kind and the engine must match exactly, so "postgresql" is refused. A reference of 129
// characters is refused, while the receipt-limit test below accepts 128. A newline in the
// reference is refused.
TEST(HelperJobStore, RefusesBadJobRequests) {
  Fixture f;
  ASSERT_TRUE(f.store.load());
  struct Case {
    std::string kind, engine, ref;
    ErrorKind error;
    std::string message;
  } cases[] = {
      {"mysql_integrity", "postgres", "", ErrorKind::kInvalid, "unsupported fixed job kind"},
      {"postgres_integrity", "postgresql", "", ErrorKind::kInvalid, "unsupported fixed job kind"},
      {"shell", "mysql", "", ErrorKind::kInvalid, "unsupported fixed job kind"},
      {"mysql_integrity", "mysql", std::string(129, 'r'), ErrorKind::kInvalid,
       "invalid client reference"},
      {"mysql_integrity", "mysql", "a\nb", ErrorKind::kInvalid, "invalid client reference"},
  };
  for (const auto& c : cases) {
    DBCheckRequest req{c.engine, "", "", 0, "", ""};
    auto a = f.store.create("k", c.ref, c.kind, req);
    ASSERT_FALSE(a) << c.kind << c.engine;
    EXPECT_EQ(a.error().kind, c.error) << c.kind << c.engine;
    EXPECT_EQ(a.error().message, c.message);
  }
  // The id source fails only after every validation case has passed through, so this create gets
  // as far as generating an identifier.
  f.ids.fail = true;
  auto r = f.store.create("k", "", "mysql_integrity", {"mysql", "", "", 0, "", ""});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::kInternal);
  EXPECT_EQ(r.error().message, "could not create a secure job identifier");
  // None of the refused creates wrote an audit record, not even the one that failed on its
  // identifier.
  EXPECT_TRUE(f.audit.records().empty());
}

TEST(HelperJobStore, CancelledJobEndsCancelledAndNeverRunsAgain) {
  Fixture f;
  ASSERT_TRUE(f.store.load());
  f.checks.hold = true;
  std::string id = f.store.create("k", "", "postgres_integrity", pgRequest())->id;
  std::jthread worker([&] { f.runQueued(); });
  f.checks.waitStarted();
  auto c = f.store.cancel("k", id);
  ASSERT_TRUE(c);
  EXPECT_EQ(helperJobJson(*c, JobView::kOwner)["state"], "stopping");
  EXPECT_EQ(helperJobJson(*c, JobView::kOwner)["phase"], "Stopping now");
  // release() is never called, so this join depends on the cancel ending the held check.
  worker.join();
  Json j = onlyJob(f.store, "k", id);
  EXPECT_EQ(j["state"], "cancelled");
  EXPECT_EQ(j["phase"], "Cancelled");
  EXPECT_EQ(j["exit"], 1);

  // Cancelling a finished job changes nothing but is still answered and audited.
  auto again = f.store.cancel("k", id);
  ASSERT_TRUE(again);
  EXPECT_EQ(helperJobJson(*again, JobView::kOwner)["state"], "cancelled");
  // The extra runQueued must not pick up the cancelled job, so the fake still reports exactly one
  // started check.
  f.runQueued();
  EXPECT_EQ(f.checks.started(), 1) << "a cancelled job never runs again";
  int cancels = 0, completions = 0;
  for (const auto& op : f.audit.ops()) {
    cancels += op == "job_cancel";
    completions += op == "job_postgres_integrity";
  }
  EXPECT_EQ(cancels, 2);
  EXPECT_EQ(completions, 0) << "a cancelled run writes no completion record";
}

TEST(HelperJobStore, JobCancelledBeforeItRunsNeverFlipsToRunning) {
  Fixture f;
  ASSERT_TRUE(f.store.load());
  std::string id = f.store.create("k", "", "postgres_integrity", pgRequest())->id;
  ASSERT_TRUE(f.store.cancel("k", id));
  f.runQueued();
  Json j = onlyJob(f.store, "k", id);
  EXPECT_EQ(j["state"], "cancelled");
  // The runner skips a job that was cancelled while queued, so no startedAt is recorded and no
  // check is started.
  EXPECT_FALSE(j.contains("startedAt"));
  EXPECT_EQ(f.checks.started(), 0);
}

TEST(HelperJobStore, TimeLimitEndsTheJobAsFailed) {
  Fixture f;
  // The fake clock jumps 181 seconds during the check, one second past three minutes. Whatever the
  // fake result says, the job then ends as failed with exit 1.
  f.checks.whileRunning = [&] { f.clock.advance(std::chrono::seconds(181)); };
  f.checks.result = {0, "late", "", false};
  ASSERT_TRUE(f.store.load());
  std::string id = f.store.create("k", "", "postgres_integrity", pgRequest())->id;
  f.runQueued();
  Json j = onlyJob(f.store, "k", id);
  EXPECT_EQ(j["state"], "failed");
  EXPECT_EQ(j["phase"], "Stopped at the three-minute resource limit");
  EXPECT_EQ(j["stderr"], "job exceeded its three-minute resource limit");
  EXPECT_EQ(j["exit"], 1);
}

TEST(HelperJobStore, RestartMarksActiveJobsInterruptedAndKeepsReceipts) {
  Fixture f;
  f.dir.write("jobs.json", R"([
  {"id":"a1","kind":"mysql_integrity","state":"running","phase":"Checking MySQL tables",
   "progressCurrent":3,"progressTotal":4,"createdAt":"2026-12-15T10:00:00Z","exit":0,
   "truncated":false,"limits":{},"ownerKeyID":"k"},
  {"id":"a2","kind":"mysql_integrity","state":"succeeded","phase":"Integrity check complete",
   "progressCurrent":4,"progressTotal":4,"createdAt":"2026-12-15T09:00:00Z","exit":0,
   "stdout":"fine","truncated":false,"limits":{},"ownerKeyID":"k"}
])");
  // On load, the stored running job a1 becomes interrupted and its progressCurrent rises from 3 to
  // its total of 4. The finished job a2 keeps its stdout. a1 is listed first because its createdAt
  // is an hour after a2's.
  ASSERT_TRUE(f.store.load());
  Json list = listOf(f.store, "k");
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["id"], "a1") << "newest first";
  EXPECT_EQ(list[0]["state"], "interrupted");
  EXPECT_EQ(list[0]["phase"], "Helper restarted before the job finished");
  EXPECT_EQ(list[0]["progressCurrent"], 4);
  EXPECT_EQ(list[1]["stdout"], "fine");

  // A second store reading the same file also sees a1 as interrupted, which shows that load saved
  // the change.
  HelperJobStore reloaded(f.path(), f.deps());
  ASSERT_TRUE(reloaded.load());
  EXPECT_EQ(onlyJob(reloaded, "k", "a1")["state"], "interrupted");
}

TEST(HelperJobStore, BadReceiptFileDegradesAndIsNeverOverwritten) {
  struct Case {
    std::string what, content, state, error;
  } cases[] = {
      {"not json", "{oops", "invalid", "job receipt store is invalid"},
      {"not an array", R"({"id":"x"})", "invalid", "job receipt store is invalid"},
      {"null entry", "[null]", "invalid", "job receipt store contains an invalid entry"},
      {"no owner", R"([{"id":"x","state":"failed"}])", "invalid",
       "job receipt store contains an invalid entry"},
      {"duplicate", R"([{"id":"x","ownerKeyID":"k"},{"id":"x","ownerKeyID":"k"}])", "invalid",
       "job receipt store contains a duplicate entry"},
      {"too large", "[" + std::string(1048576, ' ') + "]", "unreadable", ""},
  };
  // Each case uses a fresh fixture. The load fails, and health reports one store as invalid or
  // unreadable. create then answers kUnavailable, and GET /jobs answers 503. The file is never
  // rewritten. The "too large" case is 1,048,578 bytes, which no parse error message is given for.
  for (const auto& c : cases) {
    Fixture f;
    f.dir.write("jobs.json", c.content);
    auto st = f.store.load();
    ASSERT_FALSE(st) << c.what;
    if (!c.error.empty()) {
      EXPECT_EQ(st.error().message, c.error) << c.what;
    }
    auto health = f.health.snapshot();
    ASSERT_EQ(health.stores.size(), 1u) << c.what;
    EXPECT_EQ(health.stores[0].state, c.state) << c.what;

    auto refused = f.store.create("k", "", "postgres_integrity", pgRequest());
    ASSERT_FALSE(refused) << c.what;
    EXPECT_EQ(refused.error().kind, ErrorKind::kUnavailable) << c.what;
    // A signed, writable controller request for key "k" goes through the real route, so the 503
    // comes from the store's degraded state and not from auth.
    api::HttpRequest req;
    req.method = "GET";
    req.auth =
        api::RequestAuth{.isSigned = true, .readOnly = false, .role = "controller", .keyID = "k"};
    api::HttpResponse res;
    handleJobs(f.store, req, res);
    EXPECT_EQ(res.status, 503);
    EXPECT_EQ(res.body, "durable job receipt store unavailable\n");
    EXPECT_EQ(readWholeFile(f.path()), c.content) << c.what << ": the file stays as it was";
  }
}

TEST(HelperJobStore, PruningKeepsSixteenAndAFailedSaveRestoresEverything) {
  Fixture f;
  Json jobs = Json::array();
  // The minute in each createdAt rises with i, so old0 is the oldest of 16 finished jobs.
  for (int i = 0; i < 16; ++i) {
    char t[32];
    std::snprintf(t, sizeof t, "2026-12-15T10:%02d:00Z", i);
    jobs.push_back({{"id", "old" + std::to_string(i)},
                    {"kind", "mysql_integrity"},
                    {"state", "succeeded"},
                    {"createdAt", t},
                    {"ownerKeyID", "k"}});
  }
  f.dir.write("jobs.json", jobs.dump());
  ASSERT_TRUE(f.store.load());
  std::string before = readWholeFile(f.path());

  f.writer.failing = true;
  // Adding a job to a full store prunes the oldest finished one before the save. When the save
  // fails, the store rolls back, so the count stays at 16 and old0 is still there.
  auto refused = f.store.create("k", "", "postgres_integrity", pgRequest());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, ErrorKind::kInternal);
  EXPECT_EQ(refused.error().message, "could not persist the queued job receipt");
  EXPECT_EQ(f.store.list("k").size(), 16u);
  EXPECT_TRUE(f.store.get("k", "old0")) << "the pruned job comes back";

  f.writer.failing = false;
  // Once saving works again, the same create and run drop old0 and keep old1, so the store holds
  // at most 16 receipts including the new job.
  ASSERT_TRUE(f.store.create("k", "", "postgres_integrity", pgRequest()));
  f.runQueued();
  EXPECT_EQ(f.store.list("k").size(), 16u);
  EXPECT_FALSE(f.store.get("k", "old0")) << "the oldest finished job goes";
  EXPECT_TRUE(f.store.get("k", "old1"));
  EXPECT_NE(readWholeFile(f.path()), before);
}

TEST(HelperJobStore, UnsavableProgressEndsTheJobInsteadOfBlockingTheHelper) {
  Fixture f;
  ASSERT_TRUE(f.store.load());
  std::string id = f.store.create("k", "", "postgres_integrity", pgRequest())->id;
  f.writer.failing = true;  // the queued receipt is saved, nothing after it
  // The runner cannot save the move to running, so it ends the job as failed with
  // kJobReceiptNotSaved before starting a check, and the store health becomes unavailable.
  f.runQueued();
  Json j = onlyJob(f.store, "k", id);
  EXPECT_EQ(j["state"], "failed");
  EXPECT_EQ(j["stderr"], kJobReceiptNotSaved);
  EXPECT_EQ(f.checks.started(), 0);
  auto health = f.health.snapshot();
  ASSERT_EQ(health.stores.size(), 1u);
  EXPECT_EQ(health.stores[0].state, "unavailable");

  // After the writer recovers, the next saved job brings the health snapshot back to healthy.
  f.writer.failing = false;
  EXPECT_TRUE(f.store.create("k", "", "postgres_integrity", pgRequest()));
  f.runQueued();
  EXPECT_TRUE(f.health.snapshot().healthy);
}

TEST(HelperJobStore, StoredReceiptsStayWithinTheReadLimit) {
  Fixture f;
  // Output that grows most when encoded: every byte an escaped character.
  std::string noisy(kJobMaxStdoutBytes, '<');
  noisy.replace(noisy.size() - 4, 4, "TAIL");
  // Plain text that fills the stored budget to the last byte once cut.
  f.checks.result = {2, noisy, std::string(kJobMaxStderrBytes, 'e'), true};
  ASSERT_TRUE(f.store.load());
  std::string last;
  // Seventeen jobs, one more than the store keeps, each with a 128-character reference, the
  // longest accepted. Each run produces maximal stdout and stderr. The one-second clock steps keep
  // every createdAt distinct, so pruning has a clear oldest job.
  for (int i = 0; i < 17; ++i) {
    f.clock.advance(std::chrono::seconds(1));
    auto a = f.store.create("k", std::string(128, 'r'), "postgres_integrity", pgRequest());
    ASSERT_TRUE(a) << i << a.error().message;
    last = a->id;
    f.runQueued();
  }
  // The in-memory receipt keeps the full output; only the form written to jobs.json is cut to fit
  // kJobsFileLimit.
  EXPECT_EQ(onlyJob(f.store, "k", last)["stdout"], noisy) << "memory keeps the whole output";
  std::string file = readWholeFile(f.path());
  EXPECT_LE(file.size(), static_cast<size_t>(kJobsFileLimit));

  HelperJobStore reloaded(f.path(), f.deps());
  ASSERT_TRUE(reloaded.load());
  // The reloaded receipt was already cut, so load must leave it alone. Re-cutting it would add a
  // second marker and change the file.
  EXPECT_EQ(readWholeFile(f.path()), file) << "a restart must not cut the stored output again";
  Json j = onlyJob(reloaded, "k", last);
  std::string out = j["stdout"];
  EXPECT_TRUE(out.starts_with(kJobStoredCutMarker));
  EXPECT_TRUE(out.ends_with("TAIL")) << "the newest output is kept";
  EXPECT_EQ(j["truncated"], true);
  EXPECT_EQ(j["state"], "failed");
}

}  // namespace
}  // namespace qv::dbtools
