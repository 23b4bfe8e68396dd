// The text reader. Every error names where reading stopped, in the way that the stored files and
// the pipe peers have always seen it: an error found at a byte that was looked at but not taken
// counts that byte in its column; an error raised by a record (a missing member, say) takes the
// position at which the record's brackets were closed.
#include <charconv>
#include <cmath>
#include <cstring>

#include "quil/base/json/lossy.h"
#include "quil/base/json/read.h"
#include "quil/base/secure.h"

namespace quil::json {
namespace {

bool is_ws(int c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; }
bool is_digit(int c) { return c >= '0' && c <= '9'; }

int hex_val(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void push_utf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | cp >> 6);
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | cp >> 12);
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | cp >> 18);
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

}  // namespace

bool is_valid_utf8(std::string_view s) {
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  const auto* end = p + s.size();
  while (p < end) {
    const uint8_t c = *p;
    if (c < 0x80) {
      ++p;
      continue;
    }
    size_t n;
    uint32_t cp;
    if ((c & 0xE0) == 0xC0) {
      n = 1, cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      n = 2, cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      n = 3, cp = c & 0x07;
    } else {
      return false;
    }
    if (static_cast<size_t>(end - p) <= n) return false;
    for (size_t k = 1; k <= n; ++k) {
      if ((p[k] & 0xC0) != 0x80) return false;
      cp = cp << 6 | (p[k] & 0x3F);
    }
    static constexpr uint32_t kMin[] = {0, 0x80, 0x800, 0x10000};
    if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    p += n + 1;
  }
  return true;
}

std::string lossy_utf8(std::string_view s) {
  std::string out;
  size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    const size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (n && i + n <= s.size() && is_valid_utf8(s.substr(i, n))) {
      out.append(s.substr(i, n));
      i += n;
    } else {
      out += "\xEF\xBF\xBD";
      ++i;
    }
  }
  return out;
}

bool TextReader::finish() {
  if (failed_) return false;
  if (peek_ws() >= 0) return fail_peek("trailing characters");
  return true;
}

int TextReader::peek_ws() {
  while (pos_ < text_.size() && is_ws(static_cast<uint8_t>(text_[pos_]))) ++pos_;
  return peek();
}

namespace {
void position_of(std::string_view text, size_t i, Error& e) {
  size_t line = 1, line_start = 0;
  for (const char* p = text.data(); (p = static_cast<const char*>(
                                         std::memchr(p, '\n', static_cast<size_t>(text.data() + i - p))));
       ++p) {
    ++line;
    line_start = static_cast<size_t>(p - text.data()) + 1;
  }
  e.line = line;
  e.column = i - line_start;
}
}  // namespace

bool TextReader::fail_here(std::string msg) {
  if (failed_) return false;
  failed_ = positioned_ = true;
  err_.msg = std::move(msg);
  position_of(text_, pos_, err_);
  return false;
}

bool TextReader::fail_peek(std::string msg) {
  if (failed_) return false;
  failed_ = positioned_ = true;
  err_.msg = std::move(msg);
  position_of(text_, std::min(text_.size(), pos_ + 1), err_);
  return false;
}

bool TextReader::fail_custom(std::string msg) {
  if (failed_) return false;
  failed_ = true;
  positioned_ = false;
  err_.msg = std::move(msg);
  return false;
}

void TextReader::fix_position() {
  if (failed_ && !positioned_) {
    positioned_ = true;
    position_of(text_, pos_, err_);
  }
}

bool TextReader::parse_ident(const char* rest) {
  for (; *rest; ++rest) {
    if (pos_ >= text_.size()) return fail_here("EOF while parsing a value");
    if (text_[pos_++] != *rest) return fail_here("expected ident");
  }
  return true;
}

bool TextReader::fail_invalid_type(std::string_view expecting) {
  std::string found;
  const int c = peek();
  switch (c) {
    case 'n':
      eat();
      if (!parse_ident("ull")) return false;
      found = "null";
      break;
    case 't':
      eat();
      if (!parse_ident("rue")) return false;
      found = "boolean `true`";
      break;
    case 'f':
      eat();
      if (!parse_ident("alse")) return false;
      found = "boolean `false`";
      break;
    case '"': {
      eat();
      std::string s;
      if (!parse_str(s)) return false;
      found = found_string(s);
      break;
    }
    case '[': found = "sequence"; break;
    case '{': found = "map"; break;
    default: {
      if (c != '-' && !is_digit(c)) return fail_peek("expected value");
      if (c == '-') eat();
      Number n;
      if (!parse_integer(c != '-', n)) return false;
      found = n.found();
    }
  }
  fail_custom(invalid_type(found, expecting));
  fix_position();
  return false;
}

