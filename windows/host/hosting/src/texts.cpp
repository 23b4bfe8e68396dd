#include "quil/host/hosting/texts.h"

#include <cstring>
#include <ctime>

#include "quil/base/base64.h"
#include "quil/base/clock.h"

namespace quil::host {
namespace {

// Length of the valid UTF-8 sequence at p (at most n bytes), or 0 when it is not one.
size_t utf8_sequence(const unsigned char* p, size_t n) {
  const unsigned char c = p[0];
  if (c < 0x80) return 1;
  size_t len;
  uint32_t min;
  uint32_t cp;
  if ((c & 0xE0) == 0xC0) {
    len = 2, min = 0x80, cp = c & 0x1F;
  } else if ((c & 0xF0) == 0xE0) {
    len = 3, min = 0x800, cp = c & 0x0F;
  } else if ((c & 0xF8) == 0xF0) {
    len = 4, min = 0x10000, cp = c & 0x07;
  } else {
    return 0;
  }
  if (len > n) return 0;
  for (size_t i = 1; i < len; ++i) {
    if ((p[i] & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (p[i] & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

std::string lossy_utf8(const char* bytes, size_t n) {
  std::string out;
  out.reserve(n);
  const auto* p = reinterpret_cast<const unsigned char*>(bytes);
  size_t i = 0;
  while (i < n) {
    size_t len = utf8_sequence(p + i, n - i);
    if (len == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
      continue;
    }
    out.append(bytes + i, len);
    i += len;
  }
  return out;
}

}  // namespace

std::string worker_cstr_field_to_string(const char* field, size_t room) {
  if (!field) return {};
  const void* zero = std::memchr(field, 0, room);
  const size_t n = zero ? static_cast<size_t>(static_cast<const char*>(zero) - field) : room;
  return lossy_utf8(field, n);
}

std::string worker_cstr_to_string(const char* text) { return text ? lossy_utf8(text, std::strlen(text)) : std::string(); }

std::string utc_time_text(uint64_t seconds) {
  // Days to civil date (Howard Hinnant's algorithm), so no year limit of the C library applies.
  const uint64_t days = seconds / 86400;
  const uint64_t rem = seconds % 86400;
  int64_t z = static_cast<int64_t>(days) + 719468;
  const int64_t era = z / 146097;
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  int64_t y = yoe + era * 400;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const int64_t d = doy - (153 * mp + 2) / 5 + 1;
  const int64_t m = mp < 10 ? mp + 3 : mp - 9;
  if (m <= 2) ++y;
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04lld-%02lld-%02lldT%02llu:%02llu:%02lluZ", static_cast<long long>(y),
                static_cast<long long>(m), static_cast<long long>(d), static_cast<unsigned long long>(rem / 3600),
                static_cast<unsigned long long>(rem % 3600 / 60), static_cast<unsigned long long>(rem % 60));
  return buf;
}

uint64_t wall_now_ms() { return quil::wall_us() / 1000; }
uint64_t wall_now_s() { return quil::wall_us() / 1'000'000; }

std::string request_data_base64(const uint8_t* data, int64_t length) {
  if (length < 0) length = 0;
  if (length > 256) length = 256;
  return base64_encode(std::span<const uint8_t>(data, static_cast<size_t>(length)));
}

}  // namespace quil::host
