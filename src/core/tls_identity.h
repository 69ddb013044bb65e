// The agent's TLS identity (a self-signed ECDSA P-256 certificate kept for ten
// years, pinned by controllers through its SHA-256 fingerprint) and its stable
// random agent id. Both are created once in the state directory, then only read.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "core/agent_id.h"
#include "base/result.h"

namespace qv {

inline constexpr const char* kCertFileName = "agent-cert.pem";
inline constexpr const char* kKeyFileName = "agent-key.pem";

struct TlsIdentity {
  std::string certificatePem;  // "agent-cert.pem"
  std::string privateKeyPem;   // "agent-key.pem", SEC 1 "EC PRIVATE KEY"
  std::string fingerprint;     // lower-case hex SHA-256 of the first certificate's DER
};

// Refuses a half-present, unsafe or invalid stored identity and never
// overwrites one; the operator deletes both files to get a new identity.
Result<TlsIdentity> loadOrCreateCert(const std::string& stateDir);
// The same, with the creation time of a new certificate given.
Result<TlsIdentity> loadOrCreateCert(const std::string& stateDir,
                                     std::chrono::system_clock::time_point now);

// Fingerprint of the first PEM block of `pem`; empty when there is none.
std::string fingerprintPEM(std::string_view pem);

}  // namespace qv
