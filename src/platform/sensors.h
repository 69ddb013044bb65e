// Raw temperature readings of the kernel's thermal zones and hardware
// monitors, as the files hold them (milli-degrees Celsius on Linux).
#pragma once

#include <string>
#include <vector>

namespace qv::platform {

// Every readable thermal_zone*/temp and hwmon*/temp*_input value below
// `sysRoot` (at most a few hundred files).
std::vector<double> readTemperatureSensors(const std::string& sysRoot = "/sys");

}  // namespace qv::platform
