// The host's network interfaces with their up and loopback flags, one entry
// per interface whatever number of addresses it carries. "Up" is operational:
// administratively up and with a carrier, so a pulled cable counts as down.
#pragma once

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
};

// In the order the system lists them; nullopt when the list cannot be read.
std::optional<std::vector<NetInterface>> listNetInterfaces();

}  // namespace qv::platform
