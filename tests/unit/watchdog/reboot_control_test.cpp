/*
 * Tests RebootControl, which keeps reboot stamp, snooze and reason files in a state directory and
 * asks a privileged command runner to restart the machine, together with the status helpers built
 * on it. RebootRig builds one control over a temp directory, a fake clock, a scripted writer,
 * audit and event recorders and a PrivilegedRecorder, and reset rebuilds it, for instance with an
 * empty state directory. File contents are fed through rebootAllowed and rebootSnoozedUntil;
 * snooze, reason and reboot calls are checked through the written files, raised events, audit
 * records and recorded command lines. The reboot runs as a background task, so tests poll
 * waitForCalls and destroy the control, which joins the task, before asserting.
 */
#include "watchdog/reboot_control.h"
#include "watchdog/watchdog_status.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <latch>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/log.h"
#include "core/time_text.h"
#include "support/fake_clock.h"
#include "support/fakes/fake_runner.h"
#include "support/fakes/recording_audit_sink.h"
#include "support/fakes/recording_watchdog_events.h"
#include "support/fakes/scripted_state_writer.h"
#include "support/temp_dir.h"

namespace qv::watchdog {
namespace {

using std::chrono::minutes;
using std::chrono::seconds;

// The broker stand-in: records each privileged command line and answers as told.
struct PrivilegedRecorder {
  // Copies the lines under the lock, so the test thread can read them while the reboot task
  // appends.
  std::vector<std::string> calls() const {
    std::lock_guard lock(mutex);
    return lines;
  }
  PrivilegedArgv argv() {
    // Joins the name and args with spaces into one recorded line per call, then blocks on hold
    // when it is set before returning answer; this keeps a reboot task running for as long as a
    // test needs.
    return [this](std::string_view name, const std::vector<std::string>& args) {
      std::string line(name);
      for (const auto& a : args) line += " " + a;
      {
        std::lock_guard lock(mutex);
        lines.push_back(line);
      }
      if (hold) hold->wait();
      return answer;
    };
  }

  mutable std::mutex mutex;
  std::vector<std::string> lines;
  // By default every call reports success.
  Outcome answer{"reboot scheduled", true};
  // When set, each call waits on this latch until the test counts it down.
  std::latch* hold = nullptr;
};

struct RebootRig {
  RebootRig() { reset(dir.path()); }
  void reset(std::string stateDir) {
    // The old control is destroyed first, so its background task is joined before a new control
    // shares the same broker and recorders.
    control.reset();
    control.emplace(RebootControlDeps{
        .stateDir = std::move(stateDir),
        .writer = writer,
        .clock = clock,
        .privileged = broker.argv(),
        .logHook = [this](std::string_view reason) { hooked.emplace_back(reason); },
        .audit = audit,
        .events = events});
  }
  // Whole Unix seconds, the form in which the stamp and snooze files hold times.
  int64_t now() { return unixSeconds(clock.now()); }

