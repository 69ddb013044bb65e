// How the collectors read a tool's answer: the dependency runner's standard
// output, trimmed, when the program finished within its limits (whatever its
// exit status), else the empty text.
#pragma once

#include <string>
#include <vector>

#include "core/runners.h"
#include "core/text.h"

namespace qv {

inline std::string runTrimmed(CommandRunner& runner, const std::string& program,
                              const std::vector<std::string>& args) {
  auto r = runner.runDependencyCommand(program, args);
  return r.completed ? std::string(trimSpace(r.output)) : std::string();
}

}  // namespace qv
