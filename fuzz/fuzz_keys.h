// A controller key enrolled into a fuzz target's store from a fixed private
// key, so hostile signing headers that name it reach the time window and the
// signature check (the fuzzer never has the private key).
#pragma once

#include <openssl/evp.h>

#include <set>
#include <string>
#include <string_view>

#include "api/key_store.h"
#include "fuzz_support.h"

namespace qv::fuzz {

// The enrolled key's id.
inline std::string enrolFixedController(api::KeyStore& store) {
  unsigned char raw[32];
  for (int i = 0; i < 32; ++i) raw[i] = static_cast<unsigned char>(i * 7 + 1);
  EVP_PKEY* pkey = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, raw, sizeof raw);
  unsigned char pub[32];
  size_t len = sizeof pub;
  EVP_PKEY_get_raw_public_key(pkey, pub, &len);
  EVP_PKEY_free(pkey);
  unsigned char text[64] = {};
  EVP_EncodeBlock(text, pub, 32);
  auto added = store.addFirstController(reinterpret_cast<char*>(text), "fuzz");
  if (!added) propertyFailed("fixture key enrolled", __FILE__, __LINE__);
  return added->keyID;
}

// Every reason verifySigned gives for refusing a signed request.
inline const std::set<std::string_view> kSigningRefusals = {"incomplete signing headers",
                                                            "invalid signing key id",
                                                            "invalid signing timestamp",
                                                            "invalid signing nonce",
                                                            "invalid signing signature",
                                                            "signing key not approved",
                                                            "bad timestamp",
                                                            "timestamp outside window",
                                                            "bad signature encoding",
                                                            "signature mismatch",
                                                            "nonce replay"};

}  // namespace qv::fuzz
