/*
 * Tests HelperJobStore. create validates a request, saves a queued receipt through deps.writeFile,
 * and runs the check in the background; get, list and cancel see only the owner key's jobs, and
 * waitIdle waits for the background work to finish. The Fixture injects a fake clock, a check the
 * test holds open, a counting id generator, an audit recorder, and a write hook that can be made
 * to fail. The tests cover a single active job, owner scoping, cancellation, the time limit,
 * restart recovery, damaged receipt files, pruning to sixteen receipts, failed saves and the
 * stored size limit.
 */
#include "dbtools/helper_job_store.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "core/state_files.h"
#include "core/state_health.h"
#include "support/fake_clock.h"
#include "support/temp_dir.h"

namespace qv::dbtools {
namespace {

using qv::testing::FakeClock;
using qv::testing::readWholeFile;
using qv::testing::TempDir;

// A check the test holds open until it releases it (or the job's context ends).
struct HeldCheck {
  std::mutex m;
  std::condition_variable cv;
  bool released = false;
  int started = 0;
  // The result returned once the check is released without a stop request.
  DBCheckResult result{
      .exitCode = 0, .stdoutText = "all tables ok\n", .stderrText = "", .truncated = false};
  // Runs after the start has been signalled and before blocking; the time-limit test uses it to
  // move the fake clock forward.
  std::function<void()> whileRunning;

  // Counts the start and wakes waitStarted, then blocks until release or a stop request. A stop
  // wins and yields exit 1 with "command cancelled".
  DBCheckResult operator()(const CommandContext& ctx) {
    {
      std::lock_guard l(m);
      ++started;
    }
    cv.notify_all();
    if (whileRunning) whileRunning();
    std::unique_lock l(m);
    while (!released && !ctx.stop.stop_requested()) cv.wait_for(l, std::chrono::milliseconds(5));
    return ctx.stop.stop_requested() ? DBCheckResult{1, "", "command cancelled", false} : result;
  }
  void waitStarted() {
    std::unique_lock l(m);
    cv.wait(l, [&] { return started > 0; });
  }
  void release() {
    std::lock_guard l(m);
    released = true;
  }
};

struct AuditRecord {
  std::string op, target, result;
  bool ok;
};

struct Fixture {
  TempDir dir;
  FakeClock clock;
  HeldCheck check;
  std::vector<AuditRecord> audit;
  std::mutex auditMutex;
  int ids = 0;
  bool failWrites = false;
  // Used together with writesLeft below: failWrites refuses every save regardless of that budget.
  std::atomic<int> writesLeft{-1};  // -1: no limit

  std::string path() const { return dir.file("jobs.json"); }

