/*
 * Tests WatchdogEvents, which turns each raised issue into an event in the monitor EventStore,
 * notifies when autonomous mode is on, and keeps a running issue total that it writes to a counter
 * file through a StateWriter. EventsRig wires a fresh temp directory, fake clock, store, recording
 * notifier, StateHealth and writer into one WatchdogEvents, so each test starts with no counter
 * file and an empty store. The tests cover the event's shape, when notification happens, capped
 * lists against an uncapped count, failed writes, loading a stored total, concurrent raises, and a
 * counter file left by a killed process.
 */
#include "watchdog/watchdog_events.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <random>

#include <string>
#include <thread>
#include <vector>

#include "core/state_writer.h"
#include "core/text.h"
#include "support/fake_clock.h"
#include "support/fakes/recording_event_notifier.h"
#include "support/fakes/scripted_state_writer.h"
#include "support/temp_dir.h"

namespace qv::watchdog {
namespace {

// Keeps only the last write, for tests that raise hundreds of events and
// need not sync each count to disk.
class LastWriteWriter final : public StateWriter {
 public:
  // Overwrites rather than appends, so after N raises last holds the path and the Nth count; it
  // returns ok() unconditionally, so these tests do not exercise the failure path.
  Status write(const std::string& path, std::string_view content) override {
    last = path + "=" + std::string(content);
    return ok();
  }
  std::string last;  // written under the events lock only
};

// Members are built in declaration order, so events comes last and receives references to fakes
// that already exist.
struct EventsRig {
  // autonomousMode is the third config field; the scripted writer is used, and tests can flip its
  // failing switch.
  explicit EventsRig(bool autonomousMode = false)
      : events({dir.path(), "agent-1", autonomousMode}, clock, store, notifier, health, writer) {}
  // Swaps in another writer, such as LastWriteWriter, with autonomous mode off; the scripted
  // writer member is still built but not passed in.
  explicit EventsRig(StateWriter& other)
      : events({dir.path(), "agent-1", false}, clock, store, notifier, health, other) {}

  // Reads the counter file from disk, so it shows what was persisted, not the in-memory total.
  std::string counterFile() const {
    return qv::testing::readWholeFile(dir.file(kIssueCounterFileName));
  }
  // Only degraded stores are listed, so an empty vector means healthy.
  std::vector<PersistentStoreStatus> degraded() const { return health.snapshot().stores; }

