/*
 * Tests the agent listen policy. validateAgentListenAddresses judges a comma-separated listen text
 * for a platform name, agentListenAddresses turns the text into its endpoint list, and
 * privateOrOverlayIP decides whether one address text lies in the allowed ranges. Refusal messages
 * take the form "<endpoint>: <reason>". The error kind separates malformed text (kInvalid) from
 * well-formed but disallowed addresses (kRefused).
 */
#include "core/listen_policy.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace qv {
namespace {

constexpr const char* kHostPort = "listen must be one explicit host:port endpoint";
constexpr const char* kPort = "listen port must be between 1 and 65535";
constexpr const char* kZone = "listen IPv6 zone is invalid";
constexpr const char* kWildcard = "wildcard helper listeners are not allowed";
constexpr const char* kNeedsIP = "Unix helper listeners require an explicit IP address";
constexpr const char* kNotPrivate =
    "helper listeners are limited to loopback, private, VPN, or link-local addresses";

std::string endpoints(int n) {
  std::string out;
  for (int i = 1; i <= n; ++i)
    out += (i > 1 ? "," : "") + ("127.0.0." + std::to_string(i) + ":8799");
  return out;
}

// The refusal text of a validation, "" when accepted.
std::string reasonOf(const Status& st) {
  return st ? "" : st.error().message;
}

TEST(ListenPolicy, ValidateListenText) {
  struct Row {
    std::string listen;
    std::string onLinux;    // "" accepted
    std::string onWindows;  // "" accepted
  } rows[] = {
      {"127.0.0.1:8799", "", ""},
      {" 127.0.0.1:8799 , [::1]:8799 ", "", ""},
      {"10.0.0.5:443,192.168.1.2:443,100.100.1.1:443,172.20.0.1:443", "", ""},
      {"[fe80::1%eth0]:8799", "", ""},
      {"[fe80::1%br-lan.10_x]:8799", "", ""},
      {"[fd12:3456::1]:8799", "", ""},
      {"0.0.0.0:8799", std::string("0.0.0.0:8799: ") + kWildcard,
       std::string("0.0.0.0:8799: ") + kWildcard},
      {"[::]:8799", std::string("[::]:8799: ") + kWildcard, std::string("[::]:8799: ") + kWildcard},
      {"[::ffff:0.0.0.0]:8799", std::string("[::ffff:0.0.0.0]:8799: ") + kWildcard,
       std::string("[::ffff:0.0.0.0]:8799: ") + kWildcard},
      {"localhost:8799", std::string("localhost:8799: ") + kNeedsIP, ""},
      {"8.8.8.8:8799", std::string("8.8.8.8:8799: ") + kNotPrivate, ""},
      {"[2001:db8::1]:8799", std::string("[2001:db8::1]:8799: ") + kNotPrivate, ""},
      {"[fe80::1%]:8799", std::string("[fe80::1%]:8799: ") + kZone,
       std::string("[fe80::1%]:8799: ") + kZone},
      {"[fe80::1%eth/0]:8799", std::string("[fe80::1%eth/0]:8799: ") + kZone,
       std::string("[fe80::1%eth/0]:8799: ") + kZone},
      {"127.0.0.1:0", std::string("127.0.0.1:0: ") + kPort, std::string("127.0.0.1:0: ") + kPort},
      {"127.0.0.1:65535", "", ""},
      {"127.0.0.1:65536", std::string("127.0.0.1:65536: ") + kPort,
       std::string("127.0.0.1:65536: ") + kPort},
      {"127.0.0.1:+80", std::string("127.0.0.1:+80: ") + kPort,
       std::string("127.0.0.1:+80: ") + kPort},
      {"127.0.0.1:", std::string("127.0.0.1:: ") + kPort, std::string("127.0.0.1:: ") + kPort},
      {"127.0.0.1", std::string("127.0.0.1: ") + kHostPort, std::string("127.0.0.1: ") + kHostPort},
      {":8799", std::string(":8799: ") + kHostPort, std::string(":8799: ") + kHostPort},
      {"::1:8799", std::string("::1:8799: ") + kHostPort, std::string("::1:8799: ") + kHostPort},
      {"[::1]8799", std::string("[::1]8799: ") + kHostPort, std::string("[::1]8799: ") + kHostPort},
      {"[::1:8799", std::string("[::1:8799: ") + kHostPort, std::string("[::1:8799: ") + kHostPort},
      {"[[::1]]:8799", std::string("[[::1]]:8799: ") + kHostPort,
       std::string("[[::1]]:8799: ") + kHostPort},
      {"", "listen must name at least one host:port endpoint",
       "listen must name at least one host:port endpoint"},
      {" , ,", "listen must name at least one host:port endpoint",
       "listen must name at least one host:port endpoint"},
      {endpoints(8), "", ""},
      {endpoints(8) + ",127.0.0.1:8799", "", ""},  // a repeat is not a ninth endpoint
      {endpoints(9), "listen names more than 8 endpoints", "listen names more than 8 endpoints"},
      // The first refusal is reported, in listen order.
      {"127.0.0.1:1,8.8.8.8:1,0.0.0.0:1", std::string("8.8.8.8:1: ") + kNotPrivate,
       std::string("0.0.0.0:1: ") + kWildcard},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(reasonOf(validateAgentListenAddresses(r.listen, "linux")), r.onLinux) << r.listen;
    EXPECT_EQ(reasonOf(validateAgentListenAddresses(r.listen, "windows")), r.onWindows) << r.listen;
  }
}

// Syntax faults are kInvalid: empty text, nine endpoints, no port, port 0 and an empty zone. A
// wildcard, a host name or a public address is kRefused.
TEST(ListenPolicy, MalformedTextIsInvalidDisallowedAddressesAreRefused) {
  struct Row {
    std::string listen;
    ErrorKind kind;
  } rows[] = {
      {"", ErrorKind::kInvalid},
      {endpoints(9), ErrorKind::kInvalid},
      {"127.0.0.1", ErrorKind::kInvalid},
      {"127.0.0.1:0", ErrorKind::kInvalid},
      {"[fe80::1%]:8799", ErrorKind::kInvalid},
      {"127.0.0.1:1,0.0.0.0:8799", ErrorKind::kRefused},
      {"localhost:8799", ErrorKind::kRefused},
      {"8.8.8.8:8799", ErrorKind::kRefused},
  };
  for (const auto& r : rows) {
    Status st = validateAgentListenAddresses(r.listen, "linux");
    ASSERT_FALSE(st) << r.listen;
    EXPECT_EQ(st.error().kind, r.kind) << r.listen << ": " << st.error().message;
  }
}

// Items are trimmed, empty ones skipped and repeats dropped, keeping the order in which each
// endpoint first appears, as the [::1]:1 row shows.
TEST(ListenPolicy, EndpointListDropsEmptyAndRepeatedItems) {
  struct Row {
    const char* listen;
    std::vector<std::string> want;
  } rows[] = {
      {"", {}},
      {"127.0.0.1:1", {"127.0.0.1:1"}},
      {" 127.0.0.1:1 ,,127.0.0.2:2, 127.0.0.1:1,127.0.0.2:2 ", {"127.0.0.1:1", "127.0.0.2:2"}},
      {"[::1]:1,127.0.0.1:1,[::1]:1", {"[::1]:1", "127.0.0.1:1"}},
  };
  for (const auto& r : rows) EXPECT_EQ(agentListenAddresses(r.listen), r.want) << r.listen;
}

TEST(ListenPolicy, PrivateOrOverlayIP) {
  struct Row {
    const char* ip;
    bool want;
  } rows[] = {
      {"10.0.0.0", true},
      {"10.255.255.255", true},
      {"9.255.255.255", false},
      {"11.0.0.0", false},
      {"172.15.255.255", false},
      {"172.16.0.0", true},
      {"172.31.255.255", true},
      {"172.32.0.0", false},
      {"192.168.0.1", true},
      {"192.169.0.1", false},
      {"100.63.255.255", false},
      {"100.64.0.0", true},
      {"100.127.255.255", true},
      {"100.128.0.0", false},
      {"127.0.0.1", true},
      {"127.255.255.254", true},
      {"169.254.1.1", true},
      {"169.255.0.1", false},
      {"8.8.8.8", false},
      {"0.0.0.0", false},
      {"255.255.255.255", false},
      {"::ffff:10.0.0.1", true},
      {"::ffff:8.8.8.8", false},
      {"::ffff:a00:1", true},
      {"::1", true},
      {"::", false},
      {"::2", false},
      {"fe80::1", true},
      {"febf::1", true},
      {"fec0::1", false},
      {"fc00::1", true},
      {"fdff:ffff::1", true},
      {"fe00::1", false},
      {"2001:db8::", false},
      {"2606:4700::1111", false},
      {"localhost", false},
      {"", false},
      {"10.0.0.1 ", false},
      {"010.0.0.1", false},
      {"fe80::1%eth0", false},
      {"10.0.0", false},
  };
  for (const auto& r : rows) EXPECT_EQ(privateOrOverlayIP(r.ip), r.want) << r.ip;
}

}  // namespace
}  // namespace qv
