// The key both flood budgets count by: the peer's IP address text, so every
// port of one host shares one allowance.
#pragma once

#include <string>
#include <string_view>

namespace qv::api {

// The host part of a peer address without port and without "[" and "]"; the
// whole text when it cannot be split; "unknown" when it is empty.
std::string budgetSource(std::string_view peerAddress);

}  // namespace qv::api