// ---- numbers ----

bool TextReader::parse_integer(bool positive, Number& out) {
  const size_t start = positive ? pos_ : pos_ - 1;  // the float path converts the whole text
  if (pos_ >= text_.size()) return fail_here("EOF while parsing a value");
  const char c = text_[pos_++];
  uint64_t sig = 0;
  if (c == '0') {
    if (is_digit(peek())) return fail_peek("invalid number");
  } else if (c >= '1' && c <= '9') {
    sig = static_cast<uint64_t>(c - '0');
    while (is_digit(peek())) {
      const auto d = static_cast<uint64_t>(peek() - '0');
      if (sig > (UINT64_MAX - d) / 10) {
        // Beyond 64 bits: the rest is read as a double.
        while (is_digit(peek())) eat();
        return parse_float_tail(positive, start, out);
      }
      eat();
      sig = sig * 10 + d;
    }
  } else {
    return fail_here("invalid number");
  }
  const int next = peek();
  if (next == '.' || next == 'e' || next == 'E') return parse_float_tail(positive, start, out);
  if (positive) {
    out.kind = Type::u64;
    out.u = sig;
  } else if (sig == 0 || sig > (uint64_t(1) << 63)) {
    out.kind = Type::f64;  // -0 and integers below the signed range
    out.f = -static_cast<double>(sig);
  } else {
    out.kind = Type::i64;
    out.i = static_cast<int64_t>(0 - sig);
  }
  return true;
}

// The fraction and exponent after the integer digits, then one correctly rounded conversion.
bool TextReader::parse_float_tail(bool positive, size_t start, Number& out) {
  bool zero_mantissa = true;
  for (size_t i = positive ? start : start + 1; i < pos_; ++i)
    if (text_[i] != '0') zero_mantissa = false;
  int int_digits = static_cast<int>(pos_ - start - (positive ? 0 : 1));
  int lead_frac_zeros = 0;
  bool seen_nonzero_frac = false;
  if (peek() == '.') {
    eat();
    size_t digits = 0;
    while (is_digit(peek())) {
      if (peek() != '0') {
        zero_mantissa = false;
        seen_nonzero_frac = true;
      } else if (!seen_nonzero_frac) {
        ++lead_frac_zeros;
      }
      eat();
      ++digits;
    }
    if (!digits) return peek() >= 0 ? fail_peek("invalid number") : fail_peek("EOF while parsing a value");
  }
  int64_t exp = 0;
  if (peek() == 'e' || peek() == 'E') {
    eat();
    bool positive_exp = true;
    if (peek() == '+' || peek() == '-') {
      positive_exp = peek() == '+';
      eat();
    }
    if (pos_ >= text_.size()) return fail_here("EOF while parsing a value");
    if (!is_digit(text_[pos_++])) return fail_here("invalid number");
    exp = text_[pos_ - 1] - '0';
    while (is_digit(peek())) {
      eat();
      exp = exp * 10 + (text_[pos_ - 1] - '0');
      if (exp > INT32_MAX) {
        if (!zero_mantissa && positive_exp) return fail_here("number out of range");
        while (is_digit(peek())) eat();
        out.kind = Type::f64;
        out.f = positive ? 0.0 : -0.0;
        return true;
      }
    }
    if (!positive_exp) exp = -exp;
  }
  out.kind = Type::f64;
  if (zero_mantissa) {
    out.f = positive ? 0.0 : -0.0;
    return true;
  }
  double v = 0;
  const auto r = std::from_chars(text_.data() + start, text_.data() + pos_, v);
  if (r.ec == std::errc::result_out_of_range || !std::isfinite(v)) {
    // Too large is an error; too small reads as zero.
    int int_sig = 0;  // integer digits without leading zeros
    for (size_t i = positive ? start : start + 1; i < start + static_cast<size_t>(int_digits) + (positive ? 0 : 1);
         ++i)
      if (int_sig || text_[i] != '0') ++int_sig;
    const int64_t magnitude = (int_sig ? int_sig : -lead_frac_zeros) + exp;
    if (magnitude > 0) return fail_here("number out of range");
    v = positive ? 0.0 : -0.0;
  }
  out.f = v;
  return true;
}

