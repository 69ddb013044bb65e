/*
 * Each key keeps its nonces twice, a set for the replay test and a time-ordered multimap for
 * expiry; both are trimmed together, so total_ counts every key's entries.
 */
#include "api/nonce_cache.h"

#include <iterator>

namespace qv::api {

void NonceCache::forgetOld(KeyNonces& key, Clock::WallTime now) {
  const Clock::WallTime horizon = now - kNonceHorizon;
  // At 1000 s the horizon is 880 s: a nonce from 879 s goes, one from 880 s stays.
  while (!key.byTime.empty() && key.byTime.begin()->first < horizon) {
    key.nonces.erase(key.byTime.begin()->second);
    key.byTime.erase(key.byTime.begin());
    --total_;
  }
}

bool NonceCache::registerNonce(std::string_view keyID, std::string_view nonce,
                               Clock::WallTime now) {
  auto& key = byKey_[std::string(keyID)];
  forgetOld(key, now);
  std::string text(nonce);
  if (key.nonces.contains(text) || key.nonces.size() >= kNoncesPerKey) return false;
  if (total_ >= kMaxRememberedNonces) {
    for (auto it = byKey_.begin(); it != byKey_.end();) {
      forgetOld(it->second, now);
      // The caller's own entry is kept even when empty, since erasing it would leave `key`
      // dangling.
      it = it->second.nonces.empty() && it->first != keyID ? byKey_.erase(it) : std::next(it);
    }
    if (total_ >= kMaxRememberedNonces) return false;
  }
  key.nonces.insert(text);
  key.byTime.emplace(now, std::move(text));
  ++total_;
  return true;
}

}  // namespace qv::api