  qv::testing::TempDir dir;
  qv::testing::FakeClock clock;
  qv::testing::ScriptedStateWriter writer;
  qv::testing::RecordingAuditSink audit;
  qv::testing::RecordingWatchdogEvents events;
  PrivilegedRecorder broker;
  std::vector<std::string> hooked;
  // Optional, so a test can destroy the control partway through and so join its reboot task.
  std::optional<RebootControl> control;
};

// Waits (bounded) for the background reboot task to reach the broker.
bool waitForCalls(const PrivilegedRecorder& broker, size_t count) {
  // Polls up to 500 times at 10 ms, about five seconds, and returns false if the count is never
  // reached.
  for (int i = 0; i < 500 && broker.calls().size() < count; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return broker.calls().size() >= count;
}

TEST(RebootControlTest, StampPermitsByAgeAndRefusesWhatItCannotRead) {
  struct Case {
    const char* name;
    std::optional<std::string> content;  // nullopt: no file; "<dir>": a directory
    int64_t minRebootSec;
    bool want;
  };
  // Stamps are built relative to this start, so ago(1799) names a reboot 1799 s before the first
  // reading of the clock.
  const int64_t base = 1765800000;  // the fake clock's start
  auto ago = [&](int64_t s) { return std::to_string(base - s); };
  // A minimum of 0 or a negative one falls back to 1800 s, so 1799 s is refused and 1800 s
  // allowed. Future stamps, int64 extremes, non-numbers, empty text and a directory all refuse.
  // Surrounding whitespace around an old stamp is accepted.
  const Case cases[] = {
      {"missing", std::nullopt, 0, true},
      {"a directory", "<dir>", 0, false},
      {"not a number", "abc", 0, false},
      {"empty", "", 0, false},
      {"padded old stamp", " 123 \n", 0, true},
      {"1799 s under the default", ago(1799), 0, false},
      {"1800 s under the default", ago(1800), 0, true},
      {"negative minimum is the default", ago(1799), -5, false},
      {"299 s under 300", ago(299), 300, false},
      {"300 s under 300", ago(300), 300, true},
      {"in the future", std::to_string(base + 60), 300, false},
      {"int64 max", "9223372036854775807", 300, false},
      {"int64 min overflows now minus stamp", "-9223372036854775808", 300, false},
      {"beyond int64", "99999999999999999999", 300, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RebootRig rig;
    const std::string stamp = rig.dir.file(kRebootStampFileName);
    // The "<dir>" marker puts a directory at the stamp path instead of a file.
    if (c.content && *c.content == "<dir>") {
      std::filesystem::create_directory(stamp);
    } else if (c.content) {
      rig.dir.write(kRebootStampFileName, *c.content);
    }
    EXPECT_EQ(rig.control->rebootAllowed(c.minRebootSec), c.want);
  }
}

TEST(RebootControlTest, RecordRebootStampsNowAndAFailedWriteIsReturned) {
  RebootRig rig;
  // recordReboot writes now as decimal text; after 300 s exactly, the 300 s minimum is met.
  ASSERT_TRUE(rig.control->recordReboot());
  EXPECT_EQ(qv::testing::readWholeFile(rig.dir.file(kRebootStampFileName)),
            std::to_string(rig.now()));
  EXPECT_FALSE(rig.control->rebootAllowed(300));
  rig.clock.advance(seconds(300));
  EXPECT_TRUE(rig.control->rebootAllowed(300));

  // A failing writer and then an empty state directory both make recordReboot return false;
  // without a directory, rebootAllowed refuses as well.
  rig.writer.failing = true;
  EXPECT_FALSE(rig.control->recordReboot());
  rig.reset("");
  EXPECT_FALSE(rig.control->recordReboot());
  EXPECT_FALSE(rig.control->rebootAllowed(300));
}

TEST(RebootControlTest, SnoozeFileCountsOnlyWithinTheNextDay) {
  struct Case {
    const char* name;
    std::optional<std::string> content;
    std::optional<int64_t> wantAhead;  // seconds after now
  };
  const int64_t base = 1765800000;
  // A snooze counts only if it ends after now and at most 86400 s ahead: base + 86400 counts,
  // while now and base + 86401 do not.
  const Case cases[] = {
      {"no file", std::nullopt, std::nullopt},
      {"zero", "0", std::nullopt},
      {"past", std::to_string(base - 1), std::nullopt},
      {"now", std::to_string(base), std::nullopt},
      {"a day ahead", std::to_string(base + 86400), 86400},
      {"padded", " " + std::to_string(base + 600) + "\n", 600},
      {"beyond a day", std::to_string(base + 86401), std::nullopt},
      {"far ahead", "99999999999", std::nullopt},
      {"int64 max", "9223372036854775807", std::nullopt},
      {"int64 min", "-9223372036854775808", std::nullopt},
      {"garbage", "soon", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RebootRig rig;
    if (c.content) rig.dir.write(kRebootSnoozeFileName, *c.content);
    auto until = rig.control->rebootSnoozedUntil(rig.clock.now());
    if (!c.wantAhead) {
      EXPECT_FALSE(until.has_value());
    } else {
      ASSERT_TRUE(until.has_value());
      EXPECT_EQ(*until, rig.clock.now() + seconds(*c.wantAhead));
    }
  }
  RebootRig noDir;
  noDir.dir.write(kRebootSnoozeFileName, std::to_string(base + 600));
  // The rebuilt control has an empty state directory, so it ignores even a valid file in the old
  // one.
  noDir.reset("");
  EXPECT_FALSE(noDir.control->rebootSnoozedUntil(noDir.clock.now()).has_value());
}

TEST(RebootControlTest, SnoozeRebootsAnswersWritesAndRaises) {
  struct Case {
    const char* name;
    const char* text;
    bool fileBefore;
    const char* wantMessage;  // "{until:N}" stands for now + N minutes
    bool wantOk;
    std::optional<int64_t> wantFileMinutes;  // nullopt: no file afterwards
    std::vector<std::string> wantEvents;
  };
  const std::string needs(kSnoozeNeedsMinutes);
  // Minutes are capped at 240, a plus sign and spaces are accepted, and 0 clears whether or not a
  // file exists. Negative, wordy or empty text is refused with kSnoozeNeedsMinutes, raises no
  // event and leaves an earlier file alone.
  const Case cases[] = {
      {"30 minutes", "30", false, "automatic reboots snoozed until {until:30}", true, 30,
       {"watchdog_reboot_snoozed"}},
      {"capped at 240", "1000", false, "automatic reboots snoozed until {until:240}", true, 240,
       {"watchdog_reboot_snoozed"}},
      {"plus sign", " +5 ", false, "automatic reboots snoozed until {until:5}", true, 5,
       {"watchdog_reboot_snoozed"}},
      {"replaces a longer one", "10", true, "automatic reboots snoozed until {until:10}", true, 10,
       {"watchdog_reboot_snoozed"}},
      {"negative", "-1", true, needs.c_str(), false, 120, {}},
      {"a word", "soon", false, needs.c_str(), false, std::nullopt, {}},
      {"nothing", "", false, needs.c_str(), false, std::nullopt, {}},
      {"clear without a file", "0", false, "reboot snooze cleared", true, std::nullopt,
       {"watchdog_reboot_snooze_cleared"}},
      {"clear a file", "0", true, "reboot snooze cleared", true, std::nullopt,
       {"watchdog_reboot_snooze_cleared"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RebootRig rig;
    const std::string file = rig.dir.file(kRebootSnoozeFileName);
    // The earlier snooze ends 7200 s ahead, the 120 minutes the negative case expects to find
    // unchanged afterwards.
    if (c.fileBefore) rig.dir.write(kRebootSnoozeFileName, std::to_string(rig.now() + 7200));
    Outcome got = rig.control->snoozeReboots(c.text);

    std::string want = c.wantMessage;
    // Replaces "{until:N}" with now + N minutes in RFC 3339 form; at + 7 skips the seven
    // characters of "{until:", and stoll stops at the closing brace.
    if (auto at = want.find("{until:"); at != std::string::npos) {
      int64_t n = std::stoll(want.substr(at + 7));
      want = want.substr(0, at) + formatRFC3339(rig.clock.now() + minutes(n));
    }
    EXPECT_EQ(got.output, want);
    EXPECT_EQ(got.ok, c.wantOk);
    if (c.wantFileMinutes) {
      EXPECT_EQ(qv::testing::readWholeFile(file), std::to_string(rig.now() + *c.wantFileMinutes * 60));
    } else {
      EXPECT_FALSE(std::filesystem::exists(file));
    }
    EXPECT_EQ(rig.events.kinds(), c.wantEvents);
  }
}

TEST(RebootControlTest, SnoozeEventTextsAndKey) {
  RebootRig rig;
  ASSERT_TRUE(rig.control->snoozeReboots("30").ok);
  ASSERT_TRUE(rig.control->snoozeReboots("0").ok);
  const std::string until = formatRFC3339(rig.clock.now() + minutes(30));
  EXPECT_EQ(rig.events.events(),
            (std::vector<qv::testing::RaisedEvent>{
                {"warning", "watchdog_reboot_snoozed",
                 "Automatic reboots snoozed until " + until +
                     " — the watchdog keeps checking and reboots afterwards if the problem is "
                     "still there",
                 "system"},
                {"info", "watchdog_reboot_snooze_cleared", "Automatic reboots are no longer snoozed",
                 "system"}}));
}

TEST(RebootControlTest, SnoozeWriteAndClearFailuresChangeNothing) {
  RebootRig rig;
  // A non-empty directory where the file belongs can be neither replaced nor removed.
  rig.dir.write(std::string(kRebootSnoozeFileName) + "/keep", "x");
  Outcome saved = rig.control->snoozeReboots("30");
  EXPECT_FALSE(saved.ok);
  EXPECT_TRUE(saved.output.starts_with("could not save the reboot snooze: ")) << saved.output;
  Outcome cleared = rig.control->snoozeReboots("0");
  EXPECT_FALSE(cleared.ok);
  EXPECT_TRUE(cleared.output.starts_with("could not clear the reboot snooze: ")) << cleared.output;
  // Neither failure raises an event, and the directory is still there afterwards.
  EXPECT_TRUE(rig.events.events().empty());
  EXPECT_TRUE(std::filesystem::is_directory(rig.dir.file(kRebootSnoozeFileName)));
}

TEST(RebootControlTest, ReasonIsWrittenForEveryoneAndHandedToTheHook) {
  RebootRig rig;
  // The longer old content must be replaced completely, with no tail left over from it.
  rig.dir.write(kRebootReasonFileName, "an older, longer reason line that is replaced\n");
  rig.control->recordRebootReason("nginx failed http check 3 times");
  const std::string want = formatRFC3339(rig.clock.now()) +
                           " Quorvane watchdog initiated reboot: nginx failed http check 3 times\n";
  EXPECT_EQ(qv::testing::readWholeFile(rig.dir.file(kRebootReasonFileName)), want);
  struct stat st{};
  ASSERT_EQ(::stat(rig.dir.file(kRebootReasonFileName).c_str(), &st), 0);
  // The reason file is written with mode 0644, readable by every user.
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_EQ(rig.hooked, std::vector<std::string>{"nginx failed http check 3 times"});
  // lastRebootText gives the written line without its trailing newline.
  EXPECT_EQ(rig.control->lastRebootText(), want.substr(0, want.size() - 1));
}

TEST(RebootControlTest, LastRebootShowsTheFirstKilobyteTrimmedOrNothing) {
  RebootRig rig;
  EXPECT_EQ(rig.control->lastRebootText(), "");
  rig.dir.write(kRebootReasonFileName, "  " + std::string(5000, 'r') + "\n");
  // Two spaces and 5000 'r' characters: only the first 1024 bytes are read, and trimming the two
  // spaces leaves 1022 'r' characters.
  EXPECT_EQ(rig.control->lastRebootText(), std::string(1022, 'r'));
  std::filesystem::remove(rig.dir.file(kRebootReasonFileName));
  std::filesystem::create_directory(rig.dir.file(kRebootReasonFileName));
  // A directory at the reason path reads as "".
  EXPECT_EQ(rig.control->lastRebootText(), "");
}

TEST(RebootControlTest, LoggerHookRunsLoggerWithTheReason) {
  qv::testing::FakeRunner runner;
  // The hook runs logger with the qvwarden tag and the reason appended.
  loggerRebootHook(runner)("sshd stopped answering");
  EXPECT_EQ(runner.calls(),
            std::vector<std::string>{"logger -t qvwarden watchdog initiated reboot: sshd stopped answering"});
}

TEST(RebootControlTest, RebootMachineAsksTheBrokerAfterItsDelay) {
  RebootRig rig;
  const auto slept = rig.clock.slept();
  rig.control->rebootMachineFor("nginx");
  ASSERT_TRUE(waitForCalls(rig.broker, 1));
  rig.control.reset();  // joins the task
  EXPECT_EQ(rig.broker.calls(), std::vector<std::string>{"shutdown /r /t 0"});
  // The fake clock records sleeps, showing that the task waits exactly kRebootDelay before calling
  // the broker; a successful reboot is not audited.
  EXPECT_EQ(rig.clock.slept() - slept, kRebootDelay);
  EXPECT_TRUE(rig.audit.records().empty());
}

TEST(RebootControlTest, FailedRebootIsAuditedAndNoticed) {
  struct Case {
    const char* name;
    Outcome answer;
    const char* wantResult;
  };
  const Case cases[] = {
      {"refused", {"broker refused: not allowed\nmore", false}, "broker refused: not allowed"},
      {"silent", {"", false}, "no answer from the privilege broker"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CapturingLogSink logs;
    RebootRig rig;
    rig.broker.answer = c.answer;
    rig.control->rebootMachineFor("redis-server");
    ASSERT_TRUE(waitForCalls(rig.broker, 1));
    rig.control.reset();
    EXPECT_EQ(rig.audit.records(), (std::vector<qv::testing::AuditRecord>{
                                       {"watchdog_reboot", "redis-server", c.wantResult, false}}));
    EXPECT_EQ(logs.texts(), std::vector<std::string>{
                                std::string("qvwarden: automatic reboot failed for redis-server: ") +
                                c.wantResult});
  }
}

TEST(RebootControlTest, ConcurrentRebootRequestsStartOneTask) {
  RebootRig rig;
  std::latch release(1);
  // The first broker call blocks on release, so the first task is still running when the next two
  // requests arrive, and both are ignored.
  rig.broker.hold = &release;
  rig.control->rebootMachineFor("nginx");
  ASSERT_TRUE(waitForCalls(rig.broker, 1));
  rig.control->rebootMachineFor("nginx");  // still running: ignored
  rig.control->rebootMachine();
  release.count_down();
  rig.control.reset();
  EXPECT_EQ(rig.broker.calls().size(), 1u);
}

TEST(RebootControlTest, GracefulRebootIsTheBrokersAnswer) {
  RebootRig rig;
  rig.broker.answer = {"refused by the broker", false};
  // gracefulReboot calls the broker directly and returns its Outcome unchanged, with the same
  // command line.
  Outcome got = rig.control->gracefulReboot();
  EXPECT_EQ(got.output, "refused by the broker");
  EXPECT_FALSE(got.ok);
  EXPECT_EQ(rig.broker.calls(), std::vector<std::string>{"shutdown /r /t 0"});
}

TEST(RebootPendingListTest, SnoozeEndReplacesEarlierDueTimesAndTheListIsSorted) {
  const Clock::WallTime now{seconds{1765800000}};
  auto at = [&](std::chrono::seconds from) { return formatRFC3339(now + from); };
  std::vector<RebootPending> entries{
      {"service", "redis", "redis down", at(minutes(50))},
      {"lockup-ssh", "", "sshd silent", at(minutes(40))},
      {"service", "nginx", "nginx down", at(minutes(2))},
  };
  // With a snooze ending at now + 30 minutes, nginx's due time of 2 minutes moves up to 30, the
  // later times stay as they are, and the list comes back sorted by due time.
  EXPECT_EQ(rebootPendingList(entries, now + minutes(30)),
            (std::vector<RebootPending>{
                {"service", "nginx", "nginx down", at(minutes(30))},
                {"lockup-ssh", "", "sshd silent", at(minutes(40))},
                {"service", "redis", "redis down", at(minutes(50))},
            }));
  EXPECT_EQ(rebootPendingList(entries, std::nullopt).front().dueAt, at(minutes(2)));
  EXPECT_TRUE(rebootPendingList({}, now).empty());
  std::vector<RebootPending> odd{{"service", "x", "r", "not a time"}};
  // An unparsable due time is passed through unchanged.
  EXPECT_EQ(rebootPendingList(odd, now + minutes(30)), odd);
}

TEST(LockupStatusFillTest, RebootFieldsCompanionReportsAndPendingList) {
  RebootRig rig;
  qv::testing::TempDir companion;
  ASSERT_TRUE(rig.control->snoozeReboots("30").ok);
  rig.control->recordRebootReason("earlier reason");
  const Clock::WallTime now = rig.clock.now();
  const std::string snoozeEnd = formatRFC3339(now + minutes(30));

  LockupStatus status;
  status.sshArmed = true;  // the guard's own field stays
  completeLockupStatus(status, *rig.control,
                       {{"service", "nginx", "nginx down", formatRFC3339(now + minutes(2))}},
                       companion.path(), now);
  EXPECT_TRUE(status.sshArmed);
  EXPECT_EQ(status.lastReboot, formatRFC3339(now) + " Quorvane watchdog initiated reboot: earlier reason");
  // With an empty companion directory, sentinel reports neither installed nor running, and
  // keychain and serverApp are false.
  EXPECT_EQ(status.sentinel, Json::parse(R"({"installed":false,"running":false})"));
  EXPECT_FALSE(status.keychain);
  EXPECT_FALSE(status.serverApp);
  // The pending entry due in 2 minutes is moved to the snooze end, and snoozedUntil reports the
  // same time.
  EXPECT_EQ(status.rebootPending,
            (std::vector<RebootPending>{{"service", "nginx", "nginx down", snoozeEnd}}));
  EXPECT_EQ(status.snoozedUntil, snoozeEnd);

  // Whoever rebooted, guard or watchdog: the reason shows without notices too.
  LockupStatus plain;
  completeLockupStatus(plain, *rig.control, {}, companion.path(), now);
  EXPECT_EQ(plain.lastReboot, status.lastReboot);
  EXPECT_TRUE(plain.rebootPending.empty());
}

TEST(LockupStatusFillTest, GuardRebootsShowOnlyWhenOneCouldHappen) {
  struct Case {
    const char* name;
    bool enabled;
    bool guard;
    Caps caps;
    bool freshStamp;
    bool want;
  };
  // The cases flip only the first or the second capability flag; the third stays false in every
  // case.
  const Caps all{true, true, false};
  const Case cases[] = {
      {"everything allows it", true, true, all, false, true},
      {"policy off", false, true, all, false, false},
      {"no guard", true, false, all, false, false},
      {"actions off", true, true, {false, true, false}, false, false},
      {"reboots off", true, true, {true, false, false}, false, false},
      {"a fresh stamp", true, true, all, true, false},
  };
  // Reboots show only when the policy is enabled, a lockup guard is present, both flags are on and
  // no fresh stamp exists; a recordReboot just before hides them.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RebootRig rig;
    if (c.freshStamp) {
      ASSERT_TRUE(rig.control->recordReboot());
    }
    Watchdog policy;
    policy.enabled = c.enabled;
    if (c.guard) policy.lockup = LockupGuard{};
    EXPECT_EQ(lockupRebootsMayShow(policy, c.caps, *rig.control), c.want);
  }
}

}  // namespace
}  // namespace qv::watchdog
