// A command runner that answers from recorded outputs and remembers every call.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "core/runners.h"

namespace qv::testing {

class FakeRunner final : public CommandRunner {
 public:
  // Key: the program and its arguments joined by single spaces.
  void answer(const std::string& commandLine, std::string output, int exitCode = 0, bool completed = true) {
    std::lock_guard lock(mutex_);
    answers_[commandLine] = DependencyRunResult{std::move(output), exitCode, completed};
  }
  // Runs before each answer (outside the lock), e.g. to hold a call open.
  std::function<void(const std::string&)> onCall;

  BoundedRunResult runBoundedArgv(const std::string& program, const std::vector<std::string>& args) override {
    auto r = runDependencyCommand(program, args);
    return BoundedRunResult{r.output, r.completed && r.exitCode == 0, r.completed && r.exitCode != 0};
  }
  DependencyRunResult runDependencyCommand(const std::string& program, const std::vector<std::string>& args) override {
    std::string line = program;
    for (const auto& a : args) line += " " + a;
    if (onCall) onCall(line);
    std::lock_guard lock(mutex_);
    calls_.push_back(line);
    auto it = answers_.find(line);
    if (it == answers_.end()) return DependencyRunResult{"", -1, false};  // as if the program were missing
    return it->second;
  }
  std::vector<std::string> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }

 private:
  mutable std::mutex mutex_;
  std::map<std::string, DependencyRunResult> answers_;
  std::vector<std::string> calls_;
};

}  // namespace qv::testing
