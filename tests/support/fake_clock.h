// A clock that tests move by hand; sleeping advances it at once.
#pragma once

#include <atomic>
#include <chrono>
#include <mutex>

#include "core/clock.h"

namespace qv::testing {

class FakeClock final : public Clock {
 public:
  explicit FakeClock(WallTime start = WallTime{std::chrono::seconds{1765800000}});

  WallTime now() override;
  MonoTime monotonic() override;
  bool sleepFor(std::chrono::nanoseconds duration, std::stop_token stop = {}) override;

  void advance(std::chrono::nanoseconds by);
  void setWall(WallTime t);
  // Total time slept through sleepFor, to check what a loop waited for.
  std::chrono::nanoseconds slept() const;

 private:
  mutable std::mutex mutex_;
  WallTime wall_;
  MonoTime mono_;
  std::chrono::nanoseconds slept_{0};
};

}  // namespace qv::testing
