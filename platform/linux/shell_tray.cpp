// The tray icon: an ayatana app indicator with a GTK menu. The indicator exports the menu on the
// session bus, where the tray host (or a test) reads it and sends its clicks back; GTK's "activate"
// of the item is what a click arrives as.
#include "shell_tray.h"

#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <gtk/gtkx.h>
#include <libayatana-appindicator/app-indicator.h>

#include <X11/Xlib.h>

#include <algorithm>
#include <cstring>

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
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";
// How long the first answer may wait for the watcher, our item's registration or the XEmbed tray's
// docking: a hidden start should not show its window for a tray that is about to take the icon, nor
// wait for ever for one that never does.
constexpr unsigned kSettleSeconds = 3;

// The XEmbed tray's selection on the default screen, or none off X.
GdkAtom xembed_atom() {
  GdkScreen* screen = gdk_screen_get_default();
  if (!screen || !GDK_IS_X11_SCREEN(screen)) return GDK_NONE;
  const std::string name = "_NET_SYSTEM_TRAY_S" + std::to_string(gdk_x11_screen_get_screen_number(screen));
  return gdk_atom_intern(name.c_str(), FALSE);
}

bool xembed_owned() {
  GdkDisplay* d = gdk_display_get_default();
  GdkAtom a = xembed_atom();
  if (!d || !GDK_IS_X11_DISPLAY(d) || a == GDK_NONE) return false;
  return XGetSelectionOwner(gdk_x11_display_get_xdisplay(d), gdk_x11_atom_to_xatom_for_display(d, a)) != None;
}

// Whether one of this program's plugs (the indicator's fallback icon is one) sits docked in a tray.
bool plug_docked() {
  bool docked = false;
  GList* all = gtk_window_list_toplevels();
  for (GList* l = all; l; l = l->next)
    if (GTK_IS_PLUG(l->data) && gtk_plug_get_embedded(GTK_PLUG(l->data))) docked = true;
  g_list_free(all);
  return docked;
}

}  // namespace

Tray::Tray(std::string app_id, std::string icon_path, std::function<void(const std::string&)> on_menu,
           std::function<void(bool)> on_host)
    : app_id_(std::move(app_id)), icon_path_(std::move(icon_path)), on_menu_(std::move(on_menu)),
      on_host_(std::move(on_host)) {
  // The watcher comes and goes with the desktop's panel; the first answer comes once the watcher's
  // state is known (or the settling time ran out).
  watch_ = g_bus_watch_name(G_BUS_TYPE_SESSION, kWatcher, G_BUS_NAME_WATCHER_FLAGS_NONE, &Tray::on_watcher,
                            &Tray::on_watcher_gone, this, nullptr);
  // The indicator falls back to an XEmbed icon, a plug, where no watcher takes it; the tray docking it
  // is what says it shows.
  if (const guint embedded = g_signal_lookup("embedded", GTK_TYPE_PLUG))
    embed_hook_ = g_signal_add_emission_hook(embedded, 0, &Tray::on_plug_embedded, this, nullptr);
  if (GdkAtom a = xembed_atom(); a != GDK_NONE) {
    // Asking for the selection's clipboard has the toolkit report each change of its owner.
    xembed_selection_ = gtk_clipboard_get_for_display(gdk_display_get_default(), a);
    if (xembed_selection_) g_signal_connect(xembed_selection_, "owner-change", G_CALLBACK(&Tray::on_selection_owner), this);
  }
  settle_ = g_timeout_add_seconds(kSettleSeconds, &Tray::on_settle, this);
}

Tray::~Tray() {
  if (settle_) g_source_remove(settle_);
  if (embed_hook_) g_signal_remove_emission_hook(g_signal_lookup("embedded", GTK_TYPE_PLUG), embed_hook_);
  for (GtkWidget* p : plugs_) g_signal_handlers_disconnect_by_data(p, this);
  if (asking_) {
    g_cancellable_cancel(asking_);
    g_object_unref(asking_);
  }
  if (watcher_signals_) g_dbus_connection_signal_unsubscribe(watcher_bus_, watcher_signals_);
  if (watcher_bus_) g_object_unref(watcher_bus_);
  if (xembed_selection_) g_signal_handlers_disconnect_by_data(xembed_selection_, this);
  if (watch_) g_bus_unwatch_name(watch_);
  if (indicator_) {
    g_signal_handlers_disconnect_by_data(indicator_, this);
    g_object_unref(G_OBJECT(indicator_));
  }
}

// Still waiting for an answer that is on its way: the watcher's, or, where a host is registered, our
// item's registration, or, where an XEmbed tray is there, its docking of the icon.
bool Tray::waiting() const {
  if (settled_) return asking_ != nullptr;
  if (!watch_known_ || asking_) return true;
  if (watcher_ && host_registered_ && !item_registered_ && !item_answered_) return true;
  return !watcher_ && !docked_ && xembed_owned();
}

void Tray::host_changed() {
  // The indicator's "connected" only says that the watcher answered its registration; what the
  // watcher lists (asked again at each of its signals and each change of the indicator's) is what
  // a host draws.
  item_registered_ = listed_;
  docked_ = plug_docked();
  if (!told_ && waiting()) return;
  const bool now = host_present();
  if (told_ && now == last_told_) return;
  told_ = true;
  last_told_ = now;
  if (on_host_) on_host_(now);
}

gboolean Tray::on_settle(void* self) {
  auto* t = static_cast<Tray*>(self);
  t->settle_ = 0;
  t->settled_ = true;
  t->host_changed();
  return G_SOURCE_REMOVE;
}

