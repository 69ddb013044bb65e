// SIGTERM and SIGINT as the agent's stop request: blocked in every thread
// (call before starting any), then taken synchronously by one waiting thread.
#pragma once

#include <chrono>

namespace qv::platform {

// Blocks SIGTERM and SIGINT in the calling thread and in threads it starts later.
void blockStopSignals();

// Waits up to `timeout` for SIGTERM or SIGINT; the signal number, or 0.
int waitForStopSignal(std::chrono::milliseconds timeout);

}  // namespace qv::platform
