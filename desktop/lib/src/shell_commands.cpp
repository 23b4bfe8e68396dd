// The shell's inline commands, the account-state queries and the tray, menu and window handlers.
#include "shell_commands.h"

#include <string>
#include <utility>

#include "quil/desktop/account/account.h"
#include "quil/desktop/engine/native.h"
#include "quil/desktop/lib/app.h"
#include "quil/records/desktop/front_end.h"

namespace quil::desktop {
namespace {

const std::string& text_arg(const CommandArgs& a, std::string_view key) { return a.value(key)->as_string(); }

}  // namespace

void app_show_main_window(shell::Shell& shell) {
  if (!shell.has_window("main")) return;
  (void)shell.window_show("main");
  if (auto m = shell.window_is_minimized("main"); m && *m) (void)shell.window_unminimize("main");
  (void)shell.window_focus("main");
}

void shell_commands_register(Dispatcher& d, ShellContext& ctx) {
  d.set_body("set_shell_texts", [&ctx](const CommandArgs& a) -> CommandResult {
    const std::string& title = text_arg(a, "title");
    // `menu` has been read in full by the dispatcher; this platform builds no application menu.
    if (ctx.shell.has_window("main")) (void)ctx.shell.window_set_title("main", title);
    // The cover's words, each kept as the shell's own until the page has one
    // (before the tray, which may refuse its texts).
    shell::CoverTexts cover;
    for (auto [key, text] : {std::pair{"restarting", &cover.restarting}, {"restartingIn", &cover.restarting_in},
                             {"notAnswering", &cover.not_answering}, {"wait", &cover.wait}, {"reload", &cover.reload},
                             {"close", &cover.close}, {"quitQuestion", &cover.quit_question},
                             {"quitConfirm", &cover.quit}, {"cancel", &cover.cancel}})
      if (const json::Value* v = a.value(key); v && v->is_string() && !v->as_string().empty()) *text = v->as_string();
    ctx.shell.set_cover_texts(cover);
    auto items = tray_menu_items(ctx.app_id, text_arg(a, "open"), text_arg(a, "copy"), text_arg(a, "quit"));
    if (auto t = ctx.shell.tray_set(title, items); !t) return command_failure(t.error());
    shell_values().set_shell_title(title);
    return nullptr;
  });
  d.set_body("set_close_to_tray", [](const CommandArgs& a) -> CommandResult {
    shell_values().close_to_tray = a.value("enabled")->as_bool();
    return nullptr;
  });
  d.set_body("tray_host", [](const CommandArgs&) -> CommandResult { return json::Value(shell_values().tray_host.load()); });
  d.set_body("quit_app", [&ctx](const CommandArgs&) -> CommandResult {
    // The loop ends after this answer has been handed to the page.
    ctx.shell.post([&ctx] { app_quit(ctx); });
    return nullptr;
  });
  d.set_body("debug_log", [](const CommandArgs& a) -> CommandResult {
    native_log_line("web", text_arg(a, "message"));
    return nullptr;
  });
  d.set_body("window_button", [&ctx](const CommandArgs& a) -> CommandResult {
    const std::string& action = text_arg(a, "action");
    const std::string& win = a.window();
    native_log_line("web", "window button: " + action);
    tl::expected<void, std::string> r;
    if (action == "close") {
      r = ctx.shell.window_close(win);
    } else if (action == "minimize") {
      r = ctx.shell.window_minimize(win);
    } else if (action == "maximize") {
      auto m = ctx.shell.window_is_maximized(win);
      if (!m) return command_failure(m.error());
      r = *m ? ctx.shell.window_unmaximize(win) : ctx.shell.window_maximize(win);
    } else {
      return command_failure("no such window button: " + action);
    }
    if (!r) return command_failure(r.error());
    return nullptr;
  });
  account_state_commands_register(d, ctx.account);
}

void account_state_commands_register(Dispatcher& d, Account& account) {
  // The account-state queries read the state; neither asks the account server.
  d.set_body("auth_config", [&account](const CommandArgs&) -> CommandResult {
    return json::Value(account.storage != StorageState::not_configured);
  });
  d.set_body("book_check_owner", [&account](const CommandArgs& a) -> CommandResult {
    auto r = account_book_check_owner(account, text_arg(a, "owner"));
    if (!r) return command_failure(std::move(r.error()));
    return std::move(*r);
  });
}

void app_quit(ShellContext& ctx) {
  if (ctx.assistance_holds_exit && ctx.assistance_holds_exit()) return;
  ctx.shell.quit(0);
}

void tray_menu_event_handler(ShellContext& ctx, const std::string& id) {
  if (id == "open") {
    app_show_main_window(ctx.shell);
  } else if (id == "copy-address") {
    // The page copies the address itself: it knows the current host status.
    app_show_main_window(ctx.shell);
    ctx.shell.emit("tray://copy-address", nullptr);
  } else if (id == "quit") {
    if (!agent_edition(ctx.app_id)) {
      app_quit(ctx);
      return;
    }
    app_show_main_window(ctx.shell);
    ctx.shell.emit("tray://quit-request", nullptr);
  }
}

void tray_host_event_handler(ShellContext& ctx, bool present) {
  const bool was = shell_values().tray_host.exchange(present);
  const bool first = !shell_values().tray_host_known.exchange(true);
  native_log_line("app", present ? "a tray host shows the icon" : "no tray host shows the icon");
  ctx.shell.emit("tray://host", json::Value(present));
  // A window hidden to a tray that has gone, or kept hidden at the start (the session's start at
  // login) on a desktop that shows no tray, could not be brought back: it comes back by itself.
  if ((was || first) && !present && ctx.shell.has_window("main"))
    if (auto shown = ctx.shell.window_is_visible("main"); shown && !*shown) app_show_main_window(ctx.shell);
}

void app_menu_event_handler(ShellContext& ctx, const std::string& id) {
  const char* event = id == "about"        ? "menu://about"
                      : id == "settings"   ? "menu://settings"
                      : id == "agent-quit" ? "tray://quit-request"
                                           : nullptr;
  if (!event) return;
  app_show_main_window(ctx.shell);
  ctx.shell.emit(event, nullptr);
}

bool app_window_event_handler(ShellContext& ctx, const std::string& label, shell::WindowEvent ev) {
  if (ev == shell::WindowEvent::destroyed) {
    if ((label == "main" || label == "pill") && ctx.assistance_window_destroyed) ctx.assistance_window_destroyed();
    return false;
  }
  if (label != "main") return false;
  switch (ev) {
    case shell::WindowEvent::close_requested:
      // The main window is never destroyed while the program runs. An assistance in progress is
      // ended first; its stop hides the window.
      if (ctx.assistance_holds_close && ctx.assistance_holds_close()) return true;
      if (shell_values().close_to_tray && shell_values().tray_host) {
        (void)ctx.shell.window_hide("main");
      } else if (shell_values().close_to_tray && agent_edition(ctx.app_id)) {
        // Without a tray the close stands in for the tray's Quit, which the agent edition asks about.
        ctx.shell.emit("tray://quit-request", nullptr);
      } else {
        app_quit(ctx);
      }
      return true;
    case shell::WindowEvent::quit_requested:
      // Asked by the shell itself over a page that cannot ask (it does not answer, or is loaded again).
      native_log_line("app", "the person quit from the cover over the main window's page");
      app_quit(ctx);
      return true;
    case shell::WindowEvent::focused: shell_values().main_window_focused = true; return false;
    case shell::WindowEvent::unfocused: shell_values().main_window_focused = false; return false;
    case shell::WindowEvent::destroyed: break;  // above
  }
  return false;
}

}  // namespace quil::desktop
