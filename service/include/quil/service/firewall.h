#pragma once
// The host worker's inbound LAN firewall rule, kept by install ("Ensure") and uninstall ("Remove").
// The program does not touch the firewall itself: it runs the system's script host with the rule
// script and reads its exit code and output. The system folder is $QUIL_SYSTEM_DIR (else
// /usr/lib/quilmar-app/system); the script host is "WindowsPowerShell/v1.0/powershell.exe" in it.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace quil::service {

inline constexpr uint32_t kInstallFailure = 1603;

std::filesystem::path system_dir();

// 0, or the Windows error code of the failure (1603 for a failing script).
uint32_t update_host_firewall(const std::string& operation, const std::filesystem::path& program);

// Bytes read from another program as UTF-8 text, each invalid sequence as U+FFFD.
std::string utf8_lossy(std::string_view bytes);

}  // namespace quil::service
