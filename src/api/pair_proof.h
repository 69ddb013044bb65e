// The pairing proof: before a controller enrols its first key, it can check
// that the certificate it sees belongs to the agent holding the pairing
// credential it was given. The agent answers a fresh nonce with an HMAC,
// keyed with the whole credential, over its own certificate fingerprint; the
// controller computes the same and compares. The texts here are shared by
// the agent and qvwarden-ctl, so both sides build the same message.
#pragma once

#include <string>
#include <string_view>

namespace qv::api {

// What every pairing credential begins with; an ordinary bearer credential
// never offers proofs.
inline constexpr std::string_view kPairingPrefix = "qvwarden-pair-v1-";
// Opens every proof message (line feed included).
inline constexpr std::string_view kPairProofLabel = "qvwarden-pair-proof-v1\n";

inline constexpr std::string_view kPairingUnavailable = "pairing is not available on this monitor";
inline constexpr std::string_view kBadPairingNonce = "nonce must be 32-128 hexadecimal characters";

inline constexpr size_t kMinPairingNonce = 32;
inline constexpr size_t kMaxPairingNonce = 128;

// Whether the credential is a pairing credential (begins with the prefix).
bool pairingCredential(std::string_view credential);

// An even number of hexadecimal digits, 32 to 128 of them (either case).
bool validPairingNonce(std::string_view nonce);

// Lower-case hex HMAC-SHA256 keyed with the credential's bytes, over the
// label, the lower-cased fingerprint, a line feed and the lower-cased nonce.
std::string pairingProof(std::string_view credential, std::string_view fingerprint,
                         std::string_view nonce);

}  // namespace qv::api
