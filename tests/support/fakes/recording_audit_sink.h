// An audit sink that keeps every record, for tests that check what a store
// or dispatcher audited.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/audit_sink.h"

namespace qv::testing {

// One audit call's arguments copied into owned strings; the defaulted equality lets a test compare
// records() against a whole expected list in one check.
struct AuditRecord {
  std::string op;
  std::string target;
  std::string result;
  bool ok = false;

  bool operator==(const AuditRecord&) const = default;
};

class RecordingAuditSink final : public AuditSink {
 public:
  void append(std::string_view op, std::string_view target, std::string_view result,
              bool ok) override {
    std::lock_guard lock(mutex_);
    // The views are copied because the caller's buffers need not outlive the call; appending under
    // the lock keeps every record from concurrent callers, in call order.
    records_.push_back({std::string(op), std::string(target), std::string(result), ok});
  }

  std::vector<AuditRecord> records() const {
    std::lock_guard lock(mutex_);
    return records_;
  }

  std::vector<std::string> ops() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    // Only the op of each record, in append order, for tests that check which operations were
    // audited and not their targets or results.
    for (const auto& r : records_) out.push_back(r.op);
    return out;
  }

  void clear() {
    std::lock_guard lock(mutex_);
    records_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<AuditRecord> records_;
};

}  // namespace qv::testing
