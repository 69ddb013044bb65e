// The controller's Ed25519 key file and the signature headers made with it,
// shared by qvwarden-ctl and qvwarden-exporter so both read the same file the
// same way and sign exactly as the agent verifies.
#pragma once

#include <string>
#include <vector>

#include "api/request_signing.h"
#include "base/result.h"

namespace qv::ctl {

inline constexpr const char* kKeyFileName = "controller.key";

// ~/.config/qvwarden-ctl (or ./.config/qvwarden-ctl without a HOME).
std::string defaultControllerDir();

// The base64 seed in `path`: a regular file readable by its owner only.
Result<api::SigningKey> loadControllerKey(const std::string& path);

// The four signature headers ("Name: value") for one request, signed now
// with a fresh nonce.
Result<std::vector<std::string>> signatureHeaders(const api::SigningKey& key,
                                                  const std::string& method,
                                                  const std::string& target,
                                                  const std::string& body);

}  // namespace qv::ctl
