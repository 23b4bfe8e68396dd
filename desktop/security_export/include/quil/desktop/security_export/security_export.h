#pragma once
// Keeping the two-factor backup codes in a text file the person chooses, and the two-line description
// of the program and the system that a feedback report may carry.
//
//   auto content = security_export_text("backup-codes", codes);   // or "invalid-export"
//   auto saved = co_await security_export_save(dialog, *content);   // "saved", "cancelled", "save-failed"
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>
#include <tl/expected.hpp>

namespace quil::desktop {

inline constexpr std::string_view kInvalidExport = "invalid-export";
inline constexpr std::string_view kSaveFailed = "save-failed";
inline constexpr std::string_view kBackupCodesFile = "quilmar-2fa-backup-codes.txt";
inline constexpr size_t kMaxExportBytes = 8192;

tl::expected<std::string, std::string> security_export_text(std::string_view kind, std::string_view text);

// Writes the content to the chosen path (a local path or a file URL): "saved" or "save-failed".
tl::expected<std::string, std::string> security_export_write(std::string_view chosen, std::string_view content);

// Asks for a place with the save dialog (`done` gets the chosen path, none when dismissed) and writes
// the content there.
using SaveDialog = std::function<void(std::function<void(std::optional<std::string>)> done)>;
asio::awaitable<tl::expected<std::string, std::string>> security_export_save(SaveDialog dialog, std::string content);

struct OsVersionSources {
  std::filesystem::path os_release = "/etc/os-release";
};
// "app: <product> <version> (<identifier>)\nsystem: <system text>, x86_64\n"; the system text from
// os-release's PRETTY_NAME and uname's system and release.
std::string feedback_os_version(std::string_view product, std::string_view version, std::string_view app_id,
                                const OsVersionSources& sources = {});

}  // namespace quil::desktop
