// SIGTERM and SIGINT as the agent's stop request. The handler only records
// the signal (a self-pipe), so one thread can wait for it without changing
// the signal mask that child programs would inherit.
#pragma once

#include <chrono>

namespace qv::platform {

// Installs the handlers once; later calls do nothing.
void installStopSignalHandlers();

// Waits up to `timeout` for SIGTERM or SIGINT; the signal number, or 0.
int waitForStopSignal(std::chrono::milliseconds timeout);

}  // namespace qv::platform
