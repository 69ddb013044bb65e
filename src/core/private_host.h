// Whether an outbound target host stays on this machine or the local network:
// the rule that lets notifiers, the control-plane reporter and watchdog
// targets use plain http. Names are never resolved.
#pragma once

#include <string_view>

namespace qv {

// The host part of a URL (brackets of an IPv6 literal allowed, no port).
// After trimming, dropping one trailing "." and lower-casing: true for
// "localhost" and names ending in ".localhost", and for a literal loopback,
// private, shared-overlay or link-local address (privateOrOverlayIP).
// Everything else, every other name included, is false.
bool privateNotifierHost(std::string_view host);

}  // namespace qv
