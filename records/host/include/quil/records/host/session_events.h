#pragma once
// What the host worker tells the app of its host's sessions besides the status: the engine's
// reports that this computer's security history keeps, and how a session ended. Both are events
// on the host pipe that an older app drops unread (an unknown "t"), and that an older worker never
// sends: the app then simply has no such entry.
//
//   {"address":"123456789","from_unverified":"192.0.2.7:50321","key":"1a2b-3c4d-5e6f","kind":"password_refused",
//    "subject":"laptop","t":"security"}
//   {"reason":"lost","t":"session_ended"}
//
// Kinds: "password_session" (a session the permanent password let in; subject: the viewer's
// device name as the worker knows it), "password_refused" (a wrong password), "password_stale" (a
// password login where this host has none), "blocked_retry" (a blocked viewer asking again).
// "key" is the fingerprint of the key the viewer presented (what a sender cannot change from try to
// try without becoming another viewer); "from" where its datagrams came from when a round trip proved
// it, "from_unverified" when nothing did (an older app reads no address then, rather than a forged
// one as proven).
// Reasons: "remote" (the other side ended it), "lost" (the connection fell silent), "you" (this
// side ended it); none when the engine did not say.
//
// Reading (from the line's parsed object, "t" and unknown members skipped; anything but an object
// is dropped): a security note with an unknown kind, an address that is not 1 to 20 digits, or a
// subject over 4096 bytes is dropped; a network address or key not of its form is left out; a session end whose reason is not a text is dropped, one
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
  std::optional<std::string> from_unverified;  // the same, where no round trip proved it
  std::optional<std::string> key;              // the presented key's fingerprint ("xxxx-xxxx-xxxx")
  bool operator==(const SecurityNote&) const = default;
};
constexpr auto json_record(json::Tag<SecurityNote>) {
  return json::record<SecurityNote>("SecurityNote", json::Unknown::skip, json::field<&SecurityNote::kind>("kind"),
                                    json::field<&SecurityNote::subject>("subject"),
                                    json::field<&SecurityNote::address>("address"),
                                    json::field<&SecurityNote::from>("from").dflt().omit_none(),
                                    json::field<&SecurityNote::from_unverified>("from_unverified").dflt().omit_none(),
                                    json::field<&SecurityNote::key>("key").dflt().omit_none());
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
// with the viewer's node id (the address; none for 0), then, from newer engines, ", ключ <fingerprint>"
// (the key), ", непроверенный адрес <ip:port>" (from_unverified; older engines: ", адрес <ip:port>",
// from), ", имя: <the name the viewer gives itself>" (the subject; none when empty), the name to the end.
std::optional<SecurityNote> security_note_of_refusal(std::string_view text);

// The events as the worker writes them (compact_text gives the lines above).
json::Value security_note_event(const SecurityNote& note);
json::Value session_end_event(const SessionEnd& end);

// The app's reading of a line already parsed; none: dropped.
std::optional<SecurityNote> security_note_from_value(const json::Value& line);
std::optional<SessionEnd> session_end_from_value(const json::Value& line);

}  // namespace quil::host
