#pragma once
// The tray icon of the shell: an ayatana app indicator (a StatusNotifierItem on the session bus with
// its menu exported over the bus) holding a GTK menu, and whether anything shows it. Main thread only.
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <gtk/gtk.h>
#include <tl/expected.hpp>

#include "quil/platform/shell.h"

namespace quil::shell {

class Tray {
public:
  // `on_host` hears each change of `host_present()`, once the first answer is in.
  Tray(std::string app_id, std::string icon_path, std::function<void(const std::string&)> on_menu,
       std::function<void(bool)> on_host);
  ~Tray();
  Tray(const Tray&) = delete;
  Tray& operator=(const Tray&) = delete;
  // Builds the icon on the first call; later calls replace its menu and tooltip.
  tl::expected<void, std::string> set(std::string_view tooltip, const std::vector<TrayItem>& items);
  bool built() const { return indicator_ != nullptr; }
  // Whether a tray host is there to show the icon: a status notifier watcher on the session bus (what
  // the indicator registers with), or an XEmbed tray on the screen (where the indicator falls back
  // to). A desktop without either (GNOME without its extension, a bare X server) shows no icon.
  bool host_present() const { return watcher_ || xembed_; }
  // Sends what the bus connection still holds (the answer to a tray host's click on Quit, say)
  // before the program ends: unsent, the host gets "no reply" from a program that did quit.
  void flush();

private:
  void host_changed();
  static void on_watcher(GDBusConnection*, const char*, const char* owner, void* self);
  static void on_watcher_gone(GDBusConnection*, const char*, void* self);
  static void on_selection_owner(GtkClipboard*, GdkEvent*, void* self);
  bool xembed_owned() const;

  std::string app_id_, icon_path_;
  std::function<void(const std::string&)> on_menu_;
  std::function<void(bool)> on_host_;
  void* indicator_ = nullptr;  // AppIndicator*
  unsigned watch_ = 0;
  GtkClipboard* xembed_selection_ = nullptr;
  bool watcher_ = false, xembed_ = false, told_ = false, last_told_ = false;
};

}  // namespace quil::shell
