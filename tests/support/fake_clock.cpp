/*
 * Keeps wall and monotonic time under one mutex and moves them only when a test advances them or
 * code sleeps.
 */
#include "fake_clock.h"

namespace qv::testing {

FakeClock::FakeClock(WallTime start) : wall_(start), mono_(MonoTime{std::chrono::hours{1000}}) {}

Clock::WallTime FakeClock::now() {
  std::lock_guard lock(mutex_);
  return wall_;
}

Clock::MonoTime FakeClock::monotonic() {
  std::lock_guard lock(mutex_);
  return mono_;
}

bool FakeClock::sleepFor(std::chrono::nanoseconds duration, std::stop_token stop) {
  // A stop already requested returns false without moving time.
  if (stop.stop_requested()) return false;
  std::lock_guard lock(mutex_);
  // The cast drops any part finer than the wall clock's resolution; the monotonic time and slept
  // total take the full duration.
  wall_ += std::chrono::duration_cast<WallTime::duration>(duration);
  mono_ += duration;
  slept_ += duration;
  return true;
}

void FakeClock::advance(std::chrono::nanoseconds by) {
  std::lock_guard lock(mutex_);
  wall_ += std::chrono::duration_cast<WallTime::duration>(by);
  mono_ += by;
}

void FakeClock::setWall(WallTime t) {
  std::lock_guard lock(mutex_);
  wall_ = t;
}

std::chrono::nanoseconds FakeClock::slept() const {
  std::lock_guard lock(mutex_);
  return slept_;
}

}  // namespace qv::testing
