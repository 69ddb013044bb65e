// The one shape of every background loop: `runOnce()` does one cycle, and a
// thread started by the agent after serving begins calls it, then sleeps
// through the Clock until the next cycle. A stop request ends the sleep at
// once and the loop returns after the cycle in progress; `wake()` starts the
// next cycle early (for example when new work was queued). Tests call
// `runOnce()` directly and never start the thread.
//
//   class Sampler final : public BackgroundService {
//    public:
//     explicit Sampler(Clock& clock) : BackgroundService("sampler", clock) {}
//     ~Sampler() override { stop(); }
//     void runOnce(std::stop_token stop) override { ... }
//     std::chrono::nanoseconds interval() const override { return std::chrono::minutes(1); }
//   };
#pragma once

#include <chrono>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>

#include "core/clock.h"

namespace qv {

class BackgroundService {
 public:
  BackgroundService(std::string name, Clock& clock);
  // Derived classes call stop() in their own destructor, so the thread never
  // runs a cycle of a half-destroyed object.
  virtual ~BackgroundService();
  BackgroundService(const BackgroundService&) = delete;
  BackgroundService& operator=(const BackgroundService&) = delete;

  const std::string& name() const { return name_; }

  // One cycle; `stop` is requested when the agent shuts down, and a long
  // cycle should give up at the next safe point.
  virtual void runOnce(std::stop_token stop) = 0;
  // How long to sleep after a cycle; read again after every cycle.
  virtual std::chrono::nanoseconds interval() const = 0;

  // Starts the thread (once; later calls do nothing).
  void start();
  // Asks the loop to end and waits for it; idempotent, and safe before start().
  void stop();
  // Starts the next cycle without waiting out the interval.
  void wake();

 private:
  void loop(std::stop_token stop);

  std::string name_;
  Clock& clock_;
  std::mutex mutex_;
  std::stop_source sleep_;  // the current sleep's interruption; renewed every cycle
  bool wakePending_ = false;
  std::jthread thread_;
};

}  // namespace qv
