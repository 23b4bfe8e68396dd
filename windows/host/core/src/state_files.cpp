#include "quil/host/state_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>

#include "quil/base/hex.h"
#include "quil/base/json.h"
#include "quil/host/worker_log.h"
#include "quil/platform/machine_protect.h"
#include "quil/platform/places.h"
#include "quil/platform/private_dir.h"

namespace quil::host {
namespace {

IoError os_error(int code) { return {code, std::string(std::strerror(code)) + " (os error " + std::to_string(code) + ")"}; }

// One lock per file, so two savers of one file never share its temporary file.
std::mutex& file_lock(const fs::path& target) {
  static std::mutex table_lock;
  static std::map<std::string, std::unique_ptr<std::mutex>> table;
  std::lock_guard g(table_lock);
  auto& slot = table[target.string()];
  if (!slot) slot = std::make_unique<std::mutex>();
  return *slot;
}

enum class ReadKind { ok, missing, unreadable };
struct ReadResult {
  ReadKind kind = ReadKind::ok;
  std::string bytes;
  IoError error;
};

ReadResult read_bytes(const fs::path& path) {
  ReadResult r;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    r.kind = errno == ENOENT || errno == ENOTDIR ? ReadKind::missing : ReadKind::unreadable;
    r.error = os_error(errno);
    return r;
  }
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      r.bytes.append(buf, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      r.kind = ReadKind::unreadable;
      r.error = os_error(errno);
    }
    break;
  }
  ::close(fd);
  return r;
}

// A JSON store file's text: the bytes must be UTF-8.
ReadResult read_text(const fs::path& path) {
  ReadResult r = read_bytes(path);
  if (r.kind == ReadKind::ok && !json::is_valid_utf8(r.bytes)) {
    r.kind = ReadKind::unreadable;
    r.error = {0, "stream did not contain valid UTF-8"};
  }
  return r;
}

// The damaged file goes aside before anything can save over it.
void move_damaged_aside(const fs::path& path) {
  fs::path aside = path;
  aside += ".damaged";
  std::lock_guard g(file_lock(path));
  if (::rename(path.c_str(), aside.c_str()) == 0)
    main_log("kept the damaged " + path.filename().string() + " as " + aside.filename().string());
  else
    main_log("damaged " + path.filename().string() + " not moved aside: " + os_error(errno).text);
}

// A list that read only in part: its good entries are used, and the next save writes them over it,
// so the file stays where it is until then and a copy of what it held is kept beside it.
void keep_damaged_copy(const fs::path& path, std::string_view bytes) {
  fs::path aside = path;
  aside += ".damaged";
  if (auto w = state_write_atomic(aside, bytes))
    main_log("kept a copy of the damaged " + path.filename().string() + " as " + aside.filename().string());
  else
    main_log("damaged " + path.filename().string() + " not copied aside: " + w.error().text);
}

bool flush_folder(const fs::path& dir) {
  int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = ::fsync(fd) == 0;
  ::close(fd);
  return ok;
}

bool valid_port_text(std::string_view t, uint16_t& out) {
  if (!t.empty() && t[0] == '+') t.remove_prefix(1);
  if (t.empty()) return false;
  uint32_t v = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<uint32_t>(c - '0');
    if (v > 65535) return false;
  }
  out = static_cast<uint16_t>(v);
  return true;
}

}  // namespace

std::optional<fs::path> state_folder_open() {
  fs::path dir = places::program_data() / "host";
  if (auto made = files::protect_private_dir(dir); !made) {
    // Making the folder and closing it share one call here; a folder that could not be made at
    // all is told apart by its absence.
    std::error_code ec;
    if (!fs::is_directory(dir, ec) && made.error() != ELOOP && made.error() != ENOTDIR)
      main_log("host folder not created: " + os_error(made.error()).text);
    else
      main_log("host folder ACL not applied (error " + std::to_string(made.error()) +
               "); not starting with readable secrets");
    return std::nullopt;
  }
  return dir;
}

std::optional<fs::path> state_logs_folder() {
  fs::path dir = places::program_data() / "logs";
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec || !fs::is_directory(dir, ec)) return std::nullopt;
  return dir;
}

