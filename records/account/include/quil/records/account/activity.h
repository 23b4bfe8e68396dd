#pragma once
// The account's other devices and its activity: the device list, the notification feed, the security
// log and the live lanes, with the bodies that hold and release a lane and send feedback, and the
// values the front end gets for log events and live sessions.
//
//   reply of                        record      reader
//   GET "/v1/devices"               DeviceList  device_list_from_json  {"devices":[RemoteDevice...]}
//   GET "/v1/notifications"         Feed        feed_from_json         {"notifications":[Notification...]}
//   GET "/v1/security-log"          Log         log_from_json          {"events":[LogEvent...]}
//   GET "/v1/address-book/live"     Marks       live_list_from_json    {"sessions":[Mark...]} (absent, null or []: none)
//
// One bad element refuses its whole list and reply. Defaulted members (a notification's device, a log
// event's ip and device, a mark's platform, agent and mine) take their default only when absent:
// null is refused. In the array form they may be left off the end, and an array that ends before a
// later required member names the first missing required position: ["s","d","n"] as a Mark is
// "invalid length 5, expected struct Mark with 7 elements".
//
// Bodies: LaneLease {"agent":true,"lease":"l"} ("agent" only when true), LaneRelease {"lease":"l"},
// FeedbackBody (its "diagnostics" only when not empty).
//
// Front-end values (keys in byte order): log_event_to_value, live_session_to_value. Live sessions are
// built from the marks whose slot belongs to a computer the caller asked about:
//   live_sessions_from_marks(marks, {{slot_of_pc1, "pc1"}})
// Returning viewers come from the host worker's status value, not from text:
//   returning_viewers_from_status(status)   the "returning" array's elements that carry an "id" text
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <tl/expected.hpp>

#include "quil/base/json.h"
#include "quil/records/account/fields.h"
#include "quil/records/host/pairs.h"

