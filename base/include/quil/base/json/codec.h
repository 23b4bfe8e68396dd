#pragma once
// Codecs: how each C++ type is read from text, read from a Value, written as text and turned into
// a Value. Records, enumerations and tagged unions are declared as tables (see json.h for the
// guide and an example); everything else picks its codec from its C++ type:
//
//   bool                     true/false only                          "a boolean"
//   std::string              a JSON string                            "a string"
//   uint8_t..uint64_t        an integer without fraction/exponent     "u8", "u16", "u32", "u64"
//   int8_t..int64_t          likewise, with sign                      "i8" ... "i64"
//   double                   any number; written shortest, null if not finite      "f64"
//   std::optional<T>         null or absent: none; else T; written null when none
//   std::vector<T>           an array of T                            "a sequence"
//   std::map<std::string,T>  an object of T, keys in byte order, a repeated key keeps the last  "a map"
//   std::array<T,N>          an array of exactly N                    "an array of length N"
//   std::pair<A,B>           an array of exactly 2                    "a tuple of size 2"
//   Value                    any JSON value
//   std::filesystem::path    a string; writing a path that is not UTF-8 fails
//   a record / enumeration / tagged union declared with json_record / json_enum / json_union
//
// Byte strings: std::vector<uint8_t> is an array of numbers by default; name the Base64 codec on
// the member (field<&T::blob, json::Base64>("blob")) for canonical padded base64 text.
//
// A codec C for type V is a struct with four static functions:
//   static bool read(TextReader& r, V& out);                   // text; false with r's error set
//   static bool read(ValueReader& c, const Value& v, V& out);  // value; false with c's error set
//   static void write(Writer& w, const V& v);
//   static Value to_value(const V& v);
// Reads go into a freshly value-initialised V, so default member initialisers are the defaults.
#include <algorithm>
#include <array>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <tl/expected.hpp>

#include "quil/base/json/read.h"
#include "quil/base/json/value.h"
#include "quil/base/json/write.h"

