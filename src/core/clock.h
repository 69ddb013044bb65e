// Time source for every component: wall time for records, monotonic time for
// intervals, and an interruptible sleep so loops stop promptly and tests can
// drive time without waiting.
#pragma once

#include <chrono>
#include <stop_token>

namespace qv {

class Clock {
 public:
  using WallTime = std::chrono::system_clock::time_point;
  using MonoTime = std::chrono::steady_clock::time_point;

  virtual ~Clock() = default;
  virtual WallTime now() = 0;
  virtual MonoTime monotonic() = 0;
  // Sleeps for `duration` or until `stop` is requested; false when stopped early.
  virtual bool sleepFor(std::chrono::nanoseconds duration, std::stop_token stop = {}) = 0;
};

// The real clock.
class SystemClock final : public Clock {
 public:
  WallTime now() override;
  MonoTime monotonic() override;
  bool sleepFor(std::chrono::nanoseconds duration, std::stop_token stop = {}) override;
};

}  // namespace qv
