#pragma once
// The worker's state folder and the files it owns in it:
//
//   <program data>/host/        mode 0700, no ACL entries, never reached through a link
//     settings.json             {"accept_requests":..,"known_viewers":[..],"address_mode":..,"allow_agents":..}
//     blocked_keys.json         ["<64 lower-case hex>", ...]
//     unattended.bin            the permanent password sealed under the machine key
//     activated                 "activated\n"; only its presence is read
//     pairs.json, id, ...       other owners' files; pairs.json and id are read here
//   <program data>/logs/        engine.log
//
// Every write goes through state_write_atomic: the bytes go to the target's name with its
// extension replaced by "tmp" (pairs.json -> pairs.tmp; "activated" -> activated.tmp), are flushed,
// renamed over the target, and the folder is flushed. Writes of one file are serialised by a lock
// of that file, so two savers never share the temporary file.
//
// Loads never fail: each logs its own problem and gives the safe default. A store file that is
// present but does not read whole (unreadable, not UTF-8, not JSON, the wrong shape) is moved aside
// to "<name>.damaged" (and that is logged) before the load answers, so the next save can never
// overwrite the only copy. A list with some entries that do not read (pairs.json,
// blocked_keys.json) keeps its good entries and stays in place, and a copy of it is kept as
// "<name>.damaged".
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "quil/base/secure.h"
#include "quil/records/host/access_records.h"
#include "quil/records/host/pairs.h"
#include "quil/records/host/store_records.h"

namespace quil::host {

namespace fs = std::filesystem;

struct IoError {
  int code = 0;
  std::string text;  // the display text: the system's message, or the reader's
};

struct RendezvousEndpoint {
  std::string host;
  uint16_t port = 0;  // 0: none given
  bool operator==(const RendezvousEndpoint&) const = default;
};

inline constexpr const char* kDefaultRendezvous = "rv.quilmar-app.net";
inline constexpr const char* kDefaultAppVersion = "1.0.59";
inline constexpr size_t kMaxBlockedKeys = 1024;

std::optional<fs::path> state_folder_open();
std::optional<fs::path> state_logs_folder();

fs::path state_temp_path(const fs::path& target);
tl::expected<void, IoError> state_write_atomic(const fs::path& target, std::string_view bytes);
bool state_activated_exists(const fs::path& folder);
tl::expected<void, IoError> state_write_activated(const fs::path& folder);

Settings settings_load(const fs::path& folder);
void settings_save(const fs::path& folder, const Settings& s);
PairList pairs_load(const fs::path& folder);
std::vector<Key32> blocked_keys_load(const fs::path& folder);
void blocked_keys_save(const fs::path& folder, const std::vector<Key32>& keys);
std::optional<SecretBytes> unattended_load(const fs::path& folder);
bool unattended_save(const fs::path& folder, std::string_view password);
tl::expected<void, IoError> unattended_remove(const fs::path& folder);
std::string state_read_permanent_id(const fs::path& folder);

std::optional<std::string> state_arg_value(const std::vector<std::string>& args, std::string_view option);
RendezvousEndpoint state_args_parse(const std::vector<std::string>& args, const std::optional<std::string>& rv,
                                    const std::optional<std::string>& rv_port);
std::string state_app_version(const std::vector<std::string>& args);

}  // namespace quil::host
