/*
 * Exercises the command runners against real child processes. safeCommandEnvironment and
 * environmentValue reduce and read environment lists. The run functions execute programs under
 * deadlines, stop tokens and output caps, and the tests check that a timeout or stop ends the
 * whole process tree, grandchildren included. CappedBuffer and BoundedDependencyWriter are two
 * output sinks: one keeps a prefix and reports success, the other cuts the stream.
 * toolExecutionSafe judges a program file by its type, permissions and those of its directory.
 */
#include "core/runners.h"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace qv {
namespace {

using std::chrono::milliseconds;
using Strings = std::vector<std::string>;

// ---- environment ----

TEST(SafeCommandEnvironmentTest, ReducesToAllowList) {
  // In every row PATH comes first: it is upper-cased when spelled Path, and it becomes "PATH="
  // when it is absent or its value holds a NUL. Other allowed names follow in input order. Among
  // names that differ only in case, the first keeps its spelling and later ones are dropped. Any
  // other entry with a NUL is skipped, so a later clean one can win. LANGUAGE and names starting
  // LC_ are kept, while HOMEDIR, LANGX and XLC_ALL are dropped.
  struct Row {
    const char* what;
    Strings input;
    Strings expected;
  } rows[] = {
      {"PATH first, allowed names in order",
       {"HOME=/root", "PATH=/usr/bin", "LANG=C.UTF-8", "LC_ALL=C", "TZ=UTC"},
       {"PATH=/usr/bin", "HOME=/root", "LANG=C.UTF-8", "LC_ALL=C", "TZ=UTC"}},
      {"mixed-case Path becomes PATH=",
       {"Path=/opt/bin:/bin", "Home=/h"},
       {"PATH=/opt/bin:/bin", "Home=/h"}},
      {"no PATH at all", {"USER=qv"}, {"PATH=", "USER=qv"}},
      {"first PATH wins, later ones dropped", {"PATH=/a", "path=/b"}, {"PATH=/a"}},
      {"credentials and proxies dropped",
       {"QVWARDEN_TOKEN=secret", "HTTPS_PROXY=http://p:3128", "http_proxy=x",
        "AWS_SECRET_ACCESS_KEY=k", "PGPASSWORD=pw", "TMPDIR=/tmp"},
       {"PATH=", "TMPDIR=/tmp"}},
      {"NUL in a value dropped, a later clean entry taken",
       {std::string("LANG=C\0x", 8), "LANG=C.UTF-8"},
       {"PATH=", "LANG=C.UTF-8"}},
      {"NUL in PATH gives an empty PATH", {std::string("PATH=/bin\0/evil", 15)}, {"PATH="}},
      {"names differing only in case give one entry",
       {"TEMP=/t1", "temp=/t2", "Temp=/t3"},
       {"PATH=", "TEMP=/t1"}},
      {"malformed entries dropped",
       {"=HOME", "HOME", "LANGUAGE=de", "LC_=x"},
       {"PATH=", "LANGUAGE=de", "LC_=x"}},
      {"names that only start like allowed ones",
       {"HOMEDIR=/x", "LANGX=y", "XLC_ALL=z"},
       {"PATH="}},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(safeCommandEnvironment(row.input), row.expected) << row.what;
  }
}

// Lookup ignores case, takes the first match and splits at the first '=', so A=b=c gives "b=c"; an
// entry with no '=' and a missing name both give "", the same as EMPTY=.
TEST(SafeCommandEnvironmentTest, EnvironmentValueIgnoresCase) {
  Strings env = {"NOEQUALS", "Path=/first", "PATH=/second", "EMPTY=", "A=b=c"};
  EXPECT_EQ(environmentValue(env, "PATH"), "/first");
  EXPECT_EQ(environmentValue(env, "path"), "/first");
  EXPECT_EQ(environmentValue(env, "A"), "b=c");
  EXPECT_EQ(environmentValue(env, "EMPTY"), "");
  EXPECT_EQ(environmentValue(env, "NOEQUALS"), "");
  EXPECT_EQ(environmentValue(env, "MISSING"), "");
}

// The real child of a runner sees the reduced environment of the agent.
TEST(SafeCommandEnvironmentTest, ChildSeesReducedEnvironment) {
  ::setenv("QVWARDEN_TOKEN", "secret-token", 1);
  ::setenv("https_proxy", "http://proxy.invalid:3128", 1);
  ::setenv("LC_MESSAGES", "C", 1);
  // The three variables are removed again right after this one run; LC_MESSAGES checks that an
  // allowed name still reaches the child.
  auto result = SystemCommandRunner().runBoundedArgv("env", {});
  ::unsetenv("QVWARDEN_TOKEN");
  ::unsetenv("https_proxy");
  ::unsetenv("LC_MESSAGES");

  ASSERT_TRUE(result.success) << result.text;
  EXPECT_EQ(result.text.rfind("PATH=", 0), 0u) << result.text;
  EXPECT_EQ(result.text.find("secret-token"), std::string::npos);
  EXPECT_EQ(result.text.find("proxy"), std::string::npos);
  EXPECT_NE(result.text.find("LC_MESSAGES=C"), std::string::npos);
}

// The child's PATH decides nothing about which program runs.
TEST(SafeCommandEnvironmentTest, LookupUsesAgentPathNotChildPath) {
  testing::TempDir dir;
  // A script named env is planted in the directory the child's PATH names. The output proves the
  // real env ran instead, since it lists the environment rather than printing "planted". It also
  // shows the child got exactly PATH and HOME, with Path upper-cased and GITHUB_TOKEN dropped.
  dir.write("env", "#!/bin/sh\necho planted\n", 0755);
  Command command;
  command.program = "env";
  command.environment = safeCommandEnvironment({"Path=" + dir.path(), "HOME=/h", "GITHUB_TOKEN=t"});
  CappedBuffer out(4096);
  command.stdoutWriter = &out;
  auto outcome =
      runConfiguredCommand(CommandContext::withTimeout(std::chrono::seconds(20)), command);
  ASSERT_TRUE(outcome.ok()) << outcome.error;
  EXPECT_EQ(out.text(), "PATH=" + dir.path() + "\nHOME=/h\n");
}

// ---- deadlines and process trees ----

// Orphaned grandchildren are reparented to the test, so their end can be checked exactly.
void adoptOrphans() {
  // As a subreaper this process inherits orphaned descendants, so waitpid can collect them; the
  // setting lasts for the rest of the test process.
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
}

// Bounded poll: reaps every orphan that came back to us and is true once none
// is left alive.
bool allAdoptedGone() {
  // 500 rounds of 10 ms give about five seconds. waitpid(-1, WNOHANG) reaps whatever has exited,
  // returns 0 while some child still runs, and fails with ECHILD only when no child is left.
  for (int i = 0; i < 500; ++i) {
    pid_t r;
    while ((r = ::waitpid(-1, nullptr, WNOHANG)) > 0) {
    }
    if (r < 0 && errno == ECHILD) return true;
    ::usleep(10000);
  }
  return false;
}

bool exists(pid_t pid) {
  // Signal 0 sends nothing; a zombie still counts as existing, and EPERM means a process exists
  // that this one may not signal, so only ESRCH counts as gone.
  return ::kill(pid, 0) == 0 || errno != ESRCH;
}

std::vector<pid_t> readPids(const std::string& path) {
  std::istringstream in(testing::readWholeFile(path));
  std::vector<pid_t> pids;
  pid_t pid;
  while (in >> pid) pids.push_back(pid);
  return pids;
}

// `pidFile` holds the runner's child and a grandchild.
void expectTreeGone(const std::string& pidFile) {
  auto pids = readPids(pidFile);
  ASSERT_EQ(pids.size(), 2u) << "the script did not record its pids before the deadline";
  // The runner reaps its own child: not even a zombie is left of it.
  EXPECT_FALSE(exists(pids[0])) << "child " << pids[0] << " left behind";
  // Reaping the adopted orphans comes before the grandchild check, since an exited but unreaped
  // grandchild would still count as existing; the final kill keeps a survivor from outliving the
  // test.
  EXPECT_TRUE(allAdoptedGone()) << "a descendant survived";
  EXPECT_FALSE(exists(pids[1])) << "grandchild " << pids[1] << " survived";
  if (exists(pids[1])) ::kill(pids[1], SIGKILL);
}

// Each script writes the shell's pid and its background job's pid to $1, with "sh" filling $0. The
// rows cover a waiting shell, a shell that exited while its sleep holds the output pipe, and a
// grandchild ignoring TERM, HUP and INT. Each must end at the 1500 ms deadline with
// kCommandTimedOut, not as a failed run, and leave neither process.
TEST(RunnerDeadlineTest, DeadlineEndsTheWholeTree) {
  adoptOrphans();
  struct Row {
    const char* what;
    const char* script;  // must write "$$ $!" to $1
  } rows[] = {
      {"shell waiting for a background sleep", "sleep 60 & echo $$ $! > \"$1\"; wait"},
      {"shell gone, its background sleep holding the output",
       "sleep 60 & echo $$ $! > \"$1\"; exit 0"},
      {"grandchild ignoring termination",
       "sh -c 'trap \"\" TERM HUP INT; sleep 60' & echo $$ $! > \"$1\"; wait"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    testing::TempDir dir;
    std::string pidFile = dir.file("pids");
    RunLimits limits{milliseconds(1500), 65536, 16384};
    auto result = runBoundedArgvWithin(limits, "/bin/sh", {"-c", row.script, "sh", pidFile});
    EXPECT_EQ(result.text, kCommandTimedOut);
    EXPECT_FALSE(result.success);
    EXPECT_FALSE(result.failedRun);
    expectTreeGone(pidFile);
  }
}

// Output written before the 300 ms deadline, here "partial", is discarded: the timed-out
// dependency run gives empty output, exit code -1 and completed false.
TEST(RunnerDeadlineTest, DependencyDeadlineGivesNothing) {
  RunLimits limits{milliseconds(300), 1048576, 16384};
  auto result = runDependencyCommandWithin(limits, "/bin/sh", {"-c", "echo partial; sleep 60"});
  EXPECT_EQ(result.output, "");
  EXPECT_EQ(result.exitCode, -1);
  EXPECT_FALSE(result.completed);
}

TEST(RunnerDeadlineTest, StopRequestEndsTheTree) {
  adoptOrphans();
  testing::TempDir dir;
  std::string pidFile = dir.file("pids");
  Command command =
      makeCommand("/bin/sh", {"-c", "sleep 60 & echo $$ $! > \"$1\"; wait", "sh", pidFile});
  std::stop_source stop;
  // Waits up to about ten seconds for both pids, so the stop arrives while the tree is fully
  // running; with TimePoint::max as the deadline, the stop token is the only thing that can end
  // the run.
  std::jthread stopper([&] {
    for (int i = 0; i < 1000 && readPids(pidFile).size() < 2; ++i) ::usleep(10000);
    stop.request_stop();
  });
  auto outcome = runConfiguredCommand(
      CommandContext{CommandContext::TimePoint::max(), stop.get_token()}, command);
  stopper.join();
  EXPECT_EQ(outcome.kind, CommandOutcome::Kind::kCancelled);
  EXPECT_EQ(outcome.error, kCommandCancelled);
  // After a stop the command no longer holds a process.
  EXPECT_FALSE(command.process);
  expectTreeGone(pidFile);
}

// The marker exists only if the child started. Its absence shows that neither an already-stopped
// token nor an already-passed deadline (a negative timeout) launches anything. The two cases are
// told apart as kCancelled and kDeadlineExceeded.
TEST(RunnerDeadlineTest, EndedContextStartsNothing) {
  testing::TempDir dir;
  std::string marker = dir.file("ran");
  std::stop_source stop;
  stop.request_stop();
  Command command = makeCommand("/bin/sh", {"-c", "touch \"$1\"", "sh", marker});
  auto cancelled = runConfiguredCommand(
      CommandContext{CommandContext::TimePoint::max(), stop.get_token()}, command);
  EXPECT_EQ(cancelled.kind, CommandOutcome::Kind::kCancelled);
  auto expired = runConfiguredCommand(CommandContext::withTimeout(milliseconds(-1)), command);
  EXPECT_EQ(expired.kind, CommandOutcome::Kind::kDeadlineExceeded);
  EXPECT_EQ(expired.error, kCommandDeadlineExceeded);
  EXPECT_NE(::access(marker.c_str(), F_OK), 0);
}

// ---- output, text and failures ----

TEST(BoundedRunTest, OutputCaps) {
  // Caps are exact: 65536 bytes of stdout and 16384 of stderr succeed, and one byte more gives
  // kCommandOutputExceeded. The endless output of yes must be stopped. Overflow followed by exit 3
  // still reports the overflow. failedRun stays false in every row.
  struct Row {
    const char* what;
    const char* script;
    bool success;
    size_t textSize;  // when successful
  } rows[] = {
      {"stdout at the cap", "head -c 65536 /dev/zero | tr '\\0' a", true, 65536},
      {"stdout one byte over", "head -c 65537 /dev/zero | tr '\\0' a", false, 0},
      {"stderr at the cap", "head -c 16384 /dev/zero | tr '\\0' e >&2", true, 16384},
      {"stderr one byte over", "head -c 16385 /dev/zero | tr '\\0' e >&2", false, 0},
      {"endless stdout is stopped, not waited out", "yes", false, 0},
      {"over the cap, then exit 3", "head -c 70000 /dev/zero; exit 3", false, 0},
  };
  for (const auto& row : rows) {
    auto result = SystemCommandRunner().runBoundedArgv("/bin/sh", {"-c", row.script});
    EXPECT_EQ(result.success, row.success) << row.what;
    EXPECT_FALSE(result.failedRun) << row.what;
    if (row.success) {
      EXPECT_EQ(result.text.size(), row.textSize) << row.what;
    } else {
      EXPECT_EQ(result.text, kCommandOutputExceeded) << row.what;
    }
  }
}

// Both streams are trimmed and joined by one line feed, and an empty stdout adds no separator. A
// failing run reports its stderr if any, else "<program> failed", also for a signal or a program
// that is not found. cat returning "" at once shows stdin is empty. runArgv must give the same
// text and success.
TEST(BoundedRunTest, TextAndFailures) {
  struct Row {
    const char* what;
    std::string program;
    Strings args;
    std::string text;
    bool success;
    bool failedRun;
  } rows[] = {
      {"both streams trimmed and joined",
       "/bin/sh",
       {"-c", "printf '  out \\n\\n'; printf ' err\\n' >&2"},
       "out\nerr",
       true,
       false},
      {"only stderr leaves no stray line feed",
       "/bin/sh",
       {"-c", "echo ' warn ' >&2"},
       "warn",
       true,
       false},
      {"nothing at all", "/bin/sh", {"-c", "true"}, "", true, false},
      {"exit 3 without output", "/bin/sh", {"-c", "exit 3"}, "/bin/sh failed", false, true},
      {"exit 3 with a reason", "/bin/sh", {"-c", "echo boom >&2; exit 3"}, "boom", false, true},
      {"killed by a signal", "/bin/sh", {"-c", "kill -KILL $$"}, "/bin/sh failed", false, true},
      {"missing path", "/nonexistent/qv-tool", {}, "/nonexistent/qv-tool failed", false, true},
      {"missing bare name",
       "qv-no-such-tool",
       {"--version"},
       "qv-no-such-tool failed",
       false,
       true},
      {"stdin is empty, not inherited", "cat", {}, "", true, false},
  };
  for (const auto& row : rows) {
    auto result = SystemCommandRunner().runBoundedArgv(row.program, row.args);
    EXPECT_EQ(result.text, row.text) << row.what;
    EXPECT_EQ(result.success, row.success) << row.what;
    EXPECT_EQ(result.failedRun, row.failedRun) << row.what;
    auto argv = SystemCommandRunner().runArgv(row.program, row.args);
    EXPECT_EQ(argv.text, row.text) << row.what;
    EXPECT_EQ(argv.success, row.success) << row.what;
  }
}

// Dependency runs keep stdout untrimmed and leave stderr out, and a run that exits is completed
// with its exit code, whatever it is. A missing program, 1048577 bytes of stdout or 16385 of
// stderr gives empty output, -1 and not completed. run() returns the trimmed output of a completed
// run and "" otherwise.
TEST(DependencyRunTest, ResultsAndRun) {
  struct Row {
    const char* what;
    std::string program;
    Strings args;
    std::string output;
    int exitCode;
    bool completed;
    std::string runText;
  } rows[] = {
      {"success keeps the output untrimmed",
       "/bin/sh",
       {"-c", "printf '  a b \\n'; echo noise >&2"},
       "  a b \n",
       0,
       true,
       "a b"},
      {"exit 3 without output is still completed", "/bin/sh", {"-c", "exit 3"}, "", 3, true, ""},
      {"exit 3 keeps its output",
       "/bin/sh",
       {"-c", "echo partial; exit 3"},
       "partial\n",
       3,
       true,
       "partial"},
      {"missing program", "/nonexistent/qv-tool", {}, "", -1, false, ""},
      {"stdout over 1 MiB", "/bin/sh", {"-c", "head -c 1048577 /dev/zero"}, "", -1, false, ""},
      {"stderr over its cap",
       "/bin/sh",
       {"-c", "echo out; head -c 16385 /dev/zero >&2"},
       "",
       -1,
       false,
       ""},
  };
  for (const auto& row : rows) {
    auto result = SystemCommandRunner().runDependencyCommand(row.program, row.args);
    EXPECT_EQ(result.output, row.output) << row.what;
    EXPECT_EQ(result.exitCode, row.exitCode) << row.what;
    EXPECT_EQ(result.completed, row.completed) << row.what;
    EXPECT_EQ(SystemCommandRunner().run(row.program, row.args), row.runText) << row.what;
  }
  // Exactly at the cap is complete.
  auto full =
      SystemCommandRunner().runDependencyCommand("/bin/sh", {"-c", "head -c 1048576 /dev/zero"});
  EXPECT_TRUE(full.completed);
  EXPECT_EQ(full.output.size(), 1048576u);
}

// ---- writers ----

TEST(OutputWriterTest, CappedBuffer) {
  // CappedBuffer reports every write as fully taken, keeps only the first 10 bytes and sets
  // truncated once anything was dropped. Each chunk uses its own letter, so {6, 6} must store
  // "aaaaaabbbb". reset clears both the bytes and the flag.
  struct Row {
    const char* what;
    std::vector<size_t> writes;
    std::vector<size_t> reported;
    size_t stored;
    bool truncated;
  } rows[] = {
      {"25 bytes into 10", {25}, {25}, 10, true},
      {"exactly the limit", {10}, {10}, 10, false},
      {"two writes that fit", {4, 4}, {4, 4}, 8, false},
      {"second write crosses the limit", {6, 6}, {6, 6}, 10, true},
      {"writes after it is full", {10, 3}, {10, 3}, 10, true},
  };
  for (const auto& row : rows) {
    CappedBuffer buffer(10);
    std::string expected;
    for (size_t i = 0; i < row.writes.size(); ++i) {
      std::string chunk(row.writes[i], static_cast<char>('a' + i));
      expected += chunk;
      auto result = buffer.write(chunk);
      EXPECT_EQ(result.count, row.reported[i]) << row.what;
      EXPECT_TRUE(result.error.empty()) << row.what;
    }
    EXPECT_EQ(buffer.length(), row.stored) << row.what;
    EXPECT_EQ(buffer.text(), expected.substr(0, row.stored)) << row.what;
    EXPECT_EQ(buffer.truncated(), row.truncated) << row.what;
  }
  CappedBuffer buffer(10);
  buffer.write(std::string(25, 'x'));
  buffer.reset();
  EXPECT_EQ(buffer.length(), 0u);
  EXPECT_FALSE(buffer.truncated());
  EXPECT_EQ(buffer.write("abc").count, 3u);
  EXPECT_EQ(buffer.text(), "abc");
}

TEST(OutputWriterTest, BoundedDependencyWriter) {
  // BoundedDependencyWriter reports only the bytes it stored, so {6, 6} gives 6 then 4. The write
  // that passes the limit returns kDependencyOutputLimitError, as the 1-byte write after a full 10
  // does, with a count of 0.
  struct Row {
    const char* what;
    std::vector<size_t> writes;
    std::vector<size_t> counts;
    size_t stored;
    bool overflow;
  } rows[] = {
      {"25 bytes into 10", {25}, {10}, 10, true},
      {"exactly the limit", {10}, {10}, 10, false},
      {"one more after the limit", {10, 1}, {10, 0}, 10, true},
      {"second write crosses the limit", {6, 6}, {6, 4}, 10, true},
  };
  for (const auto& row : rows) {
    BoundedDependencyWriter writer(10);
    for (size_t i = 0; i < row.writes.size(); ++i) {
      auto result = writer.write(std::string(row.writes[i], 'x'));
      EXPECT_EQ(result.count, row.counts[i]) << row.what;
      bool lastAndOver = row.overflow && i + 1 == row.writes.size();
      EXPECT_EQ(result.error, lastAndOver ? std::string(kDependencyOutputLimitError) : "")
          << row.what;
    }
    EXPECT_EQ(writer.length(), row.stored) << row.what;
    EXPECT_EQ(writer.overflow(), row.overflow) << row.what;
  }
}

// What each writer does to a real child that writes more than a pipe holds.
TEST(OutputWriterTest, WritersAgainstARealChild) {
  // With CappedBuffer all stdout is drained and dropped past 10 bytes, so stderr's final "done"
  // arrives in full; BoundedDependencyWriter keeps the same 10 bytes but takes away the run's
  // success.
  const std::string script = "head -c 300000 /dev/zero; echo done >&2";
  {
    CappedBuffer out(10), err(100);
    Command command = makeCommand("/bin/sh", {"-c", script});
    command.stdoutWriter = &out;
    command.stderrWriter = &err;
    auto outcome =
        runConfiguredCommand(CommandContext::withTimeout(std::chrono::seconds(20)), command);
    // The child never notices the cap: it runs to its end and succeeds.
    EXPECT_TRUE(outcome.ok()) << outcome.error;
    EXPECT_EQ(out.length(), 10u);
    EXPECT_TRUE(out.truncated());
    EXPECT_EQ(err.text(), "done\n");
  }
  {
    BoundedDependencyWriter out(10);
    Command command = makeCommand("/bin/sh", {"-c", "head -c 300000 /dev/zero"});
    command.stdoutWriter = &out;
    auto outcome =
        runConfiguredCommand(CommandContext::withTimeout(std::chrono::seconds(20)), command);
    // The stream is cut: never reported as a clean success.
    EXPECT_FALSE(outcome.ok());
    EXPECT_TRUE(out.overflow());
    EXPECT_EQ(out.length(), 10u);
  }
}

// ---- tool trust ----

TEST(ToolExecutionSafeTest, OnlyFilesNobodyElseCanChange) {
  testing::TempDir dir;  // private to us: 0700
  std::string safe = dir.write("bin/tool", "#!/bin/sh\n", 0755);
  // bin is set to 0755 so the safe tool's directory is writable only by its owner. The open and
  // sticky directories are opened to 0777 and 01777 to show that a world-writable parent is
  // refused, even with the sticky bit.
  ASSERT_EQ(::chmod(dir.file("bin").c_str(), 0755), 0);
  std::string groupWritable = dir.write("bin/gw-tool", "#!/bin/sh\n", 0755);
  ASSERT_EQ(::chmod(groupWritable.c_str(), 0775), 0);
  std::string planted = dir.write("open/tool", "#!/bin/sh\n", 0755);
  ASSERT_EQ(::chmod(dir.file("open").c_str(), 0777), 0);
  std::string sticky = dir.write("sticky/tool", "#!/bin/sh\n", 0755);
  ASSERT_EQ(::chmod(dir.file("sticky").c_str(), 01777), 0);
  ASSERT_EQ(::symlink(safe.c_str(), dir.file("bin/link").c_str()), 0);
  ASSERT_EQ(::symlink(planted.c_str(), dir.file("bin/link-to-open").c_str()), 0);
  ASSERT_EQ(::symlink(dir.file("bin/none").c_str(), dir.file("bin/dangling").c_str()), 0);

  // Symlinks are judged by their target: a link to the safe file passes. A link into the open
  // directory, a dangling link, a missing file, a directory, a group-writable file and an empty
  // path are refused.
  struct Row {
    const char* what;
    std::string path;
    bool safe;
  } rows[] = {
      {"private regular file", safe, true},
      {"system tool", "/bin/sh", true},
      {"symlink to a safe file", dir.file("bin/link"), true},
      {"file in a world-writable directory", planted, false},
      {"file in a sticky world-writable directory", sticky, false},
      {"symlink to a file in a world-writable directory", dir.file("bin/link-to-open"), false},
      {"group-writable file", groupWritable, false},
      {"missing file", dir.file("bin/none"), false},
      {"dangling symlink", dir.file("bin/dangling"), false},
      {"directory", dir.file("bin"), false},
      {"empty path", "", false},
  };
  for (const auto& row : rows) EXPECT_EQ(toolExecutionSafe(row.path), row.safe) << row.what;

  // Owned by somebody else (only root can hand a file away to check this).
  if (::geteuid() == 0) {
    std::string foreign = dir.write("bin/foreign", "#!/bin/sh\n", 0755);
    ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
    EXPECT_FALSE(toolExecutionSafe(foreign));
  }
}

TEST(ToolExecutionSafeTest, TerminateWithoutProcessIsANoOp) {
  // makeCommand only builds the command and starts nothing, so terminating its tree must succeed
  // with no process to end.
  Command command = makeCommand("/bin/true", {});
  EXPECT_TRUE(terminateCommandTree(command).has_value());
}

}  // namespace
}  // namespace qv
