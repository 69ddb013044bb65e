/*
 * Builds the unauthenticated pair-proof route; its handler refuses first by method, then by store
 * and credential, then by nonce, before answering with the HMAC.
 */
#include "api/pair_proof_routes.h"

#include <utility>

#include "api/pair_proof.h"
#include "core/text.h"
#include "http/http_answers.h"

namespace qv::api {

Route pairProofRoute(const KeyStore& keys, const BearerCredential& bearer, std::string fingerprint) {
  Route route;
  route.path = "/pair-proof";
  // keys and bearer are captured by reference and must outlive the route; the fingerprint is moved
  // in.
  route.handler = [&keys, &bearer, fingerprint = std::move(fingerprint)](HttpRequest& req,
                                                                          HttpResponse& res) {
    if (req.method != "GET") {
      res.setHeader("Allow", "GET");
      writeError(res, 405, "method not allowed");
      return;
    }
    // Both refusals come before any HMAC, and neither says which one applied.
    const std::string credential = bearer.currentBearerToken();
    if (!keys.bootstrapAvailable() || !pairingCredential(credential)) {
      writeError(res, 404, kPairingUnavailable);
      return;
    }
    // A missing nonce becomes empty and fails the length test with 400.
    std::string nonce = toLowerAscii(req.queryValue("nonce").value_or(""));
    if (!validPairingNonce(nonce)) {
      writeError(res, 400, kBadPairingNonce);
      return;
    }
    writeJSON(res, Json{{"schema", 1}, {"proof", pairingProof(credential, fingerprint, nonce)}});
    res.setHeader("Cache-Control", "no-store");
  };
  return route;
}

}  // namespace qv::api
