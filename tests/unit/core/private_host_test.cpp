/*
 * Checks privateNotifierHost. Host names pass when they are localhost or end in .localhost, in any
 * case, trimmed of spaces and with one trailing dot allowed. Lookalikes such as notlocalhost,
 * localhost.example.com and a doubled dot fail. Addresses pass when private, bare or in balanced
 * brackets. Unbalanced brackets, text after the bracket, an empty host and "." fail.
 */
#include "core/private_host.h"

#include <gtest/gtest.h>

namespace qv {
namespace {

TEST(PrivateHostTest, LocalNamesAndPrivateLiteralsOnly) {
  struct Row {
    const char* host;
    bool want;
  };
  const Row rows[] = {
      {"localhost", true},
      {"LOCALHOST", true},
      {"localhost.", true},
      {"printer.localhost.", true},
      {" printer.localhost ", true},
      {"localhost..", false},
      {"notlocalhost", false},
      {"localhost.example.com", false},
      {"printer", false},
      {"example.com", false},
      {"192.168.1.10", true},
      {"100.64.0.5", true},
      {"10.0.0.5", true},
      {"127.0.0.1", true},
      {"169.254.3.4", true},
      {"172.16.0.1", true},
      {"172.32.0.1", false},
      {"8.8.8.8", false},
      {"[fd00::1]", true},
      {"fd00::1", true},
      {"[::1]", true},
      {"[::ffff:10.0.0.1]", true},
      {"[::ffff:8.8.8.8]", false},
      {"fe80::1", true},
      {"[FE80::1]", true},
      {"[2001:db8::1]", false},
      {"[fd00::1", false},
      {"[10.0.0.1]x", false},
      {"", false},
      {".", false},
  };
  for (const auto& r : rows) EXPECT_EQ(privateNotifierHost(r.host), r.want) << r.host;
}

}  // namespace
}  // namespace qv
