#pragma once
// The person's own folders and the file facts the agent's file tools need: the Desktop and
// Downloads folders of the desktop's folder list, canonical paths, what kind of file a path names,
// free space, and the mark that tells the file manager a file came from elsewhere.
//
//   auto dl = known_folder(home, KnownFolder::downloads);   // none: use home / "Downloads"
//   auto kind = file_kind(path);                             // FileKind::fifo for a named pipe
//   mark_downloaded(file);                                   // "user.xdg.origin.url" on the file
//
// Nothing here keeps state or takes a lock; failures are values.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

namespace quil::userfiles {

enum class KnownFolder : uint8_t { downloads, desktop };

// The folder a user-dirs.dirs text names under `key` ("XDG_DOWNLOAD_DIR"): "$HOME/..." or an
// absolute path in double quotes; the last valid line wins; none when no line is valid.
std::optional<std::filesystem::path> xdg_user_dir(std::string_view user_dirs, std::string_view key,
                                                  const std::filesystem::path& home);

// The folder of the signed-in person's folder list ($XDG_CONFIG_HOME/user-dirs.dirs, else
// ~/.config/user-dirs.dirs). Only when `home` is that person's home folder ($HOME, compared
// canonically): another home folder has no folder list here. None when nothing applies.
std::optional<std::filesystem::path> known_folder(const std::filesystem::path& home, KnownFolder which);

// The final path of an existing file or folder, links resolved; none when it does not exist.
std::optional<std::filesystem::path> canonical(const std::filesystem::path& p);

enum class FileKind : uint8_t { missing, file, folder, link, fifo, socket, device, other };
// What `p` names, the last link not followed.
FileKind file_kind_no_follow(const std::filesystem::path& p);
// What `p` leads to, links followed.
FileKind file_kind(const std::filesystem::path& p);

// The bytes an unprivileged process may still write on the volume of `p` (statvfs: f_bavail x f_frsize).
tl::expected<uint64_t, std::string> free_bytes(const std::filesystem::path& p);

inline constexpr std::string_view kOriginAttribute = "user.xdg.origin.url";
inline constexpr std::string_view kOriginValue = "about:internet";
// Marks a received file as coming from elsewhere (the user attribute above). A folder is left
// unmarked; a link is refused (never followed); a file system without user attributes counts as
// success. The error is the system's text.
tl::expected<void, std::string> mark_downloaded(const std::filesystem::path& p);

}  // namespace quil::userfiles
