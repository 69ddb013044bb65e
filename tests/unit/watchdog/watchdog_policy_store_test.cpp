/*
 * Tests WatchdogPolicyStore, which sets the active watchdog policy at load from either
 * watchdog.json or the configuration, hardening what it reads, and then replaces it on set by
 * saving the file, bumping the generation and calling each onReplaced listener. Fixture pairs the
 * store with a scripted writer and a StateHealth, so tests can fail writes and read the watchdog
 * store's degraded state. A PolicyCycle pairs a policy pointer with its generation; in every case
 * shown, current(generation) is true just for the newest generation of an enabled policy. The
 * tests cover load outcomes per kind of file, failed saves that change nothing, readers racing
 * replacements, and files left by a killed saver.
 */
#include "watchdog/watchdog_policy_store.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <random>
#include <string>
#include <thread>

#include "core/log.h"
#include "support/fakes/scripted_state_writer.h"
#include "support/temp_dir.h"
#include "watchdog/watchdog_validation.h"

namespace qv::watchdog {

// Failures print the policy as JSON rather than its bytes.
inline void PrintTo(const Watchdog& policy, std::ostream* out) {
  *out << encodeJson(watchdogJson(policy));
}

namespace {

// 64 hex digits, the length of a hex SHA-256 fingerprint, used as the pin that makes an insecure
// HTTPS watch acceptable.
constexpr std::string_view kPin =
    "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// store is declared last so dir, writer and health exist when its initializer uses them.
struct Fixture {
  CapturingLogSink log;  // degradation notices stay out of the test output
  testing::TempDir dir;
  testing::ScriptedStateWriter writer;
  StateHealth health;
  WatchdogPolicyStore store{dir.path(), writer, health};

