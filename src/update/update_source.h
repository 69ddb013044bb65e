// Where a release may be downloaded from: the controller's own application,
// "https://{host}/agent/binary", on the host of the peer that asked for the
// update or of the configured control server.
#pragma once

#include <string>
#include <string_view>

#include <boost/url/url.hpp>

#include "base/result.h"

namespace qv::update {

// The host of an HTTP peer address: "host:port" and "[v6]:port" lose the
// port, a bare "[v6]" its brackets; anything else is the host as written.
std::string remoteHost(std::string_view remoteAddr);

// Trimmed, lower-cased, one trailing dot removed.
std::string normalizeUpdateHost(std::string_view host);

// Equal after normalisation as text, or as IP addresses (an IPv4 address
// equals its IPv4-mapped IPv6 form); an empty host equals nothing.
bool updateHostsEqual(std::string_view a, std::string_view b);

// The parsed URL, or the refusal text (kRefused) an update answers with.
Result<boost::urls::url> validateUpdateSource(std::string_view url, std::string_view remoteAddr,
                                              std::string_view controlURL);

}  // namespace qv::update
