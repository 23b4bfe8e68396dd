// Notifications over the session bus and the XDG autostart entry.
#include "quil/platform/desktop_session.h"

#include <gio/gio.h>

#include <cctype>
#include <cstdlib>
#include <system_error>

#include "quil/base/atomic_file.h"

namespace quil::session {

namespace {

// One call on the session bus: its reply (to be unreferenced), or the reason.
tl::expected<GVariant*, std::string> session_call(const char* name, const char* path, const char* interface,
                                                  const char* method, GVariant* params, const GVariantType* reply,
                                                  const char* silent) {
  GError* err = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
  if (!bus) {
    g_variant_unref(g_variant_ref_sink(params));
    std::string why = err ? err->message : "no session bus";
    if (err) g_error_free(err);
    return tl::unexpected(why);
  }
  GVariant* r = g_dbus_connection_call_sync(bus, name, path, interface, method, params, reply,
                                            G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &err);
  g_object_unref(bus);
  if (!r) {
    std::string why = err ? err->message : silent;
    if (err) g_error_free(err);
    return tl::unexpected(why);
  }
  return r;
}

}  // namespace

tl::expected<uint32_t, std::string> notify(const std::string& app_name, const std::string& summary,
                                           const std::string& body) {
  GVariantBuilder actions, hints;
  g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
  g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
  auto called = session_call(
      "org.freedesktop.Notifications", "/org/freedesktop/Notifications", "org.freedesktop.Notifications", "Notify",
      g_variant_new("(susssasa{sv}i)", app_name.c_str(), 0u, "", summary.c_str(), body.c_str(), &actions, &hints, -1),
      G_VARIANT_TYPE("(u)"), "the notification server did not answer");
  if (!called) return tl::unexpected(called.error());
  GVariant* r = *called;
  uint32_t id = 0;
  g_variant_get(r, "(u)", &id);
  g_variant_unref(r);
  return id;
}

tl::expected<void, std::string> open_uri(const std::string& uri) {
  GError* err = nullptr;
  if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &err)) {
    std::string why = err ? err->message : "no handler for the address";
    if (err) g_error_free(err);
    return tl::unexpected(why);
  }
  return {};
}

std::string file_uri(const std::filesystem::path& file) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out = "file://";
  for (unsigned char c : file.string()) {
    if (std::isalnum(c) || c == '/' || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

tl::expected<void, std::string> show_item(const std::filesystem::path& file) {
  const std::string uri = file_uri(file);
  const char* uris[] = {uri.c_str(), nullptr};
  auto called = session_call("org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                             "org.freedesktop.FileManager1", "ShowItems", g_variant_new("(^ass)", uris, ""), nullptr,
                             "the file manager did not answer");
  if (!called) return tl::unexpected(called.error());
  g_variant_unref(*called);
  return {};
}

std::optional<std::filesystem::path> background_picture_file() {
  // Asking for a schema that is not installed ends the process: look it up first.
  GSettingsSchemaSource* source = g_settings_schema_source_get_default();
  if (!source) return std::nullopt;
  GSettingsSchema* schema = g_settings_schema_source_lookup(source, "org.gnome.desktop.background", TRUE);
  if (!schema) return std::nullopt;
  std::optional<std::filesystem::path> out;
  if (g_settings_schema_has_key(schema, "picture-uri")) {
    GSettings* settings = g_settings_new_full(schema, nullptr, nullptr);
    gchar* uri = g_settings_get_string(settings, "picture-uri");
    gchar* file = uri && *uri ? g_filename_from_uri(uri, nullptr, nullptr) : nullptr;
    if (file && *file == '/') out = std::filesystem::path(file);
    g_free(file);
    g_free(uri);
    g_object_unref(settings);
  }
  g_settings_schema_unref(schema);
  return out;
}

std::filesystem::path autostart_entry_path(const std::string& app_id) {
  std::filesystem::path base;
  const char* x = std::getenv("XDG_CONFIG_HOME");
  if (x && *x == '/') {
    base = x;
  } else {
    const char* home = std::getenv("HOME");
    base = std::filesystem::path(home && *home ? home : "/") / ".config";
  }
  return base / "autostart" / (app_id + ".desktop");
}

std::string desktop_exec_quote(const std::string& arg) {
  // Two layers, undone on reading in the opposite order. The Exec rules: an argument holding a reserved
  // character is quoted, and inside the quotes ", `, $ and \ take a backslash; a "%" is doubled
  // everywhere (field codes). Then the line is a string value of the entry file, whose own escapes are
  // read first: a backslash is written "\\", a line feed "\n", a tab "\t", a carriage return "\r".
  bool plain = !arg.empty();
  for (char c : arg)
    if (!(isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.' || c == '/' || c == '+' ||
          c == ',' || c == ':' || c == '='))
      plain = false;
  if (plain) return arg;
  std::string q = "\"";
  for (char c : arg) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') q.push_back('\\');
    if (c == '%') q.push_back('%');
    q.push_back(c);
  }
  q.push_back('"');
  std::string out;
  for (char c : q) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

tl::expected<void, std::string> autostart_enable(const std::filesystem::path& entry, const std::string& name,
                                                 const std::filesystem::path& exe, const std::vector<std::string>& args,
                                                 const std::vector<std::pair<std::string, std::string>>& env) {
  std::string exec;
  // The variables go in front through env(1): an entry has no place of its own for them.
  if (!env.empty()) {
    exec = "env";
    for (const auto& [k, v] : env) exec += " " + desktop_exec_quote(k + "=" + v);
    exec += " ";
  }
  if (exe.string().find('%') == std::string::npos) {
    exec += desktop_exec_quote(exe.string());
  } else {
    // A per cent sign in the program's own path is written "%%" as the rules say, but GLib's loader
    // (what GNOME sessions start autostart entries with) checks that the program exists before undoing
    // it, and refuses the entry. So a shell that exists anywhere is named first and it starts the program:
    // its path is then an argument, whose "%%" every reader undoes.
    exec += "/bin/sh -c " + desktop_exec_quote("exec \"$0\" \"$@\"") + " " + desktop_exec_quote(exe.string());
  }
  for (const auto& a : args) exec += " " + desktop_exec_quote(a);
  std::string one_line_name;
  for (char c : name) one_line_name.push_back(c == '\n' || c == '\r' ? ' ' : c);
  const std::string text = "[Desktop Entry]\nType=Application\nVersion=1.0\nName=" + one_line_name +
                           "\nComment=" + one_line_name + " startup script\nExec=" + exec +
                           "\nStartupNotify=false\nTerminal=false\n";
  if (auto d = make_dirs(entry.parent_path().string()); !d) return tl::unexpected(d.error().message);
  if (auto w = write_file_atomic(entry.string(), std::string_view(text)); !w) return tl::unexpected(w.error().message);
  return {};
}

tl::expected<void, std::string> autostart_disable(const std::filesystem::path& entry) {
  std::error_code ec;
  std::filesystem::remove(entry, ec);
  if (ec) return tl::unexpected(ec.message());
  return {};
}

bool autostart_is_enabled(const std::filesystem::path& entry) {
  std::error_code ec;
  return std::filesystem::is_regular_file(entry, ec);
}

}  // namespace quil::session