namespace quil::account {

struct RemoteDevice {
  std::string id;
  std::string name;
  std::string platform;
  std::string status;             // "active" or "pending"
  std::vector<uint8_t> wrap_key;  // 32 bytes for the approval and the device code; read at any length
  std::string created_at;
  std::string last_seen_at;
  bool current = false;           // the device that asked
  bool operator==(const RemoteDevice&) const = default;
};
constexpr auto json_record(json::Tag<RemoteDevice>) {
  return json::record<RemoteDevice>(
      "RemoteDevice", json::Unknown::skip, json::field<&RemoteDevice::id>("id"),
      json::field<&RemoteDevice::name>("name"), json::field<&RemoteDevice::platform>("platform"),
      json::field<&RemoteDevice::status>("status"), json::field<&RemoteDevice::wrap_key, json::Base64>("wrap_key"),
      json::field<&RemoteDevice::created_at>("created_at"), json::field<&RemoteDevice::last_seen_at>("last_seen_at"),
      json::field<&RemoteDevice::current>("current"));
}

struct DeviceList {
  std::vector<RemoteDevice> devices;
  bool operator==(const DeviceList&) const = default;
};
constexpr auto json_record(json::Tag<DeviceList>) {
  return json::record<DeviceList>("DeviceList", json::Unknown::skip, json::field<&DeviceList::devices>("devices"));
}

struct Notification {
  std::string id;
  std::string kind;    // "device-pending", "password-reset", ...
  std::string at;
  std::string device;  // empty when absent
  bool operator==(const Notification&) const = default;
};
constexpr auto json_record(json::Tag<Notification>) {
  return json::record<Notification>("Notification", json::Unknown::skip, json::field<&Notification::id>("id"),
                                    json::field<&Notification::kind>("kind"), json::field<&Notification::at>("at"),
                                    json::field<&Notification::device>("device").dflt());
}

struct Feed {
  std::vector<Notification> notifications;
  bool operator==(const Feed&) const = default;
};
constexpr auto json_record(json::Tag<Feed>) {
  return json::record<Feed>("Feed", json::Unknown::skip, json::field<&Feed::notifications>("notifications"));
}

struct LogEvent {
  std::string id;
  std::string kind;  // "login", "totp-failed", ...
  std::string at;
  std::string ip;      // empty when absent
  std::string device;  // empty when absent
  bool operator==(const LogEvent&) const = default;
};
constexpr auto json_record(json::Tag<LogEvent>) {
  return json::record<LogEvent>("LogEvent", json::Unknown::skip, json::field<&LogEvent::id>("id"),
                                json::field<&LogEvent::kind>("kind"), json::field<&LogEvent::at>("at"),
                                json::field<&LogEvent::ip>("ip").dflt(), json::field<&LogEvent::device>("device").dflt());
}

struct Log {
  std::vector<LogEvent> events;
  bool operator==(const Log&) const = default;
};
constexpr auto json_record(json::Tag<Log>) {
  return json::record<Log>("Log", json::Unknown::skip, json::field<&Log::events>("events"));
}

// One held live lane.
struct Mark {
  std::string slot;  // the computer's live slot name
  std::string device_id;
  std::string device_name;
  std::string platform;  // empty when absent
  bool agent = false;    // held for an AI agent's session
  std::string since;
  bool mine = false;     // held by this device
  bool operator==(const Mark&) const = default;
};
constexpr auto json_record(json::Tag<Mark>) {
  return json::record<Mark>("Mark", json::Unknown::skip, json::field<&Mark::slot>("slot"),
                            json::field<&Mark::device_id>("device_id"), json::field<&Mark::device_name>("device_name"),
                            json::field<&Mark::platform>("platform").dflt(), json::field<&Mark::agent>("agent").dflt(),
                            json::field<&Mark::since>("since"), json::field<&Mark::mine>("mine").dflt());
}

struct Marks {
  std::optional<std::vector<Mark>> sessions;
  bool operator==(const Marks&) const = default;
};
constexpr auto json_record(json::Tag<Marks>) {
  return json::record<Marks>("Marks", json::Unknown::skip, json::field<&Marks::sessions>("sessions").dflt());
}

QUIL_ACCOUNT_BODY_READER(device_list_from_json, DeviceList)
QUIL_ACCOUNT_BODY_READER(feed_from_json, Feed)
QUIL_ACCOUNT_BODY_READER(log_from_json, Log)
QUIL_ACCOUNT_BODY_READER(live_list_from_json, Marks)

// {"id","kind","at","ip","device"}: empty texts stay in.
inline json::Value log_event_to_value(const LogEvent& e) { return json::to_value(e); }

// A live lane of one of the computers the front end asked about.
struct LiveSession {
  std::string computer_id;
  std::string device_id;
  std::string device_name;
  std::string platform;
  bool agent = false;
  std::string since;
  bool mine = false;
  bool operator==(const LiveSession&) const = default;
};
constexpr auto json_record(json::Tag<LiveSession>) {
  return json::record<LiveSession>(
      "LiveSession", json::Unknown::skip, json::field<&LiveSession::computer_id>("computer_id"),
      json::field<&LiveSession::device_id>("device_id"), json::field<&LiveSession::device_name>("device_name"),
      json::field<&LiveSession::platform>("platform"), json::field<&LiveSession::agent>("agent"),
      json::field<&LiveSession::since>("since"), json::field<&LiveSession::mine>("mine"));
}
inline json::Value live_session_to_value(const LiveSession& s) { return json::to_value(s); }

// The marks, in reply order, whose slot the table maps to a computer id; the others are dropped and
// two marks of one slot give two sessions.
std::vector<LiveSession> live_sessions_from_marks(std::vector<Mark> marks,
                                                  const std::map<std::string, std::string, std::less<>>& computer_by_slot);

// A viewer this computer remembers, from the host worker's status (a missing or non-text "name" reads
// as empty).
using ReturningViewer = host::ReturningViewer;
// None when the element has no "id" text (an element that is not an object has none).
std::optional<ReturningViewer> returning_viewer_from_value(const json::Value& element);
// The status's "returning" array, element by element; empty when the status or the member is missing
// or the member is no array.
std::vector<ReturningViewer> returning_viewers_from_status(const json::Value& status);

// PUT to a live lane: hold it under the lease.
struct LaneLease {
  bool agent = false;  // the lease is for an AI agent's session: written only when true
  std::string lease;
};
constexpr auto json_record(json::Tag<LaneLease>) {
  return json::record<LaneLease>("LaneLease", json::Unknown::skip, false_flag_omitted<&LaneLease::agent>("agent"),
                                 json::field<&LaneLease::lease>("lease"));
}

// DELETE to the same lane: give the lease back.
struct LaneRelease {
  std::string lease;
};
constexpr auto json_record(json::Tag<LaneRelease>) {
  return json::record<LaneRelease>("LaneRelease", json::Unknown::skip, json::field<&LaneRelease::lease>("lease"));
}

// POST "/v1/feedback".
struct FeedbackBody {
  std::string message;
  bool contact_ok = false;
  std::string app_version;
  std::string platform;     // "windows-x86_64"
  std::string lang;
  std::string diagnostics;  // written only when not empty
};
constexpr auto json_record(json::Tag<FeedbackBody>) {
  return json::record<FeedbackBody>(
      "FeedbackBody", json::Unknown::skip, json::field<&FeedbackBody::message>("message"),
      json::field<&FeedbackBody::contact_ok>("contact_ok"), json::field<&FeedbackBody::app_version>("app_version"),
      json::field<&FeedbackBody::platform>("platform"), json::field<&FeedbackBody::lang>("lang"),
      empty_text_omitted<&FeedbackBody::diagnostics>("diagnostics"));
}

inline std::string lane_lease_write(std::string_view lease, bool agent) {
  return json::to_text(LaneLease{agent, std::string(lease)});
}
inline std::string lane_release_write(std::string_view lease) { return json::to_text(LaneRelease{std::string(lease)}); }
inline std::string feedback_body_write(const FeedbackBody& f) { return json::to_text(f); }

}  // namespace quil::account