  qv::testing::TempDir dir;
  qv::testing::FakeClock clock;
  monitor::EventStore store;
  qv::testing::RecordingEventNotifier notifier;
  StateHealth health;
  qv::testing::ScriptedStateWriter writer;
  WatchdogEvents events;
};

// One raise gives one event whose id joins the agent id, kind and the last argument; it goes to
// both the recent list and the push queue, counts once, and writes "1".
TEST(WatchdogEventsTest, RaiseStoresTheEventAndPersistsTheCount) {
  EventsRig rig;
  rig.events.raise("warning", "watchdog_restart", "restarted nginx (1/3) after failing http check",
                   "nginx");

  monitor::Event want;
  want.schema = 1;
  want.id = "agent-1:watchdog_restart:nginx";
  // The fake clock's starting time, since nothing advances it.
  want.ts = "2025-12-15T12:00:00Z";
  want.kind = "watchdog_restart";
  want.severity = "warning";
  want.detail = "restarted nginx (1/3) after failing http check";
  EXPECT_EQ(rig.store.recent(), std::vector<monitor::Event>{want});
  EXPECT_EQ(rig.store.pendingForPush().events, std::vector<monitor::Event>{want});
  EXPECT_EQ(rig.events.issueEventTotal(), 1u);
  EXPECT_EQ(rig.counterFile(), "1");
  // Both autonomous settings are off in the default rig, so nothing is notified.
  EXPECT_TRUE(rig.notifier.events().empty());
}

// Notification follows an OR of the config's autonomous mode and the notifier's stored flag: only
// the both-off case stays silent.
TEST(WatchdogEventsTest, NotifiesWhenEitherAutonomousSettingIsOn) {
  struct Case {
    bool mode;
    bool stored;
    bool wantNotified;
  };
  for (const Case& c : std::vector<Case>{
           {false, false, false}, {true, false, true}, {false, true, true}, {true, true, true}}) {
    EventsRig rig(c.mode);
    rig.notifier.autonomous = c.stored;
    rig.events.raise("critical", "disk", "Storage fault cleared", "data");
    // The notified id has the same agent:kind:key form as the stored event.
    EXPECT_EQ(rig.notifier.ids(), c.wantNotified ? std::vector<std::string>{"agent-1:disk:data"}
                                                 : std::vector<std::string>{})
        << "mode " << c.mode << " stored " << c.stored;
  }
}

// Raises 501 events with distinct keys k1 to k501; recent keeps the newest 200, the push queue the
// newest 500, and the total still reaches 501.
TEST(WatchdogEventsTest, ListsKeepTheNewestWhileTheCounterCountsOn) {
  LastWriteWriter memory;
  EventsRig rig(memory);
  for (int i = 1; i <= 501; ++i) rig.events.raise("info", "note", "n", "k" + std::to_string(i));

  auto recent = rig.store.recent();
  auto pending = rig.store.pendingForPush().events;
  ASSERT_EQ(recent.size(), 200u);
  ASSERT_EQ(pending.size(), 500u);
  // With 200 kept out of 501, the oldest recent id is k(501 - 200 + 1) = k302.
  EXPECT_EQ(recent.front().id, "agent-1:note:k302");
  // With 500 kept, only k1 is dropped, so k2 is the oldest pending.
  EXPECT_EQ(pending.front().id, "agent-1:note:k2");
  EXPECT_EQ(recent.back().id, "agent-1:note:k501");
  EXPECT_EQ(rig.events.issueEventTotal(), 501u);
  // The final write went to the file named watchdog-issues and held the full total.
  EXPECT_EQ(memory.last, rig.dir.file("watchdog-issues") + "=501");
}

// While writes fail, the events and the total still advance in memory; the next good write stores
// the whole total, 3, not a count of the raises since the failure.
TEST(WatchdogEventsTest, AFailedCounterWriteLosesNeitherTheEventNorTheCount) {
  EventsRig rig;
  rig.writer.failing = true;
  rig.events.raise("info", "note", "a", "x");
  rig.events.raise("info", "note", "b", "x");
  EXPECT_EQ(rig.events.issueEventTotal(), 2u);
  EXPECT_EQ(rig.store.recent().size(), 2u);
  // access returns -1 because the failing scripted writer created no file.
  EXPECT_EQ(access(rig.dir.file(kIssueCounterFileName).c_str(), F_OK), -1);

  rig.writer.failing = false;
  rig.events.raise("info", "note", "c", "x");
  EXPECT_EQ(rig.counterFile(), "3");
}

// An absent file gives 0 and stays healthy, and a decimal with surrounding whitespace loads; other
// content leaves the total at 0 and marks the watchdog store degraded: invalid for bad text,
// unreadable for an oversize or symlinked file.
TEST(WatchdogEventsTest, LoadIssueTotalTable) {
  struct Case {
    const char* name;
    const char* content;  // nullptr: no file
    bool link;
    uint64_t wantTotal;
    const char* wantDegraded;  // "" when healthy
  };
  // A digit padded to 71 bytes; the case expects unreadable rather than invalid, even though the
  // text trims to a number.
  const std::string tooLong = "1" + std::string(70, ' ');
  // 18446744073709551616 is 2^64, one past the uint64_t maximum, so it must be rejected rather
  // than wrap.
  std::vector<Case> cases = {
      {"absent", nullptr, false, 0, ""},
      {"a count", "12", false, 12, ""},
      {"a count with a line feed", " 12\n", false, 12, ""},
      {"negative", "-1", false, 0, "invalid"},
      {"not a number", "x", false, 0, "invalid"},
      {"empty", "", false, 0, "invalid"},
      {"beyond 64 bits", "18446744073709551616", false, 0, "invalid"},
      {"over the size limit", tooLong.c_str(), false, 0, "unreadable"},
      {"a symbolic link", "12", true, 0, "unreadable"},
  };
  for (const Case& c : cases) {
    EventsRig rig;
    if (c.content) {
      // With link set, the count goes to real-issues and watchdog-issues becomes a symlink to it,
      // so even a valid 12 is refused.
      std::string written = rig.dir.write(c.link ? "real-issues" : "watchdog-issues", c.content);
      if (c.link) {
        ASSERT_EQ(symlink(written.c_str(), rig.dir.file("watchdog-issues").c_str()), 0);
      }
    }
    rig.events.loadIssueTotal();
    EXPECT_EQ(rig.events.issueEventTotal(), c.wantTotal) << c.name;
    std::vector<PersistentStoreStatus> degraded = rig.degraded();
    // An empty wantDegraded means no store may be reported at all.
    if (std::string(c.wantDegraded).empty()) {
      EXPECT_TRUE(degraded.empty()) << c.name;
    } else {
      ASSERT_EQ(degraded.size(), 1u) << c.name;
      EXPECT_EQ(degraded[0].kind, "watchdog") << c.name;
      EXPECT_EQ(degraded[0].state, c.wantDegraded) << c.name;
    }
  }
}

// The loaded 12 is the base: one raise makes 13 in memory and on disk.
TEST(WatchdogEventsTest, CountingGoesOnFromTheLoadedTotal) {
  EventsRig rig;
  (void)rig.dir.write("watchdog-issues", "12");
  rig.events.loadIssueTotal();
  rig.events.raise("info", "note", "n", "k");
  EXPECT_EQ(rig.events.issueEventTotal(), 13u);
  EXPECT_EQ(rig.counterFile(), "13");
}

// Four threads raise 25 events each; the count and the last write must both reach 100, so the
// persisted count keeps step with the in-memory one.
TEST(WatchdogEventsConcurrentTest, RaisesFromManyThreadsKeepFileAndCountInStep) {
  LastWriteWriter memory;
  EventsRig rig(memory);
  std::vector<std::jthread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&rig, t] {
      for (int i = 0; i < 25; ++i) rig.events.raise("info", "note", "n", "t" + std::to_string(t));
    });
  }
  // Destroying each jthread joins it, so every raise has finished before the checks.
  threads.clear();
  EXPECT_EQ(rig.events.issueEventTotal(), 100u);
  EXPECT_EQ(memory.last, rig.dir.file("watchdog-issues") + "=100");
  // All 100 events fit under the 200-event recent cap.
  EXPECT_EQ(rig.store.recent().size(), 100u);
}

