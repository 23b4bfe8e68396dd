// Records, enumerations and tagged unions, read from text or from a value and written, all from
// their member tables. A read goes into a fresh record and fails at the first problem met; the
// caller never sees a part of a record.
#include <cstdint>

#include "quil/base/base64.h"
#include "quil/base/json/codec.h"
#include "quil/base/json/lossy.h"

namespace quil::json {
namespace detail {
namespace {

int find_field(const RecordInfo& ri, std::string_view key) {
  for (size_t i = 0; i < ri.fields.size(); ++i) {
    const FieldInfo& f = ri.fields[i];
    if (f.key == key || (!f.alias.empty() && f.alias == key)) return static_cast<int>(i);
  }
  return -1;
}

std::string unknown_field_of(const RecordInfo& ri, std::string_view key) {
  std::vector<std::string_view> names;
  for (const FieldInfo& f : ri.fields) names.push_back(f.key);
  return unknown_field(key, names);
}

// After the last member: the first required member not met fails; the others take their rule.
template <typename Fail>
bool finish_members(const RecordInfo& ri, uint64_t seen, void* out, Fail fail) {
  for (size_t i = 0; i < ri.fields.size(); ++i) {
    const FieldInfo& f = ri.fields[i];
    if (seen >> i & 1 || f.has_default) continue;
    if (!f.nullable) return fail(missing_field(f.key));
    f.set_none(out);
  }
  return true;
}

bool visit_map(TextReader& r, const RecordInfo& ri, void* out) {
  TextReader::Map m;
  uint64_t seen = 0;
  std::string key;
  for (;;) {
    bool has;
    if (!r.next_key(m, key, has)) return false;
    if (!has) break;
    const int i = find_field(ri, key);
    if (i < 0) {
      if (ri.unknown == Unknown::refuse) return r.fail_custom(unknown_field_of(ri, key));
      if (!r.parse_colon() || !r.skip_value()) return false;
      continue;
    }
    // Refused before the second value is read.
    if (seen >> i & 1) return r.fail_custom(duplicate_field(ri.fields[static_cast<size_t>(i)].key));
    if (!r.parse_colon() || !ri.fields[static_cast<size_t>(i)].read_text(r, out)) return false;
    seen |= uint64_t(1) << i;
  }
  return finish_members(ri, seen, out, [&](std::string msg) { return r.fail_custom(std::move(msg)); });
}

bool visit_seq(TextReader& r, const RecordInfo& ri, void* out) {
  TextReader::Seq s;
  for (size_t i = 0; i < ri.fields.size(); ++i) {
    bool has;
    if (!r.next_element(s, has)) return false;
    if (!has) {
      if (ri.fields[i].has_default) continue;
      return r.fail_custom(invalid_length(i, with_elements(ri.expecting(), ri.fields.size())));
    }
    if (!ri.fields[i].read_text(r, out)) return false;
  }
  return true;
}

std::string in_sequence(size_t n) { return std::to_string(n) + (n == 1 ? " element in sequence" : " elements in sequence"); }

}  // namespace

std::string RecordInfo::expecting() const {
  std::string s(kind);
  s.append(" ").append(name);
  return s;
}

bool read_record(TextReader& r, const RecordInfo& ri, void* out) {
  const int c = r.peek_ws();
  if (c < 0) return r.fail_peek("EOF while parsing a value");
  if (c == '[') {
    if (!r.enter()) return false;
    r.eat();
    return r.end_seq(visit_seq(r, ri, out));
  }
  if (c == '{') {
    if (!r.enter()) return false;
    r.eat();
    return r.end_map(visit_map(r, ri, out));
  }
  return r.fail_invalid_type(ri.expecting());
}

bool read_record(ValueReader& c, const RecordInfo& ri, const Value& j, void* out, bool content,
                 std::string_view skip_key, size_t first) {
  if (const Array* a = j.if_array()) {
    const size_t n = a->size() - std::min(first, a->size());
    for (size_t i = 0; i < ri.fields.size(); ++i) {
      if (i >= n) {
        if (ri.fields[i].has_default) continue;
        return c.fail(invalid_length(i, with_elements(ri.expecting(), ri.fields.size())));
      }
      if (!ri.fields[i].read_value(c, (*a)[first + i], out)) return false;
    }
    if (n > ri.fields.size())
      return c.fail(invalid_length(n, content ? in_sequence(ri.fields.size()) : "fewer elements in array"));
    return true;
  }
  const Object* o = j.if_object();
  if (!o) return c.fail_invalid_type(j, ri.expecting());
  uint64_t seen = 0;
  for (const auto& [key, v] : *o) {
    if (!skip_key.empty() && key == skip_key) continue;
    const int i = find_field(ri, key);
    if (i < 0) {
      if (ri.unknown == Unknown::refuse) return c.fail(unknown_field_of(ri, key));
      continue;
    }
    if (seen >> i & 1) return c.fail(duplicate_field(ri.fields[static_cast<size_t>(i)].key));
    if (!ri.fields[static_cast<size_t>(i)].read_value(c, v, out)) return false;
    seen |= uint64_t(1) << i;
  }
  return finish_members(ri, seen, out, [&](std::string msg) { return c.fail(std::move(msg)); });
}

void write_record(Writer& w, const RecordInfo& ri, const void* in, std::string_view tag_key, std::string_view tag) {
  w.begin_object();
  if (!tag_key.empty()) {
    w.key(tag_key);
    w.string(tag);
  }
  for (const FieldInfo& f : ri.fields) {
    if (f.omit_none && f.is_none(in)) continue;
    w.key(f.key);
    f.write(w, in);
  }
  w.end_object();
}

Value record_to_value(const RecordInfo& ri, const void* in, std::string_view tag_key, std::string_view tag) {
  Object o;
  if (!tag_key.empty()) o.insert_or_assign(std::string(tag_key), Value(tag));
  for (const FieldInfo& f : ri.fields) {
    if (f.omit_none && f.is_none(in)) continue;
    o.insert_or_assign(std::string(f.key), f.to_value(in));
  }
  return o;
}

// ---- enumerations ----

namespace {
bool find_name(std::span<const std::string_view> names, std::string_view s, size_t& index) {
  for (size_t i = 0; i < names.size(); ++i)
    if (names[i] == s) {
      index = i;
      return true;
    }
  return false;
}
}  // namespace

bool read_enum(TextReader& r, std::span<const std::string_view> names, size_t& index) {
  const int c = r.peek_ws();
  if (c < 0) return r.fail_peek("EOF while parsing a value");
  if (c != '"' && c != '{') return r.fail_peek("expected value");
  const bool map = c == '{';
  if (map) {
    if (!r.enter()) return false;
    r.eat();
  }
  std::string s;
  if (!r.read_string(s, "variant identifier")) return false;
  if (!find_name(names, s, index)) {
    r.fail_custom(unknown_variant(s, names));
    r.fix_position();
    return false;
  }
  if (!map) return true;
  if (!r.parse_colon() || !r.read_unit()) return false;
  r.leave();
  const int d = r.peek_ws();
  if (d == '}') {
    r.eat();
    return true;
  }
  return r.fail_here(d < 0 ? "EOF while parsing an object" : "expected value");
}

bool read_enum(ValueReader& c, const Value& j, std::span<const std::string_view> names, bool empty_map_is_unit,
               size_t& index) {
  if (const std::string* s = j.if_string()) {
    if (!find_name(names, *s, index)) return c.fail(unknown_variant(*s, names));
    return true;
  }
  const Object* o = j.if_object();
  if (!o) return c.fail_invalid_type(j, "string or map");
  if (o->size() != 1) return c.fail(invalid_value("map", "map with a single key"));
  const auto& [key, v] = *o->begin();
  if (!find_name(names, key, index)) return c.fail(unknown_variant(key, names));
  if (v.is_null() || (empty_map_is_unit && v.if_object() && v.as_object().empty())) return true;
  return c.fail_invalid_type(v, "unit");
}

bool read_tag(ValueReader& c, const Value& j, std::string_view tag, std::string_view name,
              std::span<const std::string_view> names, size_t& index) {
  const Value* t = nullptr;
  if (const Object* o = j.if_object()) {
    t = j.find(tag);
    (void)o;
  } else if (const Array* a = j.if_array()) {
    if (!a->empty()) t = &a->front();
  } else {
    std::string expecting = "internally tagged enum ";
    expecting.append(name);
    return c.fail_invalid_type(j, expecting);
  }
  if (!t) return c.fail(missing_field(tag));
  const std::string* s = t->if_string();
  if (!s) return c.fail_invalid_type(*t, "variant identifier");
  if (!find_name(names, *s, index)) return c.fail(unknown_variant(*s, names));
  return true;
}

std::string array_expecting(size_t n) {
  return n == 0 ? "an empty array" : "an array of length " + std::to_string(n);
}

}  // namespace detail

// ---- base64 and paths ----

bool Base64::read(TextReader& r, std::vector<uint8_t>& v) {
  std::string s;
  if (!r.read_string(s)) return false;
  auto d = base64_decode(s);
  if (!d) return r.fail_custom(d.error().message());
  v = std::move(*d);
  return true;
}

bool Base64::read(ValueReader& c, const Value& j, std::vector<uint8_t>& v) {
  const std::string* s = j.if_string();
  if (!s) return c.fail_invalid_type(j, "a string");
  auto d = base64_decode(*s);
  if (!d) return c.fail(d.error().message());
  v = std::move(*d);
  return true;
}

void Base64::write(Writer& w, const std::vector<uint8_t>& v) { w.string(base64_encode(v)); }
Value Base64::to_value(const std::vector<uint8_t>& v) { return base64_encode(v); }


bool Codec<std::filesystem::path>::read(TextReader& r, std::filesystem::path& v) {
  std::string s;
  if (!r.read_string(s)) return false;
  v = s;
  return true;
}

bool Codec<std::filesystem::path>::read(ValueReader& c, const Value& j, std::filesystem::path& v) {
  const std::string* s = j.if_string();
  if (!s) return c.fail_invalid_type(j, "a string");
  v = *s;
  return true;
}

void Codec<std::filesystem::path>::write(Writer& w, const std::filesystem::path& v) {
  const std::string& s = v.native();
  if (is_valid_utf8(s)) return w.string(s);
  w.fail("path contains invalid UTF-8 characters");
  w.string(lossy_utf8(s));
}

Value Codec<std::filesystem::path>::to_value(const std::filesystem::path& v) { return lossy_utf8(v.native()); }

}  // namespace quil::json
