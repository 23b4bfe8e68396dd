#pragma once
// The desktop program's updates: the configuration gate, the installation id, and the three steps the
// front end runs (check, download with progress, install), with what passes between them kept in
// `Updates`.
//
//   Updates u;                                   // managed state: both slots empty
//   UpdatesEnv env = updates_env_default(...);   // what the steps need of the program
//   auto info = co_await updater_check(u, env, "beta");     // UpdateInfo JSON, or null
//   co_await updater_download(u, env, [&](json::Value p) { channel.send(p); });
//   co_await updater_install(u, env);            // swaps the program folder and restarts
//
// A check's answer replaces `pending_update`; a download works on a copy of it and fills
// `ready_update`; an install takes `ready_update` out before it runs. Each slot has its own lock, held
// only to copy, replace or take out its content.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>
#include <tl/expected.hpp>

#include "quil/base/json.h"
#include "quil/platform/updater.h"

namespace quil::desktop {

inline constexpr std::string_view kOfficialAppId = "quilmar-app.desktop";
inline constexpr std::string_view kUpdaterNotConfigured = "the updater is not configured";
inline constexpr std::string_view kUnknownChannel = "unknown channel";
inline constexpr std::string_view kNothingToDownload = "nothing to download";
inline constexpr std::string_view kNothingToInstall = "nothing to install";

// The application's configuration: a JSON file beside the program (QUIL_APP_CONFIG, an absolute path,
// names another) whose "plugins" object holds each plug-in's settings, such as
//   {"plugins": {"updater": {"pubkey": "<the release signer's minisign key>"}}}
// The program carries no key of its own: a build meant to update itself is given the key of its
// release signer there, and the updater reads it with `config_updater_pubkey` (an empty object when
// the file is missing, unreadable or holds no "plugins" object: updating is off).
inline constexpr std::string_view kAppConfigFile = "quilmar-app.json";
json::Value app_plugin_settings(const std::filesystem::path& program_dir);

struct UpdatesEnv {
  std::string app_id;
  std::optional<std::string> pubkey;
  std::optional<std::string> api_base;  // trailing "/" removed
  std::string version;                  // the running version
  std::filesystem::path data_dir;       // the application's data folder
  std::filesystem::path program_dir;    // the folder an install replaces
  std::optional<std::string> ca_file;   // tests: the stand-in's CA
  // Waits between download attempts; the program's waits on a timer, tests advance their clock.
  std::function<asio::awaitable<void>(std::chrono::milliseconds)> wait;
  // Restarts the program after an install.
  std::function<void()> restart;
};

// What the program itself gives: configuration, folders, a timer wait on the current executor.
UpdatesEnv updates_env_default(std::string app_id, std::string version, std::filesystem::path data_dir,
                               std::function<void()> restart);

// All three: the official identifier, a public key, an account server address.
bool updates_configured(const UpdatesEnv& env);

// Reads "install-id" in `data_dir`, or makes a fresh lowercase one when it does not hold exactly 32
// hexadecimal digits (surrounding white space aside). The failure is the system's text.
tl::expected<std::string, std::string> updates_install_id(const std::filesystem::path& data_dir);

// The waits before attempts 2..9 of a download.
inline constexpr std::chrono::seconds kDownloadDelays[] = {std::chrono::seconds(1), std::chrono::seconds(2),
                                                           std::chrono::seconds(4), std::chrono::seconds(8),
                                                           std::chrono::seconds(15), std::chrono::seconds(15),
                                                           std::chrono::seconds(15), std::chrono::seconds(15)};

// The progress rule of a download: the first message, then one per 100 ms, and always the chunk that
// completes a download of known size.
class ProgressGate {
public:
  bool pass(uint64_t received, uint64_t total, uint64_t now_us);

private:
  std::optional<uint64_t> last_us_;
};

struct ReadyUpdate {
  updater::UpdateRecord update;
  std::string package;
};

class Updates {
public:
  std::mutex pending_m;
  std::optional<updater::UpdateRecord> pending_update;
  std::mutex ready_m;
  std::optional<ReadyUpdate> ready_update;
};

using UpdatesResult = tl::expected<json::Value, std::string>;

asio::awaitable<UpdatesResult> updater_check(Updates& u, const UpdatesEnv& env, std::string channel);
asio::awaitable<UpdatesResult> updater_download(Updates& u, const UpdatesEnv& env,
                                                std::function<void(json::Value)> progress);
asio::awaitable<UpdatesResult> updater_install(Updates& u, const UpdatesEnv& env);

// The UpdateInfo of a found update: version, notes_url, size_bytes, mandatory.
json::Value update_info(const updater::UpdateRecord& r);

}  // namespace quil::desktop
