// An id source that hands out "id-1", "id-2", ... (or nothing when told to
// fail), so tests know the ids of what they create.
#pragma once

#include <atomic>
#include <optional>
#include <string>

#include "core/id_source.h"

namespace qv::testing {

class FixedIdSource final : public IdSource {
 public:
  std::optional<std::string> newID() override {
    if (fail) return std::nullopt;
    return "id-" + std::to_string(++next_);
  }
  std::atomic<bool> fail{false};

 private:
  std::atomic<int> next_{0};
};

}  // namespace qv::testing
