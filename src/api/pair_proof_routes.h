// "/pair-proof", reachable without authentication: the pairing proof while a
// pairing credential is in force and no key is enrolled.
#pragma once

#include <functional>
#include <string>

#include "api/bearer_credential.h"
#include "api/key_store.h"
#include "http/http_types.h"

namespace qv::api {

// GET only (others 405 "method not allowed", Allow "GET"); 404 unless the
// store allows bootstrap and the credential has the pairing prefix; 400 for a
// bad nonce; else {"schema":1,"proof":...} with Cache-Control "no-store".
// `fingerprint` is the served certificate's lower-case hex SHA-256.
Route pairProofRoute(const KeyStore& keys, const BearerCredential& bearer, std::string fingerprint);

}  // namespace qv::api