fs::path state_temp_path(const fs::path& target) {
  std::string name = target.filename().string();
  size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0)
    name += ".tmp";
  else
    name = name.substr(0, dot + 1) + "tmp";
  return target.parent_path() / name;
}

tl::expected<void, IoError> state_write_atomic(const fs::path& target, std::string_view bytes) {
  std::lock_guard g(file_lock(target));
  const fs::path tmp = state_temp_path(target);
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return tl::unexpected(os_error(errno));
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      IoError e = n == 0 ? IoError{0, "failed to write whole buffer"} : os_error(errno);
      ::close(fd);
      return tl::unexpected(e);
    }
    done += static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0) {
    IoError e = os_error(errno);
    ::close(fd);
    return tl::unexpected(e);
  }
  ::close(fd);
  if (::rename(tmp.c_str(), target.c_str()) != 0) return tl::unexpected(os_error(errno));
  flush_folder(target.parent_path());
  return {};
}

bool state_activated_exists(const fs::path& folder) {
  struct stat st {};
  return ::lstat((folder / "activated").c_str(), &st) == 0;
}

tl::expected<void, IoError> state_write_activated(const fs::path& folder) {
  return state_write_atomic(folder / "activated", "activated\n");
}

Settings settings_load(const fs::path& folder) {
  const fs::path path = folder / "settings.json";
  Settings off;
  off.accept_requests = false;
  off.allow_agents = true;
  ReadResult r = read_text(path);
  if (r.kind == ReadKind::missing) {
    Settings d;
    d.accept_requests = true;
    return d;
  }
  if (r.kind == ReadKind::unreadable) {
    main_log("settings unreadable (" + r.error.text + "): requests off until switched on");
    move_damaged_aside(path);
    return off;
  }
  auto s = settings_from_json_text(r.bytes);
  if (!s) {
    main_log("settings damaged (" + s.error().message() + "): requests off until switched on");
    move_damaged_aside(path);
    return off;
  }
  return std::move(*s);
}

void settings_save(const fs::path& folder, const Settings& s) {
  if (auto w = state_write_atomic(folder / "settings.json", settings_to_json_text(s)); !w)
    main_log("settings not saved: " + w.error().text);
}

PairList pairs_load(const fs::path& folder) {
  const fs::path path = folder / "pairs.json";
  ReadResult r = read_text(path);
  if (r.kind == ReadKind::missing) return {};
  if (r.kind == ReadKind::unreadable) {
    main_log("pairs unreadable (" + r.error.text + "): nobody comes back without \"Принять\"");
    move_damaged_aside(path);
    return {};
  }
  auto v = worker_json_parse_value(r.bytes);
  if (!v || !v->is_array()) {
    move_damaged_aside(path);
    return {};
  }
  // Entries that do not read are skipped one by one: one bad entry must not forget everybody.
  PairList pairs;
  size_t bad = 0;
  for (const json::Value& e : v->as_array()) {
    auto p = json::from_value<Pair>(e);
    if (!p || !pairs_parse_key_hex(p->secret)) {
      ++bad;
      continue;
    }
    pairs_upsert(pairs, std::move(*p));
  }
  if (bad > 0) {
    main_log("pairs: " + std::to_string(bad) + " damaged entries skipped");
    keep_damaged_copy(path, r.bytes);
  }
  return pairs;
}

std::vector<Key32> blocked_keys_load(const fs::path& folder) {
  const fs::path path = folder / "blocked_keys.json";
  ReadResult r = read_text(path);
  if (r.kind == ReadKind::missing) return {};
  if (r.kind == ReadKind::unreadable) {
    main_log("blocked list unreadable (" + r.error.text + ")");
    move_damaged_aside(path);
    return {};
  }
  auto v = worker_json_parse_value(r.bytes);
  if (!v || !v->is_array()) {
    move_damaged_aside(path);
    return {};
  }
  // Entries that do not read are skipped one by one: one bad entry must not unblock everybody.
  std::vector<Key32> keys;
  size_t bad = 0;
  for (const json::Value& e : v->as_array()) {
    if (keys.size() == kMaxBlockedKeys) break;
    const std::string* s = e.if_string();
    auto k = s ? pairs_parse_key_hex(*s) : std::nullopt;
    if (k)
      keys.push_back(*k);
    else
      ++bad;
  }
  if (bad > 0) {
    main_log("blocked list: " + std::to_string(bad) + " damaged entries skipped");
    keep_damaged_copy(path, r.bytes);
  }
  return keys;
}

