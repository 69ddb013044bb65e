// One signed request to a test agent on a fresh TLS connection, the way a
// controller's key signs it: the answer's status and body, or status 0 and
// what went wrong before an answer came. `source` picks the loopback address
// the request comes from (budgets are counted per source).
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "api/request_signing.h"
#include "core/clock.h"
#include "core/time_text.h"
#include "support/tls_test_client.h"

namespace qv::testing {

inline std::pair<int, std::string> signedCall(uint16_t port, const api::SigningKey& key,
                                              const std::string& method, const std::string& target,
                                              const std::string& body = "",
                                              const std::string& source = "") {
  auto c = TlsTestClient::connect(port, nullptr, {.source = source});
  if (!c) return {0, "no connection"};
  auto h = api::signRequest(key, method, target, body, unixSeconds(SystemClock().now()),
                            api::randomNonce());
  if (!h) return {0, h.error().message};
  std::string req = method + " " + target + " HTTP/1.1\r\nHost: a\r\n";
  req += std::string(api::kKeyHeader) + ": " + h->keyID + "\r\n";
  req += std::string(api::kTimestampHeader) + ": " + h->timestamp + "\r\n";
  req += std::string(api::kNonceHeader) + ": " + h->nonce + "\r\n";
  req += std::string(api::kSignHeader) + ": " + h->signature + "\r\n";
  req += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n\r\n" + body;
  if (!c->send(req)) return {0, "send failed"};
  auto res = c->readResponse();
  if (!res) return {0, "no answer"};
  return {res->status, res->body};
}

}  // namespace qv::testing
