// /proc/net/tcp and tcp6 text as the kernel (or a hostile fixture) may give
// it: every kept row is listen or established with ports in range and an
// address that parses back as IPv4 or IPv6, and the row limit holds.
#include <arpa/inet.h>
#include <netinet/in.h>

#include <string>

#include "fuzz_support.h"
#include "platform/socket_table.h"

namespace {

bool numericAddress(const std::string& text) {
  unsigned char buf[16];
  return ::inet_pton(AF_INET, text.c_str(), buf) == 1 || ::inet_pton(AF_INET6, text.c_str(), buf) == 1;
}

// IPv4-mapped IPv6 is always written as IPv4.
bool mappedIPv6(const std::string& text) {
  in6_addr in6{};
  return ::inet_pton(AF_INET6, text.c_str(), &in6) == 1 && IN6_IS_ADDR_V4MAPPED(&in6);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input = qv::fuzz::asText(data, size);
  constexpr size_t kLimit = 64;
  qv::platform::TcpSocketTable table;
  qv::platform::parseProcNetTcp(input, table, kLimit);
  QV_FUZZ_CHECK(table.rows.size() <= kLimit);
  for (const auto& row : table.rows) {
    QV_FUZZ_CHECK(row.localPort >= 0 && row.localPort <= 65535);
    QV_FUZZ_CHECK(row.remotePort >= 0 && row.remotePort <= 65535);
    QV_FUZZ_CHECK(row.state != qv::platform::SocketState::kListen || row.remotePort == 0);
    QV_FUZZ_CHECK(numericAddress(row.localAddress));
    QV_FUZZ_CHECK(numericAddress(row.remoteAddress));
    QV_FUZZ_CHECK(!mappedIPv6(row.localAddress) && !mappedIPv6(row.remoteAddress));
  }
  return 0;
}
