#include "core/state_files.h"

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace qv {
namespace {

using testing::readWholeFile;
using testing::TempDir;

constexpr const char* kNotBounded = "private-state object is not a bounded regular file";
constexpr const char* kChanged = "private-state object changed while opening";
constexpr const char* kExceeds = "private-state object exceeds its safety limit";

unsigned modeOf(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

std::vector<std::string> namesIn(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") names.push_back(n);
    }
    ::closedir(d);
  }
  return names;
}

// The hooks are plain function pointers; these forward to whatever the case sets.
std::function<void(const std::string&)> beforeOpen;
void forwardBeforeOpen(const std::string& path) {
  beforeOpen(path);
}
std::function<int(const char*, const char*)> renameStandIn;
int forwardRename(const char* from, const char* to) {
  return renameStandIn(from, to);
}

class StateFiles : public ::testing::Test {
 protected:
  void TearDown() override {
    setPrivateStateHooksForTest({});
    beforeOpen = nullptr;
    renameStandIn = nullptr;
  }
  TempDir dir;
};

TEST_F(StateFiles, BoundedReaderRefusesAnythingButASmallRegularFile) {
  struct Case {
    const char* name;
    std::function<std::string(const TempDir&)> make;  // returns the path to read
    int64_t limit;
    const char* wantError;  // null: read succeeds with `want`
    std::string want;
  } cases[] = {
      {"link to a small regular file",
       [](const TempDir& d) {
         d.write("target", "tiny");
         EXPECT_EQ(::symlink(d.file("target").c_str(), d.file("state").c_str()), 0);
         return d.file("state");
       },
       100, kNotBounded, ""},
      {"dangling link",
       [](const TempDir& d) {
         EXPECT_EQ(::symlink(d.file("nowhere").c_str(), d.file("state").c_str()), 0);
         return d.file("state");
       },
       100, kNotBounded, ""},
      {"directory",
       [](const TempDir& d) {
         EXPECT_EQ(::mkdir(d.file("state").c_str(), 0700), 0);
         return d.file("state");
       },
       100, kNotBounded, ""},
      {"fifo (would block a plain open)",
       [](const TempDir& d) {
         EXPECT_EQ(::mkfifo(d.file("state").c_str(), 0600), 0);
         return d.file("state");
       },
       100, kNotBounded, ""},
      {"exactly the limit", [](const TempDir& d) { return d.write("state", std::string(64, 'x')); },
       64, nullptr, std::string(64, 'x')},
      {"one byte over the limit",
       [](const TempDir& d) { return d.write("state", std::string(65, 'x')); }, 64, kNotBounded,
       ""},
      {"empty file", [](const TempDir& d) { return d.write("state", ""); }, 1, nullptr, ""},
      {"binary content kept byte for byte",
       [](const TempDir& d) { return d.write("state", std::string("a\0b\r\n\xff", 6)); }, 6,
       nullptr, std::string("a\0b\r\n\xff", 6)},
      {"zero limit", [](const TempDir& d) { return d.write("state", "x"); }, 0,
       "invalid private-state read limit", ""},
      {"negative limit", [](const TempDir& d) { return d.write("state", "x"); }, -1,
       "invalid private-state read limit", ""},
  };
  for (const auto& c : cases) {
    TempDir d;
    std::string path = c.make(d);
    auto got = readPrivateRegularFileBounded(path, c.limit);
    if (c.wantError) {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().message, c.wantError) << c.name;
    } else {
      ASSERT_TRUE(got) << c.name << ": " << got.error().message;
      EXPECT_EQ(*got, c.want) << c.name;
    }
  }
}

TEST_F(StateFiles, MissingFileKeepsTheSystemErrorSoCallersCanTellItApart) {
  auto got = readPrivateRegularFileBounded(dir.file("absent"), 10);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().notFound());

  dir.write("file", "x");
  auto underFile = readPrivateRegularFileBounded(dir.file("file") + "/child", 10);
  ASSERT_FALSE(underFile);
  EXPECT_EQ(underFile.error().sysErrno, ENOTDIR);
  EXPECT_FALSE(underFile.error().notFound());
}

