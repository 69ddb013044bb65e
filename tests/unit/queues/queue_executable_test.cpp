/*
 * Tests queueExecutable and queueCommand. queueExecutable looks a bare tool name up in a
 * colon-separated search path and returns the full path of the first acceptable file, or an empty
 * string. queueCommand runs that program through a runner and turns its output, exit code and
 * completion flag into either an ok output or an error message. FakeRunner answers are keyed by
 * the whole command line, which is the program path followed by space-separated arguments.
 */
#include "queues/queue_executable.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "queues/queue_command.h"
#include "support/fakes/fake_runner.h"
#include "support/temp_dir.h"

namespace qv::queues {
namespace {

constexpr const char* kTool = "qv-queue-tool-probe";

TEST(QueueExecutable, TakesTheFirstTrustedFileInPathOrder) {
  testing::TempDir dir;
  std::string first = dir.write(std::string("first/") + kTool, "#!/bin/sh\n", 0755);
  dir.write(std::string("second/") + kTool, "#!/bin/sh\n", 0755);
  std::string path = dir.file("first") + ":" + dir.file("second");
  // Swapping the two entries swaps the result, so order in the path, not file content, decides the
  // winner.
  EXPECT_EQ(queueExecutable(kTool, path), first);
  EXPECT_EQ(queueExecutable(kTool, dir.file("second") + ":" + dir.file("first")),
            dir.file(std::string("second/") + kTool));
}

TEST(QueueExecutable, SkipsRelativeEntriesDirectoriesAndWritableFiles) {
  testing::TempDir dir;
  std::string good = dir.write(std::string("good/") + kTool, "#!/bin/sh\n", 0755);
  dir.write(std::string("relative/") + kTool, "#!/bin/sh\n", 0755);
  std::filesystem::create_directories(dir.file(std::string("isdir/") + kTool));
  dir.write(std::string("groupw/") + kTool, "#!/bin/sh\n", 0775);
  ::chmod(dir.file(std::string("groupw/") + kTool).c_str(), 0775);  // past the umask
  std::string relative =
      std::filesystem::relative(dir.file("relative"), std::filesystem::current_path()).string();
  ASSERT_NE(relative.front(), '/');
  // Four entries are rejected before good is reached: the relative entry, the empty entry between
  // the double colon, a directory carrying the tool's name, and the group-writable file. Without
  // good, the next expectation shows the lookup returns empty.
  std::string path = relative + "::" + dir.file("isdir") + ":" + dir.file("groupw") + ":" + dir.file("good");
  EXPECT_EQ(queueExecutable(kTool, path), good);
  EXPECT_EQ(queueExecutable(kTool, relative + ":" + dir.file("isdir") + ":" + dir.file("groupw")), "");
}

TEST(QueueExecutable, KeepsTheNameALinkWasFoundBy) {
  testing::TempDir dir;
  std::string target = dir.write("real/wrapper", "#!/bin/sh\n", 0755);
  std::filesystem::create_directories(dir.file("bin"));
  std::filesystem::create_symlink(target, dir.file("bin/rabbitmqctl"));
  // The result is the link under bin, not its resolved target under real, so callers run the
  // program by the name it was found by.
  EXPECT_EQ(queueExecutable("rabbitmqctl", dir.file("bin")), dir.file("bin/rabbitmqctl"));
}

TEST(QueueExecutable, RefusesNamesWithADirectoryPart) {
  testing::TempDir dir;
  dir.write(std::string("bin/") + kTool, "#!/bin/sh\n", 0755);
  // Each of these names returns empty even though bin/<tool> exists under the searched directory.
  for (std::string name : {std::string("bin/") + kTool, std::string("/bin/sh"), std::string(".."),
                           std::string(".")}) {
    EXPECT_EQ(queueExecutable(name, dir.path()), "") << name;
  }
}

TEST(QueueCommand, ReportsMissingFailedAndUnfinishedRuns) {
  testing::TempDir dir;
  std::string program = dir.write(std::string("bin/") + kTool, "#!/bin/sh\n", 0755);
  std::string searchPath = dir.file("bin");
  testing::FakeRunner runner;
  // The long row expects the error to be the first 500 characters of the trimmed output, which
  // holds 600 x's. The refused row shows surrounding spaces and blank lines are trimmed. Both a
  // whitespace-only failure and an unfinished run fall back to "did not complete".
  std::string longOutput = "  " + std::string(600, 'x') + "\n";
  struct Case {
    std::string arg;
    std::string output;
    int exitCode;
    bool completed;
    bool ok;
    std::string want;  // output on success, error otherwise
  } cases[] = {
      {"fine", "line\n", 0, true, true, "line\n"},
      {"refused", " Only root or rabbitmq should run rabbitmqctl\n\n", 1, true, false,
       "Only root or rabbitmq should run rabbitmqctl"},
      {"long", longOutput, 2, true, false, std::string(500, 'x')},
      {"silent", "\n", 1, true, false, std::string(kTool) + " did not complete"},
      {"timeout", "", -1, false, false, std::string(kTool) + " did not complete"},
  };
  for (const auto& c : cases) {
    runner.answer(program + " " + c.arg, c.output, c.exitCode, c.completed);
    auto result = queueCommand(runner, searchPath, kTool, {c.arg});
    EXPECT_EQ(result.ok, c.ok) << c.arg;
    EXPECT_EQ(c.ok ? result.output : result.error, c.want) << c.arg;
  }
  // Nothing by this name exists in the search path, so no runner answer is set and none is needed.
  auto missing = queueCommand(runner, searchPath, "kafka-consumer-groups.sh", {});
  EXPECT_FALSE(missing.ok);
  EXPECT_EQ(missing.error, "kafka-consumer-groups.sh is not installed on this server");
}

}  // namespace
}  // namespace qv::queues