namespace quil::json {

template <typename T>
struct Tag {};

template <typename T>
struct Codec;  // specialised below; records, enumerations and unions through their tables

// ---------------------------------------------------------------------------------------------
// Scalars

template <>
struct Codec<bool> {
  static bool read(TextReader& r, bool& v) { return r.read_bool(v); }
  static bool read(ValueReader& c, const Value& j, bool& v) {
    if (!j.is_bool()) return c.fail_invalid_type(j, "a boolean");
    v = j.as_bool();
    return true;
  }
  static void write(Writer& w, bool v) { w.boolean(v); }
  static Value to_value(bool v) { return v; }
};

namespace detail {
template <typename I>
constexpr std::string_view int_name() {
  constexpr bool s = std::is_signed_v<I>;
  switch (sizeof(I)) {
    case 1: return s ? "i8" : "u8";
    case 2: return s ? "i16" : "u16";
    case 4: return s ? "i32" : "u32";
    default: return s ? "i64" : "u64";
  }
}
template <typename I>
concept Int = std::integral<I> && !std::same_as<I, bool> && !std::same_as<I, char> &&
              !std::same_as<I, char8_t> && !std::same_as<I, char16_t> && !std::same_as<I, char32_t> &&
              !std::same_as<I, wchar_t>;
}  // namespace detail

template <detail::Int I>
struct Codec<I> {
  static constexpr std::string_view name = detail::int_name<I>();
  static bool read(TextReader& r, I& v) {
    if constexpr (std::is_signed_v<I>) {
      int64_t x;
      if (!read_signed(r, std::numeric_limits<I>::min(), std::numeric_limits<I>::max(), name, x)) return false;
      v = static_cast<I>(x);
    } else {
      uint64_t x;
      if (!read_unsigned(r, std::numeric_limits<I>::max(), name, x)) return false;
      v = static_cast<I>(x);
    }
    return true;
  }
  static bool read(ValueReader& c, const Value& j, I& v) {
    if constexpr (std::is_signed_v<I>) {
      int64_t x;
      if (!c.read_signed(j, std::numeric_limits<I>::min(), std::numeric_limits<I>::max(), name, x)) return false;
      v = static_cast<I>(x);
    } else {
      uint64_t x;
      if (!c.read_unsigned(j, std::numeric_limits<I>::max(), name, x)) return false;
      v = static_cast<I>(x);
    }
    return true;
  }
  static void write(Writer& w, I v) {
    if constexpr (std::is_signed_v<I>)
      w.i64(v);
    else
      w.u64(v);
  }
  static Value to_value(I v) { return v; }
};

template <>
struct Codec<double> {
  static bool read(TextReader& r, double& v) {
    Number n;
    if (!r.read_number(n, "f64")) return false;
    v = n.kind == Type::u64 ? static_cast<double>(n.u) : n.kind == Type::i64 ? static_cast<double>(n.i) : n.f;
    return true;
  }
  static bool read(ValueReader& c, const Value& j, double& v) {
    if (!j.is_number()) return c.fail_invalid_type(j, "f64");
    v = j.number();
    return true;
  }
  static void write(Writer& w, double v) { w.f64(v); }
  static Value to_value(double v) { return v; }
};

template <>
struct Codec<std::string> {
  static bool read(TextReader& r, std::string& v) { return r.read_string(v); }
  static bool read(ValueReader& c, const Value& j, std::string& v) {
    if (!j.is_string()) return c.fail_invalid_type(j, "a string");
    v = j.as_string();
    return true;
  }
  static void write(Writer& w, const std::string& v) { w.string(v); }
  static Value to_value(const std::string& v) { return v; }
};

template <>
struct Codec<Value> {
  static bool read(TextReader& r, Value& v) { return r.read_value(v); }
  static bool read(ValueReader&, const Value& j, Value& v) {
    v = j;
    return true;
  }
  static void write(Writer& w, const Value& v) { w.value(v); }
  static Value to_value(const Value& v) { return v; }
};

template <>
struct Codec<std::filesystem::path> {
  static bool read(TextReader& r, std::filesystem::path& v);
  static bool read(ValueReader& c, const Value& j, std::filesystem::path& v);
  static void write(Writer& w, const std::filesystem::path& v);
  static Value to_value(const std::filesystem::path& v);
};

// Canonical padded standard base64 text, for std::vector<uint8_t> members. A decoding failure is
// the decoder's own message ("Invalid padding", "Invalid symbol 61, offset 2.", ...).
struct Base64 {
  static bool read(TextReader& r, std::vector<uint8_t>& v);
  static bool read(ValueReader& c, const Value& j, std::vector<uint8_t>& v);
  static void write(Writer& w, const std::vector<uint8_t>& v);
  static Value to_value(const std::vector<uint8_t>& v);
};

// ---------------------------------------------------------------------------------------------
// Containers over an element codec. The adaptors let a member name a non-default element codec:
// field<&T::pictures, json::List<json::Base64>>("pictures").

template <typename C>
struct Optional {
  template <typename V>
  static bool read(TextReader& r, std::optional<V>& v) {
    bool was_null;
    if (!r.read_null_if_present(was_null)) return false;
    if (was_null) {
      v.reset();
      return true;
    }
    V x{};
    if (!C::read(r, x)) return false;
    v = std::move(x);
    return true;
  }
  template <typename V>
  static bool read(ValueReader& c, const Value& j, std::optional<V>& v) {
    if (j.is_null()) {
      v.reset();
      return true;
    }
    V x{};
    if (!C::read(c, j, x)) return false;
    v = std::move(x);
    return true;
  }
  template <typename V>
  static void write(Writer& w, const std::optional<V>& v) {
    if (v)
      C::write(w, *v);
    else
      w.null();
  }
  template <typename V>
  static Value to_value(const std::optional<V>& v) {
    return v ? C::to_value(*v) : Value();
  }
};

// The most room a list read from a value makes for its elements before they are read.
inline constexpr size_t kMaxReserveBytes = size_t(1) << 20;

template <typename C>
struct List {
  template <typename V>
  static bool read(TextReader& r, std::vector<V>& v) {
    TextReader::Seq s;
    if (!r.begin_seq(s, "a sequence")) return false;
    bool ok = true, has = true;
    while (ok && (ok = r.next_element(s, has)) && has) {
      V x{};
      if ((ok = C::read(r, x))) v.push_back(std::move(x));
    }
    return r.end_seq(ok);
  }
  template <typename V>
  static bool read(ValueReader& c, const Value& j, std::vector<V>& v) {
    const Array* a = j.if_array();
    if (!a) return c.fail_invalid_type(j, "a sequence");
    // An element may be far larger than the JSON value it comes from: room for a long array is
    // made as the elements arrive, never more than kMaxReserveBytes ahead.
    v.reserve(std::min(a->size(), std::max<size_t>(1, kMaxReserveBytes / sizeof(V))));
    for (const Value& e : *a) {
      V x{};
      if (!C::read(c, e, x)) return false;
      v.push_back(std::move(x));
    }
    return true;
  }
  template <typename V>
  static void write(Writer& w, const std::vector<V>& v) {
    w.begin_array();
    for (const auto& e : v) C::write(w, e);
    w.end_array();
  }
  template <typename V>
  static Value to_value(const std::vector<V>& v) {
    Array a;
    a.reserve(v.size());
    for (const auto& e : v) a.push_back(C::to_value(e));
    return a;
  }
};

template <typename C>
struct MapOf {
  template <typename M>
  static bool read(TextReader& r, M& v) {
    TextReader::Map m;
    if (!r.begin_map(m, "a map")) return false;
    bool ok = true, has = true;
    std::string key;
    while (ok && (ok = r.next_key(m, key, has)) && has) {
      typename M::mapped_type x{};
      if ((ok = r.parse_colon() && C::read(r, x))) v.insert_or_assign(key, std::move(x));
    }
    return r.end_map(ok);
  }
  template <typename M>
  static bool read(ValueReader& c, const Value& j, M& v) {
    const Object* o = j.if_object();
    if (!o) return c.fail_invalid_type(j, "a map");
    for (const auto& [k, e] : *o) {
      typename M::mapped_type x{};
      if (!C::read(c, e, x)) return false;
      v.insert_or_assign(k, std::move(x));
    }
    return true;
  }
  template <typename M>
  static void write(Writer& w, const M& v) {
    w.begin_object();
    for (const auto& [k, e] : v) {
      w.key(k);
      C::write(w, e);
    }
    w.end_object();
  }
  template <typename M>
  static Value to_value(const M& v) {
    Object o;
    for (const auto& [k, e] : v) o.insert_or_assign(k, C::to_value(e));
    return o;
  }
};

template <typename T>
struct Codec<std::optional<T>> : Optional<Codec<T>> {};
template <typename T>
struct Codec<std::vector<T>> : List<Codec<T>> {};
template <typename T, typename Cmp>
struct Codec<std::map<std::string, T, Cmp>> : MapOf<Codec<T>> {};

namespace detail {
std::string array_expecting(size_t n);  // "an array of length N"
}

template <typename T, size_t N>
struct Codec<std::array<T, N>> {
  static bool read(TextReader& r, std::array<T, N>& v) {
    TextReader::Seq s;
    const std::string expecting = detail::array_expecting(N);
    if (!r.begin_seq(s, expecting)) return false;
    bool ok = true, has = true;
    for (size_t i = 0; ok && i < N; ++i) {
      if (!(ok = r.next_element(s, has))) break;
      if (!has) {
        ok = r.fail_custom(invalid_length(i, expecting));
        break;
      }
      ok = Codec<T>::read(r, v[i]);
    }
    return r.end_seq(ok);
  }
  static bool read(ValueReader& c, const Value& j, std::array<T, N>& v) {
    const Array* a = j.if_array();
    if (!a) return c.fail_invalid_type(j, detail::array_expecting(N));
    for (size_t i = 0; i < N; ++i) {
      if (i >= a->size()) return c.fail(invalid_length(i, detail::array_expecting(N)));
      if (!Codec<T>::read(c, (*a)[i], v[i])) return false;
    }
    if (a->size() > N) return c.fail(invalid_length(a->size(), "fewer elements in array"));
    return true;
  }
  static void write(Writer& w, const std::array<T, N>& v) {
    w.begin_array();
    for (const auto& e : v) Codec<T>::write(w, e);
    w.end_array();
  }
  static Value to_value(const std::array<T, N>& v) {
    Array a;
    for (const auto& e : v) a.push_back(Codec<T>::to_value(e));
    return a;
  }
};

template <typename A, typename B>
struct Codec<std::pair<A, B>> {
  static constexpr std::string_view expecting = "a tuple of size 2";
  static bool read(TextReader& r, std::pair<A, B>& v) {
    TextReader::Seq s;
    if (!r.begin_seq(s, expecting)) return false;
    bool has = true;
    bool ok = r.next_element(s, has) && (has ? Codec<A>::read(r, v.first) : r.fail_custom(invalid_length(0, expecting)));
    ok = ok && r.next_element(s, has) &&
         (has ? Codec<B>::read(r, v.second) : r.fail_custom(invalid_length(1, expecting)));
    return r.end_seq(ok);
  }
  static bool read(ValueReader& c, const Value& j, std::pair<A, B>& v) {
    const Array* a = j.if_array();
    if (!a) return c.fail_invalid_type(j, expecting);
    if (a->empty()) return c.fail(invalid_length(0, expecting));
    if (!Codec<A>::read(c, (*a)[0], v.first)) return false;
    if (a->size() < 2) return c.fail(invalid_length(1, expecting));
    if (!Codec<B>::read(c, (*a)[1], v.second)) return false;
    if (a->size() > 2) return c.fail(invalid_length(a->size(), "fewer elements in array"));
    return true;
  }
  static void write(Writer& w, const std::pair<A, B>& v) {
    w.begin_array();
    Codec<A>::write(w, v.first);
    Codec<B>::write(w, v.second);
    w.end_array();
  }
  static Value to_value(const std::pair<A, B>& v) { return Array{Codec<A>::to_value(v.first), Codec<B>::to_value(v.second)}; }
};

// ---------------------------------------------------------------------------------------------
// Records

// What a record does with a key it does not know.
enum class Unknown : uint8_t { skip, refuse };

namespace detail {

struct FieldInfo {
  std::string_view key;
  std::string_view alias;  // a second spelling that reads into the same member
  bool has_default = false;
  bool nullable = false;
  bool omit_none = false;
  bool (*read_text)(TextReader&, void*) = nullptr;
  bool (*read_value)(ValueReader&, const Value&, void*) = nullptr;
  void (*write)(Writer&, const void*) = nullptr;
  Value (*to_value)(const void*) = nullptr;
  bool (*is_none)(const void*) = nullptr;
  void (*set_none)(void*) = nullptr;
};

struct RecordInfo {
  std::string_view kind;  // "struct", or "struct variant" for the variants of a tagged union
  std::string_view name;
  Unknown unknown;
  std::span<const FieldInfo> fields;
  std::string expecting() const;  // "struct Lease"
};

bool read_record(TextReader& r, const RecordInfo& ri, void* out);
// `content`: the record is the body of a tagged union's variant (too long an array then reads
// "invalid length N, expected M elements in sequence"); `skip_key` is the union's tag member and
// `first` the array position where the body starts.
bool read_record(ValueReader& c, const RecordInfo& ri, const Value& j, void* out, bool content = false,
                 std::string_view skip_key = {}, size_t first = 0);
void write_record(Writer& w, const RecordInfo& ri, const void* in, std::string_view tag_key = {},
                  std::string_view tag = {});
Value record_to_value(const RecordInfo& ri, const void* in, std::string_view tag_key = {}, std::string_view tag = {});

template <typename P>
struct MemberOf;
template <typename C, typename V>
struct MemberOf<V C::*> {
  using cls = C;
  using type = V;
};
template <typename V>
inline constexpr bool is_optional = false;
template <typename V>
inline constexpr bool is_optional<std::optional<V>> = true;

}  // namespace detail

// One member of a record: its key, how its value is read and written, and the presence rule.
//   required (the default)   must be given; null refused unless the member is std::optional
//   std::optional member     absent or null: none (written as null unless .omit_none())
//   .dflt()                  may be absent (and may be left off the end of the array form): keeps
//                            the value the record's default member initialiser gave it
//   .alias("other_key")      a second spelling read into the same member
//   .omit_none()             an optional member that is none is left out when written
template <typename T>
struct Field {
  detail::FieldInfo info;
  constexpr Field dflt() const {
    Field f = *this;
    f.info.has_default = true;
    return f;
  }
  constexpr Field alias(std::string_view a) const {
    Field f = *this;
    f.info.alias = a;
    return f;
  }
  constexpr Field omit_none() const {
    Field f = *this;
    f.info.omit_none = true;
    return f;
  }
};

// field<&Record::member>("key"), or field<&Record::member, Codec>("key") to name the codec.
template <auto M, typename C = void>
constexpr Field<typename detail::MemberOf<decltype(M)>::cls> field(std::string_view key) {
  using T = typename detail::MemberOf<decltype(M)>::cls;
  using V = typename detail::MemberOf<decltype(M)>::type;
  using Cd = std::conditional_t<std::is_void_v<C>, Codec<V>, C>;
  detail::FieldInfo f;
  f.key = key;
  f.read_text = [](TextReader& r, void* o) { return Cd::read(r, static_cast<T*>(o)->*M); };
  f.read_value = [](ValueReader& c, const Value& j, void* o) { return Cd::read(c, j, static_cast<T*>(o)->*M); };
  f.write = [](Writer& w, const void* o) { Cd::write(w, static_cast<const T*>(o)->*M); };
  f.to_value = [](const void* o) -> Value { return Cd::to_value(static_cast<const T*>(o)->*M); };
  if constexpr (detail::is_optional<V>) {
    f.nullable = true;
    f.is_none = [](const void* o) { return !(static_cast<const T*>(o)->*M).has_value(); };
    f.set_none = [](void* o) { (static_cast<T*>(o)->*M).reset(); };
  }
  return Field<T>{f};
}

template <typename T, size_t N>
struct Record {
  std::string_view kind;
  std::string_view name;
  Unknown unknown;
  std::array<detail::FieldInfo, N> fields;

