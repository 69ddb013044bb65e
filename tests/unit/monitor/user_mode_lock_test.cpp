#include "monitor/user_mode_lock.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <barrier>
#include <filesystem>
#include <optional>
#include <thread>
#include <vector>

#include "support/fake_clock.h"
#include "support/temp_dir.h"

namespace qv::monitor {
namespace {

using namespace std::chrono_literals;
using State = UserModeLock::State;

void setMtime(const std::string& path, Clock::WallTime at) {
  auto since = at.time_since_epoch();
  auto sec = std::chrono::duration_cast<std::chrono::seconds>(since);
  timespec times[2];
  times[0].tv_sec = times[1].tv_sec = sec.count();
  times[0].tv_nsec = times[1].tv_nsec = 0;
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

std::optional<struct stat> lstatOf(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  return st;
}

TEST(UserModeLockTest, HeldOnlyWhileFreshEitherWay) {
  enum class Kind { kNone, kFile, kSymlink, kDirectory };
  struct Case {
    const char* name;
    Kind kind;
    std::chrono::seconds age;  // negative: dated ahead of now
    State want;
  };
  const Case cases[] = {
      {"none", Kind::kNone, 0s, State::kOurs},
      {"5 min old", Kind::kFile, 5min, State::kInProgress},
      {"11 min old", Kind::kFile, 11min, State::kOurs},
      {"3 min ahead", Kind::kFile, -3min, State::kInProgress},
      {"11 min ahead", Kind::kFile, -11min, State::kOurs},
      {"1 year ahead", Kind::kFile, -std::chrono::seconds(365 * 86400), State::kOurs},
      {"stale symlink", Kind::kSymlink, 11min, State::kOurs},
      {"fresh symlink", Kind::kSymlink, 1min, State::kInProgress},
      {"stale directory", Kind::kDirectory, 11min, State::kUnavailable},
  };
  for (const auto& c : cases) {
    qv::testing::TempDir dir;
    qv::testing::FakeClock clock;
    const std::string lock = dir.file(".lock");
    const std::string target = dir.write("target", "keep me");
    setMtime(target, clock.now() - 1h);
    switch (c.kind) {
      case Kind::kNone:
        break;
      case Kind::kFile:
        dir.write(".lock", "4242");
        break;
      case Kind::kSymlink:
        ASSERT_EQ(::symlink(target.c_str(), lock.c_str()), 0);
        break;
      case Kind::kDirectory:
        ASSERT_EQ(::mkdir(lock.c_str(), 0700), 0);
        break;
    }
    if (c.kind != Kind::kNone) setMtime(lock, clock.now() - c.age);
    auto before = lstatOf(lock);

    {
      UserModeLock taken(dir.path(), clock);
      EXPECT_EQ(taken.state(), c.want) << c.name;
      auto during = lstatOf(lock);
      ASSERT_TRUE(during) << c.name;
      if (c.want == State::kOurs) {
        EXPECT_TRUE(S_ISREG(during->st_mode)) << c.name;
        EXPECT_EQ(during->st_mode & 0777, 0600u) << c.name;
        EXPECT_EQ(qv::testing::readWholeFile(lock), std::to_string(::getpid())) << c.name;
      } else {
        // Not ours: left exactly as found.
        EXPECT_EQ(during->st_ino, before->st_ino) << c.name;
        EXPECT_EQ(during->st_mtim.tv_sec, before->st_mtim.tv_sec) << c.name;
      }
    }
    auto after = lstatOf(lock);
    if (c.want == State::kOurs) {
      EXPECT_FALSE(after) << c.name << ": a pass removes its own lock";
    } else {
      ASSERT_TRUE(after) << c.name;
      EXPECT_EQ(after->st_ino, before->st_ino) << c.name;
    }
    EXPECT_EQ(qv::testing::readWholeFile(target), "keep me") << c.name;
    EXPECT_EQ(lstatOf(target)->st_mtim.tv_sec, std::chrono::duration_cast<std::chrono::seconds>(
                                                   (clock.now() - 1h).time_since_epoch())
                                                   .count())
        << c.name;
  }
}

TEST(UserModeLockTest, MissingFolderRunsWithoutALock) {
  qv::testing::TempDir dir;
  qv::testing::FakeClock clock;
  UserModeLock lock(dir.file("gone"), clock);
  EXPECT_EQ(lock.state(), State::kUnavailable);
}

TEST(UserModeLockConcurrentTest, OfEightPassesStartedTogetherOneRuns) {
  for (int round = 0; round < 20; ++round) {
    qv::testing::TempDir dir;
    // The clock of the files it creates: a lock dated far from now is stale.
    qv::testing::FakeClock clock{SystemClock().now()};
    std::atomic<int> ours{0}, busy{0};
    std::barrier start(8), done(8);
    std::vector<std::thread> passes;
    for (int i = 0; i < 8; ++i) {
      passes.emplace_back([&] {
        start.arrive_and_wait();
        UserModeLock lock(dir.path(), clock);
        (lock.state() == State::kOurs ? ours : busy)++;
        done.arrive_and_wait();  // every pass decides before any releases
      });
    }
    for (auto& t : passes) t.join();
    EXPECT_EQ(ours.load(), 1) << round;
    EXPECT_EQ(busy.load(), 7) << round;
    EXPECT_FALSE(lstatOf(dir.file(".lock")));
  }
}

TEST(UserModeLockConcurrentTest, OfTwoFindingOneStaleLockOneTakesIt) {
  for (int round = 0; round < 50; ++round) {
    qv::testing::TempDir dir;
    // The clock of the files it creates: a lock dated far from now is stale.
    qv::testing::FakeClock clock{SystemClock().now()};
    dir.write(".lock", "1");
    setMtime(dir.file(".lock"), clock.now() - 11min);
    std::atomic<int> ours{0}, busy{0};
    std::barrier start(2), done(2);
    std::vector<std::thread> passes;
    for (int i = 0; i < 2; ++i) {
      passes.emplace_back([&] {
        start.arrive_and_wait();
        UserModeLock lock(dir.path(), clock);
        (lock.state() == State::kOurs ? ours : busy)++;
        done.arrive_and_wait();
      });
    }
    for (auto& t : passes) t.join();
    EXPECT_EQ(ours.load(), 1) << round;
    EXPECT_EQ(busy.load(), 1) << round;
  }
}

TEST(UserModeLockConcurrentTest, ALockReplacedDuringAPassSurvivesIt) {
  qv::testing::TempDir dir;
  qv::testing::FakeClock clock{SystemClock().now()};
  const std::string path = dir.file(".lock");
  {
    UserModeLock first(dir.path(), clock);
    ASSERT_EQ(first.state(), State::kOurs);
    // The pass runs past 10 minutes; the next one takes the lock over.
    clock.advance(11min);
    setMtime(path, clock.now() - 11min);
    UserModeLock second(dir.path(), clock);
    ASSERT_EQ(second.state(), State::kOurs);
    auto secondLock = lstatOf(path);
    first.release();
    auto kept = lstatOf(path);
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->st_ino, secondLock->st_ino);
    second.release();
    EXPECT_FALSE(lstatOf(path));

    // Replaced by hand while a pass holds it: the stranger stays too.
    UserModeLock third(dir.path(), clock);
    ASSERT_EQ(third.state(), State::kOurs);
    ASSERT_EQ(::unlink(path.c_str()), 0);
    dir.write(".lock", "someone else");
  }
  EXPECT_EQ(qv::testing::readWholeFile(path), "someone else");
}

}  // namespace
}  // namespace qv::monitor