std::string Number::found() const {
  switch (kind) {
    case Type::u64: return found_u64(u);
    case Type::i64: return found_i64(i);
    default: return found_f64(f);
  }
}

bool TextReader::read_number(Number& out, std::string_view expecting) {
  const int c = peek_ws();
  if (c < 0) return fail_peek("EOF while parsing a value");
  if (c == '-') {
    eat();
    return parse_integer(false, out);
  }
  if (is_digit(c)) return parse_integer(true, out);
  return fail_invalid_type(expecting);
}

// ---- strings ----

bool TextReader::decode_hex4(uint16_t& out) {
  if (text_.size() - pos_ < 4) {
    pos_ = text_.size();
    return fail_here("EOF while parsing a string");
  }
  int v = 0;
  bool ok = true;
  for (int k = 0; k < 4; ++k) {
    const int d = hex_val(text_[pos_ + static_cast<size_t>(k)]);
    ok = ok && d >= 0;
    v = v << 4 | (d & 15);
  }
  pos_ += 4;
  if (!ok) return fail_here("invalid escape");
  out = static_cast<uint16_t>(v);
  return true;
}

bool TextReader::parse_escape(std::string& out) {
  if (pos_ >= text_.size()) return fail_here("EOF while parsing a string");
  switch (text_[pos_++]) {
    case '"': out += '"'; return true;
    case '\\': out += '\\'; return true;
    case '/': out += '/'; return true;
    case 'b': out += '\b'; return true;
    case 'f': out += '\f'; return true;
    case 'n': out += '\n'; return true;
    case 'r': out += '\r'; return true;
    case 't': out += '\t'; return true;
    case 'u': break;
    default: return fail_here("invalid escape");
  }
  uint16_t n;
  if (!decode_hex4(n)) return false;
  if (n >= 0xDC00 && n <= 0xDFFF) return fail_here("lone leading surrogate in hex escape");
  if (n < 0xD800 || n > 0xDBFF) {
    push_utf8(out, n);
    return true;
  }
  for (const char want : {'\\', 'u'}) {
    if (pos_ >= text_.size()) return fail_here("EOF while parsing a string");
    if (text_[pos_++] != want) return fail_here("unexpected end of hex escape");
  }
  uint16_t n2;
  if (!decode_hex4(n2)) return false;
  if (n2 < 0xDC00 || n2 > 0xDFFF) return fail_here("lone leading surrogate in hex escape");
  push_utf8(out, ((uint32_t(n) - 0xD800) << 10 | (uint32_t(n2) - 0xDC00)) + 0x10000);
  return true;
}

void TextReader::wipe_error() {
  secure_zero(err_.msg.data(), err_.msg.size());
  err_.msg.clear();
}

bool TextReader::parse_str(std::string& out) {
  out.clear();
  size_t run = pos_;
  bool ascii = true;
  for (;;) {
    while (pos_ < text_.size()) {
      const auto c = static_cast<uint8_t>(text_[pos_]);
      if (c == '"' || c == '\\' || c < 0x20) break;
      ascii = ascii && c < 0x80;
      ++pos_;
    }
    if (pos_ == text_.size()) return fail_here("EOF while parsing a string");
    const char c = text_[pos_];
    out.append(text_.data() + run, pos_ - run);
    ++pos_;
    if (c == '"') {
      if (!ascii && !is_valid_utf8(out)) return fail_here("invalid unicode code point");
      return true;
    }
    if (c != '\\') return fail_here("control character (\\u0000-\\u001F) found while parsing a string");
    if (!parse_escape(out)) return false;
    run = pos_;
  }
}

