#include "quil/agent/paths.h"

#include <pwd.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <mutex>

#include "quil/agent/field_text.h"  // debug_quoted
#include "quil/agent/helpers.h"
#include "quil/platform/user_files.h"
#include "unicode.h"

namespace quil::agent {

namespace uf = quil::userfiles;

namespace {

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }
char ascii_upper(char c) { return (c >= 'a' && c <= 'z') ? char(c - 'a' + 'A') : c; }

std::string refusal(std::string_view given, std::string_view why) {
  std::string s = json::echo_cut(given);
  s += ": ";
  s += why;
  return s;
}

constexpr std::string_view kMsgFullPath = "give the full path";
constexpr std::string_view kMsgNotFound = "not found";
constexpr std::string_view kMsgDotFolder = "hidden and system folders are never sent";
constexpr std::string_view kMsgHidden = "hidden and system files and folders are never sent";
constexpr std::string_view kMsgOutside =
    "outside the folders the user allows (project, Downloads, Desktop, ~/Quilmar, the ones added in Quilmar)";

bool inside_any(const fs::path& p, std::span<const fs::path> folders) {
  return std::any_of(folders.begin(), folders.end(), [&](const fs::path& f) { return path_inside(p, f); });
}

}  // namespace

std::optional<std::string_view> winpaths_check_plain_file(std::string_view path) {
  std::string c(path);
  for (char& ch : c) ch = ch == '/' ? '\\' : ascii_lower(ch);
  std::string_view v = c;
  if (v.starts_with("\\\\.\\") || v.starts_with("\\\\?\\globalroot") || v.starts_with("\\\\?\\volume{"))
    return kReasonDevice;
  if (v.starts_with("\\\\?\\")) v.remove_prefix(4);
  if (v.starts_with("unc\\")) v.remove_prefix(4);
  if (v.size() >= 2 && ((v[0] >= 'a' && v[0] <= 'z')) && v[1] == ':') v.remove_prefix(2);
  if (v.find(':') != std::string_view::npos) return kReasonStream;
  return std::nullopt;
}

bool files_reserved_name(std::string_view name) {
  std::string_view base = name.substr(0, name.find('.'));
  while (!base.empty() && (base.back() == ' ' || base.back() == '\t' || base.back() == '\n' || base.back() == '\r' ||
                           base.back() == '\v' || base.back() == '\f'))
    base.remove_suffix(1);
  std::string up(base);
  for (char& ch : up) ch = ascii_upper(ch);
  static constexpr std::array<std::string_view, 6> kFixed{"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"};
  if (std::find(kFixed.begin(), kFixed.end(), up) != kFixed.end()) return true;
  return up.size() == 4 && (up.starts_with("COM") || up.starts_with("LPT")) && up[3] >= '1' && up[3] <= '9';
}

std::vector<fs::path> files_system_roots() {
  std::vector<fs::path> out;
  for (const char* d : {"/usr", "/etc", "/var", "/opt", "/boot", "/proc", "/sys", "/dev", "/root"})
    if (auto c = uf::canonical(d)) out.push_back(*c);
  return out;
}

std::vector<fs::path> files_default_roots(const fs::path& home) {
  return {uf::known_folder(home, uf::KnownFolder::downloads).value_or(home / "Downloads"),
          uf::known_folder(home, uf::KnownFolder::desktop).value_or(home / "Desktop"), home / "Quilmar"};
}

std::vector<fs::path> files_user_homes() {
  // One walk of the database at a time: the walk's position is the process's own.
  static std::mutex walking;
  std::lock_guard lock(walking);
  std::vector<fs::path> out;
  ::setpwent();
  while (const passwd* pw = ::getpwent())
    if (pw->pw_dir && pw->pw_dir[0] == '/')
      if (auto c = uf::canonical(pw->pw_dir)) out.push_back(std::move(*c));
  ::endpwent();
  return out;
}

