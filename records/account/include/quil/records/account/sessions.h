#pragma once
// Session admission, its report, the abuse report and the server's network keys.
//
//   POST "/v1/sessions"           SessionRequest -> Ticket (with Relay list)
//     {"host_id":"123456789","dev_pk":"<64 lower-case hex>","agent":true}   ("dev_pk" only with a key,
//                                                                           "agent" only when true)
//   POST "/v1/sessions/<id>/report"  SessionReport
//     {"duration_s":61,"path":"relay","connect_ms":900,"rtt_ms":31.5,...,"app_version":"1.2.0"}
//     measures left out when unknown, written null when not finite
//   POST "/v1/abuse"              AbuseReport {"host_ticket":"<base64>","claimed":"bank"} ("claimed" only when chosen)
//   GET "/v1/network/keys"        NetworkKeys (the host's ticket keys) or NetworkCaKeys (assistance checks)
//
// The two key readings differ in what their callers accept: network_ticket_keys keeps the usable
// entries and skips the others; network_ca_keys_check refuses the whole reply as "damaged" unless it
// holds 1 to 32 entries that are all sound (kid: 16 lower-case hex digits, the first 8 bytes of the
// SHA-256 of a 32-byte public key).
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "quil/base/json.h"
#include "quil/records/account/fields.h"
#include "quil/records/account/network_key.h"