bool TextReader::ignore_str() {
  for (;;) {
    while (pos_ < text_.size()) {
      const auto c = static_cast<uint8_t>(text_[pos_]);
      if (c == '"' || c == '\\' || c < 0x20) break;
      ++pos_;
    }
    if (pos_ == text_.size()) return fail_here("EOF while parsing a string");
    const char c = text_[pos_];
    if (c == '"') {
      ++pos_;
      return true;
    }
    if (c != '\\') return fail_here("control character (\\u0000-\\u001F) found while parsing a string");
    ++pos_;
    if (pos_ >= text_.size()) return fail_here("EOF while parsing a string");
    const char e = text_[pos_++];
    if (e == 'u') {
      uint16_t ignored;
      if (!decode_hex4(ignored)) return false;
    } else if (!std::strchr("\"\\/bfnrt", e) || e == 0) {
      return fail_here("invalid escape");
    }
  }
}

bool TextReader::ignore_number() {
  const int c = pos_ < text_.size() ? text_[pos_++] : 0;
  if (c == '0') {
    if (is_digit(peek())) return fail_peek("invalid number");
  } else if (c >= '1' && c <= '9') {
    while (is_digit(peek())) eat();
  } else {
    return fail_here("invalid number");
  }
  if (peek() == '.') {
    eat();
    if (!is_digit(peek())) return fail_peek("invalid number");
    while (is_digit(peek())) eat();
  }
  if (peek() == 'e' || peek() == 'E') {
    eat();
    if (peek() == '+' || peek() == '-') eat();
    const int d = pos_ < text_.size() ? text_[pos_++] : 0;
    if (!is_digit(d)) return fail_here("invalid number");
    while (is_digit(peek())) eat();
  }
  return true;
}

// ---- scalars ----

bool TextReader::read_string(std::string& out, std::string_view expecting) {
  const int c = peek_ws();
  if (c < 0) return fail_peek("EOF while parsing a value");
  if (c != '"') return fail_invalid_type(expecting);
  eat();
  return parse_str(out);
}

bool TextReader::read_bool(bool& out, std::string_view expecting) {
  const int c = peek_ws();
  if (c < 0) return fail_peek("EOF while parsing a value");
  if (c == 't' || c == 'f') {
    eat();
    out = c == 't';
    return parse_ident(out ? "rue" : "alse");
  }
  return fail_invalid_type(expecting);
}

bool TextReader::read_unit(std::string_view expecting) {
  const int c = peek_ws();
  if (c < 0) return fail_peek("EOF while parsing a value");
  if (c == 'n') {
    eat();
    return parse_ident("ull");
  }
  return fail_invalid_type(expecting);
}

bool TextReader::read_null_if_present(bool& was_null) {
  was_null = peek_ws() == 'n';
  if (!was_null) return true;
  eat();
  return parse_ident("ull");
}

// ---- containers ----

bool TextReader::enter() {
  if (--depth_ == 0) return fail_peek("recursion limit exceeded");
  return true;
}

bool TextReader::begin_seq(Seq& s, std::string_view expecting) {
  s.first = true;
  const int c = peek_ws();
  if (c < 0) return fail_peek("EOF while parsing a value");
  if (c != '[') return fail_invalid_type(expecting);
  if (!enter()) return false;
  eat();
  return true;
}

bool TextReader::next_element(Seq& s, bool& has) {
  has = false;
  const int c = peek_ws();
  if (c < 0) return fail_peek("EOF while parsing a list");
  if (c == ']') return true;
  if (s.first) {
    s.first = false;
  } else if (c == ',') {
    eat();
    const int d = peek_ws();
    if (d == ']') return fail_peek("trailing comma");
    if (d < 0) return fail_peek("EOF while parsing a value");
  } else {
    return fail_peek("expected `,` or `]`");
  }
  has = true;
  return true;
}

bool TextReader::end_seq(bool ok) {
  // Runs whether or not the body succeeded; only its consumption matters after a failure.
  const int c = peek_ws();
  if (c == ']') {
    eat();
  } else if (c == ',') {
    eat();
    const int d = peek_ws();
    if (ok) fail_peek(d == ']' ? "trailing comma" : "trailing characters");
    ok = false;
  } else {
    if (ok) fail_peek(c < 0 ? "EOF while parsing a list" : "trailing characters");
    ok = false;
  }
  leave();
  if (!ok) fix_position();
  return ok && !failed_;
}