  HelperJobDeps deps() {
    HelperJobDeps d;
    d.clock = &clock;
    d.check = [this](const CommandContext& ctx, const DBCheckRequest&, size_t, size_t) {
      return check(ctx);
    };
    d.validate = [](const DBCheckRequest&) { return std::optional<DBCheckValidationError>(); };
    // Ids are the counter as 32 hex digits, so the first is 31 zeros followed by 1.
    d.newID = [this] {
      char buf[33];
      std::snprintf(buf, sizeof buf, "%032x", ++ids);
      return std::optional<std::string>(buf);
    };
    d.audit = [this](std::string_view op, std::string_view target, std::string_view result,
                     bool ok) {
      std::lock_guard l(auditMutex);
      audit.push_back({std::string(op), std::string(target), std::string(result), ok});
    };
    // A positive writesLeft is spent one save at a time. With writesLeft = 1 the first save
    // succeeds and every later save fails with "disk full".
    d.writeFile = [this](const std::string& p, std::string_view content) -> Status {
      if (failWrites || writesLeft.load() == 0) return fail("disk full");
      if (writesLeft.load() > 0) --writesLeft;
      return writePrivateFileAtomicVerified(p, content);
    };
    return d;
  }
};

// A postgres request for user "qv" on database "db1".
DBCheckRequest pgRequest() {
  return {"postgres", "qv", "db1", 0, "", ""};
}

// Records a failure if the job is missing and then returns an empty Json, so the caller's field
// checks fail instead of dereferencing nothing.
Json onlyJob(HelperJobStore& store, const std::string& owner, const std::string& id) {
  auto j = store.get(owner, id);
  EXPECT_TRUE(j);
  return j ? *j : Json();
}

TEST(HelperJobStore, RunsOneJobAtATimeVisibleOnlyToItsOwner) {
  Fixture f;
  HelperJobStore store(f.path(), f.deps());
  ASSERT_TRUE(store.load());

  auto a = store.create("keyA", "ticket-7", "postgres_integrity", pgRequest());
  ASSERT_EQ(a.status, 200) << a.message;
  std::string id = a.job["id"];
  EXPECT_EQ(a.job["state"], "queued");
  EXPECT_FALSE(a.job.contains("ownerKeyID"));
  // Waiting for the start guarantees the job is running before the second create and the reads.
  f.check.waitStarted();

  auto second = store.create("keyA", "", "postgres_integrity", pgRequest());
  EXPECT_EQ(second.status, 429);
  EXPECT_EQ(second.message, "the helper already has an active long-running job");
  Json running = onlyJob(store, "keyA", id);
  EXPECT_EQ(running["state"], "running");
  EXPECT_EQ(running["phase"], "Checking PostgreSQL objects");
  // While running the job reports step 3; once complete it reports 4.
  EXPECT_EQ(running["progressCurrent"], 3);

  // Another key sees no job, an empty list, and a cancel that returns no job.
  EXPECT_FALSE(store.get("keyB", id));
  EXPECT_TRUE(store.list("keyB").empty());
  EXPECT_FALSE(store.cancel("keyB", id).job);

  f.check.release();
  store.waitIdle();
  Json done = onlyJob(store, "keyA", id);
  EXPECT_EQ(done["state"], "succeeded");
  EXPECT_EQ(done["phase"], "Integrity check complete");
  EXPECT_EQ(done["stdout"], "all tables ok\n");
  EXPECT_EQ(done["progressCurrent"], 4);
  EXPECT_EQ(done["clientReference"], "ticket-7");
  EXPECT_TRUE(done.contains("finishedAt"));

  EXPECT_EQ(store.create("keyA", "", "postgres_integrity", pgRequest()).status, 200);
  store.waitIdle();
  // Four records: a create and a completion for each of the two jobs, with the completion's result
  // taken from the check's trimmed output.
  ASSERT_EQ(f.audit.size(), 4u);
  EXPECT_EQ(f.audit[0].op, "job_create");
  EXPECT_EQ(f.audit[1].op, "job_postgres_integrity");
  EXPECT_EQ(f.audit[1].result, "all tables ok");
  EXPECT_TRUE(f.audit[1].ok);
}

// The kind must match its engine exactly, and a client reference must be at most 128 characters
// (129 is refused) with no newline.
TEST(HelperJobStore, RefusesBadJobRequests) {
  Fixture f;
  HelperJobStore store(f.path(), f.deps());
  ASSERT_TRUE(store.load());
  struct Case {
    std::string kind, engine, ref;
    int status;
    std::string message;
  } cases[] = {
      {"mysql_integrity", "postgres", "", 400, "unsupported fixed job kind"},
      {"postgres_integrity", "postgresql", "", 400, "unsupported fixed job kind"},
      {"shell", "mysql", "", 400, "unsupported fixed job kind"},
      {"mysql_integrity", "mysql", std::string(129, 'r'), 400, "invalid client reference"},
      {"mysql_integrity", "mysql", "a\nb", 400, "invalid client reference"},
  };
  for (const auto& c : cases) {
    DBCheckRequest req{c.engine, "", "", 0, "", ""};
    auto a = store.create("k", c.ref, c.kind, req);
    EXPECT_EQ(a.status, c.status) << c.kind << c.engine;
    EXPECT_EQ(a.message, c.message);
  }
  f.ids = -1000;  // any id is fine; now make randomness fail
  HelperJobDeps d = f.deps();
  d.newID = [] { return std::optional<std::string>(); };
  HelperJobStore noRandom(f.dir.file("other.json"), d);
  ASSERT_TRUE(noRandom.load());
  auto r = noRandom.create("k", "", "mysql_integrity", {"mysql", "", "", 0, "", ""});
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.message, "could not create a secure job identifier");
  // Refused creates, including the one that fails for lack of an id, write no audit record.
  EXPECT_TRUE(f.audit.empty());
}

// The answer to a cancel shows "stopping" at once. The final "cancelled" state with exit 1 comes
// from HeldCheck's stop branch.
TEST(HelperJobStore, CancelledJobEndsCancelledAndNeverRunsAgain) {
  Fixture f;
  HelperJobStore store(f.path(), f.deps());
  ASSERT_TRUE(store.load());
  std::string id = store.create("k", "", "postgres_integrity", pgRequest()).job["id"];
  f.check.waitStarted();
  auto c = store.cancel("k", id);
  ASSERT_TRUE(c.job);
  EXPECT_EQ((*c.job)["state"], "stopping");
  EXPECT_EQ((*c.job)["phase"], "Stopping now");
  store.waitIdle();
  Json j = onlyJob(store, "k", id);
  EXPECT_EQ(j["state"], "cancelled");
  EXPECT_EQ(j["phase"], "Cancelled");
  EXPECT_EQ(j["exit"], 1);

  // Cancelling a finished job changes nothing but is still answered and audited.
  auto again = store.cancel("k", id);
  ASSERT_TRUE(again.job);
  EXPECT_EQ((*again.job)["state"], "cancelled");
  int cancels = 0, completions = 0;
  for (const auto& r : f.audit) {
    cancels += r.op == "job_cancel";
    completions += r.op == "job_postgres_integrity";
  }
  // Both cancels are audited, including the one on the finished job.
  EXPECT_EQ(cancels, 2);
  EXPECT_EQ(completions, 0) << "a cancelled run writes no completion record";
}

TEST(HelperJobStore, JobCancelledBeforeItRunsNeverFlipsToRunning) {
  Fixture f;
  HelperJobStore store(f.path(), f.deps());
  ASSERT_TRUE(store.load());
  // Hold the process-wide slot with a first store's job so the second one waits.
  Fixture g;
  HelperJobStore first(g.path(), g.deps());
  ASSERT_TRUE(first.load());
  first.create("k", "", "postgres_integrity", pgRequest());
  g.check.waitStarted();

  std::string id = store.create("k", "", "postgres_integrity", pgRequest()).job["id"];
  ASSERT_TRUE(store.cancel("k", id).job);
  store.waitIdle();
  Json j = onlyJob(store, "k", id);
  EXPECT_EQ(j["state"], "cancelled");
  // A zero start count proves the check function was never called for the job cancelled while it
  // waited.
  EXPECT_EQ(f.check.started, 0);
  g.check.release();
  first.waitIdle();
}

// The hook moves the fake clock 181 seconds, one past three minutes, while the check runs. The
// check returns at once with exit 0 and "late", yet the store ends the job as failed.
TEST(HelperJobStore, TimeLimitEndsTheJobAsFailed) {
  Fixture f;
  f.check.whileRunning = [&] { f.clock.advance(std::chrono::seconds(181)); };
  f.check.released = true;
  f.check.result = {0, "late", "", false};
  HelperJobStore store(f.path(), f.deps());
  ASSERT_TRUE(store.load());
  std::string id = store.create("k", "", "postgres_integrity", pgRequest()).job["id"];
  store.waitIdle();
  Json j = onlyJob(store, "k", id);
  EXPECT_EQ(j["state"], "failed");
  EXPECT_EQ(j["phase"], "Stopped at the three-minute resource limit");
  EXPECT_EQ(j["stderr"], "job exceeded its three-minute resource limit");
  EXPECT_EQ(j["exit"], 1);
}

// a1 was running and a2 had succeeded. Loading turns a1 into an interrupted job at progress 4, and
// a1 is listed first because its createdAt is the later one.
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
  HelperJobStore store(f.path(), f.deps());
  ASSERT_TRUE(store.load());
  Json list = store.list("k");
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["id"], "a1") << "newest first";
  EXPECT_EQ(list[0]["state"], "interrupted");
  EXPECT_EQ(list[0]["phase"], "Helper restarted before the job finished");
  EXPECT_EQ(list[0]["progressCurrent"], 4);
  EXPECT_EQ(list[1]["stdout"], "fine");

  // A second load still shows a1 as interrupted, so the change was saved to the file.
  HelperJobStore reloaded(f.path(), f.deps());
  ASSERT_TRUE(reloaded.load());
  EXPECT_EQ(onlyJob(reloaded, "k", "a1")["state"], "interrupted");
}

