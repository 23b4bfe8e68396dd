#include "quil/records/host/session_events.h"

#include <algorithm>

namespace quil::host {
namespace {

constexpr std::string_view kKinds[] = {"password_session", "password_refused", "password_stale", "blocked_retry"};
constexpr std::string_view kReasons[] = {"remote", "lost", "you"};

template <size_t N>
bool one_of(const std::string_view (&words)[N], std::string_view w) {
  return std::find(std::begin(words), std::end(words), w) != std::end(words);
}

bool address_valid(std::string_view a) {
  return !a.empty() && a.size() <= 20 && std::all_of(a.begin(), a.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// "ip:port" as the engine writes a network address (IPv4, or IPv6 in brackets).
bool from_valid(std::string_view a) {
  return !a.empty() && a.size() <= 64 && std::all_of(a.begin(), a.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == '.' || c == ':' ||
           c == '[' || c == ']';
  });
}

// "xxxx-xxxx-xxxx" in lower-case hexadecimal digits, as the engine writes a key's fingerprint.
bool key_valid(std::string_view k) {
  if (k.size() != 14) return false;
  for (size_t i = 0; i < k.size(); ++i) {
    const char c = k[i];
    if (i == 4 || i == 9 ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

bool has(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// The name the viewer gives itself ends a refusal's text and may hold anything, the engine's words too.
constexpr std::string_view kName = ", имя: ";

}  // namespace

std::optional<std::string_view> engine_refusal_kind(std::string_view text) {
  // The engine's words, each followed by the viewer's node id; only what comes before the name is the
  // engine's.
  text = text.substr(0, text.find(kName));
  if (has(text, "неверный пароль")) return "password_refused";
  if (has(text, "которого здесь нет")) return "password_stale";
  if (has(text, "заблокированный зритель")) return "blocked_retry";
  return std::nullopt;
}

std::string_view engine_end_reason(std::string_view text) {
  // "удалённая сторона завершила сеанс" when the other side said it ended; "связь потеряна" when it
  // fell silent; "сеанс завершён" (or "...завершен: долго не было действий", the idle limit) when
  // this side ended it.
  if (has(text, "удалённая сторона завершила")) return "remote";
  if (has(text, "связь потеряна")) return "lost";
  if (has(text, "сеанс завершён") || has(text, "сеанс завершен")) return "you";
  return "";
}

std::optional<SecurityNote> security_note_of_refusal(std::string_view text) {
  auto kind = engine_refusal_kind(text);
  if (!kind) return std::nullopt;
  SecurityNote n;
  n.kind = std::string(*kind);
  // The name ends the text; where the viewer came from comes before it, and the key before that.
  constexpr std::string_view kFrom = ", адрес ";
  constexpr std::string_view kFromUnverified = ", непроверенный адрес ";
  constexpr std::string_view kKey = ", ключ ";
  if (const size_t at = text.find(kName); at != std::string_view::npos) {
    std::string_view name = text.substr(at + kName.size());
    while (!name.empty() && name.back() == ' ') name.remove_suffix(1);
    while (!name.empty() && name.front() == ' ') name.remove_prefix(1);
    if (!name.empty()) n.subject = std::string(name);
    text = text.substr(0, at);
  }
  if (const size_t at = text.find(kFromUnverified); at != std::string_view::npos) {
    const std::string_view from = text.substr(at + kFromUnverified.size());
    if (from_valid(from)) n.from_unverified = std::string(from);
    text = text.substr(0, at);
  } else if (const size_t at2 = text.find(kFrom); at2 != std::string_view::npos) {
    if (const std::string_view from = text.substr(at2 + kFrom.size()); from_valid(from)) n.from = std::string(from);
    text = text.substr(0, at2);
  }
  if (const size_t at = text.find(kKey); at != std::string_view::npos) {
    if (const std::string_view key = text.substr(at + kKey.size()); key_valid(key)) n.key = std::string(key);
    text = text.substr(0, at);
  }
  // The node id: the first run of digits in the words. A viewer without an id of its own is reported as 0.
  const size_t first = text.find_first_of("0123456789");
  std::string digits;
  for (size_t i = first; i != std::string_view::npos && i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i)
    digits.push_back(text[i]);
  if (digits.find_first_not_of('0') != std::string::npos) n.address = std::move(digits);
  return n;
}

json::Value security_note_event(const SecurityNote& note) {
  json::Value e = json::to_value(note);
  e.set("t", "security");
  return e;
}

json::Value session_end_event(const SessionEnd& end) {
  json::Value e = json::to_value(end);
  e.set("t", "session_ended");
  return e;
}

std::optional<SecurityNote> security_note_from_value(const json::Value& line) {
  if (!line.is_object()) return std::nullopt;
  auto n = json::from_value<SecurityNote>(line);
  if (!n || !one_of(kKinds, n->kind)) return std::nullopt;
  if (n->address && !address_valid(*n->address)) return std::nullopt;
  if (n->subject && n->subject->size() > kMaxSecuritySubjectBytes) return std::nullopt;
  if (n->from && !from_valid(*n->from)) n->from.reset();
  if (n->from_unverified && !from_valid(*n->from_unverified)) n->from_unverified.reset();
  if (n->key && !key_valid(*n->key)) n->key.reset();
  return std::move(*n);
}

std::optional<SessionEnd> session_end_from_value(const json::Value& line) {
  if (!line.is_object()) return std::nullopt;
  auto e = json::from_value<SessionEnd>(line);
  if (!e) return std::nullopt;
  if (e->reason && !one_of(kReasons, *e->reason)) e->reason.reset();
  return *e;
}

}  // namespace quil::host
