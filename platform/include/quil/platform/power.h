#pragma once
// Whether this computer runs on a system battery (a laptop): a power supply of type "Battery" that
// powers the system (not a device's, such as a mouse's) under /sys/class/power_supply.
#include <filesystem>

namespace quil::power {

bool has_system_battery(const std::filesystem::path& root = "/sys/class/power_supply");

}  // namespace quil::power