// For each damaged file, load fails and health reports a single store as "invalid" or
// "unreadable". Creates and the route then answer 503, and the file is left byte for byte as it
// was. A file of over a mebibyte is reported unreadable, with no particular message checked.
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
  for (const auto& c : cases) {
    // Health is shared across the process, so it is reset before each case to make exactly one
    // store visible.
    resetPersistentStateHealthForTest();
    Fixture f;
    f.dir.write("jobs.json", c.content);
    HelperJobStore store(f.path(), f.deps());
    auto st = store.load();
    ASSERT_FALSE(st) << c.what;
    if (!c.error.empty()) {
      EXPECT_EQ(st.error().message, c.error) << c.what;
    }
    auto health = persistentStateHealth();
    ASSERT_EQ(health.stores.size(), 1u) << c.what;
    EXPECT_EQ(health.stores[0].state, c.state) << c.what;

    EXPECT_EQ(store.create("k", "", "postgres_integrity", pgRequest()).status, 503) << c.what;
    api::HttpRequest req;
    req.method = "GET";
    req.auth =
        api::RequestAuth{.isSigned = true, .readOnly = false, .role = "controller", .keyID = "k"};
    api::HttpResponse res;
    handleJobs(&store, req, res);
    EXPECT_EQ(res.status, 503);
    EXPECT_EQ(res.body, "durable job receipt store unavailable\n");
    EXPECT_EQ(readWholeFile(f.path()), c.content) << c.what << ": the file stays as it was";
  }
  resetPersistentStateHealthForTest();
}

