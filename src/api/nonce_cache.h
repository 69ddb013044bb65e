// The replay cache of signed requests: every nonce accepted in the last two
// minutes, shared by all keys, bounded in count. Not locked itself; the key
// store holds its own lock around every call.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/clock.h"

namespace qv::api {

inline constexpr std::chrono::seconds kNonceHorizon{120};
inline constexpr size_t kMaxRememberedNonces = 4096;

class NonceCache {
 public:
  // Forgets nonces older than the horizon, then remembers `nonce` at `now`;
  // false for a nonce still remembered or when the cache is full.
  bool registerNonce(std::string_view nonce, Clock::WallTime now);
  size_t size() const { return byNonce_.size(); }

 private:
  std::unordered_map<std::string, Clock::WallTime> byNonce_;
  std::multimap<Clock::WallTime, std::string> byTime_;
};

}  // namespace qv::api
