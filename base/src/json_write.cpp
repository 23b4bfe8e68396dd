#include <array>
#include <charconv>
#include <cmath>
#include <cstring>

#include "quil/base/json/write.h"
#include "quil/base/secure.h"

namespace quil::json {
namespace {

// 0: copied as it stands; otherwise the letter of its two-character escape, or 'u'.
constexpr auto kEscape = [] {
  std::array<char, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = 'u';
  t['\b'] = 'b';
  t['\t'] = 't';
  t['\n'] = 'n';
  t['\f'] = 'f';
  t['\r'] = 'r';
  t['"'] = '"';
  t['\\'] = '\\';
  return t;
}();

constexpr char kHex[] = "0123456789abcdef";

// `text` as a quoted JSON string, handed to `put` in runs.
template <class Put>
void escape_into(Put&& put, std::string_view text) {
  put(std::string_view("\"", 1));
  size_t run = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const char e = kEscape[static_cast<uint8_t>(text[i])];
    if (!e) continue;
    put(text.substr(run, i - run));
    run = i + 1;
    if (e != 'u') {
      const char esc[2] = {'\\', e};
      put(std::string_view(esc, 2));
    } else {
      const auto b = static_cast<uint8_t>(text[i]);
      const char esc[6] = {'\\', 'u', '0', '0', kHex[b >> 4], kHex[b & 15]};
      put(std::string_view(esc, 6));
    }
  }
  put(text.substr(run));
  put(std::string_view("\"", 1));
}

}  // namespace

void write_escaped(std::string& out, std::string_view text) {
  escape_into([&out](std::string_view t) { out.append(t); }, text);
}

char* write_escaped(char* out, std::string_view text) {
  // Byte by byte: the texts written at a pointer are short, where a copy per run costs more than it saves.
  *out++ = '"';
  for (const char c : text) {
    const char e = kEscape[static_cast<uint8_t>(c)];
    if (!e) {
      *out++ = c;
      continue;
    }
    *out++ = '\\';
    if (e != 'u') {
      *out++ = e;
      continue;
    }
    const auto b = static_cast<uint8_t>(c);
    const char esc[4] = {'0', '0', kHex[b >> 4], kHex[b & 15]};
    *out++ = 'u';
    std::memcpy(out, esc, 4);
    out += 4;
  }
  *out++ = '"';
  return out;
}

size_t format_f64(double v, char* buf) {
  char* p = buf;
  if (std::signbit(v)) {
    *p++ = '-';
    v = -v;
  }
  if (v == 0) {
    std::memcpy(p, "0.0", 3);
    return static_cast<size_t>(p - buf) + 3;
  }
  // Shortest round-trip digits and their exponent, then laid out in our notation.
  char sci[32];
  auto r = std::to_chars(sci, sci + sizeof sci, v, std::chars_format::scientific);
  const char* e = static_cast<const char*>(std::memchr(sci, 'e', static_cast<size_t>(r.ptr - sci)));
  char digits[20];
  int n = 0;
  for (const char* q = sci; q < e; ++q)
    if (*q != '.') digits[n++] = *q;
  int exp10 = 0;
  std::from_chars(e + 1 + (e[1] == '+'), r.ptr, exp10);
  const int kk = exp10 + 1;  // value = 0.d1d2... x 10^kk
  if (n <= kk && kk <= 16) {
    std::memcpy(p, digits, static_cast<size_t>(n));
    p += n;
    for (int i = n; i < kk; ++i) *p++ = '0';
    *p++ = '.';
    *p++ = '0';
  } else if (0 < kk && kk <= 16) {
    std::memcpy(p, digits, static_cast<size_t>(kk));
    p += kk;
    *p++ = '.';
    std::memcpy(p, digits + kk, static_cast<size_t>(n - kk));
    p += n - kk;
  } else if (-5 < kk && kk <= 0) {
    *p++ = '0';
    *p++ = '.';
    for (int i = kk; i < 0; ++i) *p++ = '0';
    std::memcpy(p, digits, static_cast<size_t>(n));
    p += n;
  } else {
    *p++ = digits[0];
    if (n > 1) {
      *p++ = '.';
      std::memcpy(p, digits + 1, static_cast<size_t>(n - 1));
      p += n - 1;
    }
    *p++ = 'e';
    p = std::to_chars(p, p + 8, kk - 1).ptr;
  }
  return static_cast<size_t>(p - buf);
}

