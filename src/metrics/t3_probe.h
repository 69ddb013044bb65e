// Whether a local T3 Code environment answers on its loopback port. It has no
// service of its own, so the inventory asks its well-known endpoint.
#pragma once

#include <string_view>

namespace qv {

inline constexpr unsigned short kT3Port = 3773;

bool isT3EnvironmentResponse(std::string_view response);
// Connects to 127.0.0.1:`port` (750 ms), then asks within 1.25 s; every failure is "not running".
bool t3EnvironmentIsRunning(unsigned short port = kT3Port);

}  // namespace qv
