// The commands of updates, release notes, service status, download links and the backup-codes
// export: thin bodies over desktop/updates, desktop/status and desktop/security_export.
#include "public_commands.h"

#include "quil/desktop/account/account.h"
#include "quil/desktop/lib/app.h"
#include "quil/desktop/security_export/security_export.h"
#include "quil/desktop/status/status.h"
#include "quil/platform/places.h"

namespace quil::desktop {

namespace {

CommandResult answer(tl::expected<json::Value, std::string> r) {
  if (!r) return command_failure(std::move(r.error()));
  return std::move(*r);
}

}  // namespace

std::filesystem::path places_app_data() { return places::app_data(); }

void public_commands_register(Dispatcher& d, PublicState& state, shell::Shell* shell) {
  // Configuration is read afresh at each call, as the account commands read it.
  auto updates_env = [&state] {
    UpdatesEnv e = updates_env_default(std::string(kAppId), std::string(kAppVersion), places_app_data(), state.restart);
    return e;
  };
  d.set_body("updater_config", [updates_env](const CommandArgs&) -> CommandResult {
    return json::Value(updates_configured(updates_env()));
  });
  d.set_task("updater_check", [&state, updates_env](CommandArgs a) -> asio::awaitable<CommandResult> {
    co_return answer(co_await updater_check(state.updates, updates_env(), a.value("channel")->as_string()));
  });
  d.set_task("updater_download", [&state, &d, updates_env](CommandArgs a) -> asio::awaitable<CommandResult> {
    auto channel = d.channel(a, "onProgress");
    auto sink = [channel](json::Value p) mutable {
      if (channel) channel->send(std::move(p));
    };
    co_return answer(co_await updater_download(state.updates, updates_env(), sink));
  });
  d.set_task("updater_install", [&state, updates_env](CommandArgs) -> asio::awaitable<CommandResult> {
    co_return answer(co_await updater_install(state.updates, updates_env()));
  });

  auto status_env = [] { return status_env_default(std::string(kAppVersion)); };
  d.set_body("status_config", [status_env](const CommandArgs&) -> CommandResult {
    return json::Value(status_config(status_env()));
  });
  d.set_body("download_links", [](const CommandArgs&) -> CommandResult { return account_download_links(); });
  d.set_task("release_notes", [&state, status_env](CommandArgs a) -> asio::awaitable<CommandResult> {
    co_return answer(co_await release_notes(state.status, status_env(), a.value("lang")->as_string()));
  });
  d.set_task("service_status", [&state, status_env](CommandArgs) -> asio::awaitable<CommandResult> {
    co_return answer(co_await service_status(state.status, status_env()));
  });

  d.set_task("save_security_text", [shell](CommandArgs a) -> asio::awaitable<CommandResult> {
    auto content = security_export_text(a.value("kind")->as_string(), a.value("text")->as_string());
    if (!content) co_return command_failure(content.error());
    if (!shell) co_return command_failure(std::string(kSaveFailed));
    // The dialog lives on the main thread; its answer comes back to this task.
    SaveDialog dialog = [shell](std::function<void(std::optional<std::string>)> done) {
      shell->post([shell, done = std::move(done)] {
        shell->dialog_save("", "", std::string(kBackupCodesFile), done);
      });
    };
    auto saved = co_await security_export_save(std::move(dialog), std::move(*content));
    if (!saved) co_return command_failure(saved.error());
    co_return json::Value(*saved);
  });
}

}  // namespace quil::desktop