  std::string path() const { return dir.file("watchdog.json"); }
  // "" when healthy, else the "watchdog" store's state.
  std::string degradation() const {
    // Returns the first watchdog entry; other kinds such as config are ignored.
    for (const auto& s : health.snapshot().stores) {
      if (s.kind == "watchdog") return s.state;
    }
    return "";
  }
};

// Only service, check and target are set; other fields keep their defaults, so comparisons catch
// any field a load changes.
Watch watch(std::string service, std::string check = "", std::string target = "") {
  Watch w;
  w.service = std::move(service);
  w.check = std::move(check);
  w.target = std::move(target);
  return w;
}

// An enabled policy at the current schema with the given watches, the base for most expected
// values.
Watchdog enabledWith(std::vector<Watch> watches) {
  Watchdog p;
  p.schema = kWatchdogSchema;
  p.enabled = true;
  p.watches = std::move(watches);
  return p;
}

// Wraps members in an enabled JSON object, for file contents.
std::string fileOf(std::string members) {
  return "{\"enabled\":true," + members + "}";
}

TEST(WatchdogPolicyStoreTest, LoadTable) {
  // The tcp watch every row that keeps a watch expects to survive.
  const std::string tcp = R"({"service":"redis","check":"tcp","target":"127.0.0.1:6379"})";
  // Deliberately left open: rows append either "}" or a fingerprint member and then "}" to close
  // the object.
  const std::string insecure =
      R"({"service":"nginx","check":"https","target":"https://127.0.0.1/","allowInsecureTLS":true)";
  Watch tcpWatch = watch("redis", "tcp", "127.0.0.1:6379");
  Watch https = watch("nginx", "https", "https://127.0.0.1/");
  Watch pinned = https;
  pinned.tlsFingerprint = std::string(kPin);

  // With no file, the store uses initial below: its capitalized Enabled key is accepted, its 10^12
  // interval becomes 3600, and its command watch is dropped.
  Watchdog fromConfig = enabledWith({tcpWatch});
  fromConfig.intervalSec = 3600;

  // The watch stays (it is valid with normal trust); the policy goes off.
  Watchdog unpinnedOff = enabledWith({https});
  unpinnedOff.enabled = false;
  // The file's lockup guard with failMinutes 2 is removed rather than kept.
  Watchdog lockupGone = enabledWith({tcpWatch});
  Watchdog minReboot = enabledWith({});
  // minRebootSec 1 is raised to 300.
  minReboot.minRebootSec = 300;
  Watchdog interval = enabledWith({});
  // intervalSec 10^12 is lowered to 3600.
  interval.intervalSec = 3600;

  // kLink writes the content elsewhere and symlinks watchdog.json to it; kUnwritable makes the
  // writer refuse.
  enum class Setup { kNone, kFile, kLink, kUnwritable };
  struct Row {
    const char* what;
    Setup setup;
    std::string content;
    Watchdog want;
    std::string degraded;
    bool rewritten;  // the file then holds the hardened policy
  };
  // A symlink, even to good content, or bad JSON or a wrong type gives the disabled policy and
  // leaves the file alone; a refused write gives it too, with state unavailable. Of the four
  // watches in the mixed row only the tcp one survives: the command check goes, sshd is outside
  // the allowlist, and the Redis/TCP entry with a padded target counts as a repeat. Rows that load
  // but need hardening are rewritten.
  const Row rows[] = {
      {"no file: the configured policy, hardened", Setup::kNone, "", fromConfig, "", false},
      {"a link to a good file", Setup::kLink, fileOf(R"("watches":[)" + tcp + "]"),
       disabledWatchdog(), "unreadable", false},
      {"bad JSON", Setup::kFile, R"({"enabled":true,)", disabledWatchdog(), "invalid", false},
      {"a wrong type", Setup::kFile, R"({"enabled":"yes"})", disabledWatchdog(), "invalid", false},
      {"an unwritable directory", Setup::kUnwritable, fileOf(R"("watches":[)" + tcp + "]"),
       disabledWatchdog(), "unavailable", false},
      {"command, outside the allowlist, a repeat and a valid watch", Setup::kFile,
       fileOf(
           R"("watches":[{"service":"nginx","check":"command","target":"rm -rf /"},{"service":"sshd"},)" +
           tcp + R"(,{"service":"Redis","check":"TCP","target":" 127.0.0.1:6379"}])"),
       enabledWith({tcpWatch}), "", true},
      {"unpinned insecure HTTPS", Setup::kFile, fileOf(R"("watches":[)" + insecure + "}]"),
       unpinnedOff, "", true},
      {"pinned insecure HTTPS", Setup::kFile,
       fileOf(R"("watches":[)" + insecure + R"(,"tlsFingerprint":")" + std::string(kPin) + "\"}]"),
       enabledWith({pinned}), "", true},
      {"lockup failMinutes 2", Setup::kFile,
       fileOf(R"("lockup":{"ssh":true,"failMinutes":2},"watches":[)" + tcp + "]"), lockupGone, "",
       true},
      {"minRebootSec 1", Setup::kFile, fileOf(R"("minRebootSec":1)"), minReboot, "", true},
      {"intervalSec 10^12", Setup::kFile, fileOf(R"("intervalSec":1000000000000)"), interval, "",
       true},
  };
  // The configured policy is used only when no file exists, and it differs from every file row, so
  // a row that fell back to it would fail.
  const Json initial = Json::parse(R"({"Enabled":true,"intervalSec":1000000000000,"watches":[)" +
                                   tcp + R"(,{"service":"nginx","check":"command"}]})");
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    Fixture f;
    // Rows expecting "" prove that a load clears this stale state.
    f.health.setDegraded("watchdog", "invalid");  // a load reports afresh
    if (r.setup == Setup::kLink) {
      f.dir.write("elsewhere.json", r.content);
      std::filesystem::create_symlink(f.dir.file("elsewhere.json"), f.path());
    } else if (r.setup != Setup::kNone) {
      f.dir.write("watchdog.json", r.content);
    }
    // The writer refuses as it does when the directory cannot be written.
    f.writer.failing = r.setup == Setup::kUnwritable;
    f.store.load(initial);

    EXPECT_EQ(f.store.get(), r.want);
    // The cycle holds the same policy, and a load is not counted as a replacement, so the
    // generation stays 0.
    EXPECT_EQ(*f.store.cycle().policy, r.want);
    EXPECT_EQ(f.store.cycle().generation, 0u);
    EXPECT_EQ(f.degradation(), r.degraded);
    // Rewritten files match the encoder byte for byte; with no file, load creates none; otherwise
    // the original bytes stay, including the bad and linked ones.
    if (r.rewritten) {
      EXPECT_EQ(testing::readWholeFile(f.path()), encodeWatchdogFile(r.want));
    } else if (r.setup == Setup::kNone) {
      EXPECT_FALSE(std::filesystem::exists(f.path()));
    } else {
      EXPECT_EQ(testing::readWholeFile(f.path()), r.content);
    }
  }
}

