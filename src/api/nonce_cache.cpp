#include "api/nonce_cache.h"

namespace qv::api {

bool NonceCache::registerNonce(std::string_view nonce, Clock::WallTime now) {
  const Clock::WallTime horizon = now - kNonceHorizon;
  while (!byTime_.empty() && byTime_.begin()->first < horizon) {
    byNonce_.erase(byTime_.begin()->second);
    byTime_.erase(byTime_.begin());
  }
  std::string key(nonce);
  if (byNonce_.contains(key)) return false;
  if (byNonce_.size() >= kMaxRememberedNonces) return false;
  byNonce_.emplace(key, now);
  byTime_.emplace(now, std::move(key));
  return true;
}

}  // namespace qv::api
