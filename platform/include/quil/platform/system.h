#pragma once
// The word for the operating system this build runs on, as other programs learn it: the device this
// computer describes to the account server, and the system a host tells its viewers (a viewer offers
// Windows-only keys, such as Ctrl+Alt+Del, only to a host that says "windows"). Both vocabularies
// spell these two systems alike.
#include <string_view>

namespace quil::os {

#if defined(_WIN32)
inline constexpr std::string_view kSystemWord = "windows";
#elif defined(__linux__)
inline constexpr std::string_view kSystemWord = "linux";
#else
#error "no system word for this build"
#endif

// The processor this build runs on, as the programs' first log line names it.
#if defined(__x86_64__) || defined(_M_X64)
inline constexpr std::string_view kMachineWord = "x86_64";
#elif defined(__aarch64__) || defined(_M_ARM64)
inline constexpr std::string_view kMachineWord = "aarch64";
#else
inline constexpr std::string_view kMachineWord = "unknown";
#endif

}  // namespace quil::os
