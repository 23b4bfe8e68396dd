// The command table and the reading of one invocation's arguments.
#include <algorithm>
#include <array>
#include <charconv>
#include <string>

#include "quil/agent/shared.h"
#include "quil/base/secure.h"
#include "quil/desktop/lib/command_table.h"
#include "quil/records/agent/front_end.h"
#include "quil/records/agent/tool_args.h"
#include "quil/records/desktop/front_end.h"
#include "quil/records/desktop/store.h"

namespace quil::desktop {
namespace {

using K = ArgKind;
using R = RunMode;
using W = WindowRule;
namespace S = supplied;

// In name order; each row: name, arguments by key in the order they are read (true: optional), the
// values the shell supplies, how it runs, what it asks of the calling window.
std::vector<CommandSpec> make_table() {
  return {
    {"account_delete", {{"password", K::text}, {"code", K::text}, {"backup", K::boolean}}, S::account, R::task, W::any},
    {"assistance_capabilities", {}, 0, R::task, W::any},
    {"assistance_end", {}, S::window, R::task, W::main_assistance},
    {"assistance_indicator", {{"id", K::text}}, S::window, R::sync, W::pill_indicator},
    {"assistance_report", {{"id", K::text}, {"claimed", K::text, true}, {"details", K::text}}, S::window, R::task, W::main_assistance},
    {"assistance_start", {}, S::window, R::task, W::main_assistance},
    {"assistance_status", {}, S::engine, R::sync, W::any},
    {"auth_config", {}, S::account, R::sync, W::any},
    {"auth_confirm_totp", {{"pending", K::text}, {"code", K::text}}, S::account, R::task, W::any},
    {"auth_finish_sign_up", {{"pending", K::text}, {"skipTotp", K::boolean, true}}, S::account, R::task, W::any},
    {"auth_me", {}, S::account, R::task, W::any},
    {"auth_qr_cancel", {{"request", K::text}}, S::account, R::task, W::any},
    {"auth_qr_capabilities", {}, 0, R::task, W::any},
    {"auth_qr_confirm", {{"owner", K::text}}, S::account, R::task, W::any},
    {"auth_qr_finish", {{"request", K::text}}, S::account, R::task, W::any},
    {"auth_qr_forget_preview", {{"owner", K::text}}, S::account, R::task, W::any},
    {"auth_qr_inspect", {{"payload", K::text}}, S::account, R::task, W::any},
    {"auth_qr_start", {{"request", K::text}}, S::account, R::task, W::any},
    {"auth_qr_status", {{"request", K::text}}, S::account, R::task, W::any},
    {"auth_resend", {{"pending", K::text}}, S::account, R::task, W::any},
    {"auth_reset_finish", {{"pending", K::text}, {"code", K::text}, {"password", K::text}}, S::account, R::task, W::any},
    {"auth_reset_start", {{"email", K::text}}, S::account, R::task, W::any},
    {"auth_retry_storage", {}, 0, R::task, W::any},
    {"auth_sign_in", {{"email", K::text}, {"password", K::text}}, S::account, R::task, W::any},
    {"auth_sign_out", {}, S::account, R::task, W::any},
    {"auth_sign_up", {{"email", K::text}, {"password", K::text}, {"terms", K::boolean}, {"personalData", K::boolean}, {"lang", K::text}}, S::account, R::task, W::any},
    {"auth_totp_confirm", {{"pending", K::text}, {"code", K::text}}, S::account, R::task, W::any},
    {"auth_totp_disable", {{"password", K::text}, {"code", K::text}, {"backup", K::boolean}}, S::account, R::task, W::any},
    {"auth_totp_setup", {{"password", K::text}}, S::account, R::task, W::any},
    {"auth_verify", {{"challenge", K::text}, {"code", K::text}, {"backup", K::boolean}}, S::account, R::task, W::any},
    {"auth_verify_email", {{"pending", K::text}, {"code", K::text}}, S::account, R::task, W::any},
    {"book_check_owner", {{"owner", K::text}}, S::account, R::sync, W::any},
    {"book_load", {{"owner", K::text}}, S::account, R::task, W::any},
    {"book_new_recovery", {{"owner", K::text}}, S::account, R::task, W::any},
    {"book_open", {}, S::account, R::task, W::any},
    {"book_own_host_binding", {{"owner", K::text}, {"access_floors", K::access_floors}}, S::account | S::engine, R::task, W::any},
    {"book_picture_delete", {{"owner", K::text}, {"computerId", K::text}}, S::account, R::task, W::any},
    {"book_picture_get", {{"owner", K::text}, {"computerId", K::text}, {"hash", K::text}}, S::account, R::task, W::any},
    {"book_picture_put", {{"owner", K::text}, {"computerId", K::text}, {"jpeg", K::text}}, S::account, R::task, W::any},
    {"book_recover", {{"owner", K::text}, {"key", K::text}}, S::account, R::task, W::any},
    {"book_recovery_key", {{"owner", K::text}}, S::account, R::task, W::any},
    {"book_recovery_key_saved", {{"owner", K::text}, {"key", K::text}}, S::account, R::task, W::any},
    {"book_save", {{"owner", K::text}, {"expected", K::i64}, {"book", K::book}}, S::account, R::task, W::any},
    {"book_setup", {{"owner", K::text}}, S::account, R::task, W::any},
    {"book_status", {{"owner", K::text}}, S::account, R::task, W::any},
    {"book_viewer_key", {{"owner", K::text}}, S::account, R::task, W::any},
    {"book_watch", {{"owner", K::text}}, S::account, R::task, W::any},
    {"debug_log", {{"message", K::text}}, 0, R::inline_, W::any},
    {"device_approve", {{"id", K::text}, {"code", K::text}}, S::account, R::task, W::any},
    {"device_deny", {{"id", K::text}}, S::account, R::task, W::any},
    {"device_remove", {{"id", K::text}}, S::account, R::task, W::any},
    {"devices_list", {}, S::account, R::task, W::any},
    {"download_links", {}, 0, R::sync, W::any},
    {"engine_answer", {{"req", K::text}, {"accept", K::boolean}, {"perms", K::texts}, {"remember", K::boolean, true}, {"block", K::block_arg, true}}, S::engine, R::task, W::any},
    {"engine_ask_permission", {{"kind", K::text}}, 0, R::sync, W::any},
    {"engine_assistance_cancel", {{"attemptId", K::text}}, S::engine, R::task, W::any},
    {"engine_assistance_connect", {{"attemptId", K::text}, {"code", K::text}, {"relay", K::boolean, true}, {"onState", K::channel}}, S::engine | S::account, R::task, W::any},
    {"engine_blocked", {}, S::engine, R::task, W::any},
    {"engine_blocks_export", {{"owner", K::text, true}}, S::engine | S::account, R::task, W::any},
    {"engine_clear_unattended", {}, S::engine, R::task, W::any},
    {"engine_close", {{"id", K::text}}, S::engine, R::task, W::any},
    {"engine_config", {}, 0, R::sync, W::any},
    {"engine_connect", {{"attemptId", K::text}, {"address", K::text}, {"password", K::text, true}, {"relay", K::boolean, true}, {"pair", K::pair, true}, {"agent", K::text, true}, {"computer", K::text, true}, {"passwordProbe", K::boolean, true}, {"onState", K::channel}}, S::engine | S::account, R::task, W::any},
    {"engine_control", {{"id", K::text}, {"key", K::text}, {"value", K::text}}, S::engine, R::sync, W::any},
    {"engine_device_grants", {}, S::engine | S::account, R::task, W::any},
    {"engine_end_session", {}, S::engine, R::sync, W::any},
    {"engine_end_session_if_current", {{"instance", K::text}, {"epoch", K::text}}, S::engine, R::sync, W::any},
    {"engine_files_cancel", {{"id", K::text}, {"save", K::i32}}, S::engine, R::sync, W::any},
    {"engine_files_save", {{"id", K::text}, {"offer", K::u32}}, S::engine, R::sync, W::any},
    {"engine_focus", {{"id", K::text}}, S::engine, R::sync, W::any},
    {"engine_follow", {{"id", K::text}, {"onState", K::channel}}, S::engine, R::sync, W::any},
    {"engine_host_start", {}, S::engine | S::account, R::sync, W::any},
    {"engine_host_stop", {}, 0, R::sync, W::any},
    {"engine_overlays", {{"holes", K::overlays}, {"dim", K::boolean}, {"returnFocus", K::text, true}}, S::engine, R::sync, W::any},
    {"engine_own_wallpaper", {}, 0, R::task, W::any},
    {"engine_pair_address", {{"secret", K::text}}, 0, R::sync, W::any},
    {"engine_permissions", {}, 0, R::sync, W::any},
    {"engine_returning", {}, S::engine, R::task, W::any},
    {"engine_reveal_log", {}, 0, R::sync, W::any},
    {"engine_reveal_saved", {{"path", K::text}}, 0, R::sync, W::any},
    {"engine_revoke_returning", {{"id", K::text}}, S::engine, R::task, W::any},
    {"engine_session_options", {{"id", K::text}, {"viewOnly", K::boolean, true}, {"clipboard", K::boolean, true}, {"gameMouse", K::boolean, true}, {"scroll", K::number, true}, {"smooth", K::i32, true}}, S::engine, R::sync, W::any},
    {"engine_set_accept", {{"on", K::boolean}}, S::engine, R::task, W::any},
    {"engine_set_address_mode", {{"mode", K::text}}, S::engine, R::task, W::any},
    {"engine_set_allow_agents", {{"on", K::boolean}}, S::engine, R::task, W::any},
    {"engine_set_blocks", {{"owner", K::text, true}, {"entries", K::blocks}}, S::engine | S::account, R::task, W::any},
    {"engine_set_device_grant", {{"id", K::text}, {"revision", K::u64}, {"enabled", K::boolean}, {"perms", K::texts}}, S::engine | S::account, R::task, W::any},
    {"engine_set_unattended", {{"password", K::text}}, S::engine, R::task, W::any},
    {"engine_snapshot", {{"id", K::text}}, 0, R::task, W::any},
    {"engine_stats", {{"id", K::text}}, S::engine, R::sync, W::any},
    {"engine_surface", {{"id", K::text}, {"rect", K::rect, true}}, S::engine, R::sync, W::any},
    {"engine_unblock", {{"id", K::text}}, S::engine, R::task, W::any},
    {"engine_views", {}, S::engine, R::sync, W::any},
    {"feedback_send", {{"message", K::text}, {"contactOk", K::boolean}, {"attach", K::boolean}, {"lang", K::text}}, S::account, R::task, W::any},
    {"hide_session_pill", {{"assistanceId", K::text, true}}, 0, R::task, W::any},
    {"incoming_input_region", {{"rectangles", K::region_rects}}, S::window, R::task, W::incoming_region},
    {"incoming_main_listens", {}, S::window | S::engine, R::task, W::any},
    {"incoming_request_presented", {{"req", K::text}, {"windowRevision", K::text}}, S::window, R::task, W::any},
    {"incoming_resize", {{"height", K::number}}, 0, R::sync, W::any},
    {"incoming_window_present", {{"windowRevision", K::text}}, S::window, R::sync, W::incoming},
    {"incoming_window_ready", {}, S::window, R::sync, W::incoming},
    {"live_list", {{"computers", K::texts}}, S::account, R::task, W::any},
    {"mcp_answer_approval", {{"id", K::text}, {"answer", K::answer}}, S::mcp, R::sync, W::any},
    {"mcp_catalog", {{"computers", K::catalog}}, S::mcp, R::sync, W::any},
    {"mcp_clients", {}, 0, R::task, W::any},
    {"mcp_install", {{"client", K::client}}, 0, R::task, W::any},
    {"mcp_install_preview", {{"client", K::client}}, 0, R::task, W::any},
    {"mcp_journal", {{"limit", K::usize}}, S::mcp, R::sync, W::any},
    {"mcp_open_result", {{"request", K::u64}, {"result", K::open_result}}, S::mcp, R::sync, W::any},
    {"mcp_resume", {{"session", K::text}}, S::mcp, R::sync, W::any},
    {"mcp_revoke_client", {{"name", K::text}, {"path", K::text}}, S::mcp, R::sync, W::any},
    {"mcp_set_access", {{"computerId", K::text}, {"on", K::boolean}}, S::mcp, R::sync, W::any},
    {"mcp_set_enabled", {{"on", K::boolean}}, S::mcp, R::task, W::any},
    {"mcp_set_folders", {{"uploadRoots", K::texts}, {"downloadDir", K::text, true}}, S::mcp, R::sync, W::any},
    {"mcp_set_full_log", {{"on", K::boolean}}, S::mcp, R::sync, W::any},
    {"mcp_snippet", {}, 0, R::sync, W::any},
    {"mcp_status", {}, S::mcp, R::sync, W::any},
    {"mcp_take_control", {{"session", K::text}}, S::mcp, R::sync, W::any},
    {"mcp_uninstall", {{"client", K::client}}, 0, R::task, W::any},
    {"notifications_list", {}, S::account, R::task, W::any},
    {"pill_input_region", {{"rectangles", K::region_rects}}, S::window, R::task, W::pill_region},
    {"pill_pointer", {}, 0, R::sync, W::any},
    {"pill_resize", {{"open", K::boolean}}, 0, R::sync, W::any},
    {"presence_query", {{"computers", K::presence}}, S::account, R::task, W::any},
    {"quit_app", {}, 0, R::inline_, W::any},
    {"release_notes", {{"lang", K::text}}, 0, R::task, W::any},
    {"save_security_text", {{"kind", K::text}, {"text", K::text}}, 0, R::task, W::any},
    {"security_log", {}, S::account, R::task, W::any},
    {"service_status", {}, 0, R::task, W::any},
    {"set_close_to_tray", {{"enabled", K::boolean}}, 0, R::inline_, W::any},
    {"set_shell_texts", {{"title", K::text}, {"open", K::text}, {"copy", K::text}, {"quit", K::text}, {"menu", K::menu_texts}, {"restarting", K::text, true}, {"restartingIn", K::text, true}, {"notAnswering", K::text, true}, {"wait", K::text, true}, {"reload", K::text, true}, {"close", K::text, true}, {"quitQuestion", K::text, true}, {"quitConfirm", K::text, true}, {"cancel", K::text, true}}, 0, R::inline_, W::any},
    {"show_session_pill", {{"payload", K::text}}, 0, R::task, W::any},
    {"status_config", {}, 0, R::sync, W::any},
    {"tray_host", {}, 0, R::sync, W::any},
    {"updater_check", {{"channel", K::text}}, S::updates, R::task, W::any},
    {"updater_config", {}, 0, R::sync, W::any},
    {"updater_download", {{"onProgress", K::channel}}, S::updates, R::task, W::any},
    {"updater_install", {}, S::updates, R::task, W::any},
    {"window_button", {{"action", K::text}}, S::window, R::inline_, W::any},
  };
}

// The reader's wording of a found value, a null named "unit value" as in every argument error.
std::string found(const json::Value& v) { return v.is_null() ? "unit value" : json::found_text(v); }

template <typename T>
tl::expected<void, std::string> read_as(const json::Value& v) {
  auto r = json::from_value<T>(v, json::NullName::unit_value);
  if (!r) return tl::unexpected(r.error().message());
  return {};
}

template <typename T>
tl::expected<void, std::string> check(const tl::expected<T, json::Error>& r) {
  if (!r) return tl::unexpected(r.error().message());
  return {};
}

// The value checked against its kind; the reader's description of the mismatch.
tl::expected<void, std::string> check_kind(ArgKind kind, const json::Value& v) {
  switch (kind) {
    case K::text:
      // A text is looked at in place: a copy of a password would go back to the heap unwiped.
      if (v.is_string()) return {};
      return read_as<std::string>(v);
    case K::boolean: return read_as<bool>(v);
    case K::number: return read_as<double>(v);
    case K::i32: return read_as<int32_t>(v);
    case K::u32: return read_as<uint32_t>(v);
    case K::i64: return read_as<int64_t>(v);
    case K::u64:
    case K::usize: return read_as<uint64_t>(v);
    case K::texts: return read_as<std::vector<std::string>>(v);
    case K::overlays: return check(records::overlays_from_value(v));
    case K::region_rects: return read_as<std::vector<std::array<double, 5>>>(v);
    case K::blocks: return check(records::blocks_from_value(v));
    case K::presence: return read_as<std::vector<records::Asked>>(v);
    case K::catalog: return check(agent::catalog_entries_read(v));
    case K::rect: return read_as<records::Rect>(v);
    case K::pair: return read_as<records::PairArg>(v);
    case K::block_arg: return read_as<records::BlockArg>(v);
    case K::menu_texts: return read_as<records::MenuTexts>(v);
    case K::answer: return read_as<agent::Answer>(v);
    case K::open_result: return read_as<agent::OpenResult>(v);
    case K::client: return read_as<agent::Client>(v);
    case K::access_floors:
    case K::book:
      // Their records are their bodies' to read; here only the form of a record is asked for.
      if (v.is_object() || v.is_array()) return {};
      return tl::unexpected("invalid type: " + found(v) + ", expected a map");
    case K::channel:
      if (!v.is_string()) return tl::unexpected("invalid type: " + found(v) + ", expected a string");
      if (!channel_reference(v.as_string()))
        return tl::unexpected("invalid value: " + found(v) + ", expected a channel reference");
      return {};
  }
  return {};
}

}  // namespace

const std::vector<CommandSpec>& command_table() {
  static const std::vector<CommandSpec> table = make_table();
  return table;
}

const CommandSpec* command_find(std::string_view name) {
  const auto& t = command_table();
  // The table is in byte order of the names, so one binary search finds the exact name or none.
  auto it = std::lower_bound(t.begin(), t.end(), name,
                             [](const CommandSpec& c, std::string_view n) { return c.name < n; });
  if (it == t.end() || it->name.size() != name.size() || it->name != name) return nullptr;
  return &*it;
}

std::string command_not_found_text(std::string_view name) {
  return "Command " + std::string(name) + " not found";
}

std::string command_not_built_text(std::string_view name) { return std::string(name) + " is not built yet"; }

std::optional<uint64_t> channel_reference(std::string_view text) {
  constexpr std::string_view prefix = "__CHANNEL__:";
  if (text.substr(0, prefix.size()) != prefix) return std::nullopt;
  std::string_view digits = text.substr(prefix.size());
  if (digits.empty() || digits.size() > 19) return std::nullopt;
  uint64_t id = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), id);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return id;
}

