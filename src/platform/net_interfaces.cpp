/*
 * Lists interfaces through getifaddrs, which returns one row per address. Rows are merged by name,
 * with alias labels folded into their base name. The up and loopback flags are ORed across rows,
 * and addresses are kept in the order listed, up to the cap.
 */
#include "platform/net_interfaces.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <net/if.h>

#include <map>

namespace qv::platform {
namespace {

// The numeric text of an IPv4 or IPv6 socket address; empty for other families.
std::string addressText(const sockaddr* sa) {
  if (sa == nullptr) return "";
  char buf[INET6_ADDRSTRLEN] = {};
  if (sa->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    // INET6_ADDRSTRLEN is large enough for both IPv4 and IPv6 text.
    if (::inet_ntop(AF_INET, &in->sin_addr, buf, sizeof buf) == nullptr) return "";
  } else if (sa->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    if (::inet_ntop(AF_INET6, &in6->sin6_addr, buf, sizeof buf) == nullptr) return "";
  } else {
    return "";
  }
  return buf;
}

}  // namespace

bool operationallyUp(unsigned int flags) {
  constexpr unsigned int kBoth = IFF_UP | IFF_RUNNING;
  return (flags & kBoth) == kBoth;
}

std::optional<std::vector<NetInterface>> listNetInterfaces() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return std::nullopt;
  std::vector<NetInterface> out;
  std::map<std::string, size_t> seen;
  constexpr size_t kMaxInterfaces = 1024;
  for (ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
    if (a->ifa_name == nullptr) continue;
    std::string name = a->ifa_name;
    // Alias labels ("eth0:1") belong to their interface.
    if (auto colon = name.find(':'); colon != std::string::npos) name.resize(colon);
    // A name seen before returns its existing index; a new one is mapped to the slot it is about
    // to take.
    auto [it, inserted] = seen.emplace(name, out.size());
    if (inserted) {
      // Once the cap is reached, the first new name ends the whole walk, and the list is freed
      // after the loop.
      if (out.size() >= kMaxInterfaces) break;
      out.push_back(NetInterface{name, false, false, {}});
    }
    auto& iface = out[it->second];
    // An interface counts as up when any one of its rows does.
    iface.up = iface.up || operationallyUp(a->ifa_flags);
    iface.loopback = iface.loopback || (a->ifa_flags & IFF_LOOPBACK) != 0;
    // Rows of other address families give empty text and add no address, though their flags still
    // count.
    if (std::string text = addressText(a->ifa_addr);
        !text.empty() && iface.addresses.size() < kMaxInterfaceAddresses) {
      iface.addresses.push_back(std::move(text));
    }
  }
  ::freeifaddrs(list);
  return out;
}

}  // namespace qv::platform