// Asks the watcher whether a host draws its items and whether ours is among them. A program that
// only owns the name answers with an error: no host.
void Tray::ask_watcher() {
  if (!watcher_bus_) return;
  if (asking_) {
    g_cancellable_cancel(asking_);  // its answer is dropped unread
    g_object_unref(asking_);
  }
  asking_ = g_cancellable_new();
  g_dbus_connection_call(watcher_bus_, kWatcher, kWatcherPath, "org.freedesktop.DBus.Properties", "GetAll",
                         g_variant_new("(s)", kWatcher), G_VARIANT_TYPE("(a{sv})"), G_DBUS_CALL_FLAGS_NONE, 5000,
                         asking_, &Tray::on_host_registered, this);
}

void Tray::on_host_registered(GObject* bus, GAsyncResult* result, void* self) {
  GError* e = nullptr;
  GVariant* r = g_dbus_connection_call_finish(G_DBUS_CONNECTION(bus), result, &e);
  if (!r && g_error_matches(e, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
    g_error_free(e);
    return;  // the tray is gone, or a newer question replaced this one
  }
  auto* t = static_cast<Tray*>(self);
  g_clear_object(&t->asking_);
  t->host_registered_ = false;
  t->listed_ = false;
  if (r) {
    GVariant* props = g_variant_get_child_value(r, 0);
    gboolean host = FALSE;
    g_variant_lookup(props, "IsStatusNotifierHostRegistered", "b", &host);
    t->host_registered_ = host;
    // Watchers list an item by its bus name, with or without its object path.
    const char* me = g_dbus_connection_get_unique_name(G_DBUS_CONNECTION(bus));
    GVariantIter* items = nullptr;
    if (me && g_variant_lookup(props, "RegisteredStatusNotifierItems", "as", &items)) {
      const char* item = nullptr;
      while (g_variant_iter_next(items, "&s", &item))
        if (g_str_has_prefix(item, me) && (item[std::strlen(me)] == 0 || item[std::strlen(me)] == '/')) t->listed_ = true;
      g_variant_iter_free(items);
    }
    g_variant_unref(props);
    g_variant_unref(r);
  } else {
    g_error_free(e);
  }
  t->host_changed();
}

void Tray::on_watcher(GDBusConnection* bus, const char*, const char* owner, void* self) {
  auto* t = static_cast<Tray*>(self);
  t->watcher_ = t->watch_known_ = true;
  if (t->watcher_signals_) g_dbus_connection_signal_unsubscribe(t->watcher_bus_, t->watcher_signals_);
  if (t->watcher_bus_) g_object_unref(t->watcher_bus_);
  t->watcher_bus_ = G_DBUS_CONNECTION(g_object_ref(bus));
  // Hosts and items that come and go are signalled by the watcher: each signal asks again.
  t->watcher_signals_ = g_dbus_connection_signal_subscribe(bus, owner, nullptr, nullptr, kWatcherPath, nullptr,
                                                           G_DBUS_SIGNAL_FLAGS_NONE, &Tray::on_watcher_signal, t, nullptr);
  t->ask_watcher();
}

void Tray::on_watcher_gone(GDBusConnection*, const char*, void* self) {
  auto* t = static_cast<Tray*>(self);
  t->watcher_ = false;
  t->watch_known_ = true;
  t->host_registered_ = t->listed_ = false;
  if (t->asking_) {
    g_cancellable_cancel(t->asking_);
    g_clear_object(&t->asking_);
  }
  t->host_changed();
}

void Tray::on_watcher_signal(GDBusConnection*, const char*, const char*, const char*, const char*, GVariant*,
                             void* self) {
  static_cast<Tray*>(self)->ask_watcher();
}

void Tray::on_connection_changed(void*, gboolean, void* self) {
  auto* t = static_cast<Tray*>(self);
  t->item_answered_ = true;
  t->ask_watcher();
  t->host_changed();
}

gboolean Tray::on_plug_embedded(GSignalInvocationHint*, guint, const GValue*, void* self) {
  auto* t = static_cast<Tray*>(self);
  t->follow_plugs();
  t->host_changed();
  return TRUE;  // stays for the next one
}

void Tray::on_plug_changed(GtkWidget* plug, void* self) {
  auto* t = static_cast<Tray*>(self);
  if (!gtk_widget_in_destruction(plug)) {
    t->host_changed();
    return;
  }
  std::erase(t->plugs_, plug);
  // Its window goes after this: the others' state is what counts.
  t->host_changed();
}

// Follows each plug's docking and undocking (a tray that quits lets the icon go), and its end.
void Tray::follow_plugs() {
  GList* all = gtk_window_list_toplevels();
  for (GList* l = all; l; l = l->next) {
    auto* w = GTK_WIDGET(l->data);
    if (!GTK_IS_PLUG(w) || std::find(plugs_.begin(), plugs_.end(), w) != plugs_.end()) continue;
    plugs_.push_back(w);
    const auto on_notify = +[](GtkWidget* p, GParamSpec*, void* self) { on_plug_changed(p, self); };
    g_signal_connect(w, "notify::embedded", G_CALLBACK(on_notify), this);
    g_signal_connect(w, "destroy", G_CALLBACK(&Tray::on_plug_changed), this);
  }
  g_list_free(all);
}

void Tray::on_selection_owner(GtkClipboard*, GdkEvent*, void* self) {
  auto* t = static_cast<Tray*>(self);
  t->follow_plugs();
  t->host_changed();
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
    // The watcher taking the item (or letting it go) is what this signal tells.
    g_signal_connect(ind, APP_INDICATOR_SIGNAL_CONNECTION_CHANGED, G_CALLBACK(&Tray::on_connection_changed), this);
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
