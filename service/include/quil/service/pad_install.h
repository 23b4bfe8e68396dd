#pragma once
// The virtual gamepad driver, installed on the host worker's request.
//
// The installer beside the service ("vigembus-setup.exe") is run only when it is exactly the release
// the product ships - its pinned size and SHA-256 - and its signature holds: a detached Ed25519
// signature ("vigembus-setup.exe.sig", 64 bytes as hexadecimal text) made by a key of the service's
// trust store (a folder of public keys, one per file as hexadecimal text). The bytes checked are
// the bytes run: the file is read once into a sealed memory file and that is what starts.
//
// `request_pad_install` returns at once; the installation runs on one thread at a time and its only
// output is the service log. An installer still running after its time limit is killed, so that a
// later request never runs a second one beside it.
#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <variant>

namespace quil::service {

inline constexpr uint32_t kPadInstallerTimeoutMs = 600000;
// WinVerifyTrust's results for the cases the simulated check tells apart.
inline constexpr uint32_t kTrustNoSignature = 0x800B0100;
inline constexpr uint32_t kTrustBadDigest = 0x80096010;
inline constexpr uint32_t kTrustUntrustedRoot = 0x800B0109;

struct PadInstallSettings {
  std::filesystem::path folder;     // where the installer lies
  std::filesystem::path trust_dir;  // the trusted keys
  uint64_t pinned_size = 0;
  std::array<uint8_t, 32> pinned_sha256{};
  uint32_t timeout_ms = kPadInstallerTimeoutMs;
};

// The shipped installer's pins, taken from the stand-in built beside the service.
uint64_t pinned_installer_size();
std::array<uint8_t, 32> pinned_installer_sha256();

// The settings of the running service: its own folder, its trust store, the pins above.
PadInstallSettings default_pad_settings();

// 0 when the signature of `bytes` holds, else one of the trust results above.
uint32_t verify_installer_signature(const std::string& bytes, const std::filesystem::path& sig_file,
                                    const std::filesystem::path& trust_dir);

// The installer's exit code, or the error text.
std::variant<uint32_t, std::string> install_pad_driver(const PadInstallSettings& s);

// The thread body's result line.
std::string pad_result_line(const std::variant<uint32_t, std::string>& result);

void request_pad_install();
// For tests: the same with given settings; false when an installation was already running.
bool request_pad_install_with(const PadInstallSettings& s);
// For tests: whether an installation thread is running.
bool pad_installing();

}  // namespace quil::service