// A string where watches expects a list disables the policy and marks the config store invalid,
// not the watchdog store.
TEST(WatchdogPolicyStoreTest, AConfigurationOfTheWrongShapeGivesTheDisabledPolicy) {
  Fixture f;
  f.store.load(Json::parse(R"({"enabled":true,"watches":"nginx"})"));
  EXPECT_EQ(f.store.get(), disabledWatchdog());
  auto snapshot = f.health.snapshot();
  ASSERT_EQ(snapshot.stores.size(), 1u);
  EXPECT_EQ(snapshot.stores[0].kind, "config");
  EXPECT_EQ(snapshot.stores[0].state, "invalid");
}

TEST(WatchdogPolicyStoreTest, SetInstallsBumpsTheGenerationAndTellsTheListeners) {
  Fixture f;
  // An empty configuration starts the store at the disabled policy, generation 0.
  f.store.load(Json());
  // The successful set below must clear this unavailable state.
  f.health.setDegraded("watchdog", "unavailable");
  std::vector<Watchdog> seen;
  // The listener reads the store: it must run with no lock held.
  f.store.onReplaced([&] { seen.push_back(f.store.get()); });

  // Kept to show that set does not change an earlier snapshot.
  const PolicyCycle before = f.store.cycle();
  EXPECT_FALSE(f.store.current(before.generation));  // not enabled

  const Watchdog next = enabledWith({watch("nginx")});
  ASSERT_TRUE(f.store.set(next));
  const PolicyCycle after = f.store.cycle();
  EXPECT_EQ(after.generation, before.generation + 1);
  EXPECT_EQ(*after.policy, next);
  EXPECT_EQ(*before.policy, disabledWatchdog());  // a cycle's copy never changes under it
  EXPECT_TRUE(f.store.current(after.generation));
  EXPECT_FALSE(f.store.current(before.generation));
  // The listener ran once and already saw the new policy through get.
  EXPECT_EQ(seen, std::vector<Watchdog>{next});
  EXPECT_EQ(f.degradation(), "");
  EXPECT_EQ(testing::readWholeFile(f.path()), encodeWatchdogFile(next));

  // A fresh store loads what was set.
  WatchdogPolicyStore again(f.dir.path(), f.writer, f.health);
  again.load(Json());
  EXPECT_EQ(again.get(), next);

  Watchdog off = next;
  off.enabled = false;
  // Turning the policy off is still a replacement: it notifies and bumps the generation, yet
  // current is false for the newest generation.
  ASSERT_TRUE(f.store.set(off));
  EXPECT_FALSE(f.store.current(f.store.cycle().generation));
  EXPECT_EQ(seen.size(), 2u);
}

TEST(WatchdogPolicyStoreTest, AFailedSaveChangesNothing) {
  struct Row {
    const char* what;
    bool failWrite;
    size_t credentialBytes;
    ErrorKind kind;
  };
  // A failing write gives kInternal, and an oversize policy gives kTooLarge.
  const Row rows[] = {
      {"the write fails", true, 0, ErrorKind::kInternal},
      {"larger than the read limit", false, 1'200'000, ErrorKind::kTooLarge},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    Fixture f;
    f.store.load(Json());
    const Watchdog first = enabledWith({watch("nginx")});
    ASSERT_TRUE(f.store.set(first));
    const std::string file = testing::readWholeFile(f.path());
    int calls = 0;
    f.store.onReplaced([&] { ++calls; });
    const int writes = f.writer.writes;

    Watchdog next = enabledWith({watch("redis")});
    // 1,200,000 bytes push the encoded file past the read limit, so set refuses without calling
    // the writer.
    next.watches[0].dbAdminCredential = std::string(r.credentialBytes, 'c');
    f.writer.failing = r.failWrite;
    auto st = f.store.set(next);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().kind, r.kind);
    EXPECT_EQ(f.store.get(), first);
    // Still 1, from the first set.
    EXPECT_EQ(f.store.cycle().generation, 1u);
    EXPECT_EQ(calls, 0);
    EXPECT_EQ(testing::readWholeFile(f.path()), file);
    // Only the failing-write row reaches the writer; the oversize row is refused first.
    EXPECT_EQ(f.writer.writes, writes + (r.failWrite ? 1 : 0));
  }
}

