// The agent's TLS identity (a self-signed ECDSA P-256 certificate kept for ten
// years, pinned by controllers through its SHA-256 fingerprint) and its stable
// random agent id. Both are created once in the state directory, then only read.
#pragma once

#include <string>
#include <string_view>

#include "core/result.h"

namespace qv {

struct TlsIdentity {
  std::string certificatePem;  // "agent-cert.pem"
  std::string privateKeyPem;   // "agent-key.pem", SEC 1 "EC PRIVATE KEY"
  std::string fingerprint;     // lower-case hex SHA-256 of the first certificate's DER
};

Result<TlsIdentity> loadOrCreateCert(const std::string& stateDir);

// Fingerprint of the first PEM block of `pem`; empty when there is none.
std::string fingerprintPEM(std::string_view pem);

Result<std::string> loadOrCreateID(const std::string& stateDir);

}  // namespace qv
