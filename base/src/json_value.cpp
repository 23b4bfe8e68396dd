#include <charconv>

#include "quil/base/json/read.h"
#include "quil/base/json/value.h"
#include "quil/base/json/write.h"
#include "quil/base/secure.h"

namespace quil::json {

double Value::number() const {
  switch (type()) {
    case Type::u64: return static_cast<double>(as_u64());
    case Type::i64: return static_cast<double>(as_i64());
    case Type::f64: return as_f64();
    default: return 0;
  }
}

const Value* Value::find(std::string_view key) const {
  const Object* o = if_object();
  if (!o) return nullptr;
  auto it = o->find(key);
  return it == o->end() ? nullptr : &it->second;
}

Value& Value::set(std::string_view key, Value v) {
  if (is_null()) v_ = Object{};
  Object& o = as_object();
  auto it = o.find(key);
  if (it != o.end()) {
    it->second = std::move(v);
    return it->second;
  }
  return o.emplace(std::string(key), std::move(v)).first->second;
}

Value& Value::push(Value v) {
  if (is_null()) v_ = Array{};
  return as_array().emplace_back(std::move(v));
}

std::string Error::message() const {
  if (line == 0) return msg;
  return msg + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

// ---- how found values are named ----

void wipe_strings(Value& v) {
  if (v.is_string()) {
    std::string& s = v.as_string();
    secure_zero(s.data(), s.size());
  } else if (v.is_array()) {
    for (Value& e : v.as_array()) wipe_strings(e);
  } else if (Object* o = v.if_object()) {
    for (auto& [name, member] : *o) wipe_strings(member);
  } else if (std::string* w = v.if_written()) {
    secure_zero(w->data(), w->size());
  }
}

std::string echo_cut(std::string_view value) {
  size_t at = 0;
  for (size_t n = 0; n < kEchoCodePoints; ++n) {
    if (at >= value.size()) return std::string(value);
    // Past the lead byte and its continuation bytes (whatever the text's validity).
    ++at;
    while (at < value.size() && (static_cast<uint8_t>(value[at]) & 0xC0) == 0x80) ++at;
  }
  if (at >= value.size()) return std::string(value);
  std::string out(value.substr(0, at));
  out += "\u2026";
  return out;
}

std::string found_u64(uint64_t v) { return "integer `" + std::to_string(v) + "`"; }
std::string found_i64(int64_t v) { return "integer `" + std::to_string(v) + "`"; }
std::string found_f64(double v) { return "floating point `" + format_f64(v) + "`"; }

// The text in double quotes, with quote, backslash and control characters escaped.
std::string found_string(std::string_view given) {
  const std::string cut = echo_cut(given);
  const std::string_view s = cut;
  std::string out = "string \"";
  for (size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<uint8_t>(s[i]);
    switch (c) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case 0: out += "\\0"; continue;
      default: break;
    }
    uint32_t control = 0x110000;
    if (c < 0x20 || c == 0x7F) control = c;
    if (c == 0xC2 && i + 1 < s.size() && static_cast<uint8_t>(s[i + 1]) >= 0x80 &&
        static_cast<uint8_t>(s[i + 1]) <= 0x9F)
      control = static_cast<uint8_t>(s[++i]);  // the C1 control characters
    if (control == 0x110000) {
      out += static_cast<char>(c);
      continue;
    }
    char esc[16] = {'\\', 'u', '{'};
    char* end = std::to_chars(esc + 3, esc + sizeof esc - 1, control, 16).ptr;
    *end++ = '}';
    out.append(esc, static_cast<size_t>(end - esc));
  }
  out += '"';
  return out;
}

std::string found_text(const Value& v) {
  switch (v.type()) {
    case Type::null: return "null";
    case Type::boolean: return v.as_bool() ? "boolean `true`" : "boolean `false`";
    case Type::u64: return found_u64(v.as_u64());
    case Type::i64: return found_i64(v.as_i64());
    case Type::f64: return found_f64(v.as_f64());
    case Type::string: return found_string(v.as_string());
    case Type::array: return "sequence";
    case Type::object: return "map";
    case Type::written: return "JSON text";
  }
  return "null";
}

// ---- messages ----

std::string invalid_type(std::string_view found, std::string_view expected) {
  std::string s = "invalid type: ";
  s.append(found).append(", expected ").append(expected);
  return s;
}

std::string invalid_value(std::string_view found, std::string_view expected) {
  std::string s = "invalid value: ";
  s.append(found).append(", expected ").append(expected);
  return s;
}

std::string invalid_length(size_t n, std::string_view expected) {
  std::string s = "invalid length " + std::to_string(n) + ", expected ";
  s.append(expected);
  return s;
}

std::string missing_field(std::string_view name) {
  std::string s = "missing field `";
  s.append(name).append("`");
  return s;
}

std::string duplicate_field(std::string_view name) {
  std::string s = "duplicate field `";
  s.append(echo_cut(name)).append("`");
  return s;
}

std::string one_of(std::span<const std::string_view> names) {
  std::string s;
  if (names.size() > 2) s = "one of ";
  for (size_t i = 0; i < names.size(); ++i) {
    if (i) s += names.size() == 2 ? " or " : ", ";
    s.append("`").append(names[i]).append("`");
  }
  return s;
}

std::string unknown_field(std::string_view name, std::span<const std::string_view> expected) {
  std::string s = "unknown field `";
  s.append(echo_cut(name));
  if (expected.empty()) return s + "`, there are no fields";
  return s + "`, expected " + one_of(expected);
}

std::string unknown_variant(std::string_view name, std::span<const std::string_view> expected) {
  std::string s = "unknown variant `";
  s.append(echo_cut(name));
  if (expected.empty()) return s + "`, there are no variants";
  return s + "`, expected " + one_of(expected);
}

std::string with_elements(std::string_view expecting, size_t n) {
  std::string s(expecting);
  s += " with " + std::to_string(n) + (n == 1 ? " element" : " elements");
  return s;
}

}  // namespace quil::json
