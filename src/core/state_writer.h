// Writes one private state file. Stores take a StateWriter& so tests can make
// a write fail at a chosen moment; PrivateStateWriter is the real, atomic and
// verified writer.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace qv {

class StateWriter {
 public:
  virtual ~StateWriter() = default;
  virtual Status write(const std::string& path, std::string_view content) = 0;
};

class PrivateStateWriter final : public StateWriter {
 public:
  Status write(const std::string& path, std::string_view content) override;
};

}  // namespace qv
