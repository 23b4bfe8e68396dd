#pragma once
// What the host worker tells the app of its host's sessions besides the status: the engine's
// reports that this computer's security history keeps, and how a session ended. Both are events
// on the host pipe that an older app drops unread (an unknown "t"), and that an older worker never
// sends: the app then simply has no such entry.
//
//   {"address":"123456789","from":"192.0.2.7:50321","kind":"password_refused","subject":"laptop","t":"security"}
//   {"reason":"lost","t":"session_ended"}
//
// Kinds: "password_session" (a session the permanent password let in; subject: the viewer's
// device name as the worker knows it), "password_refused" (a wrong password), "password_stale" (a
// password login where this host has none), "blocked_retry" (a blocked viewer asking again).
// Reasons: "remote" (the other side ended it), "lost" (the connection fell silent), "you" (this
// side ended it); none when the engine did not say.
//
// Reading (from the line's parsed object, "t" and unknown members skipped; anything but an object
// is dropped): a security note with an unknown kind, an address that is not 1 to 20 digits, or a
// subject over 4096 bytes is dropped; a session end whose reason is not a text is dropped, one
// whose reason is an unknown word (a newer worker's) still says the session ended, without a reason.
#include <optional>
#include <string>
#include <string_view>

#include "quil/base/json.h"

namespace quil::host {

inline constexpr size_t kMaxSecuritySubjectBytes = 4096;

struct SecurityNote {
  std::string kind;
  std::optional<std::string> subject;  // none: the viewer is not named
  std::optional<std::string> address;  // the viewer's numeric id; none when it has none
  std::optional<std::string> from;     // where its datagrams came from ("ip:port"); none when not told
  bool operator==(const SecurityNote&) const = default;
};
constexpr auto json_record(json::Tag<SecurityNote>) {
  return json::record<SecurityNote>("SecurityNote", json::Unknown::skip, json::field<&SecurityNote::kind>("kind"),
                                    json::field<&SecurityNote::subject>("subject"),
                                    json::field<&SecurityNote::address>("address"),
                                    json::field<&SecurityNote::from>("from").dflt().omit_none());
}

struct SessionEnd {
  std::optional<std::string> reason;
  bool operator==(const SessionEnd&) const = default;
};
constexpr auto json_record(json::Tag<SessionEnd>) {
  return json::record<SessionEnd>("SessionEnd", json::Unknown::skip, json::field<&SessionEnd::reason>("reason"));
}

// The engine's host status texts: kind 7 (a refusal, followed by the viewer's node id) as a
// security kind, none for another refusal; kind 9 (a session's end) as a reason, "" when unknown.
std::optional<std::string_view> engine_refusal_kind(std::string_view text);
std::string_view engine_end_reason(std::string_view text);
// A kind 7 text as a note: none when the refusal is none the history keeps. The text is the words
// with the viewer's node id (the address; none for 0), then, from newer engines, ", адрес <ip:port>,
// имя: <the name the viewer gives itself>" (the subject; none when empty), the name to the end.
std::optional<SecurityNote> security_note_of_refusal(std::string_view text);

// The events as the worker writes them (compact_text gives the lines above).
json::Value security_note_event(const SecurityNote& note);
json::Value session_end_event(const SessionEnd& end);

// The app's reading of a line already parsed; none: dropped.
std::optional<SecurityNote> security_note_from_value(const json::Value& line);
std::optional<SessionEnd> session_end_from_value(const json::Value& line);

}  // namespace quil::host