// Sixteen finished receipts are written one minute apart, old0 first. A new job would make
// seventeen, so the oldest is pruned; when the save fails the store refuses with 500 and keeps all
// sixteen, old0 included. After a successful save old0 is gone and sixteen remain.
TEST(HelperJobStore, PruningKeepsSixteenAndAFailedSaveRestoresEverything) {
  Fixture f;
  Json jobs = Json::array();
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
  f.check.released = true;
  HelperJobStore store(f.path(), f.deps());
  ASSERT_TRUE(store.load());
  std::string before = readWholeFile(f.path());

  f.failWrites = true;
  auto refused = store.create("k", "", "postgres_integrity", pgRequest());
  EXPECT_EQ(refused.status, 500);
  EXPECT_EQ(refused.message, "could not persist the queued job receipt");
  EXPECT_EQ(store.list("k").size(), 16u);
  EXPECT_TRUE(store.get("k", "old0")) << "the pruned job comes back";

  f.failWrites = false;
  ASSERT_EQ(store.create("k", "", "postgres_integrity", pgRequest()).status, 200);
  store.waitIdle();
  EXPECT_EQ(store.list("k").size(), 16u);
  EXPECT_FALSE(store.get("k", "old0")) << "the oldest finished job goes";
  EXPECT_TRUE(store.get("k", "old1"));
  EXPECT_NE(readWholeFile(f.path()), before);
}

TEST(HelperJobStore, UnsavableProgressEndsTheJobInsteadOfBlockingTheHelper) {
  resetPersistentStateHealthForTest();
  Fixture f;
  f.check.released = true;
  HelperJobStore store(f.path(), f.deps());
  ASSERT_TRUE(store.load());
  // Only the queued receipt is saved. The next save fails, so the job ends failed before the check
  // starts and health reports the store unavailable.
  f.writesLeft = 1;  // the queued receipt is saved, nothing after it
  std::string id = store.create("k", "", "postgres_integrity", pgRequest()).job["id"];
  store.waitIdle();
  Json j = onlyJob(store, "k", id);
  EXPECT_EQ(j["state"], "failed");
  EXPECT_EQ(j["stderr"], kJobReceiptNotSaved);
  EXPECT_EQ(f.check.started, 0);
  auto health = persistentStateHealth();
  ASSERT_EQ(health.stores.size(), 1u);
  EXPECT_EQ(health.stores[0].state, "unavailable");

  f.writesLeft = -1;
  // With writes allowed again, a successful job brings health back to healthy.
  EXPECT_EQ(store.create("k", "", "postgres_integrity", pgRequest()).status, 200);
  store.waitIdle();
  EXPECT_TRUE(persistentStateHealth().healthy);
  resetPersistentStateHealthForTest();
}