bool files_project_refused(const fs::path& p, const fs::path& home, std::span<const fs::path> homes) {
  // "/" and the folders directly in it (/home, /tmp, /mnt, /media, /srv, ...) hold everyone's files.
  const fs::path below_top = p.relative_path();
  if (std::distance(below_top.begin(), below_top.end()) <= 1) return true;
  if (p.parent_path() == "/run/user") return true;
  // A mounted drive's root, as a drive letter's root is refused elsewhere.
  struct stat self{}, above{};
  if (::stat(p.c_str(), &self) == 0 && ::stat(p.parent_path().c_str(), &above) == 0 && self.st_dev != above.st_dev)
    return true;
  const fs::path h = uf::canonical(home).value_or(home);
  if (path_inside(h, p)) return true;  // the home itself, or a folder above it
  for (const auto& other : homes)
    if (path_inside(other, p)) return true;
  return path_has_dot_component(p) || inside_any(p, files_system_roots());
}

std::vector<fs::path> files_caller_roots(const fs::path& home, const std::optional<fs::path>& project) {
  std::vector<fs::path> roots;
  if (project) {
    if (auto p = uf::canonical(*project); p && !files_project_refused(*p, home, files_user_homes()))
      roots.push_back(*p);
  }
  for (auto& r : files_default_roots(home)) roots.push_back(std::move(r));
  return roots;
}

fs::path files_download_dir(const fs::path& home, const std::optional<fs::path>& configured) {
  if (configured) return *configured;
  return files_default_roots(home).front() / "Quilmar";
}

bool path_has_dot_component(const fs::path& p) {
  for (const auto& part : p.relative_path()) {
    const std::string& s = part.native();
    if (s.empty() || s == "." || s == "..") continue;
    if (s.front() == '.') return true;
  }
  return false;
}

bool path_inside(const fs::path& p, const fs::path& folder) {
  auto a = p.begin(), b = folder.begin();
  for (; b != folder.end(); ++a, ++b) {
    if (b->empty() && std::next(b) == folder.end()) return true;  // a trailing separator
    if (a == p.end() || *a != *b) return false;
  }
  return true;
}

tl::expected<fs::path, std::string> files_check_upload_paths(std::string_view given, std::span<const std::string> roots,
                                                             const fs::path& home) {
  // Here a colon is an ordinary character of a file name; the device prefixes still name no file.
  if (auto reason = winpaths_check_plain_file(given); reason == kReasonDevice)
    return tl::unexpected(refusal(given, *reason));
  fs::path p;
  if (given.size() >= 2 && given[0] == '~' && given[1] == '/')
    p = home / std::string(given.substr(2));
  else
    p = std::string(given);
  if (!p.is_absolute() || given.find('\0') != std::string_view::npos) return tl::unexpected(refusal(given, kMsgFullPath));
  auto c = uf::canonical(p);
  if (!c) return tl::unexpected(refusal(given, kMsgNotFound));
  switch (uf::file_kind(*c)) {
    case uf::FileKind::file:
    case uf::FileKind::folder: break;
    case uf::FileKind::missing: return tl::unexpected(refusal(given, kMsgNotFound));
    default: return tl::unexpected(refusal(given, kReasonDevice));
  }
  if (path_has_dot_component(*c)) return tl::unexpected(refusal(given, kMsgDotFolder));
  const auto sys = files_system_roots();
  for (const auto& r : roots) {
    auto root = uf::canonical(r);
    if (!root || !path_inside(*c, *root)) continue;
    // The first root that holds it decides. Between that root and the file, nothing may be one of
    // the system's own folders (a root the user added may lie above them, "/" for one).
    for (fs::path at = *c; at != *root && path_inside(at, *root) && at.has_relative_path(); at = at.parent_path())
      if (inside_any(at, sys)) return tl::unexpected(refusal(given, kMsgHidden));
    return *c;
  }
  return tl::unexpected(refusal(given, kMsgOutside));
}

