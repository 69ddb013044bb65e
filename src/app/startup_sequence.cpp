/*
 * Runs steps in order while counting in started_ how many have begun. Both the failure path and
 * teardown use that count to undo exactly those steps in reverse.
 */
#include "app/startup_sequence.h"

#include "core/log.h"

namespace qv {

StartupSequence::StartupSequence(std::vector<StartupStep> steps) : steps_(std::move(steps)) {}

StartupSequence::~StartupSequence() { teardown(); }

int StartupSequence::start() { return startBefore({}); }

int StartupSequence::startBefore(std::string_view before) {
  // started_ is a member, so a start() after startBefore resumes at the step it stopped before
  // instead of rerunning earlier ones.
  for (; started_ < steps_.size(); ++started_) {
    const StartupStep& step = steps_[started_];
    if (!before.empty() && step.name == before) break;
    if (Status st = step.start(); !st) {
      if (!st.error().message.empty()) log::error("startup", st.error().message);
      // The failing step was never counted, so its own teardown does not run.
      teardown();
      return step.failureStatus;
    }
  }
  return 0;
}

void StartupSequence::teardown() {
  // Decrementing before each call leaves started_ at 0, so a repeated teardown, including the
  // destructor's, does nothing.
  while (started_ > 0) {
    --started_;
    if (steps_[started_].teardown) steps_[started_].teardown();
  }
}

std::vector<std::string> StartupSequence::names() const {
  std::vector<std::string> out;
  for (const auto& step : steps_) out.push_back(step.name);
  return out;
}

}  // namespace qv