bool TextReader::begin_map(Map& m, std::string_view expecting) {
  m.first = true;
  const int c = peek_ws();
  if (c < 0) return fail_peek("EOF while parsing a value");
  if (c != '{') return fail_invalid_type(expecting);
  if (!enter()) return false;
  eat();
  return true;
}

bool TextReader::next_key(Map& m, std::string& key, bool& has) {
  has = false;
  int c = peek_ws();
  if (c == '}') return true;
  if (c == ',' && !m.first) {
    eat();
    c = peek_ws();
  } else if (c >= 0 && m.first) {
    m.first = false;
  } else if (c >= 0) {
    return fail_peek("expected `,` or `}`");
  } else {
    return fail_peek("EOF while parsing an object");
  }
  if (c == '"') {
    eat();
    has = true;
    return parse_str(key);
  }
  if (c == '}') return fail_peek("trailing comma");
  if (c < 0) return fail_peek("EOF while parsing a value");
  return fail_peek("key must be a string");
}

bool TextReader::parse_colon() {
  const int c = peek_ws();
  if (c == ':') {
    eat();
    return true;
  }
  return fail_peek(c < 0 ? "EOF while parsing an object" : "expected `:`");
}

bool TextReader::end_map(bool ok) {
  const int c = peek_ws();
  if (c == '}') {
    eat();
  } else {
    if (ok) fail_peek(c == ',' ? "trailing comma" : c < 0 ? "EOF while parsing an object" : "trailing characters");
    ok = false;
  }
  leave();
  if (!ok) fix_position();
  return ok && !failed_;
}

// ---- whole values ----

bool TextReader::read_value(Value& out) {
  const int c = peek_ws();
  switch (c) {
    case -1: return fail_peek("EOF while parsing a value");
    case 'n':
      eat();
      out = nullptr;
      return parse_ident("ull");
    case 't':
    case 'f':
      eat();
      out = c == 't';
      return parse_ident(c == 't' ? "rue" : "alse");
    case '"': {
      eat();
      std::string s;
      if (!parse_str(s)) return false;
      out = std::move(s);
      return true;
    }
    case '[': {
      if (!enter()) return false;
      eat();
      Array a;
      Seq s;
      bool ok = true, has = true;
      while (ok && (ok = next_element(s, has)) && has) {
        ok = read_value(a.emplace_back());
      }
      if (!end_seq(ok)) return false;
      out = std::move(a);
      return true;
    }
    case '{': {
      if (!enter()) return false;
      eat();
      Object o;
      Map m;
      std::string key;
      bool ok = true, has = true;
      while (ok && (ok = next_key(m, key, has)) && has) {
        Value v;
        ok = parse_colon() && read_value(v);
        if (ok) o.insert_or_assign(key, std::move(v));
      }
      if (!end_map(ok)) return false;
      out = std::move(o);
      return true;
    }
    default: {
      if (c != '-' && !is_digit(c)) return fail_peek("expected value");
      if (c == '-') eat();
      Number n;
      if (!parse_integer(c != '-', n)) return false;
      if (n.kind == Type::u64)
        out = n.u;
      else if (n.kind == Type::i64)
        out = n.i;
      else
        out = n.f;
      return true;
    }
  }
}

bool TextReader::skip_value() {
  std::string stack;  // the open brackets, innermost last
  bool after_comma = false;
  for (;;) {
    const int c = peek_ws();
    bool opened = false;
    // A comma right before the closing bracket reads as it does in a value that is kept.
    if (after_comma && c == ']') return fail_peek("trailing comma");
    after_comma = false;
    switch (c) {
      case -1: return fail_peek("EOF while parsing a value");
      case 'n':
        eat();
        if (!parse_ident("ull")) return false;
        break;
      case 't':
        eat();
        if (!parse_ident("rue")) return false;
        break;
      case 'f':
        eat();
        if (!parse_ident("alse")) return false;
        break;
      case '"':
        eat();
        if (!ignore_str()) return false;
        break;
      case '[':
      case '{':
        eat();
        stack += static_cast<char>(c);
        opened = true;
        break;
      default:
        if (c == '-') {
          eat();
        } else if (!is_digit(c)) {
          return fail_peek("expected value");
        }
        if (!ignore_number()) return false;
    }
    if (stack.empty()) return true;
    char frame = stack.back();
    bool accept_comma = !opened;
    for (;;) {
      const int d = peek_ws();
      if (d == ',' && accept_comma) {
        eat();
        after_comma = true;
        break;
      }
      if ((d == ']' && frame == '[') || (d == '}' && frame == '{')) {
        eat();
        stack.pop_back();
        if (stack.empty()) return true;
        frame = stack.back();
        accept_comma = true;
        continue;
      }
      if (d < 0) return fail_peek(frame == '[' ? "EOF while parsing a list" : "EOF while parsing an object");
      if (accept_comma) return fail_peek(frame == '[' ? "expected `,` or `]`" : "expected `,` or `}`");
      break;
    }
    if (frame == '{') {
      const int k = peek_ws();
      if (k == '}' && after_comma) return fail_peek("trailing comma");
      if (k != '"') return fail_peek(k < 0 ? "EOF while parsing an object" : "key must be a string");
      after_comma = false;
      eat();
      if (!ignore_str()) return false;
      const int colon = peek_ws();
      if (colon != ':') return fail_peek(colon < 0 ? "EOF while parsing an object" : "expected `:`");
      eat();
    }
  }
}

