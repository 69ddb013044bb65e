// The host's network interfaces with their up and loopback flags and their
// addresses, one entry per interface whatever number of addresses it carries.
// "Up" is operational: administratively up and with a carrier, so a pulled
// cable counts as down.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace qv::platform {

// IFF_UP and IFF_RUNNING both set: IFF_UP alone survives a lost carrier.
bool operationallyUp(unsigned int flags);

struct NetInterface {
  std::string name;
  bool up = false;
  bool loopback = false;
  // Numeric IPv4 and IPv6 addresses ("100.64.0.7", "fe80::1"; no zone), in
  // the order listed, at most kMaxInterfaceAddresses.
  std::vector<std::string> addresses;
};

inline constexpr size_t kMaxInterfaceAddresses = 64;

// In the order the system lists them; nullopt when the list cannot be read.
std::optional<std::vector<NetInterface>> listNetInterfaces();

}  // namespace qv::platform