void blocked_keys_save(const fs::path& folder, const std::vector<Key32>& keys) {
  std::string text = "[";
  for (size_t i = 0; i < keys.size(); ++i) {
    if (i) text += ',';
    text += '"' + hex_encode(keys[i].data(), keys[i].size()) + '"';
  }
  text += ']';
  if (auto w = state_write_atomic(folder / "blocked_keys.json", text); !w)
    main_log("blocked list not saved: " + w.error().text);
}

std::optional<SecretBytes> unattended_load(const fs::path& folder) {
  const fs::path path = folder / "unattended.bin";
  ReadResult r = read_bytes(path);
  if (r.kind != ReadKind::ok) return std::nullopt;
  auto plain = protect::unprotect_machine(
      {reinterpret_cast<const uint8_t*>(r.bytes.data()), r.bytes.size()});
  // The sealed blob stays in place (the machine key may be back at the next start); a copy is kept
  // in case a new password is set over it first.
  if (!plain) {
    main_log("CryptUnprotectData failed; permanent password unreadable");
    keep_damaged_copy(path, r.bytes);
    return std::nullopt;
  }
  if (!json::is_valid_utf8(plain->view())) {
    main_log("permanent password blob is not valid UTF-8; ignoring");
    keep_damaged_copy(path, r.bytes);
    return std::nullopt;
  }
  return std::move(*plain);
}

bool unattended_save(const fs::path& folder, std::string_view password) {
  auto blob = protect::protect_machine({reinterpret_cast<const uint8_t*>(password.data()), password.size()});
  if (!blob) {
    main_log("CryptProtectData failed; permanent password not stored");
    return false;
  }
  auto w = state_write_atomic(folder / "unattended.bin",
                              {reinterpret_cast<const char*>(blob->data()), blob->size()});
  if (!w) {
    main_log("permanent password not saved: " + w.error().text);
    return false;
  }
  return true;
}

tl::expected<void, IoError> unattended_remove(const fs::path& folder) {
  if (::unlink((folder / "unattended.bin").c_str()) != 0 && errno != ENOENT) return tl::unexpected(os_error(errno));
  return {};
}

std::string state_read_permanent_id(const fs::path& folder) {
  ReadResult r = read_text(folder / "id");
  if (r.kind != ReadKind::ok) return {};
  std::string digits;
  for (char c : r.bytes)
    if (c >= '0' && c <= '9') digits.push_back(c);
  if (digits.find_first_not_of('0') == std::string::npos) return {};
  return digits;
}

std::optional<std::string> state_arg_value(const std::vector<std::string>& args, std::string_view option) {
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == option) {
      if (i + 1 < args.size()) return args[i + 1];
      return std::nullopt;
    }
    if (a.size() > option.size() && a.compare(0, option.size(), option) == 0 && a[option.size()] == '=')
      return a.substr(option.size() + 1);
  }
  return std::nullopt;
}

RendezvousEndpoint state_args_parse(const std::vector<std::string>& args, const std::optional<std::string>& rv,
                                    const std::optional<std::string>& rv_port) {
  std::string server;
  if (auto v = state_arg_value(args, "--rv"))
    server = v->empty() ? kDefaultRendezvous : *v;
  else
    server = rv && !rv->empty() ? *rv : kDefaultRendezvous;
  RendezvousEndpoint ep{server, 0};
  size_t colon = server.rfind(':');
  uint16_t port = 0;
  if (colon != std::string::npos && valid_port_text(std::string_view(server).substr(colon + 1), port)) {
    ep.host = server.substr(0, colon);
    ep.port = port;
  }
  std::optional<std::string> override_text = state_arg_value(args, "--rv-port");
  if (!override_text) override_text = rv_port;
  if (override_text && !override_text->empty() && valid_port_text(*override_text, port)) ep.port = port;
  return ep;
}

std::string state_app_version(const std::vector<std::string>& args) {
  auto v = state_arg_value(args, "--app-version");
  return v && !v->empty() ? *v : kDefaultAppVersion;
}

}  // namespace quil::host
