#pragma once
// A tray host for tests: a status notifier watcher on a session bus, what a desktop's panel runs. It
// owns the watcher's name and takes the items' registrations on a thread and connection of its own;
// `stop()` (or the destructor) lets the name go, as a panel that quits does.
//
//   quil::testing::TrayHost host(bus_address);
//   ASSERT_TRUE(host.start()) << host.error();
//   ...
//   host.stop();  // the tray host is gone
#include <gio/gio.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace quil::testing {

class TrayHost {
public:
  // What sits behind the watcher's name: a panel that draws the items, a watcher that no host has
  // registered with, one that takes the items' registrations and says a host is registered while it
  // lists none of them (until `list_items()`), or nothing at all (a program that only took the name).
  enum class Kind { panel, no_host, lists_nothing, name_only };
  explicit TrayHost(std::string address, Kind kind = Kind::panel) : address_(std::move(address)), kind_(kind) {}
  ~TrayHost() { stop(); }
  TrayHost(const TrayHost&) = delete;
  TrayHost& operator=(const TrayHost&) = delete;

  // Serves until stop(); false (with error()) when the name could not be taken within 10 s.
  bool start() {
    if (thread_.joinable()) return true;
    thread_ = std::thread([this] { serve(); });
    std::unique_lock l(m_);
    cv_.wait_for(l, std::chrono::seconds(10), [this] { return state_ != State::starting; });
    return state_ == State::serving;
  }
  void stop() {
    if (!thread_.joinable()) return;
    stopping_ = true;
    thread_.join();
  }
  const std::string& error() const { return error_; }
  // The items that registered, as the indicator names them.
  std::vector<std::string> items() {
    std::lock_guard l(m_);
    return items_;
  }
  // A watcher that listed nothing lists the items from now on, and signals it as watchers do.
  void list_items() {
    GDBusConnection* bus = nullptr;
    std::string item;
    {
      std::lock_guard l(m_);
      hiding_ = false;
      if (bus_) bus = G_DBUS_CONNECTION(g_object_ref(bus_));
      if (!items_.empty()) item = items_.back();
    }
    if (!bus) return;
    g_dbus_connection_emit_signal(bus, nullptr, "/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher",
                                  "StatusNotifierItemRegistered", g_variant_new("(s)", item.c_str()), nullptr);
    g_dbus_connection_flush_sync(bus, nullptr, nullptr);
    g_object_unref(bus);
  }

private:
  enum class State { starting, serving, failed };

  void serve() {
    GMainContext* ctx = g_main_context_new();
    g_main_context_push_thread_default(ctx);
    GError* e = nullptr;
    GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
        address_.c_str(), GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                               G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &e);
    guint reg = 0;
    if (bus && kind_ != Kind::name_only) {
      GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kIntrospection, &e);
      if (node) {
        static const GDBusInterfaceVTable vtable = {&TrayHost::on_call, &TrayHost::on_get, nullptr, {}};
        reg = g_dbus_connection_register_object(bus, "/StatusNotifierWatcher", node->interfaces[0], &vtable, this,
                                                nullptr, &e);
        g_dbus_node_info_unref(node);
      }
    }
    bool owned = false;
    if (reg || (bus && kind_ == Kind::name_only)) {
      GVariant* r = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "RequestName",
                                                g_variant_new("(su)", "org.kde.StatusNotifierWatcher", 4u /* do not queue */),
                                                G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &e);
      if (r) {
        guint32 answer = 0;
        g_variant_get(r, "(u)", &answer);
        g_variant_unref(r);
        owned = answer == 1;  // the primary owner
        if (!owned) error_ = "the watcher's name is taken";
      }
    }
    if (e) {
      error_ = e->message;
      g_error_free(e);
    }
    GMainLoop* loop = g_main_loop_new(ctx, FALSE);
    {
      std::lock_guard l(m_);
      state_ = owned ? State::serving : State::failed;
      loop_ = loop;
      bus_ = bus;
    }
    cv_.notify_all();
    if (owned) {
      // The stop is looked for from the loop itself, so that one asked before the loop ran is seen.
      GSource* tick = g_timeout_source_new(20);
      g_source_set_callback(
          tick,
          [](gpointer p) -> gboolean {
            auto* self = static_cast<TrayHost*>(p);
            if (self->stopping_) g_main_loop_quit(self->loop_);
            return G_SOURCE_CONTINUE;
          },
          this, nullptr);
      g_source_attach(tick, ctx);
      g_source_unref(tick);
      g_main_loop_run(loop);
    }
    {
      std::lock_guard l(m_);
      loop_ = nullptr;
      bus_ = nullptr;
    }
    g_main_loop_unref(loop);
    if (bus) {
      if (reg) g_dbus_connection_unregister_object(bus, reg);
      // Closed, the connection's name goes at once: the panel has quit.
      g_dbus_connection_close_sync(bus, nullptr, nullptr);
      g_object_unref(bus);
    }
    while (g_main_context_iteration(ctx, FALSE)) {
    }
    g_main_context_pop_thread_default(ctx);
    g_main_context_unref(ctx);
  }

  static void on_call(GDBusConnection*, const char* sender, const char*, const char*, const char* method,
                      GVariant* args, GDBusMethodInvocation* inv, gpointer data) {
    auto* self = static_cast<TrayHost*>(data);
    if (std::string(method) == "RegisterStatusNotifierItem") {
      const char* item = nullptr;
      g_variant_get(args, "(&s)", &item);
      std::lock_guard l(self->m_);
      self->items_.push_back(std::string(sender ? sender : "") + (item ? item : ""));
    }
    g_dbus_method_invocation_return_value(inv, nullptr);
  }
  static GVariant* on_get(GDBusConnection*, const char*, const char*, const char*, const char* property, GError**,
                          gpointer data) {
    auto* self = static_cast<TrayHost*>(data);
    const std::string p(property);
    if (p == "IsStatusNotifierHostRegistered")
      return g_variant_new_boolean(self->kind_ == Kind::panel || self->kind_ == Kind::lists_nothing);
    if (p == "ProtocolVersion") return g_variant_new_int32(0);
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("as"));
    std::lock_guard l(self->m_);
    if (self->kind_ != Kind::lists_nothing || !self->hiding_)
      for (const std::string& i : self->items_) g_variant_builder_add(&b, "s", i.c_str());
    return g_variant_builder_end(&b);
  }

  static constexpr const char* kIntrospection = R"(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
  </interface>
</node>)";

  std::string address_;
  Kind kind_;
  std::thread thread_;
  std::mutex m_;
  std::condition_variable cv_;
  State state_ = State::starting;
  GMainLoop* loop_ = nullptr;
  GDBusConnection* bus_ = nullptr;  // while serving
  bool hiding_ = true;              // a lists_nothing watcher before list_items()
  std::atomic<bool> stopping_{false};
  std::string error_;
  std::vector<std::string> items_;
};

}  // namespace quil::testing