// ---- integers with ranges ----

namespace {
// Empty when `n` fits [0, max]; otherwise the error.
std::string unsigned_error(const Number& n, uint64_t max, std::string_view expecting) {
  if (n.kind == Type::u64) return n.u <= max ? std::string() : invalid_value(found_u64(n.u), expecting);
  if (n.kind == Type::i64) return invalid_value(found_i64(n.i), expecting);
  return invalid_type(found_f64(n.f), expecting);
}
std::string signed_error(const Number& n, int64_t min, int64_t max, std::string_view expecting) {
  if (n.kind == Type::u64)
    return max >= 0 && n.u <= static_cast<uint64_t>(max) ? std::string() : invalid_value(found_u64(n.u), expecting);
  if (n.kind == Type::i64)
    return n.i >= min && n.i <= max ? std::string() : invalid_value(found_i64(n.i), expecting);
  return invalid_type(found_f64(n.f), expecting);
}
bool number_of(const Value& v, Number& n) {
  switch (v.type()) {
    case Type::u64: n.kind = Type::u64, n.u = v.as_u64(); return true;
    case Type::i64: n.kind = Type::i64, n.i = v.as_i64(); return true;
    case Type::f64: n.kind = Type::f64, n.f = v.as_f64(); return true;
    default: return false;
  }
}
}  // namespace

bool read_unsigned(TextReader& r, uint64_t max, std::string_view expecting, uint64_t& out) {
  Number n;
  if (!r.read_number(n, expecting)) return false;
  std::string e = unsigned_error(n, max, expecting);
  if (!e.empty()) {
    r.fail_custom(std::move(e));
    r.fix_position();
    return false;
  }
  out = n.u;
  return true;
}

bool read_signed(TextReader& r, int64_t min, int64_t max, std::string_view expecting, int64_t& out) {
  Number n;
  if (!r.read_number(n, expecting)) return false;
  std::string e = signed_error(n, min, max, expecting);
  if (!e.empty()) {
    r.fail_custom(std::move(e));
    r.fix_position();
    return false;
  }
  out = n.kind == Type::u64 ? static_cast<int64_t>(n.u) : n.i;
  return true;
}

bool ValueReader::read_unsigned(const Value& v, uint64_t max, std::string_view expecting, uint64_t& out) {
  // The common case, taken without building the (empty) error text.
  if (v.is_u64() && v.as_u64() <= max) {
    out = v.as_u64();
    return true;
  }
  Number n;
  if (!number_of(v, n)) return fail_invalid_type(v, expecting);
  std::string e = unsigned_error(n, max, expecting);
  if (!e.empty()) return fail(std::move(e));
  out = n.u;
  return true;
}

bool ValueReader::read_signed(const Value& v, int64_t min, int64_t max, std::string_view expecting, int64_t& out) {
  Number n;
  if (!number_of(v, n)) return fail_invalid_type(v, expecting);
  std::string e = signed_error(n, min, max, expecting);
  if (!e.empty()) return fail(std::move(e));
  out = n.kind == Type::u64 ? static_cast<int64_t>(n.u) : n.i;
  return true;
}

}  // namespace quil::json
