#pragma once
// tervane-desktop's entry and its GUI application: the mode chosen by the first argument, the shell
// with its windows, tray and menus, the process-wide values of the shell, and the commands the
// dispatcher runs inline.
//
//   int main(int argc, char** argv) { return desktop_main({argv, argv + argc}); }
//
// Modes: "--catcher" as the first argument after the program's path (exactly) runs the drag helper of a
// host in this program that runs as root (the catcher on the person's display, spoken to over standard
// input and output, no window of the shell); "--mcp" or "--cli" there run the agent bridge (cli/) and
// end with its code; anything else starts the GUI ("--hidden" anywhere keeps the main window hidden,
// "--edition=agent" anywhere starts the agent edition: its own identifier, page, tray and single instance). Exit codes: 0 for every normal end, the bridge's own code, 101 when the GUI
// cannot start.
//
// Threads: the main thread runs the entry, the set-up, the event loop with every menu, tray, window
// and single-instance callback, and the inline and sync commands; task commands run on the runtime's
// worker threads.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "quil/platform/shell.h"

namespace quil::desktop {

inline constexpr std::string_view kProductName = "Quilmar";
inline constexpr std::string_view kAppId = "quilmar-app.desktop";
// The agent edition's application identifier (a computer that only accepts connections).
inline constexpr std::string_view kAgentAppId = "quilmar-app.agent";
// The argument that starts the agent edition, anywhere after the program's path: the launcher and the
// start-at-login entry of a package of the agent edition name it.
inline constexpr std::string_view kAgentEditionArg = "--edition=agent";
inline constexpr int kGuiFailedExit = 101;
// The main edition's web view folders (its page storage among them) below the user's data and cache
// folders, where the program has always kept them; the agent edition's are named by its identifier.
inline constexpr std::string_view kMainWebFolder = "tervane-desktop";
// The agent edition's own page entries ("tervane." and the front end's "agent." keys): an older
// version kept them in the main edition's storage, from where they move to the agent edition's.
inline constexpr std::string_view kAgentEntriesPrefix = "tervane.agent.";

// The content-security policy of the windows, directive by directive, joined with "; ".
std::string content_security_policy();
// The window "main": 1280 x 800, at least 960 x 640, created hidden; in the agent edition its page is
// "index.html?edition=agent".
shell::WindowSpec main_window_spec(std::string_view app_id = kAppId);

// Whether the application identifier names the agent edition (ends with ".agent").
bool agent_edition(std::string_view app_id);
// The application identifier the arguments start: the agent edition's with kAgentEditionArg.
std::string_view edition_app_id(const std::vector<std::string>& args);
// The name of the edition's web view folders: kMainWebFolder, or the agent edition's identifier.
std::string_view web_folder(std::string_view app_id);
// The tray menu: open, copy-address, a separator, quit; no copy-address in the agent edition.
std::vector<shell::TrayItem> tray_menu_items(std::string_view app_id, std::string_view open, std::string_view copy,
                                             std::string_view quit);

// The shell's process-wide values.
struct ShellValues {
  std::atomic<bool> close_to_tray{true};
  // Whether a tray host shows the icon: without one, closing the main window quits, as nothing
  // would be left to bring it back or to quit from.
  std::atomic<bool> tray_host{false};
  std::atomic<bool> tray_host_known{false};  // the first report of `tray_host` came
  std::atomic<bool> agent_edition{false};  // the running GUI is the agent edition
  std::atomic<bool> main_window_focused{false};
  std::string shell_title() const {
    std::lock_guard<std::mutex> l(m_);
    return title_;
  }
  void set_shell_title(std::string t) {
    std::lock_guard<std::mutex> l(m_);
    title_ = std::move(t);
  }

private:
  mutable std::mutex m_;
  std::string title_;
};
ShellValues& shell_values();

// Whether the first argument after the program's path is exactly "--catcher": the drag helper.
bool catcher_mode(const std::vector<std::string>& args);
// Whether an argument is exactly "--hidden".
bool has_hidden_flag(const std::vector<std::string>& args);

// The program entry: the process's arguments (its path first); the process's exit code.
int desktop_main(std::vector<std::string> args);
// Builds and runs the GUI; its exit code.
int gui_run(const std::vector<std::string>& args);

}  // namespace quil::desktop
