/*
 * Checks that parseIPv4, parseIPv6 and isIPLiteral accept a text only when all of it is one
 * address. Surrounding spaces, brackets, a zone suffix, an embedded NUL with bytes after it, or 65
 * digits all fail.
 */
#include "core/ip_text.h"

#include <gtest/gtest.h>

#include <string>

namespace qv {
namespace {

TEST(IPText, OnlyTheWholeTextIsAnAddress) {
  struct Case {
    std::string text;
    bool v4;
    bool v6;
  } cases[] = {
      {"10.0.0.5", true, false},
      {"fd00::5", false, true},
      {"::ffff:10.0.0.5", false, true},
      {"", false, false},
      {" 10.0.0.5", false, false},
      {"10.0.0.5 ", false, false},
      {"10.0.0", false, false},
      {"[fd00::5]", false, false},
      {"fe80::1%eth0", false, false},
      {std::string("10.0.0.5\0junk", 13), false, false},
      {std::string("fd00::5\0", 8), false, false},
      {std::string(65, '1'), false, false},
  };
  for (const auto& c : cases) {
    in_addr v4{};
    in6_addr v6{};
    EXPECT_EQ(parseIPv4(c.text, v4), c.v4) << c.text.size() << " bytes: " << c.text.c_str();
    EXPECT_EQ(parseIPv6(c.text, v6), c.v6) << c.text.size() << " bytes: " << c.text.c_str();
    EXPECT_EQ(isIPLiteral(c.text), c.v4 || c.v6) << c.text.c_str();
  }
  in_addr v4{};
  ASSERT_TRUE(parseIPv4("192.168.1.2", v4));
  EXPECT_EQ(ntohl(v4.s_addr), 0xC0A80102u);
}

}  // namespace
}  // namespace qv
