/*
 * Checks the default-gateway lookup over route table text: parseDefaultGateway on a header plus
 * data rows, then readDefaultGateway on a fixture tree under a temporary proc root.
 */
#include <gtest/gtest.h>

#include <string>

#include "platform/procfs.h"
#include "support/temp_dir.h"

namespace qv::platform {
namespace {

// Every case text starts with this header, so only the data rows differ between cases.
constexpr const char* kHeader =
    "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n";

TEST(DefaultGatewayTest, UpDefaultRouteThroughAGatewayWithTheLowestMetric) {
  struct Case {
    const char* what;
    std::string rows;
    std::string gateway;
  };
  // An empty expected gateway means no row qualifies. The case names tie the Flags column to its
  // bits: 0003 passes, 0001 lacks RTF_GATEWAY, and 0002 is a route that is not up. In the garbage
  // case, a bad destination, a short line and a non-numeric metric are each skipped, and eth1 with
  // metric 5 still wins.
  const std::vector<Case> cases = {
      {"no routes", "", ""},
      {"one default route", "eth0\t00000000\t0102A8C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n",
       "192.168.2.1"},
      {"default without RTF_GATEWAY",
       "eth0\t00000000\t0102A8C0\t0001\t0\t0\t100\t00000000\t0\t0\t0\n", ""},
      {"default route down", "eth0\t00000000\t0102A8C0\t0002\t0\t0\t100\t00000000\t0\t0\t0\n", ""},
      {"only a network route", "eth0\t0002A8C0\t00000000\t0001\t0\t0\t100\t00FFFFFF\t0\t0\t0\n",
       ""},
      {"two defaults: the lower metric wins",
       "wlan0\t00000000\t0100000A\t0003\t0\t0\t600\t00000000\t0\t0\t0\n"
       "eth0\t00000000\t01C8000A\t0003\t0\t0\t100\t00000000\t0\t0\t0\n",
       "10.0.200.1"},
      {"garbage lines are skipped",
       "eth0\tzz\t0102A8C0\t0003\t0\t0\t100\t00000000\n"
       "short line\n"
       "eth0\t00000000\t0102A8C0\t0003\t0\t0\tminus\t00000000\t0\t0\t0\n"
       "eth1\t00000000\t0164A8C0\t0003\t0\t0\t5\t00000000\t0\t0\t0\n",
       "192.168.100.1"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parseDefaultGateway(std::string(kHeader) + c.rows), c.gateway) << c.what;
  }
  // Text without the header row gives an empty string, not an error.
  EXPECT_EQ(parseDefaultGateway("not a route table at all"), "");
}

TEST(DefaultGatewayTest, ReadsTheTableUnderTheProcRoot) {
  qv::testing::TempDir dir;
  dir.write("proc/net/route",
            std::string(kHeader) + "veth0\t00000000\t0100C80A\t0003\t0\t0\t0\t00000000\t0\t0\t0\n");
  // The net/route table is looked for beneath the given root, and a root without it gives an empty
  // string.
  EXPECT_EQ(readDefaultGateway(dir.file("proc")), "10.200.0.1");
  EXPECT_EQ(readDefaultGateway(dir.file("missing")), "");
}

}  // namespace
}  // namespace qv::platform
