// The replay cache of signed requests: every nonce accepted in the last two
// minutes, remembered per signing key. Each key has a bounded share, so one
// key's flood fills only its own share and is refused ("nonce replay") alone
// while every other key goes on; the total is bounded as well. A nonce still
// remembered is never accepted again, whatever the load. Not locked itself;
// the key store holds its own lock around every call.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "core/clock.h"

namespace qv::api {

inline constexpr std::chrono::seconds kNonceHorizon{120};
// One key's share: about 17 signed requests a second over the horizon, more
// than the request budgets let one key's source make in every class at once.
inline constexpr size_t kNoncesPerKey = 2048;
inline constexpr size_t kMaxRememberedNonces = 16384;

class NonceCache {
 public:
  // Forgets the key's nonces older than the horizon, then remembers `nonce`
  // for `keyID` at `now`; false for a nonce the key used within the horizon,
  // when the key's share is full, or when the whole cache is.
  bool registerNonce(std::string_view keyID, std::string_view nonce, Clock::WallTime now);
  size_t size() const { return total_; }

 private:
  struct KeyNonces {
    std::unordered_set<std::string> nonces;
    std::multimap<Clock::WallTime, std::string> byTime;
  };
  // Drops what is older than the horizon from one key's share.
  void forgetOld(KeyNonces& key, Clock::WallTime now);

  std::unordered_map<std::string, KeyNonces> byKey_;
  size_t total_ = 0;
};

}  // namespace qv::api
