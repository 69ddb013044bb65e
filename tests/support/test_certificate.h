// A throw-away self-signed certificate for the loopback servers tests run
// (recording receivers, release servers): P-256, for IP 127.0.0.1, valid from
// an hour ago for a day.
#pragma once

#include <openssl/ssl.h>

#include <string>
#include <string_view>

namespace qv::testing {

struct TestCertificate {
  std::string certPem;
  std::string keyPem;
  std::string fingerprint;  // lower-case hex SHA-256 of the DER certificate
};

TestCertificate makeTestCertificate(std::string_view commonName);

// A TLS server context that presents `certificate` (the caller frees it).
SSL_CTX* serverContextFor(const TestCertificate& certificate);

}  // namespace qv::testing
