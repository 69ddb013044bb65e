// Start-up as ordered steps: they run in order, the first failure ends
// start-up with its line and exit status, and exactly the steps that had
// started are torn down, last first.
#include "app/startup_sequence.h"

#include <gtest/gtest.h>

#include "core/log.h"

namespace qv {
namespace {

struct Recorder {
  std::vector<std::string> calls;

  StartupStep step(std::string name, int status, bool fails, bool withTeardown = true) {
    StartupStep s{name, status, [this, name, fails]() -> Status {
                    calls.push_back("start " + name);
                    if (fails) return fail("qvwarden: " + name + " error: broken");
                    return ok();
                  },
                  {}};
    if (withTeardown) s.teardown = [this, name] { calls.push_back("stop " + name); };
    return s;
  }
};

TEST(StartupSequence, RunsInOrderAndTearsDownInReverse) {
  struct Case {
    const char* name;
    int failAt;  // index of the failing step, -1 for none
    int wantStatus;
    std::vector<std::string> wantCalls;  // through start() and teardown()
    std::vector<std::string> wantLines;
  } cases[] = {
      {"all start; teardown reverses",
       -1,
       0,
       {"start a", "start b", "start c", "stop c", "stop b", "stop a"},
       {}},
      {"first step fails: nothing to undo", 0, 2, {"start a"}, {"qvwarden: a error: broken"}},
      {"middle step fails: only the earlier ones are undone",
       1,
       1,
       {"start a", "start b", "stop a"},
       {"qvwarden: b error: broken"}},
      {"last step fails",
       2,
       1,
       {"start a", "start b", "start c", "stop b", "stop a"},
       {"qvwarden: c error: broken"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CapturingLogSink log;
    Recorder r;
    StartupSequence seq({r.step("a", 2, c.failAt == 0), r.step("b", 1, c.failAt == 1),
                         r.step("c", 1, c.failAt == 2)});
    EXPECT_EQ(seq.start(), c.wantStatus);
    seq.teardown();
    seq.teardown();  // a second teardown does nothing
    EXPECT_EQ(r.calls, c.wantCalls);
    EXPECT_EQ(log.texts(), c.wantLines);
    for (const auto& line : log.lines()) EXPECT_EQ(line.level, LogLevel::kError);
  }
}

TEST(StartupSequence, StepsWithoutTeardownAreSkippedAndDestructionTearsDown) {
  Recorder r;
  {
    StartupSequence seq({r.step("a", 1, false), r.step("b", 1, false, false)});
    EXPECT_EQ(seq.names(), (std::vector<std::string>{"a", "b"}));
    ASSERT_EQ(seq.start(), 0);
  }
  EXPECT_EQ(r.calls, (std::vector<std::string>{"start a", "start b", "stop a"}));
}

}  // namespace
}  // namespace qv
