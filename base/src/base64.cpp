#include "quil/base/base64.h"

#include <array>

#include "quil/base/secure.h"

namespace quil {
namespace {

const char kStd[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
const char kUrl[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

constexpr int value_of(uint8_t c, bool url) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (!url && c == '+') return 62;
  if (!url && c == '/') return 63;
  if (url && c == '-') return 62;
  if (url && c == '_') return 63;
  return -1;
}

constexpr std::array<int8_t, 256> value_table(bool url) {
  std::array<int8_t, 256> t{};
  for (int c = 0; c < 256; ++c) t[static_cast<size_t>(c)] = static_cast<int8_t>(value_of(static_cast<uint8_t>(c), url));
  return t;
}
constexpr std::array<int8_t, 256> kStdValues = value_table(false);
constexpr std::array<int8_t, 256> kUrlValues = value_table(true);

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

// One decoder for both forms, with the error each malformed text has always been reported with.
// The text is taken as complete groups of four and a final group (the last one to four symbols):
// every complete group before the final one may hold only alphabet symbols; the final group carries
// the padding rules. `padded`: the standard form, whose padding must be exactly what the encoder
// writes; otherwise no "=" may appear at all.
tl::expected<std::vector<uint8_t>, Base64Error> decode(std::string_view text, bool url, bool padded) {
  using K = Base64Error::Kind;
  const auto* in = reinterpret_cast<const uint8_t*>(text.data());
  const size_t n = text.size();
  const size_t rem = n % 4;
  // A single stray byte at the end (a line break, say) is named before anything else.
  if (rem == 1 && in[n - 1] != '=' && value_of(in[n - 1], url) < 0)
    return tl::unexpected(Base64Error{K::invalid_symbol, n - 1, in[n - 1]});
  const size_t body = n == 0 ? 0 : n - (rem ? rem : 4);

  std::vector<uint8_t> out;
  out.reserve(n / 4 * 3 + 3);
  // Decoded text may be a secret (stored device keys): a failed decode wipes what it had so far.
  struct WipeUnlessKept {
    std::vector<uint8_t>& bytes;
    bool keep = false;
    ~WipeUnlessKept() {
      if (!keep) secure_zero(bytes.data(), bytes.size());
    }
  } guard{out};
  // The complete groups through a table, straight into the reserved bytes: books and pictures of many
  // megabytes come through here.
  const std::array<int8_t, 256>& values = url ? kUrlValues : kStdValues;
  out.resize(body / 4 * 3);
  uint8_t* o = out.data();
  for (size_t i = 0; i < body; i += 4) {
    const int a = values[in[i]], b = values[in[i + 1]], c = values[in[i + 2]], d = values[in[i + 3]];
    if ((a | b | c | d) < 0) {
      size_t j = i;
      while (values[in[j]] >= 0) ++j;
      return tl::unexpected(Base64Error{K::invalid_symbol, j, in[j]});
    }
    const uint32_t v = uint32_t(a) << 18 | uint32_t(b) << 12 | uint32_t(c) << 6 | uint32_t(d);
    o[0] = static_cast<uint8_t>(v >> 16);
    o[1] = static_cast<uint8_t>(v >> 8);
    o[2] = static_cast<uint8_t>(v);
    o += 3;
  }

  // The final group.
  uint8_t morsels[4] = {0, 0, 0, 0};
  size_t count = 0, pads = 0, first_pad = 0;
  uint8_t last = 0;
  for (size_t i = body; i < n; ++i) {
    const uint8_t b = in[i];
    if (b == '=') {
      if (i - body < 2) return tl::unexpected(Base64Error{K::invalid_symbol, i, b});
      if (pads++ == 0) first_pad = i;
      continue;
    }
    if (pads) return tl::unexpected(Base64Error{K::invalid_symbol, first_pad, '='});
    const int d = value_of(b, url);
    if (d < 0) return tl::unexpected(Base64Error{K::invalid_symbol, i, b});
    last = b;
    morsels[count++] = static_cast<uint8_t>(d);
  }
  if (n != 0 && count < 2) return tl::unexpected(Base64Error{K::invalid_length, body + count, 0});
  if (padded ? (pads + count) % 4 != 0 : pads != 0) return tl::unexpected(Base64Error{K::invalid_padding, 0, 0});
  const size_t extra = count * 6 / 8;
  const uint32_t v = uint32_t(morsels[0]) << 26 | uint32_t(morsels[1]) << 20 | uint32_t(morsels[2]) << 14 |
                     uint32_t(morsels[3]) << 8;
  // Bits the last symbol carries beyond the bytes it completes must be zero: one spelling per value.
  if (count && (v & (~0u >> (extra * 8))) != 0)
    return tl::unexpected(Base64Error{K::invalid_last_symbol, body + count - 1, last});
  for (size_t k = 0; k < extra; ++k) out.push_back(static_cast<uint8_t>(v >> (24 - 8 * k)));
  guard.keep = true;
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