namespace quil::account {

struct SessionRequest {
  std::string host_id;                // the remote computer's numeric address, decimal digits
  std::optional<std::string> dev_pk;  // the viewer endpoint's identity key, 64 lower-case hex digits
  bool agent = false;                 // opened for an AI agent
};
constexpr auto json_record(json::Tag<SessionRequest>) {
  return json::record<SessionRequest>("SessionRequest", json::Unknown::skip,
                                      json::field<&SessionRequest::host_id>("host_id"),
                                      json::field<&SessionRequest::dev_pk>("dev_pk").dflt().omit_none(),
                                      false_flag_omitted<&SessionRequest::agent>("agent"));
}
SessionRequest sessions_request_body(std::string_view host_id, const std::array<uint8_t, 32>* dev_pk, bool agent);
inline std::string sessions_body_write(const SessionRequest& r) { return json::to_text(r); }

struct Relay {
  std::string id;
  std::string region;  // empty when absent
  std::string ipv4;    // as written; not parsed here
  uint16_t port = 0;
  bool operator==(const Relay&) const = default;
};
constexpr auto json_record(json::Tag<Relay>) {
  return json::record<Relay>("Relay", json::Unknown::skip, json::field<&Relay::id>("id"),
                             json::field<&Relay::region>("region").dflt(), json::field<&Relay::ipv4>("ipv4"),
                             json::field<&Relay::port>("port"));
}

struct Ticket {
  std::string session_id;                          // names the session in the report's path
  std::vector<uint8_t> net_ticket;
  std::optional<std::vector<uint8_t>> host_ticket;  // handed to the engine as empty bytes when none
  bool relay_ok = false;
  std::vector<Relay> relays;                       // in the server's order; empty when absent
  bool operator==(const Ticket&) const = default;
};
constexpr auto json_record(json::Tag<Ticket>) {
  return json::record<Ticket>("Ticket", json::Unknown::skip, json::field<&Ticket::session_id>("session_id"),
                              json::field<&Ticket::net_ticket, json::Base64>("net_ticket"),
                              json::field<&Ticket::host_ticket, json::Optional<json::Base64>>("host_ticket").dflt(),
                              json::field<&Ticket::relay_ok>("relay_ok"), json::field<&Ticket::relays>("relays").dflt());
}
QUIL_ACCOUNT_BODY_READER(ticket_deserialize, Ticket)

enum class RoutePath : uint8_t { direct, relay };
constexpr auto json_enum(json::Tag<RoutePath>) { return json::enumeration<RoutePath>("direct", "relay"); }

struct SessionReport {
  uint32_t duration_s = 0;
  RoutePath path = RoutePath::direct;
  std::optional<uint32_t> connect_ms;
  std::optional<double> rtt_ms;
  std::optional<double> kbps_avg;
  std::optional<double> kbps_max;
  std::optional<double> loss_pct;
  std::optional<double> fps;
  std::string app_version;
};
constexpr auto json_record(json::Tag<SessionReport>) {
  return json::record<SessionReport>(
      "SessionReport", json::Unknown::skip, json::field<&SessionReport::duration_s>("duration_s"),
      json::field<&SessionReport::path>("path"), json::field<&SessionReport::connect_ms>("connect_ms").omit_none(),
      json::field<&SessionReport::rtt_ms>("rtt_ms").omit_none(),
      json::field<&SessionReport::kbps_avg>("kbps_avg").omit_none(),
      json::field<&SessionReport::kbps_max>("kbps_max").omit_none(),
      json::field<&SessionReport::loss_pct>("loss_pct").omit_none(), json::field<&SessionReport::fps>("fps").omit_none(),
      json::field<&SessionReport::app_version>("app_version"));
}
inline std::string sessions_report_body_write(const SessionReport& r) { return json::to_text(r); }

struct AbuseReport {
  std::vector<uint8_t> host_ticket;   // the ticket the blocked requester presented
  std::optional<std::string> claimed;  // who the requester claimed to be, when the person chose
};
constexpr auto json_record(json::Tag<AbuseReport>) {
  return json::record<AbuseReport>("AbuseReport", json::Unknown::skip,
                                   json::field<&AbuseReport::host_ticket, json::Base64>("host_ticket"),
                                   json::field<&AbuseReport::claimed>("claimed").omit_none());
}
inline std::string sessions_abuse_body_write(const AbuseReport& r) { return json::to_text(r); }

// One network key, as the host reads it for its ticket keys.
struct Key {
  std::string kid;
  std::vector<uint8_t> public_key;
  bool operator==(const Key&) const = default;
};
constexpr auto json_record(json::Tag<Key>) {
  return json::record<Key>("Key", json::Unknown::skip, json::field<&Key::kid>("kid"),
                           json::field<&Key::public_key, json::Base64>("public_key"));
}

// One network key, as the assistance checks read it.
struct Ca {
  std::string kid;
  std::vector<uint8_t> public_key;
  bool operator==(const Ca&) const = default;
};
constexpr auto json_record(json::Tag<Ca>) {
  return json::record<Ca>("Ca", json::Unknown::skip, json::field<&Ca::kid>("kid"),
                          json::field<&Ca::public_key, json::Base64>("public_key"));
}

struct NetworkKeys {
  std::optional<std::vector<Key>> keys;  // may be left off the array form too
  bool operator==(const NetworkKeys&) const = default;
};
constexpr auto json_record(json::Tag<NetworkKeys>) {
  return json::record<NetworkKeys>("NetworkKeys", json::Unknown::skip, json::field<&NetworkKeys::keys>("keys").dflt());
}

struct NetworkCaKeys {
  std::optional<std::vector<Ca>> keys;  // the array form must hold it (null allowed)
  bool operator==(const NetworkCaKeys&) const = default;
};
constexpr auto json_record(json::Tag<NetworkCaKeys>) {
  return json::record<NetworkCaKeys>("NetworkCaKeys", json::Unknown::skip, json::field<&NetworkCaKeys::keys>("keys"));
}

QUIL_ACCOUNT_BODY_READER(network_keys_deserialize, NetworkKeys)
QUIL_ACCOUNT_BODY_READER(network_keys_ca_deserialize, NetworkCaKeys)

// The host's ticket keys: the entries that make one, in the server's order; no list is none.
std::vector<TicketKey> network_ticket_keys(const NetworkKeys& keys);

inline constexpr std::string_view kDamaged = "damaged";
// The assistance admission keys, or "damaged" when the reply cannot be trusted as a whole.
tl::expected<std::vector<Ca>, std::string> network_ca_keys_check(NetworkCaKeys keys);

}  // namespace quil::account
