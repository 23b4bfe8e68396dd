#pragma once
// The desktop program's tray as a tray host sees it, over a session bus: the status notifier item of
// one process, its exported menu read and clicked.
//
//   quil::testing::TrayView tray(bus, "quilmar_app_agent");
//   const std::string name = tray.find(app.pid());
//   tray.click(name, "Quit");
#include <gio/gio.h>
#include <sys/types.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace quil::testing {

// The tray as a tray host sees it: the status notifier item of one process and its exported menu.
class TrayView {
public:
  // `item`: the application identifier as the indicator names its objects ("quilmar-app.desktop" is
  // "quilmar_app_desktop").
  explicit TrayView(GDBusConnection* bus, std::string item = "quilmar_app_desktop")
      : bus_(bus), item_("/org/ayatana/NotificationItem/" + item), menu_(item_ + "/Menu") {}
  // The unique bus name of `pid`'s connection that exports the item; empty when there is none.
  std::string find(pid_t pid) {
    GVariant* names = call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "ListNames",
                           nullptr, "(as)");
    if (!names) return "";
    std::string found;
    GVariantIter* it;
    const char* n;
    g_variant_get(names, "(as)", &it);
    while (g_variant_iter_next(it, "&s", &n)) {
      if (n[0] != ':') continue;
      GVariant* p = call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                         "GetConnectionUnixProcessID", g_variant_new("(s)", n), "(u)");
      if (!p) continue;
      guint32 got = 0;
      g_variant_get(p, "(u)", &got);
      g_variant_unref(p);
      if (pid_t(got) == pid && nodes(n, "/org/ayatana/NotificationItem") > 0) found = n;
    }
    g_variant_iter_free(it);
    g_variant_unref(names);
    return found;
  }
  // Child nodes of an object path: the icons a process exports.
  int nodes(const std::string& name, const std::string& path) {
    GVariant* x = call(name, path, "org.freedesktop.DBus.Introspectable", "Introspect", nullptr, "(s)");
    if (!x) return 0;
    const char* xml;
    g_variant_get(x, "(&s)", &xml);
    int count = 0;
    for (const char* p = xml; (p = strstr(p, "<node name=")); ++p) ++count;
    g_variant_unref(x);
    return count;
  }
  // The menu's items, top level: "label" for items, "-" for separators; and their ids.
  std::vector<std::pair<int, std::string>> menu(const std::string& name) {
    std::vector<std::pair<int, std::string>> out;
    const char* props[] = {nullptr};
    GVariant* r = call(name, menu_, "com.canonical.dbusmenu", "GetLayout", g_variant_new("(ii^as)", 0, -1, props),
                       "(u(ia{sv}av))");
    if (!r) return out;
    GVariant* layout = g_variant_get_child_value(r, 1);
    GVariant* children = g_variant_get_child_value(layout, 2);
    for (gsize i = 0; i < g_variant_n_children(children); ++i) {
      GVariant* boxed = g_variant_get_child_value(children, i);
      GVariant* item = g_variant_get_variant(boxed);
      gint32 id = 0;
      GVariant* idv = g_variant_get_child_value(item, 0);
      id = g_variant_get_int32(idv);
      GVariant* pr = g_variant_get_child_value(item, 1);
      const char* label = nullptr;
      const char* type = nullptr;
      g_variant_lookup(pr, "label", "&s", &label);
      g_variant_lookup(pr, "type", "&s", &type);
      out.emplace_back(id, type && std::string(type) == "separator" ? "-" : (label ? label : ""));
      g_variant_unref(pr);
      g_variant_unref(idv);
      g_variant_unref(item);
      g_variant_unref(boxed);
    }
    g_variant_unref(children);
    g_variant_unref(layout);
    g_variant_unref(r);
    return out;
  }
  std::vector<std::string> labels(const std::string& name) {
    std::vector<std::string> v;
    for (auto& [id, l] : menu(name)) v.push_back(l);
    return v;
  }
  // Clicks the item with this label, as a tray host does.
  bool click(const std::string& name, const std::string& label) {
    for (auto& [id, l] : menu(name))
      if (l == label) {
        GVariant* r = call(name, menu_, "com.canonical.dbusmenu", "Event",
                           g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u), nullptr);
        if (r) g_variant_unref(r);
        return r != nullptr;
      }
    last_error_ = "no item \"" + label + "\" in the menu";
    return false;
  }
  // Why the last call on the bus failed, or why the last click found nothing to click.
  const std::string& last_error() const { return last_error_; }
  std::string title(const std::string& name) {
    GVariant* r = call(name, item_, "org.freedesktop.DBus.Properties", "Get",
                       g_variant_new("(ss)", "org.kde.StatusNotifierItem", "Title"), "(v)");
    if (!r) return "";
    GVariant* v;
    g_variant_get(r, "(v)", &v);
    std::string t = g_variant_is_of_type(v, G_VARIANT_TYPE_STRING) ? g_variant_get_string(v, nullptr) : "";
    g_variant_unref(v);
    g_variant_unref(r);
    return t;
  }

private:
  GVariant* call(const std::string& dest, const std::string& path, const char* iface, const char* method,
                 GVariant* args, const char* reply) {
    GError* e = nullptr;
    GVariant* r = g_dbus_connection_call_sync(bus_, dest.c_str(), path.c_str(), iface, method, args,
                                              reply ? G_VARIANT_TYPE(reply) : nullptr, G_DBUS_CALL_FLAGS_NONE, 5000,
                                              nullptr, &e);
    if (e) {
      last_error_ = std::string(method) + ": " + e->message;
      g_error_free(e);
    }
    return r;
  }
  GDBusConnection* bus_;
  std::string item_, menu_;
  std::string last_error_;
};

}  // namespace quil::testing
