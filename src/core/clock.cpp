#include "core/clock.h"

#include <condition_variable>
#include <mutex>

namespace qv {

Clock::WallTime SystemClock::now() { return std::chrono::system_clock::now(); }

Clock::MonoTime SystemClock::monotonic() { return std::chrono::steady_clock::now(); }

bool SystemClock::sleepFor(std::chrono::nanoseconds duration, std::stop_token stop) {
  std::mutex mutex;
  std::condition_variable_any wake;
  std::unique_lock lock(mutex);
  // wait_for with a stop token returns early when a stop is requested.
  wake.wait_for(lock, stop, duration, [] { return false; });
  return !stop.stop_requested();
}

}  // namespace qv