std::string format_f64(double v) {
  char buf[32];
  return std::string(buf, format_f64(v, buf));
}

void Writer::put(std::string_view t) {
  if (secret_)
    secret_->append(t.data(), t.size());
  else
    text_->append(t);
}

void Writer::newline_indent(size_t level) {
  put("\n");
  for (size_t i = 0; i < level; ++i) put("  ");
}

void Writer::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (stack_.empty()) return;
  Level& l = stack_.back();
  if (l.count++) put(",");
  if (style_ == Style::pretty) newline_indent(stack_.size());
}

void Writer::begin_object() {
  before_value();
  put("{");
  stack_.push_back({false, 0});
}

void Writer::key(std::string_view k) {
  Level& l = stack_.back();
  if (l.count++) put(",");
  if (style_ == Style::pretty) newline_indent(stack_.size());
  escape_into([this](std::string_view t) { put(t); }, k);
  if (style_ == Style::pretty)
    put(": ");
  else
    put(":");
  after_key_ = true;
}

void Writer::close(char bracket) {
  const size_t count = stack_.back().count;
  stack_.pop_back();
  if (style_ == Style::pretty && count) newline_indent(stack_.size());
  put(std::string_view(&bracket, 1));
}

void Writer::end_object() { close('}'); }

void Writer::begin_array() {
  before_value();
  put("[");
  stack_.push_back({true, 0});
}

void Writer::end_array() { close(']'); }

void Writer::null() {
  before_value();
  put("null");
}

void Writer::boolean(bool b) {
  before_value();
  put(b ? "true" : "false");
}

void Writer::u64(uint64_t v) {
  before_value();
  char buf[24];
  put(std::string_view(buf, static_cast<size_t>(std::to_chars(buf, buf + sizeof buf, v).ptr - buf)));
}

void Writer::i64(int64_t v) {
  before_value();
  char buf[24];
  put(std::string_view(buf, static_cast<size_t>(std::to_chars(buf, buf + sizeof buf, v).ptr - buf)));
}

void Writer::f64(double v) {
  before_value();
  if (!std::isfinite(v)) {
    put("null");
    return;
  }
  char buf[32];
  put(std::string_view(buf, format_f64(v, buf)));
}

void Writer::string(std::string_view s) {
  before_value();
  escape_into([this](std::string_view t) { put(t); }, s);
}

void Writer::value(const Value& v) {
  switch (v.type()) {
    case Type::null: null(); break;
    case Type::boolean: boolean(v.as_bool()); break;
    case Type::u64: u64(v.as_u64()); break;
    case Type::i64: i64(v.as_i64()); break;
    case Type::f64: f64(v.as_f64()); break;
    case Type::string: string(v.as_string()); break;
    case Type::array:
      begin_array();
      for (const Value& e : v.as_array()) value(e);
      end_array();
      break;
    case Type::object:
      begin_object();
      for (const auto& [k, e] : v.as_object()) {
        key(k);
        value(e);
      }
      end_object();
      break;
    case Type::written: raw(*v.if_written()); break;
  }
}

void Writer::raw(std::string_view json_text) {
  before_value();
  put(json_text);
}

std::string compact_text(const Value& v) {
  std::string out;
  Writer(out).value(v);
  return out;
}

std::string pretty_text(const Value& v) {
  std::string out;
  Writer(out, Style::pretty).value(v);
  return out;
}

}  // namespace quil::json
