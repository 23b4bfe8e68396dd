#pragma once
// The two readers under every record: TextReader walks JSON text once, with no tree in between;
// ValueReader reads from an already parsed Value. Record and member codecs (codec.h) are written
// against these; most code only calls quil::json::from_text / from_value.
//
// Their error texts are fixed, because stored files, pipe peers and tests compare them:
//   syntax      "EOF while parsing a value|list|object|string", "expected value", "expected ident",
//               "expected `:`", "expected `,` or `]`", "expected `,` or `}`", "key must be a string",
//               "trailing comma", "trailing characters", "invalid escape", "invalid number",
//               "number out of range", "invalid unicode code point",
//               "lone leading surrogate in hex escape", "unexpected end of hex escape",
//               "control character (\u0000-\u001F) found while parsing a string",
//               "recursion limit exceeded"
//   records     "missing field `x`", "duplicate field `x`", "unknown field `x`, expected ...",
//               "invalid type: <found>, expected <what>", "invalid value: <found>, expected <what>",
//               "invalid length N, expected <what>", "unknown variant `x`, expected ..."
// An error met in text ends with " at line L column C" (line from 1, column = bytes into the line).
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "quil/base/json/value.h"

namespace quil::json {

struct Error {
  std::string msg;
  size_t line = 0;  // 0: no position (read from a value, or raised outside any text container)
  size_t column = 0;
  // The message, with " at line L column C" when it has a position.
  std::string message() const;
};

// A value of the input echoed in an error text: whole when it is short, else its first
// kEchoCodePoints characters (never a character split) and "…". An error never grows with its input.
inline constexpr size_t kEchoCodePoints = 64;
std::string echo_cut(std::string_view value);

// How a found value is named in "invalid type" and "invalid value" messages.
std::string found_text(const Value& v);  // null, boolean `true`, integer `5`, floating point `1.5`,
                                         // string "abc", sequence, map
std::string found_u64(uint64_t v);
std::string found_i64(int64_t v);
std::string found_f64(double v);
std::string found_string(std::string_view s);

std::string invalid_type(std::string_view found, std::string_view expected);
std::string invalid_value(std::string_view found, std::string_view expected);
std::string invalid_length(size_t n, std::string_view expected);
std::string missing_field(std::string_view name);
std::string duplicate_field(std::string_view name);
// "`a`", "`a` or `b`", "one of `a`, `b`, `c`"
std::string one_of(std::span<const std::string_view> names);
std::string unknown_field(std::string_view name, std::span<const std::string_view> expected);
std::string unknown_variant(std::string_view name, std::span<const std::string_view> expected);

// "struct X with N elements" ("element" when N is 1).
std::string with_elements(std::string_view expecting, size_t n);

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(std::string_view s);

// The nesting allowance: at most 127 arrays and objects open at once.
inline constexpr int kNestingLimit = 128;

// A number as the text wrote it (see Value for the three kinds).
struct Number {
  Type kind = Type::u64;  // u64, i64 or f64
  uint64_t u = 0;
  int64_t i = 0;
  double f = 0;
  std::string found() const;  // "integer `5`" or "floating point `1.5`"
};

class TextReader {
public:
  explicit TextReader(std::string_view text) : text_(text) {}

  bool failed() const { return failed_; }
  const Error& error() const { return err_; }
  // For readers of records that hold a secret: wipes the error's text, which may quote a value it
  // read, before the reader is dropped.
  void wipe_error();

  // After the top-level value: only whitespace may follow ("trailing characters").
  bool finish();

  // ---- building blocks for codecs; each returns false once an error is set ----

  // Skips whitespace and gives the next byte, or -1 at the end.
  int peek_ws();
  int peek() const { return pos_ < text_.size() ? static_cast<uint8_t>(text_[pos_]) : -1; }
  void eat() { ++pos_; }
  size_t pos() const { return pos_; }
  // Bytes of text after the cursor: no string read from here on is longer.
  size_t remaining() const { return text_.size() - pos_; }

