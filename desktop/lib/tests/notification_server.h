#pragma once
// A notification server stand-in on a bus of the test's: owns org.freedesktop.Notifications, answers
// Notify with ids 1, 2, ... and keeps each summary and body. Serves on a thread of its own.
#include <gio/gio.h>

#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace quil::testing {

// A connection to the bus at `address` (a private session bus of the test's); null with the reason.
inline GDBusConnection* bus_connect(const std::string& address, std::string* why) {
  GError* e = nullptr;
  GDBusConnection* c = g_dbus_connection_new_for_address_sync(
      address.c_str(),
      GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &e);
  if (!c && why) *why = e ? e->message : "no bus";
  if (e) g_error_free(e);
  return c;
}

class NotificationServer {
public:
  ~NotificationServer() { stop(); }
  // "" once it serves under the name, else why not.
  std::string start(const std::string& bus_address) {
    ctx_ = g_main_context_new();
    loop_ = g_main_loop_new(ctx_, FALSE);
    g_main_context_push_thread_default(ctx_);
    GError* e = nullptr;
    std::string why;
    bus_ = bus_connect(bus_address, &why);
    if (bus_) {
      GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kXml, nullptr);
      static const GDBusInterfaceVTable vt = {&NotificationServer::on_call, nullptr, nullptr, {}};
      g_dbus_connection_register_object(bus_, "/org/freedesktop/Notifications", info->interfaces[0], &vt, this,
                                        nullptr, nullptr);
      g_dbus_node_info_unref(info);
      GVariant* r = g_dbus_connection_call_sync(
          bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
          g_variant_new("(su)", "org.freedesktop.Notifications", 4u /* do not queue */), G_VARIANT_TYPE("(u)"),
          G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &e);
      guint32 got = 0;
      if (r) {
        g_variant_get(r, "(u)", &got);
        g_variant_unref(r);
      }
      if (got != 1) why = "the notification name cannot be owned";
    }
    if (e) g_error_free(e);
    g_main_context_pop_thread_default(ctx_);
    if (why.empty()) thread_ = std::thread([this] {
      g_main_context_push_thread_default(ctx_);
      g_main_loop_run(loop_);
      g_main_context_pop_thread_default(ctx_);
    });
    return why;
  }
  std::vector<std::pair<std::string, std::string>> shown() {
    std::lock_guard<std::mutex> l(m_);
    return shown_;
  }
  void stop() {
    if (thread_.joinable()) {
      g_main_loop_quit(loop_);
      thread_.join();
    }
    if (bus_) g_object_unref(bus_);
    if (loop_) g_main_loop_unref(loop_);
    if (ctx_) g_main_context_unref(ctx_);
    bus_ = nullptr;
    loop_ = nullptr;
    ctx_ = nullptr;
  }

private:
  static constexpr const char* kXml =
      "<node><interface name='org.freedesktop.Notifications'>"
      "<method name='Notify'><arg type='s' direction='in'/><arg type='u' direction='in'/>"
      "<arg type='s' direction='in'/><arg type='s' direction='in'/><arg type='s' direction='in'/>"
      "<arg type='as' direction='in'/><arg type='a{sv}' direction='in'/><arg type='i' direction='in'/>"
      "<arg type='u' direction='out'/></method></interface></node>";
  static void on_call(GDBusConnection*, const char*, const char*, const char*, const char* method, GVariant* params,
                      GDBusMethodInvocation* inv, gpointer data) {
    auto* self = static_cast<NotificationServer*>(data);
    if (std::string(method) != "Notify") {
      g_dbus_method_invocation_return_dbus_error(inv, "org.freedesktop.DBus.Error.UnknownMethod", method);
      return;
    }
    const char *summary = nullptr, *body = nullptr;
    g_variant_get_child(params, 3, "&s", &summary);
    g_variant_get_child(params, 4, "&s", &body);
    guint32 id;
    {
      std::lock_guard<std::mutex> l(self->m_);
      self->shown_.emplace_back(summary, body);
      id = guint32(self->shown_.size());
    }
    g_dbus_method_invocation_return_value(inv, g_variant_new("(u)", id));
  }
  GMainContext* ctx_ = nullptr;
  GMainLoop* loop_ = nullptr;
  GDBusConnection* bus_ = nullptr;
  std::thread thread_;
  std::mutex m_;
  std::vector<std::pair<std::string, std::string>> shown_;
};

}  // namespace quil::testing