// Readers racing replacements see whole policies and never an older
// generation after a newer one.
TEST(WatchdogPolicyStoreConcurrentTest, ReadersSeeWholePoliciesInOrder) {
  Fixture f;
  f.store.load(Json());
  const Watchdog a = enabledWith({watch("nginx")});
  // b differs from a in watch count, so a torn mix of the two would equal neither.
  const Watchdog b = enabledWith({watch("redis"), watch("nginx", "disk")});
  std::atomic<int> replaced{0};
  f.store.onReplaced([&] { ++replaced; });
  std::atomic<bool> done{false};
  std::atomic<int> bad{0};
  auto reader = [&] {
    uint64_t last = 0;
    while (!done) {
      const PolicyCycle c = f.store.cycle();
      // A generation going backward, or a policy after generation 0 that is neither a nor b,
      // counts as bad; generation 0 is the disabled policy from load.
      if (c.generation < last || (c.generation > 0 && *c.policy != a && *c.policy != b)) ++bad;
      last = c.generation;
      (void)f.store.current(c.generation);
      (void)f.store.get();
    }
  };
  std::thread r1(reader), r2(reader);
  // Alternates a and b 40 times, and each set bumps the generation once.
  for (int i = 0; i < 40; ++i) ASSERT_TRUE(f.store.set(i % 2 ? b : a));
  done = true;
  r1.join();
  r2.join();
  EXPECT_EQ(bad, 0);
  EXPECT_EQ(replaced, 40);
  EXPECT_EQ(f.store.cycle().generation, 40u);
}

// A child saves two policies in turn until it is killed at a random moment;
// the file must then hold one of them whole, and load.
TEST(WatchdogPolicyStoreTest, SavesSurviveSigkill) {
  CapturingLogSink log;
  testing::TempDir dir;
  StateHealth health;
  PrivateStateWriter writer;
  const Watchdog small = enabledWith({watch("nginx")});
  std::vector<Watch> many;
  for (int i = 0; i < 64; ++i)
    many.push_back(watch("redis", "tcp", "127.0.0.1:" + std::to_string(1000 + i)));
  // 64 tcp watches on distinct ports make this file much larger than small's, widening the window
  // for a kill mid-save.
  const Watchdog large = enabledWith(many);
  {
    WatchdogPolicyStore store(dir.path(), writer, health);
    // Saved once before forking, so a whole file exists before the first kill.
    ASSERT_TRUE(store.save(small));
  }
  std::mt19937 random(std::random_device{}());
  for (int round = 0; round < 25; ++round) {
    SCOPED_TRACE(round);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      WatchdogPolicyStore store(dir.path(), writer, health);
      for (;;) {
        // A failed save exits with status 1, which the WIFSIGNALED check reports as the child
        // stopping by itself.
        if (!store.save(large) || !store.save(small)) ::_exit(1);
      }
    }
    // A 0.5 to about 20.5 ms delay, so the kill lands at varying points in the save loop.
    std::this_thread::sleep_for(std::chrono::microseconds(500 + random() % 20'000));
    ASSERT_EQ(::kill(child, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the saving child stopped by itself";

    const std::string content = testing::readWholeFile(dir.file("watchdog.json"));
    // The file must be exactly one of the two encodings, never a mix or a prefix.
    EXPECT_TRUE(content == encodeWatchdogFile(small) || content == encodeWatchdogFile(large));
    // A fresh store must load the file and keep the shared health healthy.
    WatchdogPolicyStore store(dir.path(), writer, health);
    store.load(Json());
    const Watchdog loaded = store.get();
    EXPECT_TRUE(loaded == small || loaded == large);
    EXPECT_TRUE(health.snapshot().healthy);
  }
}

}  // namespace
}  // namespace qv::watchdog
