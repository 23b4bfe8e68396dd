// The recovery hand-off record on the project's JSON codec. The record holds a recovery code, so the
// text is written into a wiping buffer, the code is read into room taken once (its bytes never move
// and leave a copy behind), and a reading error is reduced to its kind, its text wiped.
#include <string>
#include <string_view>

#include "quil/account/pending.h"
#include "quil/base/base64.h"
#include "quil/base/json.h"

namespace quil::account {
namespace {

namespace json = quil::json;

// The recovery code: a JSON string read into a buffer as large as the rest of the text, so that
// resolving it never grows (and moves) the buffer.
struct SecretText {
  static bool read(json::TextReader& r, std::string& out) {
    if (r.peek_ws() != '"') return json::Codec<std::string>::read(r, out);  // the usual refusal
    r.eat();
    out.reserve(r.remaining());
    return r.parse_str(out);
  }
  static bool read(json::ValueReader& c, const json::Value& j, std::string& out) {
    return json::Codec<std::string>::read(c, j, out);
  }
  static void write(json::Writer& w, const std::string& v) { w.string(v); }
  static json::Value to_value(const std::string& v) { return v; }
};

// The sealed book key: canonical base64; text that is not is refused like a value of the wrong type.
struct SealedKey {
  static bool read(json::TextReader& r, std::vector<uint8_t>& v) {
    std::string text;
    if (!r.read_string(text)) return false;
    auto bytes = base64_decode(text);
    if (!bytes) return r.fail_custom(json::invalid_value("a string", "base64"));
    v = std::move(*bytes);
    return true;
  }
  static bool read(json::ValueReader& c, const json::Value& j, std::vector<uint8_t>& v) {
    return json::Base64::read(c, j, v);
  }
  static void write(json::Writer& w, const std::vector<uint8_t>& v) { json::Base64::write(w, v); }
  static json::Value to_value(const std::vector<uint8_t>& v) { return json::Base64::to_value(v); }
};

// Where the text first holds a value nested deeper than the record allows (the record is depth 0,
// its members' values depth 1, and so on; 128 is the deepest), or npos. The codec skips unknown
// members at any depth; this record has always refused the deep ones.
constexpr int kMaxDepth = 128;
size_t too_deep_at(std::string_view t) {
  int open = 0;
  bool in_string = false;
  for (size_t i = 0; i < t.size(); ++i) {
    const char c = t[i];
    if (in_string) {
      if (c == '\\') ++i;
      else if (c == '"') in_string = false;
      continue;
    }
    if (c == '"' || c == '[' || c == '{' || c == '-' || c == 't' || c == 'f' || c == 'n' || (c >= '0' && c <= '9')) {
      if (open > kMaxDepth) return i;  // a value inside a container at the deepest allowed depth
      if (c == '"') in_string = true;
      if (c == '[' || c == '{') ++open;
    } else if (c == ']' || c == '}') {
      --open;
    }
  }
  return std::string_view::npos;
}

// A codec error as its kind. `in_record`: raised while the record itself was read (an array with
// too many elements is then a syntax error, not text after the record).
PendingReadError error_kind(std::string_view msg, bool in_record) {
  auto starts = [msg](std::string_view p) { return msg.substr(0, p.size()) == p; };
  if (starts("missing field") || starts("invalid length")) return PendingReadError::missing_field;
  if (starts("duplicate field")) return PendingReadError::duplicate_field;
  if (starts("invalid type") || starts("invalid value")) return PendingReadError::wrong_type;
  if (starts("recursion limit exceeded")) return PendingReadError::too_deep;
  if (starts("trailing characters") && !in_record) return PendingReadError::trailing_text;
  return PendingReadError::syntax;
}

}  // namespace

// Object form (unknown members skipped, "previous" optional) or array form of all four.
constexpr auto json_record(json::Tag<Pending>) {
  return json::record<Pending>("Pending", json::Unknown::skip,
                               json::field<&Pending::key, SecretText>("key"),
                               json::field<&Pending::wrapped_key, SealedKey>("wrapped_key"),
                               json::field<&Pending::confirmed>("confirmed"),
                               json::field<&Pending::previous>("previous"));
}

SecretBytes pending_to_json(const Pending& p) {
  SecretBytes out;
  json::Writer w(out);
  json::Codec<Pending>::write(w, p);
  return out;
}

tl::expected<Pending, PendingReadError> stored_key_from_json(std::span<const uint8_t> text) {
  const std::string_view t(reinterpret_cast<const char*>(text.data()), text.size());
  const size_t deep = too_deep_at(t);
  json::TextReader r(t);
  Pending p;
  const bool read = json::Codec<Pending>::read(r, p);
  if (read && r.finish()) {
    if (deep != std::string_view::npos) return tl::unexpected(PendingReadError::too_deep);
    return p;
  }
  // The error met first in the text is the one given.
  const PendingReadError kind = deep < r.pos() ? PendingReadError::too_deep : error_kind(r.error().msg, !read);
  r.wipe_error();
  return tl::unexpected(kind);
}

}  // namespace quil::account
