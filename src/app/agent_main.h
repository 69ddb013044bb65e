// The executable's entry: mode selection, then a one-shot mode or the agent.
#pragma once

namespace qv {

int agentMain(int argc, const char* const* argv);

}  // namespace qv
