// The updater commands' bodies and the installation id.
#include "quil/desktop/updates/updates.h"

#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "quil/base/atomic_file.h"
#include "quil/base/clock.h"
#include "quil/base/hex.h"
#include "quil/base/random.h"
#include "quil/desktop/account/account.h"
#include "quil/platform/process.h"

namespace quil::desktop {

namespace {

std::string trimmed(std::string_view s) {
  const auto ws = " \t\r\n\f\v";
  const size_t a = s.find_first_not_of(ws);
  if (a == std::string_view::npos) return {};
  const size_t b = s.find_last_not_of(ws);
  return std::string(s.substr(a, b - a + 1));
}

bool all_hex(std::string_view s) {
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  return true;
}

// The client hook of every updater request: connection and stall limits.
void updater_configure_client(http::ClientSettings& c) {
  c.connect_timeout = std::chrono::seconds(10);
  c.stall_timeout = std::chrono::seconds(15);
}

// URL query text: the channel is one of two words and the id is hexadecimal, but the id comes from a
// file anyone with the folder may write; nothing is put into the URL that changes its meaning.
std::string query_escape(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      static const char* hex = "0123456789ABCDEF";
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

}  // namespace

json::Value app_plugin_settings(const std::filesystem::path& program_dir) {
  std::filesystem::path file = program_dir / std::string(kAppConfigFile);
  if (const char* c = std::getenv("QUIL_APP_CONFIG"); c && *c == '/') file = c;
  json::Value none = json::Object{};
  auto bytes = read_file(file.string(), 1u << 20);
  if (!bytes) return none;
  auto config = json::parse(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
  const json::Value* plugins = config && config->is_object() ? config->find("plugins") : nullptr;
  return plugins && plugins->is_object() ? *plugins : none;
}

UpdatesEnv updates_env_default(std::string app_id, std::string version, std::filesystem::path data_dir,
                               std::function<void()> restart) {
  UpdatesEnv e;
  e.app_id = std::move(app_id);
  e.api_base = config_api_base_url();
  e.version = std::move(version);
  e.data_dir = std::move(data_dir);
  if (auto exe = proc::self_exe()) e.program_dir = exe->parent_path();
  e.pubkey = config_updater_pubkey(app_plugin_settings(e.program_dir));
  if (const char* ca = std::getenv("QUIL_ACCOUNT_CA_FILE"); ca && *ca) e.ca_file = ca;
  e.wait = [](std::chrono::milliseconds d) -> asio::awaitable<void> {
    asio::steady_timer t(co_await asio::this_coro::executor, d);
    std::error_code ec;
    co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  };
  e.restart = std::move(restart);
  return e;
}

bool updates_configured(const UpdatesEnv& env) {
  return env.app_id == kOfficialAppId && env.pubkey && !trimmed(*env.pubkey).empty() && env.api_base &&
         !env.api_base->empty();
}

tl::expected<std::string, std::string> updates_install_id(const std::filesystem::path& data_dir) {
  if (data_dir.empty()) return tl::unexpected(std::string("the application's data folder cannot be resolved"));
  const auto file = data_dir / "install-id";
  if (auto bytes = read_file(file.string(), 4096)) {
    std::string t = trimmed(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
    if (t.size() == 32 && all_hex(t)) return t;
  }
  uint8_t raw[16];
  random_bytes(raw, sizeof raw);
  std::string id = hex_encode(std::span<const uint8_t>(raw, sizeof raw));
  for (char& c : id) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (auto d = make_dirs(data_dir.string(), 0700); !d) return tl::unexpected(d.error().message);
  if (auto w = write_file_atomic(file.string(), std::string_view(id), 0600); !w) return tl::unexpected(w.error().message);
  return id;
}

bool ProgressGate::pass(uint64_t received, uint64_t total, uint64_t now_us) {
  const bool first = !last_us_;
  const bool due = last_us_ && now_us - *last_us_ >= 100'000;
  const bool complete = total != 0 && received >= total;
  if (!first && !due && !complete) return false;
  last_us_ = now_us;
  return true;
}

json::Value update_info(const updater::UpdateRecord& r) {
  json::Value info = json::Object{};
  info.set("version", r.version);
  const json::Value* notes = r.raw.find("notes_url");
  info.set("notes_url", notes && notes->is_string() ? notes->as_string() : std::string());
  const json::Value* size = r.raw.find("size_bytes");
  info.set("size_bytes", size && size->is_u64() ? size->as_u64() : uint64_t{0});
  const json::Value* mandatory = r.raw.find("mandatory");
  info.set("mandatory", mandatory && mandatory->is_bool() && mandatory->as_bool());
  return info;
}

namespace {

tl::expected<updater::Updater, std::string> make_updater(const UpdatesEnv& env, std::string endpoint) {
  updater::UpdaterSettings s;
  s.endpoints = {std::move(endpoint)};
  s.pubkey = env.pubkey.value_or("");
  s.current_version = env.version;
  s.timeout = std::chrono::seconds(60);
  s.configure_client = updater_configure_client;
  s.ca_file = env.ca_file;
  return updater::Updater::build(std::move(s));
}

}  // namespace

asio::awaitable<UpdatesResult> updater_check(Updates& u, const UpdatesEnv& env, std::string channel) {
  if (!updates_configured(env)) co_return tl::unexpected(std::string(kUpdaterNotConfigured));
  if (channel != "beta" && channel != "stable") co_return tl::unexpected(std::string(kUnknownChannel));
  auto id = updates_install_id(env.data_dir);
  if (!id) co_return tl::unexpected(id.error());
  std::string endpoint = *env.api_base + "/v1/app/update/{{target}}/{{arch}}/{{current_version}}?channel=" + channel +
                         "&install=" + query_escape(*id);
  if (!http::url_parts(endpoint)) co_return tl::unexpected("relative URL without a base: " + endpoint);
  auto up = make_updater(env, std::move(endpoint));
  if (!up) co_return tl::unexpected(up.error());
  auto found = co_await up->check();
  if (!found) co_return tl::unexpected(found.error());
  json::Value answer;
  {
    std::lock_guard lk(u.pending_m);
    if (*found) answer = update_info(**found);
    u.pending_update = std::move(*found);
  }
  co_return answer;
}

asio::awaitable<UpdatesResult> updater_download(Updates& u, const UpdatesEnv& env,
                                                std::function<void(json::Value)> progress) {
  std::optional<updater::UpdateRecord> record;
  {
    std::lock_guard lk(u.pending_m);
    record = u.pending_update;
  }
  if (!record) co_return tl::unexpected(std::string(kNothingToDownload));
  ProgressGate gate;
  std::string last_failure;
  constexpr size_t kAttempts = std::size(kDownloadDelays) + 1;
  for (size_t attempt = 0; attempt < kAttempts; ++attempt) {
    if (attempt > 0 && env.wait) co_await env.wait(kDownloadDelays[attempt - 1]);
    auto up = make_updater(env, env.api_base.value_or("https://invalid"));
    if (!up) {
      last_failure = up.error();
      continue;
    }
    uint64_t received = 0;
    auto bytes = co_await up->download(*record, [&](size_t chunk, std::optional<uint64_t> length) {
      received += chunk;
      const uint64_t total = length.value_or(0);
      if (progress && gate.pass(received, total, mono_us())) {
        json::Value p = json::Object{};
        p.set("received", received);
        p.set("total", total);
        progress(std::move(p));
      }
    });
    if (bytes) {
      std::lock_guard lk(u.ready_m);
      u.ready_update = ReadyUpdate{std::move(*record), std::move(*bytes)};
      co_return json::Value();
    }
    last_failure = bytes.error().text;
    if (!bytes.error().exchange) break;
  }
  co_return tl::unexpected(last_failure);
}

asio::awaitable<UpdatesResult> updater_install(Updates& u, const UpdatesEnv& env) {
  std::optional<ReadyUpdate> ready;
  {
    std::lock_guard lk(u.ready_m);
    ready.swap(u.ready_update);
  }
  if (!ready) co_return tl::unexpected(std::string(kNothingToInstall));
  if (env.program_dir.empty()) co_return tl::unexpected(std::string("the program's folder cannot be resolved"));
  // The package was checked against the public key when it was downloaded; check it again here, so
  // that nothing unpacked is ever something other than what the key signed.
  if (auto ok = updater::minisign_verify(env.pubkey.value_or(""), ready->package, ready->update.signature,
                                         ready->update.version);
      !ok)
    co_return tl::unexpected(ok.error());
  if (auto done = updater::install_package(env.program_dir, ready->package); !done) co_return tl::unexpected(done.error());
  if (env.restart) env.restart();
  co_return json::Value();
}

}  // namespace quil::desktop
