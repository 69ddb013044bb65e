/*
 * Checks the interface listing: operationallyUp on raw flag words, then listNetInterfaces on the
 * running host. There, a loopback entry must exist, be up and carry 127.0.0.1.
 */
#include "platform/net_interfaces.h"

#include <gtest/gtest.h>
#include <net/if.h>

#include <algorithm>

namespace qv::platform {
namespace {

TEST(NetInterfacesTest, UpMeansAdministrativelyUpWithACarrier) {
  struct Case {
    unsigned int flags;
    bool want;
  };
  std::vector<Case> cases = {
      {IFF_UP | IFF_RUNNING, true},
      {IFF_UP | IFF_RUNNING | IFF_BROADCAST | IFF_MULTICAST, true},
      {IFF_UP | IFF_BROADCAST | IFF_MULTICAST, false},  // a pulled cable
      {IFF_RUNNING, false},
      {0, false},
  };
  // Flags print in hex, so a failing row shows which bits were set.
  for (const auto& c : cases) EXPECT_EQ(operationallyUp(c.flags), c.want) << std::hex << c.flags;
}

TEST(NetInterfacesTest, LoopbackIsListedUp) {
  auto list = listNetInterfaces();
  ASSERT_TRUE(list);
  auto lo =
      std::find_if(list->begin(), list->end(), [](const NetInterface& i) { return i.loopback; });
  ASSERT_NE(lo, list->end());
  EXPECT_TRUE(lo->up) << lo->name;
  EXPECT_NE(std::find(lo->addresses.begin(), lo->addresses.end(), "127.0.0.1"), lo->addresses.end())
      << "getifaddrs lists the loopback address";
  // Names with a colon, the form of address labels, must not appear as interfaces of their own.
  for (const auto& i : *list) EXPECT_EQ(i.name.find(':'), std::string::npos) << i.name;
}

}  // namespace
}  // namespace qv::platform
