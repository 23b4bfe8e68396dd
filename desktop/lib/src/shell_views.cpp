#include "shell_views.h"

#include <gio/gio.h>

namespace quil::desktop {
namespace {

class ShellEvents final : public EventEmitter {
public:
  explicit ShellEvents(std::weak_ptr<shell::Shell> s) : shell_(std::move(s)) {}
  void emit(std::string_view name, std::string_view text) override {
    auto s = shell_.lock();
    if (!s) return;
    auto payload = json::parse(text);
    if (!payload) return;
    s->post([weak = shell_, name = std::string(name), v = std::move(*payload)] {
      if (auto live = weak.lock()) live->emit(name, v);
    });
  }

private:
  std::weak_ptr<shell::Shell> shell_;
};

class ShellViews final : public ViewShell {
public:
  explicit ShellViews(std::weak_ptr<shell::Shell> s) : shell_(std::move(s)) {}
  tl::expected<void, std::string> post(std::function<void()> fn) override {
    auto s = shell_.lock();
    if (!s) return tl::unexpected(std::string("no event loop"));
    s->post(std::move(fn));
    return {};
  }
  std::optional<uint64_t> main_window() override {
    auto s = shell_.lock();
    if (!s) return std::nullopt;
    const uint64_t xid = s->window_xid("main");
    if (xid == 0) return std::nullopt;
    return xid;
  }
  tl::expected<void, std::string> show_item(const std::filesystem::path& file) override {
    GError* err = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
    if (!bus) {
      std::string why = err ? err->message : "no session bus";
      if (err) g_error_free(err);
      return tl::unexpected(why);
    }
    const std::string uri = file_uri(file);
    const char* uris[] = {uri.c_str(), nullptr};
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
        "ShowItems", g_variant_new("(^ass)", uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &err);
    g_object_unref(bus);
    if (!reply) {
      std::string why = err ? err->message : "the file manager did not answer";
      if (err) g_error_free(err);
      return tl::unexpected(why);
    }
    g_variant_unref(reply);
    return {};
  }

private:
  std::weak_ptr<shell::Shell> shell_;
};

}  // namespace

std::string file_uri(const std::filesystem::path& p) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out = "file://";
  for (unsigned char c : p.string()) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/' || c == '-' ||
        c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

std::shared_ptr<EventEmitter> shell_event_emitter(std::weak_ptr<shell::Shell> shell) {
  return std::make_shared<ShellEvents>(std::move(shell));
}

std::shared_ptr<ViewShell> shell_views(std::weak_ptr<shell::Shell> shell) {
  return std::make_shared<ShellViews>(std::move(shell));
}

}  // namespace quil::desktop
