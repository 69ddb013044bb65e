// A state writer that writes for real (the private atomic writer) until told
// to fail, then refuses every write; it counts the writes it was asked for.
#pragma once

#include <atomic>
#include <string>
#include <string_view>

#include "core/state_writer.h"

namespace qv::testing {

class ScriptedStateWriter final : public StateWriter {
 public:
  Status write(const std::string& path, std::string_view content) override {
    ++writes;
    if (failing) return fail("write " + path + ": injected failure");
    return real_.write(path, content);
  }
  std::atomic<bool> failing{false};
  std::atomic<int> writes{0};

 private:
  PrivateStateWriter real_;
};

}  // namespace qv::testing
