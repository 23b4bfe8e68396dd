#pragma once
// Forms around the account server that the desktop writes for its front end or the server, and
// the pair of a located host that it reads.
//
//   Setup                  two-factor setup, as a value (the command adds "ok"): ok, pending, secret, uri
//   Notification           as a value: at, device ("" when none), id, kind
//   DeviceInfo             as a value, the server's device with its wrap key replaced by its code:
//                          code, created_at, current, id, last_seen_at, name, platform, status
//   AssistanceInspectBody  POST /v1/assistance/inspect, directly: {"code":..,"viewer_key":..}
//   AssistanceClaimBody    POST /v1/assistance/{id}/claim, directly:
//                          {"code":..,"preview":..,"viewer_key":..,"proof":"<base64>"}
//   PairWire               `pair` of the server's LocatedWire, read from the reply text itself:
//                          {"secret":..,"host_key":..} or [secret, host_key]; unknown keys skipped
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "quil/base/json.h"
#include "quil/base/secure.h"
#include "quil/records/account/activity.h"
#include "quil/records/desktop/secret_text.h"

namespace quil::records {

struct Setup {
  std::string pending;  // the pending setup's id
  std::string secret;   // the authenticator's secret, shown to the person to copy
  std::string uri;
  bool operator==(const Setup&) const = default;
};
constexpr auto json_record(json::Tag<Setup>) {
  return json::record<Setup>("Setup", json::Unknown::skip, json::field<&Setup::pending>("pending"),
                             json::field<&Setup::secret>("secret"), json::field<&Setup::uri>("uri"));
}

// The account server's notification, as the account records read it.
using account::Notification;

struct DeviceInfo {
  std::string id, name, platform, status;
  std::string code;  // "ddd ddd" of the device's wrap public key
  std::string created_at, last_seen_at;
  bool current = false;  // the device the desktop runs on
  bool operator==(const DeviceInfo&) const = default;
};
constexpr auto json_record(json::Tag<DeviceInfo>) {
  return json::record<DeviceInfo>(
      "DeviceInfo", json::Unknown::skip, json::field<&DeviceInfo::id>("id"), json::field<&DeviceInfo::name>("name"),
      json::field<&DeviceInfo::platform>("platform"), json::field<&DeviceInfo::status>("status"),
      json::field<&DeviceInfo::code>("code"), json::field<&DeviceInfo::created_at>("created_at"),
      json::field<&DeviceInfo::last_seen_at>("last_seen_at"), json::field<&DeviceInfo::current>("current"));
}

// The account server's device as its device list gives it.
using ServerDevice = account::RemoteDevice;
// The server's device as the front end sees it: its wrap key replaced by its device code.
DeviceInfo device_info_for_front_end(const ServerDevice& d);

struct AssistanceInspectBody {
  std::string code;  // as the helper typed it
  std::string viewer_key;
  bool operator==(const AssistanceInspectBody&) const = default;
};
constexpr auto json_record(json::Tag<AssistanceInspectBody>) {
  return json::record<AssistanceInspectBody>("AssistanceInspectBody", json::Unknown::skip,
                                             json::field<&AssistanceInspectBody::code>("code"),
                                             json::field<&AssistanceInspectBody::viewer_key>("viewer_key"));
}

struct AssistanceClaimBody {
  std::string code;
  std::string preview;  // the inspection answer's `preview`
  std::string viewer_key;
  std::vector<uint8_t> proof;  // written as padded base64
  bool operator==(const AssistanceClaimBody&) const = default;
};
constexpr auto json_record(json::Tag<AssistanceClaimBody>) {
  return json::record<AssistanceClaimBody>(
      "AssistanceClaimBody", json::Unknown::skip, json::field<&AssistanceClaimBody::code>("code"),
      json::field<&AssistanceClaimBody::preview>("preview"),
      json::field<&AssistanceClaimBody::viewer_key>("viewer_key"),
      json::field<&AssistanceClaimBody::proof, json::Base64>("proof"));
}

struct PairWire {
  SecretBytes secret;  // wiped when dropped, also after a failed read
  std::string host_key;
  bool operator==(const PairWire&) const = default;
};
constexpr auto json_record(json::Tag<PairWire>) {
  return json::record<PairWire>("PairWire", json::Unknown::skip, json::field<&PairWire::secret, SecretText>("secret"),
                                json::field<&PairWire::host_key>("host_key"));
}

// A whole text holding one PairWire (the LocatedWire reader reads it in place with its codec).
tl::expected<PairWire, json::Error> pair_wire_from_text(std::string_view text);

}  // namespace quil::records