std::string files_computer_folder(std::string_view computer_name) {
  // Trimmed of Unicode white space at both ends.
  size_t b = computer_name.size(), e = 0;
  for (size_t i = 0; i < computer_name.size();) {
    const size_t at = i;
    if (!unicode::is_white_space(unicode::next_code_point(computer_name, i))) {
      b = std::min(b, at);
      e = i;
    }
  }
  if (b > e) b = e;
  std::string safe;
  files_safe_name(computer_name.substr(b, e - b), safe);
  std::string_view v = safe;
  while (!v.empty() && v.front() == '.') v.remove_prefix(1);
  // At most 64 characters.
  size_t i = 0;
  for (int n = 0; n < 64 && i < v.size(); ++n) unicode::next_code_point(v, i);
  v = v.substr(0, i);
  while (!v.empty() && (v.back() == '.' || v.back() == ' ')) v.remove_suffix(1);
  if (v.empty()) return "computer";
  if (files_reserved_name(v)) return "_" + std::string(v);
  return std::string(v);
}

tl::expected<fs::path, std::string> files_download_target(const fs::path& download_dir, std::string_view computer,
                                                          const std::optional<std::string>& to,
                                                          std::string_view default_name) {
  if (to) {
    const std::string_view t = *to;
    bool ok = !t.empty() && t.front() != '.' && t.back() != ' ' && t.back() != '.' && !files_reserved_name(t);
    size_t chars = 0;
    for (size_t i = 0; ok && i < t.size(); ++chars) {
      const char32_t c = unicode::next_code_point(t, i);
      if (c < 32 || (c >= 127 && c <= 159) || std::u32string_view(U"|<>\"/?\\*:").find(c) != std::u32string_view::npos)
        ok = false;
    }
    if (!ok || chars > 64) {
      std::string msg = "to ";
      debug_quoted(json::echo_cut(t), msg);
      msg += ": one folder name: no slashes or :*?\"<>|, not hidden, not a device's name like CON";
      return tl::unexpected(std::move(msg));
    }
  }
  return download_dir / files_computer_folder(computer) / (to ? *to : std::string(default_name));
}

tl::expected<void, std::string> files_mark_download_tree(const fs::path& p) {
  const auto kind = uf::file_kind_no_follow(p);
  if (kind == uf::FileKind::missing) return tl::unexpected(p.string() + ": not found");
  if (kind == uf::FileKind::link) return tl::unexpected(std::string("download path became a symbolic link"));
  if (auto r = uf::mark_downloaded(p); !r) return r;
  if (kind != uf::FileKind::folder) return {};
  std::error_code ec;
  std::vector<fs::path> entries;
  for (fs::directory_iterator it(p, ec), end; !ec && it != end; it.increment(ec)) entries.push_back(it->path());
  if (ec) return tl::unexpected(p.string() + ": " + ec.message());
  std::sort(entries.begin(), entries.end());
  for (const auto& e : entries)
    if (auto r = files_mark_download_tree(e); !r) return r;
  return {};
}

namespace {

fs::path without_trailing_separator(const fs::path& p) {
  fs::path n = p.lexically_normal();
  return n.has_relative_path() && !n.has_filename() ? n.parent_path() : n;
}

}  // namespace

void files_prune_empty_dirs(const fs::path& folder, const fs::path& base) {
  const fs::path b = without_trailing_separator(base);
  for (fs::path at = without_trailing_separator(folder); path_inside(at, b) && at != b && at.has_relative_path();
       at = at.parent_path()) {
    std::error_code ec;
    if (uf::file_kind_no_follow(at) != uf::FileKind::folder || !fs::remove(at, ec) || ec) return;
  }
}

uint64_t files_tree_size(const fs::path& p) {
  std::error_code ec;
  const auto st = fs::symlink_status(p, ec);
  if (ec) return 0;
  if (fs::is_regular_file(st)) {
    const auto n = fs::file_size(p, ec);
    return ec ? 0 : n;
  }
  if (!fs::is_directory(st)) return 0;
  uint64_t sum = 0;
  for (fs::directory_iterator it(p, ec), end; !ec && it != end; it.increment(ec)) sum += files_tree_size(it->path());
  return sum;
}

}  // namespace quil::agent
