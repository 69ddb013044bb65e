// The host's network interfaces with their up and loopback flags, one entry
// per interface whatever number of addresses it carries.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace qv::platform {

struct NetInterface {
  std::string name;
  bool up = false;
  bool loopback = false;
};

// In the order the system lists them; nullopt when the list cannot be read.
std::optional<std::vector<NetInterface>> listNetInterfaces();

}  // namespace qv::platform