  // Names the record as the variant of a tagged union: "struct variant Action::Zoom".
  constexpr Record struct_variant() const {
    Record r = *this;
    r.kind = "struct variant";
    return r;
  }
  detail::RecordInfo info() const { return {kind, name, unknown, std::span<const detail::FieldInfo>(fields)}; }
};

template <typename T, typename... F>
constexpr Record<T, sizeof...(F)> record(std::string_view name, Unknown unknown, F... fields) {
  static_assert((std::is_same_v<F, Field<T>> && ...), "every member must be a field of this record");
  static_assert(sizeof...(F) <= 64, "a record has at most 64 members");
  return {"struct", name, unknown, {fields.info...}};
}

template <typename T>
concept JsonRecord = requires { json_record(Tag<T>{}); };

template <JsonRecord T>
struct Codec<T> {
  static const auto& def() {
    static const auto d = json_record(Tag<T>{});
    return d;
  }
  static bool read(TextReader& r, T& v) { return detail::read_record(r, def().info(), &v); }
  static bool read(ValueReader& c, const Value& j, T& v) { return detail::read_record(c, def().info(), j, &v); }
  static void write(Writer& w, const T& v) { detail::write_record(w, def().info(), &v); }
  static Value to_value(const T& v) { return detail::record_to_value(def().info(), &v); }
};

// ---------------------------------------------------------------------------------------------
// Enumerations without data: written as the variant's text; read from that text, or from an object
// with that text as its one key and null as its value (or {} where empty_map_is_unit is set).

template <typename E, size_t N>
struct Enumeration {
  std::array<std::string_view, N> names;  // indexed by the enumerator's value, 0 to N-1
  bool empty_map_is_unit = false;
  constexpr Enumeration accept_empty_map() const {
    Enumeration e = *this;
    e.empty_map_is_unit = true;
    return e;
  }
};

template <typename E, typename... S>
constexpr Enumeration<E, sizeof...(S)> enumeration(S... names) {
  return {{std::string_view(names)...}, false};
}

namespace detail {
bool read_enum(TextReader& r, std::span<const std::string_view> names, size_t& index);
bool read_enum(ValueReader& c, const Value& j, std::span<const std::string_view> names, bool empty_map_is_unit,
               size_t& index);
}  // namespace detail

template <typename E>
concept JsonEnum = std::is_enum_v<E> && requires { json_enum(Tag<E>{}); };

template <JsonEnum E>
struct Codec<E> {
  static const auto& def() {
    static const auto d = json_enum(Tag<E>{});
    return d;
  }
  static std::string_view name(E v) { return def().names[static_cast<size_t>(v)]; }
  static bool read(TextReader& r, E& v) {
    size_t i;
    if (!detail::read_enum(r, def().names, i)) return false;
    v = static_cast<E>(i);
    return true;
  }
  static bool read(ValueReader& c, const Value& j, E& v) {
    size_t i;
    if (!detail::read_enum(c, j, def().names, def().empty_map_is_unit, i)) return false;
    v = static_cast<E>(i);
    return true;
  }
  static void write(Writer& w, E v) { w.string(name(v)); }
  static Value to_value(E v) { return name(v); }
};

// ---------------------------------------------------------------------------------------------
// Tagged unions (tagged inside): a std::variant of records; the tag member names the variant and
// the variant's members stand beside it. Read from an object (tag anywhere) or from an array whose
// first element is the tag; written with the tag first, then the variant's members in order.

template <typename V, size_t N>
struct TaggedUnion {
  std::string_view tag;   // the tag member's key, "action"
  std::string_view name;  // the union's name in errors: "internally tagged enum Action"
  std::array<std::string_view, N> names;  // the tag texts, in the order of the variant's alternatives
};

template <typename V, typename... S>
constexpr TaggedUnion<V, sizeof...(S)> tagged_union(std::string_view tag, std::string_view name, S... names) {
  static_assert(sizeof...(S) == std::variant_size_v<V>, "one tag text per alternative");
  return {tag, name, {std::string_view(names)...}};
}

namespace detail {
// Finds the tag: its index, and where the body starts.
bool read_tag(ValueReader& c, const Value& j, std::string_view tag, std::string_view name,
              std::span<const std::string_view> names, size_t& index);
}

template <typename V>
concept JsonUnion = requires { json_union(Tag<V>{}); };

template <JsonUnion V>
struct Codec<V> {
  static const auto& def() {
    static const auto d = json_union(Tag<V>{});
    return d;
  }
  template <size_t I>
  static bool read_alt(ValueReader& c, const Value& j, V& v) {
    using A = std::variant_alternative_t<I, V>;
    A a{};
    if (!detail::read_record(c, Codec<A>::def().info(), j, &a, true, def().tag, 1)) return false;
    v = std::move(a);
    return true;
  }
  template <size_t... I>
  static bool dispatch(ValueReader& c, const Value& j, V& v, size_t index, std::index_sequence<I...>) {
    bool ok = false;
    (void)((index == I ? (ok = read_alt<I>(c, j, v), true) : false) || ...);
    return ok;
  }
  static bool read(ValueReader& c, const Value& j, V& v) {
    size_t index;
    if (!detail::read_tag(c, j, def().tag, def().name, def().names, index)) return false;
    return dispatch(c, j, v, index, std::make_index_sequence<std::variant_size_v<V>>());
  }
  // From text the union is parsed whole first; a record error takes the position after it.
  static bool read(TextReader& r, V& v) {
    Value j;
    if (!r.read_value(j)) return false;
    ValueReader c;
    if (read(c, j, v)) return true;
    r.fail_custom(c.error().msg);
    r.fix_position();
    return false;
  }
  static void write(Writer& w, const V& v) {
    std::visit(
        [&](const auto& a) {
          using A = std::decay_t<decltype(a)>;
          detail::write_record(w, Codec<A>::def().info(), &a, def().tag, def().names[v.index()]);
        },
        v);
  }
  static Value to_value(const V& v) {
    return std::visit(
        [&](const auto& a) {
          using A = std::decay_t<decltype(a)>;
          return detail::record_to_value(Codec<A>::def().info(), &a, def().tag, def().names[v.index()]);
        },
        v);
  }
};

// ---------------------------------------------------------------------------------------------
// Whole texts and values

// Reads one T from a whole text: whitespace around it is allowed, anything else after it fails
// with "trailing characters". Errors carry " at line L column C".
template <typename T>
tl::expected<T, Error> from_text(std::string_view text) {
  TextReader r(text);
  T v{};
  if (!Codec<T>::read(r, v) || !r.finish()) return tl::unexpected(r.error());
  return v;
}

// `null_name`: how a found null is named in the error (NullName::unit_value for agent records).
template <typename T>
tl::expected<T, Error> from_value(const Value& j, NullName null_name = NullName::null) {
  ValueReader c(null_name);
  T v{};
  if (!Codec<T>::read(c, j, v)) return tl::unexpected(c.error());
  return v;
}

// Any JSON value, at most 127 arrays and objects deep.
inline tl::expected<Value, Error> parse(std::string_view text) { return from_text<Value>(text); }

// Records come out with their members in declaration order; Values with keys in byte order.
template <typename T>
std::string to_text(const T& v, Style style = Style::compact) {
  std::string out;
  Writer w(out, style);
  Codec<T>::write(w, v);
  return out;
}

// Like to_text, but fails where a value cannot be written (a path that is not UTF-8, which
// to_text writes with U+FFFD in place of the bad bytes).
template <typename T>
tl::expected<std::string, Error> to_text_checked(const T& v, Style style = Style::compact) {
  std::string out;
  Writer w(out, style);
  Codec<T>::write(w, v);
  if (!w.ok()) return tl::unexpected(Error{w.error()});
  return out;
}

template <typename T>
Value to_value(const T& v) {
  return Codec<T>::to_value(v);
}

}  // namespace quil::json
