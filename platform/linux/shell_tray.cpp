// The tray icon: an ayatana app indicator with a GTK menu. The indicator exports the menu on the
// session bus, where the tray host (or a test) reads it and sends its clicks back; GTK's "activate"
// of the item is what a click arrives as.
#include "shell_tray.h"

#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <X11/Xlib.h>

namespace quil::shell {
namespace {

struct ItemClick {
  std::function<void(const std::string&)>* on_menu;
  std::string id;
};

void on_item_activate(GtkMenuItem*, gpointer data) {
  auto* c = static_cast<ItemClick*>(data);
  if (*c->on_menu) (*c->on_menu)(c->id);
}

void free_click(gpointer data, GClosure*) { delete static_cast<ItemClick*>(data); }

}  // namespace

namespace {

constexpr const char* kWatcher = "org.kde.StatusNotifierWatcher";

// The XEmbed tray's selection on the default screen, or none off X.
GdkAtom xembed_atom() {
  GdkScreen* screen = gdk_screen_get_default();
  if (!screen || !GDK_IS_X11_SCREEN(screen)) return GDK_NONE;
  const std::string name = "_NET_SYSTEM_TRAY_S" + std::to_string(gdk_x11_screen_get_screen_number(screen));
  return gdk_atom_intern(name.c_str(), FALSE);
}

}  // namespace

Tray::Tray(std::string app_id, std::string icon_path, std::function<void(const std::string&)> on_menu,
           std::function<void(bool)> on_host)
    : app_id_(std::move(app_id)), icon_path_(std::move(icon_path)), on_menu_(std::move(on_menu)),
      on_host_(std::move(on_host)) {
  // The watcher comes and goes with the desktop's panel; the first answer (owned or not) comes from
  // the main loop, and the host counts as known from then on.
  watch_ = g_bus_watch_name(G_BUS_TYPE_SESSION, kWatcher, G_BUS_NAME_WATCHER_FLAGS_NONE, &Tray::on_watcher,
                            &Tray::on_watcher_gone, this, nullptr);
  if (GdkAtom a = xembed_atom(); a != GDK_NONE) {
    // Asking for the selection's clipboard has the toolkit report each change of its owner.
    xembed_selection_ = gtk_clipboard_get_for_display(gdk_display_get_default(), a);
    if (xembed_selection_) g_signal_connect(xembed_selection_, "owner-change", G_CALLBACK(&Tray::on_selection_owner), this);
    xembed_ = xembed_owned();
  }
}

Tray::~Tray() {
  if (xembed_selection_) g_signal_handlers_disconnect_by_data(xembed_selection_, this);
  if (watch_) g_bus_unwatch_name(watch_);
  if (indicator_) g_object_unref(G_OBJECT(indicator_));
}

bool Tray::xembed_owned() const {
  GdkDisplay* d = gdk_display_get_default();
  GdkAtom a = xembed_atom();
  if (!d || !GDK_IS_X11_DISPLAY(d) || a == GDK_NONE) return false;
  return XGetSelectionOwner(gdk_x11_display_get_xdisplay(d), gdk_x11_atom_to_xatom_for_display(d, a)) != None;
}

void Tray::host_changed() {
  const bool now = host_present();
  if (told_ && now == last_told_) return;
  told_ = true;
  last_told_ = now;
  if (on_host_) on_host_(now);
}

void Tray::on_watcher(GDBusConnection*, const char*, const char*, void* self) {
  auto* t = static_cast<Tray*>(self);
  t->watcher_ = true;
  t->host_changed();
}

void Tray::on_watcher_gone(GDBusConnection*, const char*, void* self) {
  auto* t = static_cast<Tray*>(self);
  t->watcher_ = false;
  t->host_changed();
}

void Tray::on_selection_owner(GtkClipboard*, GdkEvent*, void* self) {
  auto* t = static_cast<Tray*>(self);
  t->xembed_ = t->xembed_owned();
  // Before the bus has answered, the watcher's state is not known yet: its answer tells then.
  if (t->told_) t->host_changed();
}

tl::expected<void, std::string> Tray::set(std::string_view tooltip, const std::vector<TrayItem>& items) {
  GtkWidget* menu = gtk_menu_new();
  if (!menu) return tl::unexpected(std::string("the tray menu cannot be created"));
  for (const TrayItem& it : items) {
    GtkWidget* w = it.id.empty() ? gtk_separator_menu_item_new() : gtk_menu_item_new_with_label(it.text.c_str());
    if (!w) {
      gtk_widget_destroy(menu);
      return tl::unexpected("the menu item " + it.id + " cannot be created");
    }
    if (!it.id.empty())
      g_signal_connect_data(w, "activate", G_CALLBACK(on_item_activate), new ItemClick{&on_menu_, it.id}, free_click,
                            GConnectFlags(0));
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), w);
  }
  gtk_widget_show_all(menu);
  const std::string tip(tooltip);
  if (!indicator_) {
    // The tray's id is the application's; a bus object path allows letters, digits and "_" only,
    // which the indicator sees to itself.
    AppIndicator* ind = app_indicator_new(app_id_.c_str(), icon_path_.c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    if (!ind) {
      gtk_widget_destroy(menu);
      return tl::unexpected(std::string("the tray icon cannot be created"));
    }
    indicator_ = ind;
    app_indicator_set_status(ind, APP_INDICATOR_STATUS_ACTIVE);
  }
  auto* ind = static_cast<AppIndicator*>(indicator_);
  // The indicator keeps its own reference to the menu and drops the previous one's.
  app_indicator_set_menu(ind, GTK_MENU(menu));
  // A status notifier item has no tooltip of its own in this library; its title is what hosts show.
  app_indicator_set_title(ind, tip.c_str());
  return {};
}

void Tray::flush() {
  if (!indicator_) return;
  // The indicator's connection is the process's shared session bus; asked for it here, it is
  // that one, not a new one.
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!bus) return;
  g_dbus_connection_flush_sync(bus, nullptr, nullptr);
  g_object_unref(bus);
}

}  // namespace quil::shell
