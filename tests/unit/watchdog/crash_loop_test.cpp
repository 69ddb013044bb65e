/*
 * Covers crash-loop detection end to end. journalCrashSamples runs journalctl over a journal
 * written by the test helper and counts unit failures and core dumps from trusted senders within
 * the window. sentinelCrashReportSamples turns a companion's crash summary into the same
 * CrashSample form. CrashLoopTracker turns samples into loops with a start time, crashLoopEvents
 * formats the alerts, and CrashLoopLoop ties these together with alert state saved in the state
 * directory, so raised and recovered alerts survive a rebuild.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/state_files.h"
#include "core/time_text.h"
#include "diagnostics/log_reader.h"
#include "support/fake_clock.h"
#include "support/fakes/recording_watchdog_events.h"
#include "support/fakes/scripted_state_writer.h"
#include "support/journal_writer.h"
#include "support/prerequisite.h"
#include "support/temp_dir.h"
#include "watchdog/companion_reports.h"
#include "watchdog/crash_loop_loop.h"
#include "watchdog/crash_loop_tracker.h"

namespace qv::watchdog {

// gtest finds PrintTo by argument-dependent lookup, which searches qv::watchdog but not the
// unnamed namespace, so it must sit here to print samples in failed comparisons.
inline void PrintTo(const CrashSample& s, std::ostream* out) {
  *out << s.source << ":" << s.name << " x" << s.recent << " [" << s.detail << "] " << s.origin;
}

namespace {

using testing::JournalEntry;
constexpr int64_t kBase = 1765800000;  // the first journal entry, in seconds

// Journal timestamps are in microseconds.
int64_t micros(int64_t seconds) { return seconds * 1000000; }

// Builds a systemd unit-failure entry; the default sender PID "1" is what makes it trusted.
JournalEntry unitFailed(const std::string& unit, int64_t at, const std::string& pid = "1",
                        const std::string& result = "exit-code") {
  return {{{"MESSAGE_ID", std::string(kUnitFailedMessageID)},
           {"MESSAGE", unit + ": Failed with result '" + result + "'."},
           {"UNIT", unit},
           {"UNIT_RESULT", result},
           {"_PID", pid},
           {"_SYSTEMD_UNIT", "init.scope"}},
          micros(at)};
}

// The sender becomes _SYSTEMD_UNIT, and a non-empty core adds a COREDUMP field carrying the dumped
// bytes.
JournalEntry coreDumped(const std::string& exe, int64_t at, const std::string& sender,
                        const std::string& signal = "SIGSEGV", std::string core = "") {
  JournalEntry e{{{"MESSAGE_ID", std::string(kCoredumpMessageID)},
                  {"MESSAGE", "Process dumped core."},
                  {"COREDUMP_EXE", exe},
                  {"COREDUMP_COMM", "comm"},
                  {"COREDUMP_SIGNAL_NAME", signal},
                  {"_PID", "777"},
                  {"_SYSTEMD_UNIT", sender}},
                 micros(at)};
  if (!core.empty()) e.fields.emplace_back("COREDUMP", std::move(core));
  return e;
}

// The coredump service unit whose entries are trusted; dumps logged from other units are ignored.
const std::string kCoredumpUnit = "systemd-coredump@0-1234-0.service";

class CrashJournal : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::journalWriterAvailable()) QV_MISSING_PREREQUISITE("systemd-journal-remote is not installed");
    settings.stateDir = dir.file("state");
    settings.journalDirectory = dir.file("journal");
    settings.companionDir = dir.file("companion");
  }
  // now is 100 s after the first entry, so the entries at kBase+1 to +23 fall inside the window.
  Clock::WallTime now() const { return Clock::WallTime{std::chrono::seconds{kBase + 100}}; }

  testing::TempDir dir;
  CrashLoopSettings settings;
};

// Only three samples survive. Redis keeps 2 because the entries at now-601 and now-700 fall
// outside the 600 s window and t+101 is after now. sshd (PID 4242), cron (start-limit-hit),
// app.socket, faker (user@1000) and systemd-coredump's own dumps are all dropped. Worker's detail
// names SIGSEGV, not its first dump's SIGABRT.
TEST_F(CrashJournal, SamplesComeOnlyFromTrustedSendersWithinTheWindow) {
  const int64_t t = kBase;
  ASSERT_TRUE(testing::writeJournal(
      dir, {
               unitFailed("nginx.service", t + 1), unitFailed("nginx.service", t + 2),
               unitFailed("nginx.service", t + 3),
               unitFailed("redis.service", t + 4), unitFailed("redis.service", t + 5),
               // Any user can log these fields; only PID 1 is systemd.
               unitFailed("sshd.service", t + 6, "4242"), unitFailed("sshd.service", t + 7, "4242"),
               unitFailed("sshd.service", t + 8, "4242"),
               // A refused start is no termination; a socket is no service.
               unitFailed("cron.service", t + 9, "1", "start-limit-hit"),
               unitFailed("cron.service", t + 10, "1", "start-limit-hit"),
               unitFailed("cron.service", t + 11, "1", "start-limit-hit"),
               unitFailed("app.socket", t + 12), unitFailed("app.socket", t + 13),
               unitFailed("app.socket", t + 14),
               coreDumped("/usr/bin/worker", t + 15, kCoredumpUnit, "SIGABRT"),
               coreDumped("/usr/bin/worker", t + 16, kCoredumpUnit, "SIGSEGV"),
               coreDumped("/usr/bin/worker", t + 17, kCoredumpUnit),
               coreDumped("/usr/bin/faker", t + 18, "user@1000.service"),
               coreDumped("/usr/bin/faker", t + 19, "user@1000.service"),
               coreDumped("/usr/bin/faker", t + 20, "user@1000.service"),
               coreDumped("/lib/systemd/systemd-coredump", t + 21, kCoredumpUnit),
               coreDumped("/lib/systemd/systemd-coredump", t + 22, kCoredumpUnit),
               coreDumped("/lib/systemd/systemd-coredump", t + 23, kCoredumpUnit),
               // Written after the newer ones: --since only seeks.
               unitFailed("redis.service", t + 100 - 601), unitFailed("redis.service", t + 100 - 700),
               // Stamped after now.
               unitFailed("redis.service", t + 101),
           }));
  auto samples = journalCrashSamples(settings, now());
  ASSERT_TRUE(samples.has_value());
  EXPECT_EQ(*samples, (std::vector<CrashSample>{
                          {"crash-reports", "worker", 3, "It dies with SIGSEGV.", "journal"},
                          {"systemd-service", "nginx", 3, "", "journal"},
                          {"systemd-service", "redis", 2, "", "journal"},
                      }));

  CrashLoopTracker tracker;
  auto loops = tracker.observe(*samples, now());
  // Redis, with 2 failures, is below the loop threshold, so three samples give two loops.
  ASSERT_EQ(loops.size(), 2u);
  CrashAlertState state;
  auto events = crashLoopEvents(loops, state);
  EXPECT_EQ(events,
            (std::vector<CrashLoopEvent>{
                {"critical", "watchdog_crashloop",
                 "worker has crashed 3 times in the last 10 minutes. It dies with SIGSEGV.",
                 "crash-reports:worker"},
                {"critical", "watchdog_crashloop",
                 "The nginx service terminated unexpectedly 3 times in the last 10 minutes. It is "
                 "failing as it starts, so its log says why; restarting it won't help.",
                 "systemd-service:nginx"},
            }));
  // 6 = 3 for worker + 3 for nginx; redis is not in a loop, so it adds nothing.
  EXPECT_EQ(tracker.restartTotal(), 6);
}

TEST_F(CrashJournal, StoredCoresStayOutOfTheOutput) {
  // Each entry carries 1 MiB of core data, yet journalctl's output stays under 8 KiB, so the query
  // arguments leave the stored core out.
  const std::string core(1 << 20, '\0');
  ASSERT_TRUE(testing::writeJournal(dir, {coreDumped("/opt/big", kBase + 1, kCoredumpUnit, "SIGBUS", core),
                                          coreDumped("/opt/big", kBase + 2, kCoredumpUnit, "SIGBUS", core),
                                          coreDumped("/opt/big", kBase + 3, kCoredumpUnit, "SIGBUS", core)}));
  auto run = diagnostics::runJournalCommand("/usr/bin/journalctl",
                                            crashJournalArgs(now(), settings.journalDirectory));
  ASSERT_TRUE(run.ok);
  EXPECT_LT(run.output.size(), 8192u);
  auto samples = journalCrashSamples(settings, now());
  ASSERT_TRUE(samples.has_value());
  EXPECT_EQ(*samples, (std::vector<CrashSample>{{"crash-reports", "big", 3, "It dies with SIGBUS.", "journal"}}));
}

// has_value separates an empty answer from a failure: a missing directory (exit status 1), a
// missing program, and a program others can write all count as no answer.
TEST_F(CrashJournal, AFailedQueryIsNoAnswer) {
  ASSERT_TRUE(testing::writeJournal(dir, {}));
  EXPECT_TRUE(journalCrashSamples(settings, now()).has_value()) << "an empty journal is an answer";
  CrashLoopSettings missingDir = settings;
  missingDir.journalDirectory = dir.file("absent");
  EXPECT_FALSE(journalCrashSamples(missingDir, now()).has_value()) << "exit status 1";
  CrashLoopSettings missingTool = settings;
  missingTool.journalctl = dir.file("journalctl");
  EXPECT_FALSE(journalCrashSamples(missingTool, now()).has_value());
  dir.write("journalctl", "#!/bin/sh\nexit 0\n", 0777);
  EXPECT_FALSE(journalCrashSamples(missingTool, now()).has_value()) << "a program others can change";
}

// The loop over a journal and a companion file, across failures and restarts.
class CrashLoopRuns : public CrashJournal {
 protected:
  void SetUp() override {
    CrashJournal::SetUp();
    // When the base SetUp skips, no loop is built.
    if (IsSkipped()) return;
    // The clock is set before the loop is constructed, so the loop starts at now().
    clock.setWall(now());
    restart();
  }
  // Rebuilds the tracker and loop as an agent restart would, with fresh memory but the same
  // settings, events, writer and clock; only what the writer saved in the state directory carries
  // over.
  void restart() {
    tracker = std::make_unique<CrashLoopTracker>();
    loop = std::make_unique<CrashLoopLoop>(settings, *tracker, events, writer, clock);
  }
  // Writes the failures one second apart, starting 50 s before the clock's now. The tests rely on
  // each write replacing the previous journal, so two failures later mean two in total.
  void failing(const std::string& unit, int times) {
    std::vector<JournalEntry> entries;
    for (int i = 0; i < times; ++i) entries.push_back(unitFailed(unit, unixSeconds(clock.now()) - 50 + i));
    ASSERT_TRUE(testing::writeJournal(dir, entries));
  }
  // Returns and clears the recorded kinds, so each check sees only what the last run raised.
  std::vector<std::string> kinds() {
    auto k = events.kinds();
    events.clear();
    return k;
  }

  testing::FakeClock clock;
  testing::ScriptedStateWriter writer;
  testing::RecordingWatchdogEvents events;
  std::unique_ptr<CrashLoopTracker> tracker;
  std::unique_ptr<CrashLoopLoop> loop;
};

TEST_F(CrashLoopRuns, LoopsRaiseOnceHoldThroughFailedQueriesAndRecover) {
  // nullopt before any observation, which is distinct from a total of 0.
  EXPECT_EQ(tracker->restartTotal(), std::nullopt) << "before the first observation";
  failing("nginx.service", 3);
  loop->runOnce({});
  EXPECT_EQ(kinds(), std::vector<std::string>{"watchdog_crashloop"});
  ASSERT_EQ(tracker->snapshotJson().size(), 1u);
  EXPECT_EQ(tracker->snapshotJson()[0],
            (Json{{"key", "systemd-service:nginx"}, {"source", "systemd-service"}, {"name", "nginx"},
                  {"restarts", 3}, {"since", formatRFC3339(now())}}));
  loop->runOnce({});
  EXPECT_TRUE(kinds().empty()) << "reported once";

  // The journal cannot be read: the loop keeps its last state.
  std::filesystem::rename(dir.file("journal"), dir.file("journal.away"));
  clock.advance(std::chrono::seconds(300));
  // The query fails, so no recovery is raised and restartTotal stays 3 even though the clock has
  // moved 300 s.
  loop->runOnce({});
  EXPECT_TRUE(kinds().empty());
  EXPECT_EQ(tracker->restartTotal(), 3);
  std::filesystem::rename(dir.file("journal.away"), dir.file("journal"));

  // Across a restart: already reported, not again.
  restart();
  loop->runOnce({});
  EXPECT_TRUE(kinds().empty()) << "the alert state survived";
  // The new tracker dates the loop from the advanced clock, while the saved alert state keeps it
  // from being raised again.
  EXPECT_EQ(tracker->snapshot().at(0).since, formatRFC3339(clock.now())) << "the tracker starts anew";

  failing("nginx.service", 2);
  // Two failures fall below the threshold, so the loop ends, a recovery warning is raised and the
  // saved alert map is emptied.
  loop->runOnce({});
  EXPECT_EQ(events.events(), (std::vector<testing::RaisedEvent>{
                                 {"warning", "watchdog_crashloop_recovered",
                                  "nginx has stopped crash-looping.", "systemd-service:nginx"}}));
  events.clear();
  EXPECT_EQ(tracker->restartTotal(), 0);
  EXPECT_EQ(tracker->snapshotJson(), std::vector<Json>{});
  auto saved = readPrivateRegularFileBounded(dir.file("state/crashloop-events.json"), kStateFileLimit);
  ASSERT_TRUE(saved.has_value());
  EXPECT_EQ(*parseJson(*saved), (Json{{"alerted", Json::object()}}));

  // A loop that ended while the agent was down is reported at the first observation.
  failing("nginx.service", 3);
  loop->runOnce({});
  EXPECT_EQ(kinds(), std::vector<std::string>{"watchdog_crashloop"});
  failing("nginx.service", 0);
  // The journal is now empty and the tracker is new, but the saved state still lists nginx as
  // alerted, so the first observation raises the recovery.
  restart();
  loop->runOnce({});
  EXPECT_EQ(kinds(), std::vector<std::string>{"watchdog_crashloop_recovered"});
}

TEST_F(CrashLoopRuns, TheCompanionsCrashSummaryFreshStaleOrAbsent) {
  ASSERT_TRUE(testing::writeJournal(dir, {}));
  // Writes a companion summary whose checkedAt is age seconds before the clock's now.
  auto summary = [&](int64_t age) {
    Json s = {{"schema", 1},
              {"checkedAt", formatRFC3339(clock.now() - std::chrono::seconds(age))},
              {"windowSec", 600},
              {"processes",
               {{{"process", "php-fpm"}, {"user", "www-data"}, {"count", 4}, {"last", ""}, {"signal", "SIGKILL"}},
                {{"process", "cupsd"}, {"user", "root"}, {"count", 3}, {"last", ""}},
                {{"process", "WerFault.exe"}, {"count", 9}, {"last", ""}},
                {{"process", "tiny"}, {"count", 2}, {"last", ""}}}}};
    dir.write("companion/crashes.json", encodeJson(s));
  };
  summary(100);
  // Non-root users are appended to the name, as in "php-fpm (www-data)". WerFault.exe produces no
  // sample, and tiny is sampled with count 2.
  EXPECT_EQ(sentinelCrashReportSamples(settings.companionDir, clock.now()),
            (std::vector<CrashSample>{
                {"crash-reports", "php-fpm (www-data)", 4, "It dies with SIGKILL.", "companion"},
                {"crash-reports", "cupsd", 3, "", "companion"},
                {"crash-reports", "tiny", 2, "", "companion"},
            }));
  loop->runOnce({});
  // tiny's 2 is below the threshold, so only php-fpm and cupsd raise alerts; restartTotal 7 = 4 +
  // 3.
  EXPECT_EQ(kinds(), (std::vector<std::string>{"watchdog_crashloop", "watchdog_crashloop"}));
  EXPECT_EQ(tracker->restartTotal(), 7);

  // A summary 301 s old is stale and yields nothing.
  summary(301);
  EXPECT_TRUE(sentinelCrashReportSamples(settings.companionDir, clock.now()).empty()) << "stale";
  std::filesystem::remove(dir.file("companion/crashes.json"));
  EXPECT_TRUE(sentinelCrashReportSamples(settings.companionDir, clock.now()).empty()) << "absent";
  // A failed journal query holds only the journal's loops: these end.
  settings.journalDirectory = dir.file("absent");
  // The rebuilt loop takes the changed journal directory; the saved alerts for the two companion
  // loops make their endings visible as recoveries.
  restart();
  loop->runOnce({});
  EXPECT_EQ(kinds(), (std::vector<std::string>{"watchdog_crashloop_recovered", "watchdog_crashloop_recovered"}));
}

// A loop keeps its since while samples stay at or above the threshold. A low count or a missing
// sample ends it, and its return starts a new since. Origins passed as held keep their loops
// through an empty observation.
TEST(CrashLoopTracker, ALoopThatComesBackStartsAnew) {
  CrashLoopTracker tracker;
  const Clock::WallTime t0{std::chrono::seconds{kBase}};
  auto sample = [](int64_t recent) {
    return std::vector<CrashSample>{{"systemd-service", "app", recent, "", "journal"}};
  };
  EXPECT_EQ(tracker.observe(sample(3), t0).at(0).since, formatRFC3339(t0));
  // A higher count five minutes later keeps the original since.
  EXPECT_EQ(tracker.observe(sample(5), t0 + std::chrono::minutes(5)).at(0).since, formatRFC3339(t0));
  EXPECT_TRUE(tracker.observe(sample(2), t0 + std::chrono::minutes(10)).empty());
  EXPECT_TRUE(tracker.observe({}, t0 + std::chrono::minutes(15)).empty());
  const auto back = t0 + std::chrono::minutes(20);
  EXPECT_EQ(tracker.observe(sample(3), back).at(0).since, formatRFC3339(back));
  // Not sampled at all: forgotten too.
  EXPECT_TRUE(tracker.observe({}, back + std::chrono::minutes(5)).empty());
  const auto again = back + std::chrono::minutes(10);
  EXPECT_EQ(tracker.observe(sample(4), again).at(0).since, formatRFC3339(again));
  // A held origin keeps its loop and its time; another origin's sample does not.
  EXPECT_EQ(tracker.observe({}, again + std::chrono::minutes(5), {"journal"}).at(0).since, formatRFC3339(again));
  // Holding "companion" does not keep a loop whose sample came from "journal".
  EXPECT_TRUE(tracker.observe({}, again + std::chrono::minutes(10), {"companion"}).empty());
}

}  // namespace
}  // namespace qv::watchdog
