#include "quil/base/base64.h"

namespace quil {
namespace {

const char kStd[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
const char kUrl[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

int value_of(uint8_t c, bool url) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (!url && c == '+') return 62;
  if (!url && c == '/') return 63;
  if (url && c == '-') return 62;
  if (url && c == '_') return 63;
  return -1;
}

std::string encode(std::span<const uint8_t> in, const char* alphabet, bool pad) {
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    uint32_t v = uint32_t(in[i]) << 16 | uint32_t(in[i + 1]) << 8 | in[i + 2];
    out += alphabet[v >> 18];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    out += alphabet[v & 63];
  }
  size_t rest = in.size() - i;
  if (rest) {
    uint32_t v = uint32_t(in[i]) << 16 | (rest == 2 ? uint32_t(in[i + 1]) << 8 : 0);
    out += alphabet[v >> 18];
    out += alphabet[(v >> 12) & 63];
    if (rest == 2) out += alphabet[(v >> 6) & 63];
    if (pad) out.append(rest == 1 ? 2 : 1, '=');
  }
  return out;
}

// One decoder for both forms. `padded`: the standard form, whose padding must be exactly what the
// encoder writes; otherwise no "=" may appear at all.
tl::expected<std::vector<uint8_t>, Base64Error> decode(std::string_view text, bool url, bool padded) {
  using K = Base64Error::Kind;
  const auto* in = reinterpret_cast<const uint8_t*>(text.data());
  const size_t n = text.size();
  size_t symbols = n;  // count before the first "="
  for (size_t i = 0; i < n; ++i) {
    if (in[i] == '=') {
      // "=" may only stand in the last two places of a group, and only "=" may follow it.
      if (!padded || i % 4 < 2) return tl::unexpected(Base64Error{K::invalid_symbol, i, '='});
      symbols = i;
      for (size_t j = i + 1; j < n; ++j)
        if (in[j] != '=') return tl::unexpected(Base64Error{K::invalid_symbol, i, '='});
      break;
    }
    if (value_of(in[i], url) < 0) return tl::unexpected(Base64Error{K::invalid_symbol, i, in[i]});
  }
  if (symbols % 4 == 1) return tl::unexpected(Base64Error{K::invalid_length, symbols, 0});
  const size_t pads = n - symbols;
  if (padded && pads != (symbols % 4 ? 4 - symbols % 4 : 0))
    return tl::unexpected(Base64Error{K::invalid_padding, 0, 0});

  std::vector<uint8_t> out;
  out.reserve(symbols * 3 / 4);
  uint32_t acc = 0;
  int bits = 0;
  for (size_t i = 0; i < symbols; ++i) {
    acc = (acc << 6) | static_cast<uint32_t>(value_of(in[i], url));
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<uint8_t>(acc >> bits));
      acc &= (1u << bits) - 1;
    }
  }
  if (bits && acc != 0)
    return tl::unexpected(Base64Error{K::invalid_last_symbol, symbols - 1, in[symbols - 1]});
  return out;
}

}  // namespace

std::string Base64Error::message() const {
  switch (kind) {
    case Kind::invalid_symbol:
      return "Invalid symbol " + std::to_string(symbol) + ", offset " + std::to_string(offset) + ".";
    case Kind::invalid_last_symbol:
      return "Invalid last symbol " + std::to_string(symbol) + ", offset " + std::to_string(offset) + ".";
    case Kind::invalid_padding:
      return "Invalid padding";
    case Kind::invalid_length:
      return "Invalid input length: " + std::to_string(offset);
  }
  return "Invalid padding";
}

std::string base64_encode(std::span<const uint8_t> bytes) { return encode(bytes, kStd, true); }
std::string base64url_encode(std::span<const uint8_t> bytes) { return encode(bytes, kUrl, false); }
tl::expected<std::vector<uint8_t>, Base64Error> base64_decode(std::string_view t) { return decode(t, false, true); }
tl::expected<std::vector<uint8_t>, Base64Error> base64url_decode(std::string_view t) { return decode(t, true, false); }

}  // namespace quil
