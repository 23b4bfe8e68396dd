#pragma once
// The structured arguments the desktop's web front end sends, and the results it gets back.
//
//   argument (read from the parsed value)     command            record
//   menu   (optional)                          set_shell_texts    MenuTexts  18 texts, camelCase keys
//   holes  (required list)                     engine_overlays    Overlay    x, y, width, height, radius
//   rect   (optional)                          engine_surface     Rect       x, y, width, height, radii = 0s
//   pair   (optional)                          engine_connect     PairArg    secret, host_key
//   block  (optional)                          engine_answer      BlockArg   report = false, claimed = none
//
//   result / payload                           written            record
//   engine_config                              directly           EngineConfig {"host":true,"viewer":true,"connect_attempts":true}
//   engine_pair_address                        directly           AddressRotation {"address":"123456789","rotates_at":"2025-01-02T12:35:00Z"}
//   presence_query items                       as a value         Item {"id":..,"online":false,"rtt_ms":null}
//   engine_permissions, HostStatus.permissions directly           Permissions
//   "engine-host" (in-process host)            directly           HostStatus, declaration order
//   engine_host_start (in-process host)        as a value         HostStatus, keys sorted
//
// The argument records skip unknown keys; a value of the wrong kind fails the command with the
// reader's text ("invalid type: string \"1\", expected f64"). Optional arguments are none when
// absent or null (optional_arg).
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <tl/expected.hpp>

#include "quil/base/json.h"
#include "quil/base/secure.h"
#include "quil/records/desktop/secret_text.h"

