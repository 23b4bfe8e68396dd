#pragma once
// A free-form JSON value: null, a flag, a number, a text, an array or an object.
//
// Numbers keep what the text said: a non-negative integer is held as an unsigned 64-bit value, a
// negative one as a signed 64-bit value, anything with a fraction or an exponent (and any integer
// beyond 64 bits) as a finite double. A double that is not finite cannot be held: it becomes null.
// Objects keep their members in ascending byte order of the keys (a key that is a prefix of a
// longer one sorts first) and hold each key once: setting a key again replaces its value, and a
// parsed object that repeats a key keeps the last value.
//
// A value may also be JSON text written beforehand (`Value::written`): for a large reply built in
// one pass, where a tree of objects would cost many times what writing its text does. It is written
// out as it stands, is never what reading gives, and equals only the same text.
#include <cmath>
#include <concepts>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace quil::json {

class Value;
using Array = std::vector<Value>;
// std::string compares as unsigned bytes, which is the order objects are written in.
using Object = std::map<std::string, Value, std::less<>>;

enum class Type : uint8_t { null, boolean, u64, i64, f64, string, array, object, written };

// JSON text its maker wrote and vouches for (see `Value::written`).
struct Written {
  std::string text;
  friend bool operator==(const Written&, const Written&) = default;
};

class Value {
public:
  Value() = default;
  Value(std::nullptr_t) {}
  Value(bool b) : v_(b) {}
  template <std::integral I>
    requires(!std::same_as<I, bool> && !std::same_as<I, char>)
  Value(I i) {
    if constexpr (std::is_signed_v<I>) {
      if (i < 0) {
        v_ = static_cast<int64_t>(i);
        return;
      }
    }
    v_ = static_cast<uint64_t>(i);
  }
  Value(double d) {
    if (std::isfinite(d)) v_ = d;
  }
  Value(std::string s) : v_(std::move(s)) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  Value(const char* s) : v_(std::string(s)) {}
  Value(Array a) : v_(std::move(a)) {}
  Value(Object o) : v_(std::move(o)) {}
  // One complete JSON value as text, written out as it stands: its maker must have written it whole
  // and well formed (strings escaped by `write_escaped`).
  static Value written(std::string json_text) {
    Value v;
    v.v_ = Written{std::move(json_text)};
    return v;
  }

  Type type() const { return static_cast<Type>(v_.index()); }
  bool is_null() const { return type() == Type::null; }
  bool is_bool() const { return type() == Type::boolean; }
  bool is_number() const { return type() == Type::u64 || type() == Type::i64 || type() == Type::f64; }
  bool is_u64() const { return type() == Type::u64; }
  bool is_i64() const { return type() == Type::i64; }
  bool is_f64() const { return type() == Type::f64; }
  bool is_string() const { return type() == Type::string; }
  bool is_array() const { return type() == Type::array; }
  bool is_object() const { return type() == Type::object; }
  bool is_written() const { return type() == Type::written; }

  // Accessors for a value known to be of that kind (checked by std::get).
  bool as_bool() const { return std::get<bool>(v_); }
  uint64_t as_u64() const { return std::get<uint64_t>(v_); }
  int64_t as_i64() const { return std::get<int64_t>(v_); }
  double as_f64() const { return std::get<double>(v_); }
  // Any number as a double.
  double number() const;
  const std::string& as_string() const { return std::get<std::string>(v_); }
  std::string& as_string() { return std::get<std::string>(v_); }
  const Array& as_array() const { return std::get<Array>(v_); }
  Array& as_array() { return std::get<Array>(v_); }
  const Object& as_object() const { return std::get<Object>(v_); }
  Object& as_object() { return std::get<Object>(v_); }

  // Pointers that are null when the value is of another kind.
  const std::string* if_string() const { return std::get_if<std::string>(&v_); }
  const Array* if_array() const { return std::get_if<Array>(&v_); }
  const Object* if_object() const { return std::get_if<Object>(&v_); }
  Object* if_object() { return std::get_if<Object>(&v_); }
  // The text of a written value.
  const std::string* if_written() const {
    const Written* w = std::get_if<Written>(&v_);
    return w ? &w->text : nullptr;
  }
  std::string* if_written() {
    Written* w = std::get_if<Written>(&v_);
    return w ? &w->text : nullptr;
  }

  // Object member by key, or null when absent or when this is no object.
  const Value* find(std::string_view key) const;
  // Sets an object member (a null value becomes an empty object first); replaces an existing key.
  Value& set(std::string_view key, Value v);
  // Appends to an array (a null value becomes an empty array first).
  Value& push(Value v);

  friend bool operator==(const Value& a, const Value& b) = default;

private:
  std::variant<std::monostate, bool, uint64_t, int64_t, double, std::string, Array, Object, Written> v_;
};

// Wipes every text of a value (member names are the map's keys and stay) before its memory goes back:
// for values that may carry a password or a key.
void wipe_strings(Value& v);

}  // namespace quil::json
