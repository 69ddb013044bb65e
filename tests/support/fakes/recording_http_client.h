// An HttpClient that sends nothing: it records each request and answers from
// a script of results (the last one repeated; 200 with no body when empty),
// so callers' requests and their handling of answers and errors are checked
// without a network.
#pragma once

#include <mutex>
#include <utility>
#include <vector>

#include "core/http_client.h"

namespace qv::testing {

class RecordingHttpClient final : public HttpClient {
 public:
  RecordingHttpClient() = default;
  explicit RecordingHttpClient(std::vector<Result<OutboundAnswer>> script)
      : script_(std::move(script)) {}

  Result<OutboundAnswer> send(const OutboundRequest& request) override {
    std::lock_guard lock(mutex_);
    requests_.push_back(request);
    if (script_.empty()) {
      OutboundAnswer fine;
      fine.status = 200;
      return fine;
    }
    size_t at = next_ < script_.size() ? next_ : script_.size() - 1;
    ++next_;
    return script_[at];
  }

  // Replaces the script and starts it from its first entry.
  void answer(std::vector<Result<OutboundAnswer>> script) {
    std::lock_guard lock(mutex_);
    script_ = std::move(script);
    next_ = 0;
  }
  std::vector<OutboundRequest> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    requests_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Result<OutboundAnswer>> script_;
  size_t next_ = 0;
  std::vector<OutboundRequest> requests_;
};

}  // namespace qv::testing
