// The account commands' bodies: each reads its arguments (already checked against the command table)
// and answers with the account command's value or its rejection text.
#include "account_bodies.h"

#include "korvex/engine.h"
#include "quil/desktop/account/auth_commands.h"
#include "quil/desktop/account/book_commands.h"
#include "quil/desktop/account/commands.h"
#include "quil/desktop/account/device_commands.h"
#include "quil/desktop/account/qr_commands.h"
#include "quil/desktop/lib/app.h"
#include "quil/desktop/security_export/security_export.h"
#include "quil/platform/places.h"

namespace quil::desktop {

void account_commands_register(Dispatcher& d, Account& account, asio::any_io_executor runtime,
                               std::function<void()> host_stop,
                               std::function<tl::expected<std::filesystem::path, std::string>()> cache_dir,
                               std::function<void()> storage_opened) {
  auto app = [&account, runtime, cache_dir] { return AccountApp{account, runtime, cache_dir}; };
  auto answer = [](AccountAnswer r) -> CommandResult {
    if (!r) return command_failure(std::move(r.error()));
    return std::move(*r);
  };
  auto text = [](const CommandArgs& a, std::string_view key) { return a.value(key)->as_string(); };
  // After a storage retry that may have unlocked the password storage (its own, or a sign-in's): also
  // after a failed one, which may have unlocked it though the account stays unopened (no account
  // service, or the account's own entry still unreadable). The read does nothing unless a permanent
  // password is locked away, and stays as it was while it still is.
  auto opened = [storage_opened](const AccountAnswer&) {
    if (storage_opened) storage_opened();
  };
  d.set_task("auth_sign_in", [=](CommandArgs a) -> asio::awaitable<CommandResult> {
    AccountAnswer r = co_await auth_sign_in(app(), text(a, "email"), text(a, "password"));
    opened(r);
    co_return answer(std::move(r));
  });
  d.set_task("auth_verify", [=, &account](CommandArgs a) -> asio::awaitable<CommandResult> {
    co_return answer(co_await auth_verify(account, text(a, "challenge"), text(a, "code"), a.value("backup")->as_bool()));
  });
  d.set_task("auth_me", [=, &account](CommandArgs) -> asio::awaitable<CommandResult> {
    co_return answer(co_await auth_me(account));
  });
  d.set_task("auth_sign_out", [=, &account](CommandArgs) -> asio::awaitable<CommandResult> {
    co_return answer(co_await auth_sign_out(account, host_stop));
  });
  d.set_task("auth_retry_storage", [=](CommandArgs) -> asio::awaitable<CommandResult> {
    AccountAnswer r = co_await auth_retry_storage(app());
    opened(r);
    co_return answer(std::move(r));
  });
  d.set_task("auth_sign_up", [=](CommandArgs a) -> asio::awaitable<CommandResult> {
    SignUpArgs s{text(a, "email"), text(a, "password"), a.value("terms")->as_bool(),
                 a.value("personalData")->as_bool(), text(a, "lang")};
    co_return answer(co_await auth_sign_up(app(), std::move(s)));
  });
  d.set_task("auth_resend", [=, &account](CommandArgs a) -> asio::awaitable<CommandResult> {
    co_return answer(co_await auth_resend(account, text(a, "pending")));
  });
  d.set_task("auth_verify_email", [=, &account](CommandArgs a) -> asio::awaitable<CommandResult> {
    co_return answer(co_await auth_verify_email(account, text(a, "pending"), text(a, "code")));
  });
  d.set_task("auth_confirm_totp", [=, &account](CommandArgs a) -> asio::awaitable<CommandResult> {
    co_return answer(co_await auth_confirm_totp(account, text(a, "pending"), text(a, "code")));
  });
  d.set_task("auth_finish_sign_up", [=, &account](CommandArgs a) -> asio::awaitable<CommandResult> {
    // Optional: absent (or null) reads as false; only true asks to skip the authenticator.
    const json::Value* skip = a.value("skipTotp");
    co_return answer(co_await auth_finish_sign_up(account, text(a, "pending"), skip && skip->as_bool()));
  });
  d.set_task("auth_totp_setup", [=, &account](CommandArgs a) -> asio::awaitable<CommandResult> {
    co_return answer(co_await auth_totp_setup(account, text(a, "password")));
  });
  d.set_task("auth_totp_confirm", [=, &account](CommandArgs a) -> asio::awaitable<CommandResult> {
    co_return answer(co_await auth_totp_confirm(account, text(a, "pending"), text(a, "code")));
  });
  d.set_task("auth_totp_disable", [=, &account](CommandArgs a) -> asio::awaitable<CommandResult> {
    co_return answer(
        co_await auth_totp_disable(account, text(a, "password"), text(a, "code"), a.value("backup")->as_bool()));
  });
  d.set_task("auth_reset_start", [=](CommandArgs a) -> asio::awaitable<CommandResult> {
    co_return answer(co_await auth_reset_start(app(), text(a, "email")));
  });
  d.set_task("auth_reset_finish", [=, &account](CommandArgs a) -> asio::awaitable<CommandResult> {
    co_return answer(co_await auth_reset_finish(account, text(a, "pending"), text(a, "code"), text(a, "password")));
  });
  // The QR sign-in, both sides: one text argument each past the start.
  d.set_task("auth_qr_capabilities", [=, &account](CommandArgs) -> asio::awaitable<CommandResult> {
    co_return answer(co_await auth_qr_capabilities(account));
  });
  d.set_task("auth_qr_start", [=](CommandArgs a) -> asio::awaitable<CommandResult> {
    co_return answer(co_await auth_qr_start(app(), text(a, "request")));
  });
  using QrBody = asio::awaitable<AccountAnswer> (*)(Account&, std::string);
  struct QrCommand {
    const char* name;
    const char* key;
    QrBody body;
  };
  const QrCommand qr[] = {
      {"auth_qr_status", "request", auth_qr_status},   {"auth_qr_finish", "request", auth_qr_finish},
      {"auth_qr_cancel", "request", auth_qr_cancel},   {"auth_qr_inspect", "payload", auth_qr_inspect},
      {"auth_qr_confirm", "owner", auth_qr_confirm},   {"auth_qr_forget_preview", "owner", auth_qr_forget_preview},
  };
  for (const QrCommand& q : qr) {
    d.set_task(q.name, [=, &account, key = q.key, body = q.body](CommandArgs a) -> asio::awaitable<CommandResult> {
      co_return answer(co_await body(account, text(a, key)));
    });
  }
  d.set_task("feedback_send", [=](CommandArgs a) -> asio::awaitable<CommandResult> {
    FeedbackArgs f{text(a, "message"), a.value("contactOk")->as_bool(), a.value("attach")->as_bool(), text(a, "lang")};
    co_return answer(co_await feedback_send(app(), std::move(f), [] {
      return feedback_os_version(kProductName, kAppVersion, kAppId);
    }));
  });
  d.set_task("account_delete", [=, &account](CommandArgs a) -> asio::awaitable<CommandResult> {
    co_return answer(co_await account_delete(account, text(a, "password"), text(a, "code"),
                                             a.value("backup")->as_bool(), host_stop));
  });
}

// The address book's key commands, on the runtime. The viewer key is read from the engine's viewer
// folder in the application's data folder, never created here.
void book_commands_register(Dispatcher& d, Account& account) {
  auto answer = [](AccountAnswer r) -> CommandResult {
    if (!r) return command_failure(std::move(r.error()));
    return std::move(*r);
  };
  auto owner = [](const CommandArgs& a) { return a.value("owner")->as_string(); };
  using Body = asio::awaitable<AccountAnswer> (*)(Account&, std::string);
  const std::pair<const char*, Body> owner_only[] = {
      {"book_status", book_status},     {"book_load", book_load},
      {"book_setup", book_setup},       {"book_new_recovery", book_new_recovery},
      {"book_recovery_key", book_recovery_key},
  };
  for (const auto& [name, body] : owner_only) {
    d.set_task(name, [=, &account, body = body](CommandArgs a) -> asio::awaitable<CommandResult> {
      co_return answer(co_await body(account, owner(a)));
    });
  }
  // The account's devices, notifications and security log: no owner text.
  using Plain = asio::awaitable<AccountAnswer> (*)(Account&);
  const std::pair<const char*, Plain> plain[] = {
      {"devices_list", devices_list}, {"notifications_list", notifications_list}, {"security_log", security_log}};
  for (const auto& [name, body] : plain) {
    d.set_task(name, [=, &account, body = body](CommandArgs) -> asio::awaitable<CommandResult> {
      co_return answer(co_await body(account));
    });
  }
  const std::pair<const char*, Body> by_id[] = {{"device_deny", device_deny}, {"device_remove", device_remove}};
  for (const auto& [name, body] : by_id) {
    d.set_task(name, [=, &account, body = body](CommandArgs a) -> asio::awaitable<CommandResult> {
      co_return answer(co_await body(account, a.value("id")->as_string()));
    });
  }
  d.set_task("device_approve", [=, &account](CommandArgs a) -> asio::awaitable<CommandResult> {
    co_return answer(co_await device_approve(account, a.value("id")->as_string(), a.value("code")->as_string()));
  });
  d.set_task("book_open", [=, &account](CommandArgs) -> asio::awaitable<CommandResult> {
    co_return answer(co_await book_open(account));
  });
  d.set_task("book_save", [=, &account](CommandArgs a) -> asio::awaitable<CommandResult> {
    const int64_t expected = *json::from_value<int64_t>(*a.value("expected"), json::NullName::unit_value);
    co_return answer(co_await book_save(account, owner(a), expected, *a.value("book")));
  });
  d.set_task("book_recover", [=, &account](CommandArgs a) -> asio::awaitable<CommandResult> {
    co_return answer(co_await book_recover(account, owner(a), a.value("key")->as_string()));
  });
  d.set_task("book_recovery_key_saved", [=, &account](CommandArgs a) -> asio::awaitable<CommandResult> {
    co_return answer(co_await book_recovery_key_saved(account, owner(a), a.value("key")->as_string()));
  });
  d.set_task("book_viewer_key", [=, &account](CommandArgs a) -> asio::awaitable<CommandResult> {
    ViewerKeySource source{[]() -> tl::expected<std::filesystem::path, std::string> {
                             auto dir = places::app_data();
                             if (dir.empty()) return tl::unexpected(std::string("no app data folder"));
                             return dir;
                           },
                           identity_peek_public_key};
    co_return answer(co_await book_viewer_key(account, owner(a), std::move(source)));
  });
}

}  // namespace quil::desktop
