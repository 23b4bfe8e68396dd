#include "text.h"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "quil/base/json/read.h"

namespace quil::bridge::text {
namespace {

// Decodes the well-formed sequence at s[i] (the text is known to be UTF-8), advancing i.
char32_t next(std::string_view s, size_t& i) {
  auto b = static_cast<uint8_t>(s[i]);
  size_t len = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
  char32_t c = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
  for (size_t k = 1; k < len && i + k < s.size(); ++k) c = (c << 6) | (static_cast<uint8_t>(s[i + k]) & 0x3F);
  i += len;
  return c;
}

// The length of the well-formed UTF-8 sequence at s[i], or 0 when none starts there.
size_t sequence_length(std::string_view s, size_t i) {
  for (size_t len = 1; len <= 4 && i + len <= s.size(); ++len)
    if (json::is_valid_utf8(s.substr(i, len))) return len;
  return 0;
}

}  // namespace

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string_view trim(std::string_view s) {
  size_t start = 0;
  while (start < s.size()) {
    size_t i = start;
    if (!is_white_space(next(s, i))) break;
    start = i;
  }
  size_t end = start;
  for (size_t i = start; i < s.size();) {
    if (!is_white_space(next(s, i))) end = i;
  }
  return s.substr(start, end - start);
}

bool is_blank(std::string_view s) { return trim(s).empty(); }

std::string_view first_code_points(std::string_view s, size_t n) {
  size_t i = 0;
  for (size_t k = 0; k < n && i < s.size(); ++k) next(s, i);
  return s.substr(0, i);
}

std::string utf8_lossy(std::string_view bytes) {
  if (json::is_valid_utf8(bytes)) return std::string(bytes);
  std::string out;
  for (size_t i = 0; i < bytes.size();) {
    size_t len = sequence_length(bytes, i);
    if (len == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(bytes.substr(i, len));
      i += len;
    }
  }
  return out;
}

std::string lower(std::string_view s) {
  std::string out;
  icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())))
      .toLower(icu::Locale::getRoot())
      .toUTF8String(out);
  return out;
}

}  // namespace quil::bridge::text