// A crash while events are raised leaves a counter that loads: the previous
// or the new count, never a torn or empty file.
TEST(WatchdogEventsTest, ACounterCutByAKillStillLoads) {
  qv::testing::TempDir dir;
  std::mt19937 random(std::random_device{}());
  uint64_t lastSeen = 0;
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    // Each round forks a child that loads the shared counter and raises without end through the
    // real PrivateStateWriter until the parent kills it.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // Every round writes into the same dir, so each child resumes from the count the previous
      // one left.
      qv::testing::FakeClock clock;
      monitor::EventStore store;
      qv::testing::RecordingEventNotifier notifier;
      StateHealth health;
      PrivateStateWriter writer;
      WatchdogEvents events({dir.path(), "agent-1", false}, clock, store, notifier, health, writer);
      events.loadIssueTotal();
      for (;;) events.raise("warning", "watchdog_restart", "restarted nginx", "nginx");
    }
    // A 0.5 to about 20.5 ms delay, so the kill lands at varying points in the write cycle.
    std::this_thread::sleep_for(std::chrono::microseconds(500 + random() % 20'000));
    ASSERT_EQ(::kill(child, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // The child loops forever, so a signal is the only expected way for it to end.
    ASSERT_TRUE(WIFSIGNALED(status));

    // A fresh rig loads a copy of the counter, going through the same load path a restarted
    // process would.
    EventsRig rig;
    // Possible only while no child has written yet.
    if (!std::filesystem::exists(dir.file(kIssueCounterFileName))) continue;  // killed before the first write
    std::filesystem::copy_file(dir.file(kIssueCounterFileName), rig.dir.file(kIssueCounterFileName));
    rig.events.loadIssueTotal();
    // healthy shows the file parsed; a failure prints the file's content.
    EXPECT_TRUE(rig.health.snapshot().healthy) << rig.counterFile();
    // Totals may not go backward across rounds, since each child starts from the stored total.
    EXPECT_GE(rig.events.issueEventTotal(), lastSeen);
    lastSeen = rig.events.issueEventTotal();
  }
}

}  // namespace
}  // namespace qv::watchdog
