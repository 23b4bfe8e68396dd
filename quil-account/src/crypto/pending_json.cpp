// Local writer and reader of the recovery hand-off record. They will move onto the project's JSON codec
// when it carries the account records; until then they accept and produce exactly the same texts.
#include <string>

#include "../json_text.h"
#include "quil/account/pending.h"
#include "quil/base/base64.h"

namespace quil::account {

using detail::json_write_escaped_str;

SecretBytes pending_to_json(const Pending& p) {
  SecretBytes out;
  auto put = [&out](std::string_view t) { out.append(t.data(), t.size()); };
  put("{\"key\":");
  json_write_escaped_str(out, p.key);
  put(",\"wrapped_key\":");
  json_write_escaped_str(out, base64_encode(p.wrapped_key));
  put(p.confirmed ? ",\"confirmed\":true" : ",\"confirmed\":false");
  put(",\"previous\":");
  if (p.previous) json_write_escaped_str(out, *p.previous);
  else put("null");
  put("}");
  return out;
}

namespace {

using Err = PendingReadError;
constexpr int kMaxDepth = 128;

class Reader {
public:
  explicit Reader(std::span<const uint8_t> t) : t_(t) {}

  void ws() {
    while (i_ < t_.size() && (t_[i_] == ' ' || t_[i_] == '\t' || t_[i_] == '\n' || t_[i_] == '\r')) ++i_;
  }
  bool at_end() const { return i_ >= t_.size(); }
  int peek() const { return at_end() ? -1 : t_[i_]; }
  bool eat(char c) {
    if (peek() != static_cast<unsigned char>(c)) return false;
    ++i_;
    return true;
  }

