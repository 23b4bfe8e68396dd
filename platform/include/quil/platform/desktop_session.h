#pragma once
// What the desktop program asks of the person's session besides its windows: notifications on the
// session bus (org.freedesktop.Notifications) and starting with the session (an XDG autostart entry).
//
//   notify("Quilmar", "Session ended", "Nobody is connected any more");   // its id, or the reason
//   autostart_enable(autostart_entry_path("quilmar-app.desktop"), "Quilmar", exe, {"--hidden"});
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

namespace quil::session {

// Shows a notification through the session bus's notification server; the server's id for it.
tl::expected<uint32_t, std::string> notify(const std::string& app_name, const std::string& summary,
                                           const std::string& body);

// Shows a file selected in the file manager (org.freedesktop.FileManager1.ShowItems with its file URI).
tl::expected<void, std::string> show_item(const std::filesystem::path& file);
// "file://" and the path, every byte but letters, digits and "/-_.~" percent-encoded.
std::string file_uri(const std::filesystem::path& file);

// $XDG_CONFIG_HOME/autostart/<app_id>.desktop (~/.config when unset or relative).
std::filesystem::path autostart_entry_path(const std::string& app_id);
// Writes the entry (atomically) so the session starts `exe` with `args` at log-in, with the variables
// `env` (name, value) set for it.
tl::expected<void, std::string> autostart_enable(const std::filesystem::path& entry, const std::string& name,
                                                 const std::filesystem::path& exe, const std::vector<std::string>& args,
                                                 const std::vector<std::pair<std::string, std::string>>& env = {});
tl::expected<void, std::string> autostart_disable(const std::filesystem::path& entry);
bool autostart_is_enabled(const std::filesystem::path& entry);

// The local picture file that the person's desktop-background setting names
// (org.gnome.desktop.background picture-uri, read where that schema is installed); none when no
// setting names one or it names no local file.
std::optional<std::filesystem::path> background_picture_file();

// Hands an address to the session's default handler (browser, mail program).
tl::expected<void, std::string> open_uri(const std::string& uri);

// One argument of a desktop entry's Exec line, quoted by the entry format's rules.
std::string desktop_exec_quote(const std::string& arg);

}  // namespace quil::session
