// A broker client that remembers every request and answers each with the
// Outcome it was given, so tests see what would have reached the broker.
#pragma once

#include <mutex>
#include <utility>
#include <vector>

#include "actions/privilege_broker_client.h"

namespace qv::testing {

class FakeBrokerClient final : public broker::BrokerClient {
 public:
  Outcome call(const broker::BrokerRequest& request) override {
    std::lock_guard lock(mutex_);
    requests_.push_back(request);
    return answer_;
  }

  void setAnswer(Outcome answer) {
    std::lock_guard lock(mutex_);
    answer_ = std::move(answer);
  }

  std::vector<broker::BrokerRequest> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  mutable std::mutex mutex_;
  Outcome answer_{"", true};
  std::vector<broker::BrokerRequest> requests_;
};

}  // namespace qv::testing