TEST_F(StateFiles, ObjectChangedBetweenCheckAndOpenIsRefused) {
  struct Case {
    const char* name;
    std::function<void(const std::string&)> change;
    const char* wantError;  // null: only check that the error is the system's ELOOP
  } cases[] = {
      {"grown past the limit",
       [](const std::string& p) {
         FILE* f = std::fopen(p.c_str(), "ab");
         std::fputs("more than the limit allows", f);
         std::fclose(f);
       },
       kExceeds},
      {"replaced by another regular file",
       [](const std::string& p) {
         std::string other = p + ".other";
         FILE* f = std::fopen(other.c_str(), "wb");
         std::fputs("swap", f);
         std::fclose(f);
         EXPECT_EQ(::rename(other.c_str(), p.c_str()), 0);
       },
       kChanged},
      {"replaced by a fifo",
       [](const std::string& p) {
         EXPECT_EQ(::unlink(p.c_str()), 0);
         EXPECT_EQ(::mkfifo(p.c_str(), 0600), 0);
       },
       kChanged},
      {"replaced by a link (not followed by the open)",
       [](const std::string& p) {
         std::string other = p + ".twin";
         FILE* f = std::fopen(other.c_str(), "wb");
         std::fclose(f);
         EXPECT_EQ(::unlink(p.c_str()), 0);
         EXPECT_EQ(::symlink(other.c_str(), p.c_str()), 0);
       },
       nullptr},
  };
  for (const auto& c : cases) {
    TempDir d;
    std::string path = d.write("state", "abcd");
    beforeOpen = c.change;
    setPrivateStateHooksForTest({.beforeOpen = forwardBeforeOpen});
    auto got = readPrivateRegularFileBounded(path, 8);
    setPrivateStateHooksForTest({});
    ASSERT_FALSE(got) << c.name;
    if (c.wantError) {
      EXPECT_EQ(got.error().message, c.wantError) << c.name;
    } else {
      EXPECT_EQ(got.error().sysErrno, ELOOP) << c.name << ": " << got.error().message;
    }
  }
}

// What a write killed before its rename leaves goes at the next start, and
// only that: the writer's own names beside an existing file.
TEST_F(StateFiles, InterruptedWritesAreRemovedAndNothingElse) {
  const std::string hex = "0123456789abcdef";
  dir.write("keys.json", "{}");
  dir.write("caps.json", "{}");
  std::vector<std::string> kept = {"keys.json", "caps.json",
                                   ".missing.json.tmp-" + hex,  // its file is gone: maybe the only copy
                                   ".keys.json.tmp-0123456789ABCDEF",      // not the writer's digits
                                   ".keys.json.tmp-0123456789abcde",       // one digit short
                                   "keys.json.tmp-" + hex,                  // no leading dot
                                   ".keys.json.tmp-" + hex + "x",
                                   "notes.txt"};
  for (const auto& name : kept) {
    if (!std::filesystem::exists(dir.file(name))) dir.write(name, "x");
  }
  ASSERT_EQ(::mkdir(dir.file(".caps.json.tmp-" + hex).c_str(), 0700), 0);  // not a regular file
  kept.push_back(".caps.json.tmp-" + hex);
  ASSERT_EQ(::symlink("keys.json", dir.file(".keys.json.tmp-fedcba9876543210").c_str()), 0);
  kept.push_back(".keys.json.tmp-fedcba9876543210");
  dir.write(".keys.json.tmp-" + hex, "partial");
  dir.write(".caps.json.tmp-aaaaaaaaaaaaaaaa", "");

  EXPECT_EQ(removeInterruptedWrites(dir.path()), 2u);
  auto names = namesIn(dir.path());
  std::sort(names.begin(), names.end());
  std::sort(kept.begin(), kept.end());
  EXPECT_EQ(names, kept);
  EXPECT_EQ(readWholeFile(dir.file("keys.json")), "{}");
  EXPECT_EQ(removeInterruptedWrites(dir.file("absent")), 0u);
}

TEST_F(StateFiles, WriterCreatesPrivateDirectoriesAndFile) {
  std::string path = dir.path() + "/a/b/state.json";
  ASSERT_TRUE(writePrivateFileAtomicVerified(path, "{\"schema\":1}"));
  EXPECT_EQ(readWholeFile(path), "{\"schema\":1}");
  EXPECT_EQ(modeOf(path), 0600u);
  EXPECT_EQ(modeOf(dir.path() + "/a"), 0700u);
  EXPECT_EQ(modeOf(dir.path() + "/a/b"), 0700u);
  EXPECT_EQ(namesIn(dir.path() + "/a/b"), std::vector<std::string>{"state.json"});
}

TEST_F(StateFiles, WriterReplacesContentAndTightensModes) {
  struct Case {
    const char* name;
    std::string before;
    unsigned beforeMode;
    std::string content;
  } cases[] = {
      {"larger content over a world-readable file", "old", 0644, std::string(200000, 'n')},
      {"empty content", "something", 0600, ""},
      {"shorter content", std::string(5000, 'o'), 0666, "x"},
  };
  for (const auto& c : cases) {
    TempDir d;
    std::string path = d.write("state", c.before, c.beforeMode);
    ASSERT_EQ(::chmod(d.path().c_str(), 0755), 0);
    auto st = writePrivateFileAtomicVerified(path, c.content);
    ASSERT_TRUE(st) << c.name << ": " << st.error().message;
    EXPECT_EQ(readWholeFile(path), c.content) << c.name;
    EXPECT_EQ(modeOf(path), 0600u) << c.name;
    EXPECT_EQ(modeOf(d.path()), 0700u) << c.name;
    EXPECT_EQ(namesIn(d.path()), std::vector<std::string>{"state"}) << c.name;
  }
}

