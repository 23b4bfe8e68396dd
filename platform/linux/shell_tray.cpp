// The tray icon: an ayatana app indicator with a GTK menu. The indicator exports the menu on the
// session bus, where the tray host (or a test) reads it and sends its clicks back; GTK's "activate"
// of the item is what a click arrives as.
#include "shell_tray.h"

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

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

Tray::Tray(std::string app_id, std::string icon_path, std::function<void(const std::string&)> on_menu)
    : app_id_(std::move(app_id)), icon_path_(std::move(icon_path)), on_menu_(std::move(on_menu)) {}

Tray::~Tray() {
  if (indicator_) g_object_unref(G_OBJECT(indicator_));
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
