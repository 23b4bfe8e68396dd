#pragma once
// Which local files an agent may send and where the files it fetches land. Uploads come only from
// the caller's roots: the caller's project folder (when it qualifies), Downloads, Desktop, ~/Quilmar
// and the folders the user added. Paths are compared canonically (links resolved), so a link inside
// a root cannot lead out of it; names beginning with "." and the system's own folders are never
// sent; named pipes, sockets and devices are not files. Downloads land in the download folder, in
// a folder per computer (a safe form of its name), in a folder per call.
//
//   auto p = files_check_upload_paths("~/Desktop/report.pdf", roots, home);   // canonical, or
//   // "~/Desktop/.env: hidden and system folders are never sent"
//   auto to = files_download_target(dl, "Office PC", std::nullopt, journal_time_stamp());
//
// Refusals begin with the path exactly as the agent gave it, a colon and a blank. Nothing here keeps
// state or takes a lock; the file-system helpers block on the file system.
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

namespace quil::agent {

namespace fs = std::filesystem;

// --- the Windows path forms (a pure check of the text, for paths that name Windows files) ---

inline constexpr std::string_view kReasonDevice = "a device, not a file";
inline constexpr std::string_view kReasonStream = "a stream of a file (name:stream), not a file";
// None, or kReasonDevice for "\\.\", "\\?\GLOBALROOT", "\\?\Volume{" paths, or kReasonStream when
// a colon is left after the prefixes and the drive ("/" counts as "\", letters in any case).
std::optional<std::string_view> winpaths_check_plain_file(std::string_view path);
// The name up to its first ".", without trailing white space, is CON, PRN, AUX, NUL, COM1..9,
// LPT1..9, CONIN$ or CONOUT$ (ASCII letters in any case).
bool files_reserved_name(std::string_view name);

// --- roots ---

// The system's own folders (/usr /etc /var /opt /boot /proc /sys /dev /root), canonical, those
// that exist.
std::vector<fs::path> files_system_roots();
// Downloads and Desktop (the person's folder list when `home` is their home, else home/Downloads
// and home/Desktop), then home/Quilmar.
std::vector<fs::path> files_default_roots(const fs::path& home);
// The home folders of the system's users (the password database), canonical, those that exist.
std::vector<fs::path> files_user_homes();
// Whether the canonical folder `p` may not be a project root, as a whole drive or a profile may not:
// it is a top folder of the file system ("/" or a folder directly in it), the root of a mounted file
// system, a user's runtime folder (/run/user/<uid>), the home folder `home` or a folder holding it
// or any of `homes`, has a name beginning with "." or lies in a system folder.
bool files_project_refused(const fs::path& p, const fs::path& home, std::span<const fs::path> homes);
// The project folder (canonical) when it qualifies, then the default roots. It does not qualify when
// it does not exist or files_project_refused refuses it (over the password database's homes).
std::vector<fs::path> files_caller_roots(const fs::path& home, const std::optional<fs::path>& project);
// The configured folder, else Downloads/Quilmar.
fs::path files_download_dir(const fs::path& home, const std::optional<fs::path>& configured);

// A name of the path (not "." or "..") begins with ".".
bool path_has_dot_component(const fs::path& p);
// `p`'s components begin with all of `folder`'s (the folder itself counts as inside).
bool path_inside(const fs::path& p, const fs::path& folder);

// The canonical path of an upload path, or the refusal text.
tl::expected<fs::path, std::string> files_check_upload_paths(std::string_view given,
                                                             std::span<const std::string> roots, const fs::path& home);

// --- downloads ---

// The per-computer folder name: trimmed, made safe, leading "." removed, 64 characters at most,
// trailing "." and blanks removed; "computer" when nothing is left; "_" before a reserved name.
std::string files_computer_folder(std::string_view computer_name);
// download folder / computer folder / (the requested name, else `default_name`), or the refusal
// "to {T}: one folder name: ..." for a requested name that is not one plain folder name.
tl::expected<fs::path, std::string> files_download_target(const fs::path& download_dir, std::string_view computer,
                                                          const std::optional<std::string>& to,
                                                          std::string_view default_name);

// Marks a received file or tree as coming from elsewhere, depth first; a link anywhere stops the
// walk with "download path became a symbolic link" (nothing is followed). The first error is returned.
tl::expected<void, std::string> files_mark_download_tree(const fs::path& p);

// Removes `folder` when empty, then each empty parent, as long as it lies strictly inside `base`:
// the base itself is never removed. Errors end the walk silently.
void files_prune_empty_dirs(const fs::path& folder, const fs::path& base);

// The size of a file, or of all files below a folder (links not followed); unreadable parts count 0.
uint64_t files_tree_size(const fs::path& p);

}  // namespace quil::agent
