// New random identifiers: 32 lower-case hex digits from 16 bytes of the
// kernel's random source. An interface so tests can hand out fixed ids.
#pragma once

#include <optional>
#include <string>

namespace qv {

class IdSource {
 public:
  virtual ~IdSource() = default;
  // nullopt when no randomness could be had.
  virtual std::optional<std::string> newID() = 0;
};

class RandomIdSource final : public IdSource {
 public:
  std::optional<std::string> newID() override;
};

}  // namespace qv