TEST(HelperJobStore, StoredReceiptsStayWithinTheReadLimit) {
  Fixture f;
  f.check.released = true;
  // Output that grows most when encoded: every byte an escaped character.
  std::string noisy(kJobMaxStdoutBytes, '<');
  noisy.replace(noisy.size() - 4, 4, "TAIL");
  // Plain text that fills the stored budget to the last byte once cut.
  f.check.result = {2, noisy, std::string(kJobMaxStderrBytes, 'e'), true};
  HelperJobStore store(f.path(), f.deps());
  ASSERT_TRUE(store.load());
  std::string last;
  // Seventeen jobs, one second apart and each with a 128-character reference, force pruning while
  // the file stays as full as it can get. The file must never exceed kJobsFileLimit.
  for (int i = 0; i < 17; ++i) {
    f.clock.advance(std::chrono::seconds(1));
    auto a = store.create("k", std::string(128, 'r'), "postgres_integrity", pgRequest());
    ASSERT_EQ(a.status, 200) << i << a.message;
    last = a.job["id"];
    store.waitIdle();
  }
  EXPECT_EQ(onlyJob(store, "k", last)["stdout"], noisy) << "memory keeps the whole output";
  std::string file = readWholeFile(f.path());
  EXPECT_LE(file.size(), static_cast<size_t>(kJobsFileLimit));

  HelperJobStore reloaded(f.path(), f.deps());
  ASSERT_TRUE(reloaded.load());
  // Loading rewrites nothing, so the output already cut on disk is not cut a second time.
  EXPECT_EQ(readWholeFile(f.path()), file) << "a restart must not cut the stored output again";
  Json j = onlyJob(reloaded, "k", last);
  std::string out = j["stdout"];
  // The stored copy keeps the end of the output behind the cut marker, while the in-memory copy
  // above kept all of it.
  EXPECT_TRUE(out.starts_with(kJobStoredCutMarker));
  EXPECT_TRUE(out.ends_with("TAIL")) << "the newest output is kept";
  EXPECT_EQ(j["truncated"], true);
  EXPECT_EQ(j["state"], "failed");
}

// The pointer form of handleJobs. A null store with a valid controller answers 503, and the other
// cases match the route checks against a present store.
TEST(HelperJobRoute, OnlySignedControllers) {
  Fixture f;
  HelperJobStore store(f.path(), f.deps());
  ASSERT_TRUE(store.load());
  struct Case {
    std::string what;
    std::optional<api::RequestAuth> auth;
    HelperJobStore* store;
    std::string method;
    int status;
    std::string body;
  } cases[] = {
      {"no caller", std::nullopt, &store, "GET", 401, "authenticated request context missing\n"},
      {"bearer", api::RequestAuth{false, false, "controller", ""}, &store, "GET", 403,
       "signed administrator required\n"},
      {"observer", api::RequestAuth{true, true, "observer", "o"}, &store, "GET", 403,
       "signed administrator required\n"},
      {"no store", api::RequestAuth{true, false, "controller", "k"}, nullptr, "GET", 503,
       "job store unavailable\n"},
      {"bad method", api::RequestAuth{true, false, "controller", "k"}, &store, "PUT", 405,
       "method not allowed\n"},
      {"delete unknown", api::RequestAuth{true, false, "controller", "k"}, &store, "DELETE", 404,
       "job not found\n"},
      {"post bad json", api::RequestAuth{true, false, "controller", "k"}, &store, "POST", 400,
       "bad json\n"},
      {"list", api::RequestAuth{true, false, "controller", "k"}, &store, "GET", 200, ""},
  };
  for (const auto& c : cases) {
    api::HttpRequest req;
    req.method = c.method;
    req.auth = c.auth;
    req.body = "[";
    api::HttpResponse res;
    handleJobs(c.store, req, res);
    EXPECT_EQ(res.status, c.status) << c.what;
    if (!c.body.empty()) {
      EXPECT_EQ(res.body, c.body) << c.what;
    }
  }
}

}  // namespace
}  // namespace qv::dbtools
