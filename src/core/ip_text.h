// IP address literals read from outside text. inet_pton reads a C string, so
// text with a NUL byte in it ("10.0.0.5\0junk") would be taken for the address
// before the NUL; these read the whole text or nothing.
#pragma once

#include <netinet/in.h>

#include <string_view>

namespace qv {

// The text is exactly a dotted-quad IPv4 address.
bool parseIPv4(std::string_view text, in_addr& out);

// The text is exactly an IPv6 address (no brackets, no zone).
bool parseIPv6(std::string_view text, in6_addr& out);

// The text is exactly an IPv4 or an IPv6 address.
bool isIPLiteral(std::string_view text);

}  // namespace qv
