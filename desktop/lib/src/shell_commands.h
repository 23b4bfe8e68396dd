#pragma once
// The five commands the dispatcher runs inline (set_shell_texts, set_close_to_tray, quit_app,
// window_button, debug_log), whether a tray host is there (tray_host), the account-state queries,
// and the tray, menu and window handlers.
// Everything here runs on the main thread.
#include <functional>
#include <string>

#include "quil/desktop/account/account.h"
#include "quil/desktop/lib/dispatcher.h"
#include "quil/platform/shell.h"

namespace quil::desktop {

struct ShellContext {
  shell::Shell& shell;
  Account& account;
  std::string app_id;
  // Remote help's say in the main window's close and in the quit: true when an assistance in
  // progress holds it back until its stop (which hides the window, or quits). Empty: nothing holds.
  std::function<bool()> assistance_holds_close;
  std::function<bool()> assistance_holds_exit;
  // The main window or the pill went away: an assistance in progress cannot go on without the
  // windows that show the person it runs, so it is closed and stopped. Empty: nothing to stop.
  std::function<void()> assistance_window_destroyed;
};

// Quits the program unless an assistance holds the exit back (it quits after its stop).
void app_quit(ShellContext& ctx);

// show, restore when minimized, focus; each step's error ignored; nothing without a window "main".
void app_show_main_window(shell::Shell& shell);

// Registers the bodies of this file with the dispatcher.
void shell_commands_register(Dispatcher& d, ShellContext& ctx);
// The account-state queries alone (auth_config, book_check_owner); shell_commands_register adds them.
void account_state_commands_register(Dispatcher& d, Account& account);

void tray_menu_event_handler(ShellContext& ctx, const std::string& id);
void app_menu_event_handler(ShellContext& ctx, const std::string& id);
// A tray host came or went: kept for the close, told to the pages ("tray://host"), and a main window
// hidden to a tray that went is shown again.
void tray_host_event_handler(ShellContext& ctx, bool present);
// true: the event's default (closing) is prevented.
bool app_window_event_handler(ShellContext& ctx, const std::string& label, shell::WindowEvent ev);

}  // namespace quil::desktop