  // A JSON string at the cursor, unescaped into `out` (wiped on the way when it holds a secret).
  tl::expected<void, Err> string(std::string& out) {
    if (!eat('"')) return tl::unexpected(Err::wrong_type);
    // Unescaped text is never longer than what is left of the input. Room for all of it up front means
    // the buffer never moves, so no copy of a secret is left behind in freed memory.
    out.reserve(out.size() + (t_.size() - i_));
    while (true) {
      if (at_end()) return tl::unexpected(Err::syntax);
      uint8_t c = t_[i_++];
      if (c == '"') return {};
      if (c < 0x20) return tl::unexpected(Err::syntax);
      if (c == '\\') {
        if (at_end()) return tl::unexpected(Err::syntax);
        uint8_t e = t_[i_++];
        switch (e) {
          case '"': out += '"'; break;
          case '\\': out += '\\'; break;
          case '/': out += '/'; break;
          case 'b': out += '\b'; break;
          case 'f': out += '\f'; break;
          case 'n': out += '\n'; break;
          case 'r': out += '\r'; break;
          case 't': out += '\t'; break;
          case 'u': {
            auto cp = hex4();
            if (!cp) return tl::unexpected(Err::syntax);
            uint32_t v = *cp;
            if (v >= 0xDC00 && v <= 0xDFFF) return tl::unexpected(Err::syntax);
            if (v >= 0xD800 && v <= 0xDBFF) {
              if (!eat('\\') || !eat('u')) return tl::unexpected(Err::syntax);
              auto lo = hex4();
              if (!lo || *lo < 0xDC00 || *lo > 0xDFFF) return tl::unexpected(Err::syntax);
              v = 0x10000 + ((v - 0xD800) << 10) + (*lo - 0xDC00);
            }
            put_utf8(out, v);
            break;
          }
          default: return tl::unexpected(Err::syntax);
        }
        continue;
      }
      if (c < 0x80) {
        out += static_cast<char>(c);
        continue;
      }
      // A multi-byte UTF-8 sequence: shortest form, no surrogates, at most U+10FFFF.
      int extra = (c & 0xE0) == 0xC0 ? 1 : (c & 0xF0) == 0xE0 ? 2 : (c & 0xF8) == 0xF0 ? 3 : -1;
      if (extra < 0 || i_ + static_cast<size_t>(extra) > t_.size()) return tl::unexpected(Err::syntax);
      uint32_t v = c & (0x3F >> extra);
      for (int k = 0; k < extra; ++k) {
        uint8_t cc = t_[i_ + k];
        if ((cc & 0xC0) != 0x80) return tl::unexpected(Err::syntax);
        v = v << 6 | (cc & 0x3F);
      }
      static const uint32_t min_of[] = {0, 0x80, 0x800, 0x10000};
      if (v < min_of[extra] || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return tl::unexpected(Err::syntax);
      out.append(reinterpret_cast<const char*>(&t_[i_ - 1]), static_cast<size_t>(extra) + 1);
      i_ += static_cast<size_t>(extra);
    }
  }

  // Skips one whole value of any type.
  tl::expected<void, Err> skip(int depth) {
    if (depth > kMaxDepth) return tl::unexpected(Err::too_deep);
    ws();
    int c = peek();
    if (c == '"') {
      std::string s;
      auto r = string(s);
      secure_zero(s.data(), s.size());
      return r;
    }
    if (c == '{' || c == '[') {
      char close = c == '{' ? '}' : ']';
      ++i_;
      ws();
      if (eat(close)) return {};
      while (true) {
        ws();
        if (c == '{') {
          std::string k;
          if (auto r = string(k); !r) return tl::unexpected(Err::syntax);
          ws();
          if (!eat(':')) return tl::unexpected(Err::syntax);
        }
        if (auto r = skip(depth + 1); !r) return r;
        ws();
        if (eat(close)) return {};
        if (!eat(',')) return tl::unexpected(Err::syntax);
      }
    }
    if (c == '-' || (c >= '0' && c <= '9')) return number();
    for (std::string_view lit : {"true", "false", "null"}) {
      if (t_.size() - i_ >= lit.size() && std::equal(lit.begin(), lit.end(), t_.begin() + static_cast<long>(i_))) {
        i_ += lit.size();
        return {};
      }
    }
    return tl::unexpected(Err::syntax);
  }

  // true / false, or wrong_type for any other value (which is still well-formed JSON or a syntax error).
  tl::expected<bool, Err> boolean() {
    ws();
    if (literal("true")) return true;
    if (literal("false")) return false;
    if (auto r = skip(1); !r) return tl::unexpected(r.error());
    return tl::unexpected(Err::wrong_type);
  }
  bool literal(std::string_view lit) {
    if (t_.size() - i_ < lit.size() || !std::equal(lit.begin(), lit.end(), t_.begin() + static_cast<long>(i_)))
      return false;
    i_ += lit.size();
    return true;
  }

private:
  std::optional<uint32_t> hex4() {
    if (i_ + 4 > t_.size()) return std::nullopt;
    uint32_t v = 0;
    for (int k = 0; k < 4; ++k) {
      uint8_t c = t_[i_++];
      int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
      if (d < 0) return std::nullopt;
      v = v << 4 | static_cast<uint32_t>(d);
    }
    return v;
  }
  static void put_utf8(std::string& out, uint32_t v) {
    if (v < 0x80) {
      out += static_cast<char>(v);
    } else if (v < 0x800) {
      out += static_cast<char>(0xC0 | v >> 6);
      out += static_cast<char>(0x80 | (v & 0x3F));
    } else if (v < 0x10000) {
      out += static_cast<char>(0xE0 | v >> 12);
      out += static_cast<char>(0x80 | (v >> 6 & 0x3F));
      out += static_cast<char>(0x80 | (v & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | v >> 18);
      out += static_cast<char>(0x80 | (v >> 12 & 0x3F));
      out += static_cast<char>(0x80 | (v >> 6 & 0x3F));
      out += static_cast<char>(0x80 | (v & 0x3F));
    }
  }
  tl::expected<void, Err> number() {
    auto digits = [this] {
      size_t start = i_;
      while (i_ < t_.size() && t_[i_] >= '0' && t_[i_] <= '9') ++i_;
      return i_ > start;
    };
    eat('-');
    if (eat('0')) {
    } else if (!digits()) {
      return tl::unexpected(Err::syntax);
    }
    if (eat('.') && !digits()) return tl::unexpected(Err::syntax);
    if (peek() == 'e' || peek() == 'E') {
      ++i_;
      if (!eat('+')) eat('-');
      if (!digits()) return tl::unexpected(Err::syntax);
    }
    return {};
  }

  std::span<const uint8_t> t_;
  size_t i_ = 0;
};

// The four fields, read in table order by both forms.
struct Fields {
  Reader& r;
  Pending p;
  bool seen[4] = {};

  tl::expected<void, Err> read(int index) {
    if (seen[index]) return tl::unexpected(Err::duplicate_field);
    seen[index] = true;
    r.ws();
    switch (index) {
      case 0: return r.string(p.key);
      case 1: {
        std::string text;
        if (auto s = r.string(text); !s) return s;
        auto bytes = base64_decode(text);
        if (!bytes) return tl::unexpected(Err::wrong_type);
        p.wrapped_key = std::move(*bytes);
        return {};
      }
      case 2: {
        auto b = r.boolean();
        if (!b) return tl::unexpected(b.error());
        p.confirmed = *b;
        return {};
      }
      default: {
        if (r.literal("null")) {
          p.previous.reset();
          return {};
        }
        std::string s;
        if (auto v = r.string(s); !v) return v;
        p.previous = std::move(s);
        return {};
      }
    }
  }
};

int field_index(std::string_view name) {
  if (name == "key") return 0;
  if (name == "wrapped_key") return 1;
  if (name == "confirmed") return 2;
  if (name == "previous") return 3;
  return -1;
}

}  // namespace

tl::expected<Pending, PendingReadError> stored_key_from_json(std::span<const uint8_t> text) {
  Reader r(text);
  Fields f{r, {}, {}};
  r.ws();
  if (r.eat('[')) {
    for (int i = 0; i < 4; ++i) {
      r.ws();
      if (i > 0 && !r.eat(',')) return tl::unexpected(r.peek() == ']' ? Err::missing_field : Err::syntax);
      if (i == 0 && r.peek() == ']') return tl::unexpected(Err::missing_field);
      if (auto v = f.read(i); !v) return tl::unexpected(v.error());
    }
    r.ws();
    if (!r.eat(']')) return tl::unexpected(Err::syntax);
  } else if (r.eat('{')) {
    r.ws();
    if (!r.eat('}')) {
      while (true) {
        r.ws();
        std::string name;
        if (auto s = r.string(name); !s) return tl::unexpected(Err::syntax);
        r.ws();
        if (!r.eat(':')) return tl::unexpected(Err::syntax);
        int index = field_index(name);
        auto v = index < 0 ? r.skip(1) : f.read(index);
        if (!v) return tl::unexpected(v.error());
        r.ws();
        if (r.eat('}')) break;
        if (!r.eat(',')) return tl::unexpected(Err::syntax);
      }
    }
    for (int i = 0; i < 3; ++i)
      if (!f.seen[i]) return tl::unexpected(Err::missing_field);
  } else {
    return tl::unexpected(r.at_end() ? Err::syntax : Err::wrong_type);
  }
  r.ws();
  if (!r.at_end()) return tl::unexpected(Err::trailing_text);
  return std::move(f.p);
}

}  // namespace quil::account
