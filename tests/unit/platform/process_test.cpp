/*
 * Exercises ChildProcess through its cycle: spawn from a ProcessSpec, pumpUntil a deadline while
 * output flows to the stdout and stderr sinks, then reap for the status. The tests cover the state
 * a child starts in, its environment and program lookup, exit and signal status, the ways a start
 * fails, and the child dying with its parent.
 */
#include "platform/process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace qv::platform {
namespace {

using std::chrono::seconds;
using std::chrono::steady_clock;

struct Captured {
  std::string out;
  std::string err;
  ProcessStatus status;
};

// Both sinks append to the same Captured by reference and return true to keep reading. If the
// spawn fails, the error is recorded and a Captured with empty output and a default status comes
// back.
Captured runToEnd(ProcessSpec launch) {
  Captured c;
  launch.stdoutSink = [&c](std::string_view b) {
    c.out.append(b);
    return true;
  };
  launch.stderrSink = [&c](std::string_view b) {
    c.err.append(b);
    return true;
  };
  auto child = ChildProcess::spawn(launch);
  EXPECT_TRUE(child.has_value()) << (child ? "" : child.error().message);
  if (!child) return c;
  // Reap comes only after pumpUntil has finished within 20 seconds, so the status is that of an
  // ended child.
  EXPECT_TRUE((*child)->pumpUntil(steady_clock::now() + seconds(20)));
  c.status = (*child)->reap();
  return c;
}

// What a child finds when it starts, whatever state the agent is in.
TEST(ChildProcessTest, ChildStartsClean) {
  // The agent ignores SIGPIPE and holds descriptors without close-on-exec.
  struct sigaction ignore {
  }, previous{};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ignore, &previous);
  // The duplicate at 100 or above has no close-on-exec, so it would reach the child unless spawn
  // closes it. The fd row expects only 0, 1 and 2.
  int leaked = ::fcntl(0, F_DUPFD, 100);
  ASSERT_GE(leaked, 100);

  struct Row {
    const char* what;
    const char* script;
    const char* expected;
  } rows[] = {
      {"stdin is /dev/null", "cat; echo done", "done\n"},
      {"only 0-2 are open", "ls /proc/$$/fd", "0\n1\n2\n"},
      {"own process group", "set -- $(cat /proc/$$/stat); [ \"$5\" = \"$$\" ] && echo leader",
       "leader\n"},
      {"default signal handling", "exec grep -E '^Sig(Blk|Ign)' /proc/self/status",
       "SigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\n"},
  };
  for (const auto& row : rows) {
    auto c = runToEnd({"/bin/sh", {"-c", row.script}, {}, {}, {}});
    EXPECT_EQ(c.out, row.expected) << row.what << "; stderr: " << c.err;
    EXPECT_TRUE(c.status.success()) << row.what;
  }
  ::close(leaked);
  ::sigaction(SIGPIPE, &previous, nullptr);
}

TEST(ChildProcessTest, EnvironmentAndLookup) {
  // The child sees only the given entries; the bare name is found on the agent's
  // PATH although the child has none.
  auto c = runToEnd({"env", {}, {"ONLY=1", "Other=two words"}, {}, {}});
  // Env prints exactly the two given entries, so nothing from the agent's environment reached the
  // child.
  EXPECT_EQ(c.out, "ONLY=1\nOther=two words\n");
  EXPECT_TRUE(c.status.success());
}

TEST(ChildProcessTest, ExitStatus) {
  struct Row {
    const char* script;
    bool exited;
    int code;
    int signal;
  } rows[] = {
      {"exit 0", true, 0, 0},
      {"exit 3", true, 3, 0},
      {"kill -TERM $$", false, -1, SIGTERM},
  };
  // A signalled child reports exited false, exitCode -1 and the signal number. A normal exit
  // reports signal 0.
  for (const auto& row : rows) {
    auto c = runToEnd({"/bin/sh", {"-c", row.script}, {}, {}, {}});
    EXPECT_EQ(c.status.exited, row.exited) << row.script;
    EXPECT_EQ(c.status.exitCode, row.code) << row.script;
    EXPECT_EQ(c.status.signal, row.signal) << row.script;
  }
}

TEST(ChildProcessTest, StartFailures) {
  qv::testing::TempDir dir;
  std::string plain = dir.write("plain", "#!/bin/sh\necho ran\n", 0644);
  struct Row {
    const char* what;
    ProcessSpec launch;
    int errnoValue;  // 0: any
  } rows[] = {
      {"missing path", {"/nonexistent/qv-tool", {}, {}, {}, {}}, ENOENT},
      {"bare name not on PATH", {"qv-no-such-tool", {}, {}, {}, {}}, ENOENT},
      {"not executable", {plain, {}, {}, {}, {}}, EACCES},
      {"NUL in an argument", {"/bin/echo", {std::string("a\0b", 3)}, {}, {}, {}}, 0},
      {"NUL in the environment", {"/bin/echo", {}, {std::string("A=\0", 3)}, {}, {}}, 0},
      {"empty program", {"", {}, {}, {}, {}}, 0},
  };
  for (const auto& row : rows) {
    auto child = ChildProcess::spawn(row.launch);
    // Every failure, whether exec failed or the spec was rejected, comes back as an error whose
    // message contains start. sysErrno is compared only where a row names a value.
    ASSERT_FALSE(child.has_value()) << row.what;
    EXPECT_NE(child.error().message.find("start"), std::string::npos) << row.what;
    if (row.errnoValue != 0) {
      EXPECT_EQ(child.error().sysErrno, row.errnoValue) << row.what;
    }
  }
  // A failed exec is reaped at once.
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
}

// A killed agent leaves no probe behind: the child dies with its parent.
TEST(ChildProcessTest, ChildDiesWithParent) {
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);  // orphans come back to us for checking
  int report[2];
  ASSERT_EQ(::pipe(report), 0);
  // The helper stands in for the agent: it spawns the probe, sends its pid through the pipe and
  // waits until it is killed. The probe's fate can then be watched from here.
  pid_t helper = ::fork();
  ASSERT_GE(helper, 0);
  if (helper == 0) {
    auto child = ChildProcess::spawn({"sleep", {"60"}, {}, {}, {}});
    pid_t pid = child ? (*child)->pid() : -1;
    ssize_t ignored = ::write(report[1], &pid, sizeof pid);
    (void)ignored;
    ::pause();
    ::_exit(0);
  }
  ::close(report[1]);
  pid_t probe = -1;
  ASSERT_EQ(::read(report[0], &probe, sizeof probe), static_cast<ssize_t>(sizeof probe));
  ::close(report[0]);
  // A pid of -1 here means the spawn inside the helper failed.
  ASSERT_GT(probe, 0);

  ::kill(helper, SIGKILL);
  ASSERT_EQ(::waitpid(helper, nullptr, 0), helper);
  // Bounded poll: the orphaned probe is reparented to us and must already be dying.
  int status = 0;
  pid_t got = 0;
  // Up to 500 polls of 10 ms give the probe about five seconds to die and be reaped.
  for (int i = 0; i < 500 && got == 0; ++i) {
    got = ::waitpid(probe, &status, WNOHANG);
    if (got == 0) ::usleep(10000);
  }
  // A probe still alive is killed, so the failing test leaves nothing running.
  if (got == 0) ::kill(probe, SIGKILL);
  ASSERT_EQ(got, probe) << "the probe outlived its parent";
  // The probe must have died from SIGKILL, not from sleep ending, which is why the status is
  // checked.
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
}

}  // namespace
}  // namespace qv::platform
