#pragma once
// JSON text out. Compact text has no white space at all (every control character inside a text is
// escaped, so one record is always one line); pretty text puts each member or element on its own
// line, indented by two spaces per level, with ": " after keys, and leaves empty containers as {}
// and []. Numbers: integers in plain decimal; doubles in the shortest form that reads back to the
// same value, plain from 0.00001 up to (not including) 1e16 with ".0" on whole values (2.0, 100.0),
// exponent form outside (1e16, 1.5e-7, no "+" and no zero padding); a non-finite double is null.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "quil/base/json/value.h"

namespace quil {
class SecretBytes;
}

namespace quil::json {

enum class Style : uint8_t { compact, pretty };

// Appends `text` as a quoted JSON string: \" \\ \b \t \n \f \r, other bytes below 0x20 as \u00xx
// (lower-case hex); everything else (the slash, 0x7F, UTF-8) as it stands.
void write_escaped(std::string& out, std::string_view text);
// The same written at `out`, which has room for 2 + 6 * text.size() bytes; returns the end.
char* write_escaped(char* out, std::string_view text);
// The shortest round-trip text of a finite double, in the notation above (at most 24 bytes).
size_t format_f64(double v, char* buf);
std::string format_f64(double v);

class Writer {
public:
  explicit Writer(std::string& out, Style style = Style::compact) : text_(&out), style_(style) {}
  // Into a wiping buffer, for records that carry a secret: no part of the text is left in memory
  // that goes back to the heap unwiped (the buffer wipes what it leaves when it grows).
  explicit Writer(SecretBytes& out, Style style = Style::compact) : secret_(&out), style_(style) {}

  void begin_object();
  // Writes the separator and the key; the member's value follows with one value call.
  void key(std::string_view k);
  void end_object();
  void begin_array();
  void end_array();

  void null();
  void boolean(bool b);
  void u64(uint64_t v);
  void i64(int64_t v);
  void f64(double v);  // null when not finite
  void string(std::string_view s);
  void value(const Value& v);
  // JSON text already written, put in as it stands (the caller keeps it valid).
  void raw(std::string_view json_text);

  // A writer that met a value it cannot write (a path that is not UTF-8) keeps the first error.
  void fail(std::string msg) {
    if (error_.empty()) error_ = std::move(msg);
  }
  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }
  Style style() const { return style_; }

private:
  void put(std::string_view t);
  void before_value();
  void newline_indent(size_t level);
  void close(char bracket);

  struct Level {
    bool array;
    size_t count;
  };
  std::string* text_ = nullptr;
  SecretBytes* secret_ = nullptr;
  Style style_;
  std::vector<Level> stack_;
  bool after_key_ = false;
  std::string error_;
};

std::string compact_text(const Value& v);
std::string pretty_text(const Value& v);

}  // namespace quil::json