std::optional<uint64_t> CommandArgs::channel(std::string_view key) const {
  for (const auto& [k, id] : channels_)
    if (k == key) return id;
  return std::nullopt;
}

bool command_carries_secret(const CommandSpec& spec) {
  return std::any_of(spec.args.begin(), spec.args.end(),
                     [](const ArgSpec& a) { return a.key == "password" || a.key == "secret"; });
}

void invocation_wipe(Invocation& inv) {
  if (auto* v = std::get_if<json::Value>(&inv.payload))
    json::wipe_strings(*v);
  else if (auto* bytes = std::get_if<std::string>(&inv.payload))
    secure_zero(bytes->data(), bytes->size());
}

tl::expected<CommandArgs, std::string> command_read_args(const CommandSpec& spec, const Invocation& inv) {
  CommandArgs out;
  out.secret_ = command_carries_secret(spec);
  out.caller_ = inv.window;
  const std::string name(spec.name);
  for (const ArgSpec& a : spec.args) {
    const std::string key(a.key);
    const auto* args = std::get_if<json::Value>(&inv.payload);
    if (!args)
      return tl::unexpected("command " + name + " expected a value for key " + key +
                            " but the IPC call used a bytes payload");
    const json::Value* v = args->find(a.key);
    if (!v || (a.optional && v->is_null())) {
      if (a.optional) continue;
      return tl::unexpected("command " + name + " missing required key " + key);
    }
    if (auto ok = check_kind(a.kind, *v); !ok)
      return tl::unexpected("invalid args `" + key + "` for command `" + name + "`: " + ok.error());
    if (a.kind == K::channel) out.channels_.emplace_back(key, *channel_reference(v->as_string()));
    out.values_.set(a.key, *v);
  }
  if (spec.supplied & supplied::window) {
    if (inv.window.empty()) return tl::unexpected(std::string("current webview is not a WebviewWindow"));
    out.window_ = inv.window;
  }
  return out;
}

std::optional<std::string> command_window_refusal(const CommandSpec& spec, std::string_view window) {
  switch (spec.window) {
    case W::any: return std::nullopt;
    case W::incoming:
      if (window == "incoming") return std::nullopt;
      return "not the incoming window";
    case W::incoming_region:
      if (window == "incoming") return std::nullopt;
      return "only the incoming window may shape its input region";
    case W::pill_region:
      if (window == "pill") return std::nullopt;
      return "only the pill may shape its input region";
    case W::pill_indicator:
      if (window == "pill") return std::nullopt;
      return "assistance-indicator-unavailable";
    case W::main_assistance:
      if (window == "main") return std::nullopt;
      return "assistance-window-refused";
  }
  return std::nullopt;
}

}  // namespace quil::desktop
