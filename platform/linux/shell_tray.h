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
  // Whether something shows the icon: a status notifier watcher on the session bus that has a host
  // (a panel that draws the items) and lists our item among its registered ones, or an XEmbed tray on
  // the screen that docked the indicator's fallback icon. Owning the watcher's name proves nothing
  // (any program on the bus can take it), nor does a registration call it answered while listing
  // nothing, and neither does owning the XEmbed tray's selection: a desktop without either shows no
  // icon, and the window must not hide to one.
  bool host_present() const { return (watcher_ && host_registered_ && item_registered_) || docked_; }
  // Sends what the bus connection still holds (the answer to a tray host's click on Quit, say)
  // before the program ends: unsent, the host gets "no reply" from a program that did quit.
  void flush();

private:
  void host_changed();
  static void on_watcher(GDBusConnection*, const char*, const char* owner, void* self);
  static void on_watcher_gone(GDBusConnection*, const char*, void* self);
  static void on_selection_owner(GtkClipboard*, GdkEvent*, void* self);
  static void on_connection_changed(void* indicator, gboolean connected, void* self);
  static void on_watcher_signal(GDBusConnection*, const char*, const char*, const char*, const char*, GVariant*,
                                void* self);
  static void on_host_registered(GObject* bus, GAsyncResult* result, void* self);
  static gboolean on_plug_embedded(GSignalInvocationHint*, guint, const GValue*, void* self);
  static void on_plug_changed(GtkWidget* plug, void* self);
  static gboolean on_settle(void* self);
  void ask_watcher();
  void follow_plugs();
  bool waiting() const;

  std::string app_id_, icon_path_;
  std::function<void(const std::string&)> on_menu_;
  std::function<void(bool)> on_host_;
  void* indicator_ = nullptr;  // AppIndicator*
  unsigned watch_ = 0;
  GtkClipboard* xembed_selection_ = nullptr;
  unsigned watcher_signals_ = 0;  // subscription to the watcher's host signals, on watcher_bus_
  GDBusConnection* watcher_bus_ = nullptr;
  GCancellable* asking_ = nullptr;  // the pending question whether a host is registered
  gulong embed_hook_ = 0;           // on GtkPlug's "embedded": the indicator's fallback icon docked
  std::vector<GtkWidget*> plugs_;   // plugs whose changes are followed
  unsigned settle_ = 0;             // ends the first wait for the answers, however they went
  bool watcher_ = false, host_registered_ = false, item_registered_ = false, docked_ = false;
  bool watch_known_ = false, listed_ = false, item_answered_ = false, settled_ = false;
  bool told_ = false, last_told_ = false;
};

}  // namespace quil::shell
