// An ingest pusher that records every push and answers from a script (the
// next scripted status, success once the script runs out), for tests of the
// monitor loop without a control server.
#pragma once

#include <deque>
#include <functional>
#include <mutex>
#include <vector>

#include "base/result.h"
#include "metrics/metrics_snapshot.h"
#include "monitor/ingest_pusher.h"

namespace qv::testing {

struct IngestPush {
  MetricsSnapshot snapshot;
  std::vector<monitor::Event> events;
};

class RecordingIngestPusher final : public monitor::IngestPusher {
 public:
  Status pushIngest(const MetricsSnapshot& snapshot,
                    const std::vector<monitor::Event>& events) override {
    std::function<void()> during;
    Status answer = ok();
    {
      std::lock_guard lock(mutex_);
      pushes_.push_back({snapshot, events});
      if (!script_.empty()) {
        answer = script_.front();
        script_.pop_front();
      }
      during = duringPush_;
    }
    // Outside the lock: the hook may append to the event store, as another
    // thread would while a real push waits on the network.
    if (during) during();
    return answer;
  }

  // The answers of the next pushes, in order.
  void script(std::vector<Status> answers) {
    std::lock_guard lock(mutex_);
    script_.assign(answers.begin(), answers.end());
  }
  void failNext(int times = 1) {
    std::lock_guard lock(mutex_);
    for (int i = 0; i < times; ++i) {
      script_.push_back(fail(ErrorKind::kUnavailable, "control returned 503"));
    }
  }
  // Runs inside every push, before it answers.
  void duringPush(std::function<void()> hook) {
    std::lock_guard lock(mutex_);
    duringPush_ = std::move(hook);
  }

  std::vector<IngestPush> pushes() const {
    std::lock_guard lock(mutex_);
    return pushes_;
  }

 private:
  mutable std::mutex mutex_;
  std::deque<Status> script_;
  std::function<void()> duringPush_;
  std::vector<IngestPush> pushes_;
};

}  // namespace qv::testing