namespace quil::records {

struct MenuTexts {
  std::string about, settings, services, hide, hide_others, show_all, quit, edit, undo, redo, cut, copy, paste,
      select_all, window, minimize, zoom, close;
  bool operator==(const MenuTexts&) const = default;
};
constexpr auto json_record(json::Tag<MenuTexts>) {
  return json::record<MenuTexts>(
      "MenuTexts", json::Unknown::skip, json::field<&MenuTexts::about>("about"),
      json::field<&MenuTexts::settings>("settings"), json::field<&MenuTexts::services>("services"),
      json::field<&MenuTexts::hide>("hide"), json::field<&MenuTexts::hide_others>("hideOthers"),
      json::field<&MenuTexts::show_all>("showAll"), json::field<&MenuTexts::quit>("quit"),
      json::field<&MenuTexts::edit>("edit"), json::field<&MenuTexts::undo>("undo"),
      json::field<&MenuTexts::redo>("redo"), json::field<&MenuTexts::cut>("cut"), json::field<&MenuTexts::copy>("copy"),
      json::field<&MenuTexts::paste>("paste"), json::field<&MenuTexts::select_all>("selectAll"),
      json::field<&MenuTexts::window>("window"), json::field<&MenuTexts::minimize>("minimize"),
      json::field<&MenuTexts::zoom>("zoom"), json::field<&MenuTexts::close>("close"));
}

// Page (CSS) pixels; signs and ranges are not checked.
struct Overlay {
  double x = 0, y = 0, width = 0, height = 0, radius = 0;
  bool operator==(const Overlay&) const = default;
};
constexpr auto json_record(json::Tag<Overlay>) {
  return json::record<Overlay>("Overlay", json::Unknown::skip, json::field<&Overlay::x>("x"),
                               json::field<&Overlay::y>("y"), json::field<&Overlay::width>("width"),
                               json::field<&Overlay::height>("height"), json::field<&Overlay::radius>("radius"));
}

struct Rect {
  double x = 0, y = 0, width = 0, height = 0;
  std::array<double, 4> radii{};  // top-left, top-right, bottom-right, bottom-left
  bool operator==(const Rect&) const = default;
};
constexpr auto json_record(json::Tag<Rect>) {
  return json::record<Rect>("Rect", json::Unknown::skip, json::field<&Rect::x>("x"), json::field<&Rect::y>("y"),
                            json::field<&Rect::width>("width"), json::field<&Rect::height>("height"),
                            json::field<&Rect::radii>("radii").dflt());
}

// A remembered computer's pairing; both texts are the connect path's to interpret.
struct PairArg {
  SecretBytes secret;    // 64 hex digits as text
  std::string host_key;  // 64 hex digits
  bool operator==(const PairArg&) const = default;
};
constexpr auto json_record(json::Tag<PairArg>) {
  return json::record<PairArg>("PairArg", json::Unknown::skip, json::field<&PairArg::secret, SecretText>("secret"),
                               json::field<&PairArg::host_key>("host_key"));
}

struct BlockArg {
  bool report = false;
  std::optional<std::string> claimed;  // "bank", "government", ... as sent; not checked
  bool operator==(const BlockArg&) const = default;
};
constexpr auto json_record(json::Tag<BlockArg>) {
  return json::record<BlockArg>("BlockArg", json::Unknown::skip, json::field<&BlockArg::report>("report").dflt(),
                                json::field<&BlockArg::claimed>("claimed").dflt());
}

// An optional command argument: none when absent or null, else the record (object or array form).
template <typename T>
tl::expected<std::optional<T>, json::Error> optional_arg(const json::Value* v) {
  if (!v || v->is_null()) return std::optional<T>();
  auto r = json::from_value<T>(*v);
  if (!r) return tl::unexpected(std::move(r.error()));
  return std::optional<T>(std::move(*r));
}
// `holes`: a list (null is refused) of Overlay.
tl::expected<std::vector<Overlay>, json::Error> overlays_from_value(const json::Value& holes);

struct EngineConfig {
  bool host = true;
  bool viewer = true;
  bool connect_attempts = true;
  std::optional<std::string> viewer_composition;  // left out when none
  bool operator==(const EngineConfig&) const = default;
};
constexpr auto json_record(json::Tag<EngineConfig>) {
  return json::record<EngineConfig>("EngineConfig", json::Unknown::skip, json::field<&EngineConfig::host>("host"),
                                    json::field<&EngineConfig::viewer>("viewer"),
                                    json::field<&EngineConfig::connect_attempts>("connect_attempts"),
                                    json::field<&EngineConfig::viewer_composition>("viewer_composition").omit_none());
}

struct AddressRotation {
  std::string address;     // nine decimal digits
  std::string rotates_at;  // the end of the current minute, "YYYY-MM-DDTHH:MM:SSZ"
  bool operator==(const AddressRotation&) const = default;
};
constexpr auto json_record(json::Tag<AddressRotation>) {
  return json::record<AddressRotation>("AddressRotation", json::Unknown::skip,
                                       json::field<&AddressRotation::address>("address"),
                                       json::field<&AddressRotation::rotates_at>("rotates_at"));
}

// A pair's address in the minute of `unix_seconds` (the engine's minute address of the pair key,
// kind 113, candidate 0; the minute saturates at 2^32 - 1) and the end of that minute in UTC.
AddressRotation pair_address_now(std::span<const uint8_t, 32> pair_key, uint64_t unix_seconds);
// "YYYY-MM-DDTHH:MM:SSZ" of a Unix time in seconds (proleptic Gregorian; the year has at least
// four digits).
std::string time_rfc3339_utc(uint64_t unix_seconds);

struct Item {
  std::string id;  // the Asked entry's id
  bool online = false;
  std::optional<uint32_t> rtt_ms;  // null when unknown
  bool operator==(const Item&) const = default;
};
constexpr auto json_record(json::Tag<Item>) {
  return json::record<Item>("Item", json::Unknown::skip, json::field<&Item::id>("id"),
                            json::field<&Item::online>("online"), json::field<&Item::rtt_ms>("rtt_ms"));
}

struct Permissions {
  bool screen_recording = true;
  bool accessibility = true;
  bool operator==(const Permissions&) const = default;
};
constexpr auto json_record(json::Tag<Permissions>) {
  return json::record<Permissions>("Permissions", json::Unknown::skip,
                                   json::field<&Permissions::screen_recording>("screen_recording"),
                                   json::field<&Permissions::accessibility>("accessibility"));
}

enum class AddressMode : uint8_t { fixed, rotating };
constexpr auto json_enum(json::Tag<AddressMode>) { return json::enumeration<AddressMode>("fixed", "rotating"); }
enum class IncomingMode : uint8_t { unattended, on_request };
constexpr auto json_enum(json::Tag<IncomingMode>) {
  return json::enumeration<IncomingMode>("unattended", "on-request");
}

struct HostStatus {
  std::optional<std::string> assistance_id;       // left out when none
  std::string address;
  AddressMode address_mode = AddressMode::fixed;
  std::optional<std::string> address_rotates_at;  // null when none
  bool online = false;
  std::optional<std::string> region;              // null when none
  std::optional<uint32_t> rtt_ms;                 // null when none
  IncomingMode incoming_mode = IncomingMode::on_request;
  bool accept_requests = false;
  bool allow_agents = false;
  Permissions permissions;
  std::optional<json::Value> session;             // left out when none
  std::optional<std::string> host_key;            // left out when none
  std::optional<std::string> permanent_id;        // left out when none
  // true while a stored unattended password is locked away in the password storage; else left out.
  std::optional<bool> password_locked;
  bool operator==(const HostStatus&) const = default;
};
constexpr auto json_record(json::Tag<HostStatus>) {
  return json::record<HostStatus>(
      "HostStatus", json::Unknown::skip, json::field<&HostStatus::assistance_id>("assistance_id").omit_none(),
      json::field<&HostStatus::address>("address"), json::field<&HostStatus::address_mode>("address_mode"),
      json::field<&HostStatus::address_rotates_at>("address_rotates_at"), json::field<&HostStatus::online>("online"),
      json::field<&HostStatus::region>("region"), json::field<&HostStatus::rtt_ms>("rtt_ms"),
      json::field<&HostStatus::incoming_mode>("incoming_mode"),
      json::field<&HostStatus::accept_requests>("accept_requests"),
      json::field<&HostStatus::allow_agents>("allow_agents"), json::field<&HostStatus::permissions>("permissions"),
      json::field<&HostStatus::session>("session").omit_none(),
      json::field<&HostStatus::host_key>("host_key").omit_none(),
      json::field<&HostStatus::permanent_id>("permanent_id").omit_none(),
      json::field<&HostStatus::password_locked>("password_locked").omit_none());
}

// The "engine-host" event of the in-process host: members in declaration order.
std::string host_status_text(const HostStatus& s);
// The result of engine_host_start with the in-process host: keys sorted once written.
json::Value host_status_value(const HostStatus& s);

}  // namespace quil::records