TEST_F(StateFiles, WriterFailuresLeaveNoTemporaryFileAndTheOldContent) {
  // A directory in place of the file: both renames and the removal fail.
  ASSERT_EQ(::mkdir(dir.file("state").c_str(), 0700), 0);
  dir.write("state/inner", "keep");
  EXPECT_FALSE(writePrivateFileAtomicVerified(dir.file("state"), "new"));
  EXPECT_EQ(namesIn(dir.path()), std::vector<std::string>{"state"});
  EXPECT_EQ(readWholeFile(dir.file("state/inner")), "keep");

  // A file where a parent directory should be.
  dir.write("plain", "keep");
  auto st = writePrivateFileAtomicVerified(dir.file("plain/state"), "new");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().sysErrno, ENOTDIR);
  EXPECT_EQ(readWholeFile(dir.file("plain")), "keep");
}

TEST_F(StateFiles, FallbackRenameAfterRemovingTheOldFile) {
  struct Case {
    const char* name;
    int failingRenames;  // how many renames the stand-in refuses before passing through
    bool wantOk;
  } cases[] = {
      {"second rename succeeds", 1, true},
      {"second rename fails too", 2, false},
  };
  for (const auto& c : cases) {
    TempDir d;
    std::string path = d.write("state", "old");
    int refused = 0;
    renameStandIn = [&](const char* from, const char* to) {
      if (refused < c.failingRenames) {
        ++refused;
        errno = EBUSY;
        return -1;
      }
      return ::rename(from, to);
    };
    setPrivateStateHooksForTest({.renameFile = forwardRename});
    auto st = writePrivateFileAtomicVerified(path, "new content");
    setPrivateStateHooksForTest({});
    EXPECT_EQ(bool(st), c.wantOk) << c.name;
    auto names = namesIn(d.path());
    if (c.wantOk) {
      EXPECT_EQ(readWholeFile(path), "new content") << c.name;
      EXPECT_EQ(names, std::vector<std::string>{"state"}) << c.name;
    } else {
      EXPECT_EQ(st.error().sysErrno, EBUSY) << c.name;
      // The old file is gone, so the only copy of the new content must survive.
      ASSERT_EQ(names.size(), 1u) << c.name;
      EXPECT_TRUE(names[0].starts_with(".state.tmp-")) << names[0];
      EXPECT_EQ(readWholeFile(d.file(names[0])), "new content") << c.name;
    }
  }
}

TEST_F(StateFiles, KilledWriterLeavesOldOrNewContent) {
  const std::string a(300000, 'A');
  const std::string b(200000, 'B');
  std::mt19937 rng(std::random_device{}());
  std::string path = dir.file("state/current.json");
  ASSERT_TRUE(writePrivateFileAtomicVerified(path, a));

  for (int round = 0; round < 6; ++round) {
    int progress[2];
    ASSERT_EQ(::pipe(progress), 0);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(progress[0]);
      for (int i = 0;; ++i) {
        if (!writePrivateFileAtomicVerified(path, i % 2 ? a : b)) ::_exit(3);
        char tick = 't';
        if (::write(progress[1], &tick, 1) != 1) ::_exit(4);
      }
    }
    ::close(progress[1]);
    // Let a few writes complete, then kill at a random point inside a later one.
    int ticks = 1 + static_cast<int>(rng() % 4);
    for (int i = 0; i < ticks; ++i) {
      char tick;
      ASSERT_EQ(::read(progress[0], &tick, 1), 1) << "writer failed";
    }
    ::usleep(rng() % 3000);
    ::kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ::close(progress[0]);
    ASSERT_TRUE(WIFSIGNALED(status)) << "writer ended by itself with " << status;

    auto got = readPrivateRegularFileBounded(path, kStateFileLimit);
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_TRUE(*got == a || *got == b) << "round " << round << ": " << got->size() << " bytes";
    int strays = 0;
    for (const auto& n : namesIn(dir.file("state"))) {
      if (n == "current.json") continue;
      EXPECT_TRUE(n.starts_with(".current.json.tmp-")) << n;
      ++strays;
      ::unlink(dir.file("state/" + n).c_str());
    }
    EXPECT_LE(strays, 1) << "only the killed write may leave a temporary file";
  }
}

TEST(JoinPath, JoinsWithOneSlash) {
  struct Case {
    const char* dir;
    const char* name;
    const char* want;
  } cases[] = {
      {"/var/lib/quorvane", "keys.json", "/var/lib/quorvane/keys.json"},
      {"/var/lib/quorvane/", "keys.json", "/var/lib/quorvane/keys.json"},
      {"/var/lib/quorvane//", "/keys.json", "/var/lib/quorvane/keys.json"},
      {"/", "x", "/x"},
      {"", "x", "x"},
      {"rel", "x", "rel/x"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(joinPath(c.dir, c.name), c.want) << c.dir << " + " << c.name;
}

}  // namespace
}  // namespace qv