  // Error at the current position / counting the next byte / without a position yet. An error
  // without a position gets one when the text container around it closes.
  bool fail_here(std::string msg);
  bool fail_peek(std::string msg);
  bool fail_custom(std::string msg);
  // Gives an unpositioned error the current position.
  void fix_position();
  // "invalid type: <what stands here>, expected <expecting>": reads the offending scalar first so
  // that it can be named; "expected value" when nothing JSON stands here.
  bool fail_invalid_type(std::string_view expecting);

  // Scalars. Each skips whitespace first and fails with "invalid type ..., expected <expecting>"
  // on another kind of value.
  bool read_string(std::string& out, std::string_view expecting = "a string");
  bool read_bool(bool& out, std::string_view expecting = "a boolean");
  bool read_number(Number& out, std::string_view expecting);
  bool read_unit(std::string_view expecting = "unit");
  // null (consumed, true) or something else (left in place, false).
  bool read_null_if_present(bool& was_null);

  // Containers. begin_* opens (counting against the nesting allowance) or fails with invalid type;
  // next_* moves to the next element / key (has = false at the closing bracket); end_* runs the
  // closing checks whether or not the body succeeded (pass its result in) and gives the outcome.
  struct Seq {
    bool first = true;
  };
  struct Map {
    bool first = true;
  };
  bool begin_seq(Seq& s, std::string_view expecting);
  bool next_element(Seq& s, bool& has);
  bool end_seq(bool ok);
  bool begin_map(Map& m, std::string_view expecting);
  bool next_key(Map& m, std::string& key, bool& has);
  bool parse_colon();
  bool end_map(bool ok);
  bool enter();  // one nesting unit; "recursion limit exceeded"
  void leave() { ++depth_; }

  // Any JSON value, parsed into a Value.
  bool read_value(Value& out);
  // Any JSON value, checked for syntax only and dropped. Iterative, so depth costs no stack.
  bool skip_value();

  // A JSON string's text (the opening quote already eaten), escapes resolved, UTF-8 checked.
  bool parse_str(std::string& out);

private:
  bool parse_ident(const char* rest);
  bool parse_integer(bool positive, Number& out);
  bool parse_float_tail(bool positive, size_t start, Number& out);
  bool parse_escape(std::string& out);
  bool decode_hex4(uint16_t& out);
  bool ignore_str();
  bool ignore_number();

  std::string_view text_;
  size_t pos_ = 0;
  int depth_ = kNestingLimit;
  bool failed_ = false;
  bool positioned_ = false;
  Error err_;
};

// How "invalid type" and "invalid value" messages of a ValueReader name a null that was found:
// "null" (the default), or "unit value", the wording of the agent-facing records (tool arguments,
// actions and the front end's agent answers), whose refusal texts reach the agent.
enum class NullName : uint8_t { null, unit_value };

class ValueReader {
public:
  ValueReader() = default;
  explicit ValueReader(NullName null_name) : null_name_(null_name) {}

  bool failed() const { return failed_; }
  const Error& error() const { return err_; }
  bool fail(std::string msg) {
    if (!failed_) {
      failed_ = true;
      err_.msg = std::move(msg);
    }
    return false;
  }
  // found_text, with a null named as this reader's NullName says.
  std::string found(const Value& v) const {
    return v.is_null() && null_name_ == NullName::unit_value ? "unit value" : found_text(v);
  }
  bool fail_invalid_type(const Value& v, std::string_view expecting) {
    return fail(invalid_type(found(v), expecting));
  }
  // Reads an integer within [0, max] or [min, max], named `expecting` ("u32", "i64", ...).
  bool read_unsigned(const Value& v, uint64_t max, std::string_view expecting, uint64_t& out);
  bool read_signed(const Value& v, int64_t min, int64_t max, std::string_view expecting, int64_t& out);

private:
  bool failed_ = false;
  NullName null_name_ = NullName::null;
  Error err_;
};

// The same integer rules for text: reads a number and checks it against the range.
bool read_unsigned(TextReader& r, uint64_t max, std::string_view expecting, uint64_t& out);
bool read_signed(TextReader& r, int64_t min, int64_t max, std::string_view expecting, int64_t& out);

}  // namespace quil::json
