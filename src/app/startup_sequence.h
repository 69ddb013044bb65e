// An ordered start-up: named steps run one after another, each returning a
// Status; the first that fails ends start-up with its one error line and its
// exit status, and the teardown of every step that did start runs in
// reverse order. The agent's own order is the list in agent.cpp.
//
//   StartupSequence seq({{"audit trail", 1, [&] { return openAudit(); }, [&] { closeAudit(); }},
//                        {"server", 1, [&] { return buildServer(); }, {}}});
//   if (int status = seq.start(); status != 0) return status;
//   ...
//   seq.teardown();
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace qv {

struct StartupStep {
  std::string name;
  // The process's exit status when this step fails.
  int failureStatus = 1;
  // The step; a failure's message is the whole line written (for example
  // "qvwarden: TLS cert error: ..."); an empty message writes nothing.
  std::function<Status()> start;
  // Undoes the step at shutdown; may be empty.
  std::function<void()> teardown;
};

class StartupSequence {
 public:
  explicit StartupSequence(std::vector<StartupStep> steps);
  ~StartupSequence();
  StartupSequence(const StartupSequence&) = delete;
  StartupSequence& operator=(const StartupSequence&) = delete;

  // Runs the steps in order; 0 when all started. On a failure the error line
  // goes to the log, the started steps are torn down, and the failing step's
  // exit status is returned.
  int start();
  // The same, stopping before the step named `before` (it and the later
  // steps do not run); for drivers that assemble without serving.
  int startBefore(std::string_view before);
  // Tears down the started steps, last first; later calls do nothing.
  void teardown();

  std::vector<std::string> names() const;

 private:
  std::vector<StartupStep> steps_;
  size_t started_ = 0;
};

}  // namespace qv
