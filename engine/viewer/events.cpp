#include "events.h"

#include <cstdio>

namespace kvx::viewer {

namespace {

// Length of the valid UTF-8 sequence at s[i], or 0 when the bytes there are not one.
size_t utf8_sequence(std::string_view s, size_t i) {
  const auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned c = b(i);
  size_t n;
  unsigned lo = 0x80, hi = 0xBF;
  if (c < 0x80) return 1;
  if (c >= 0xC2 && c <= 0xDF) n = 2;
  else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;  // no surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  if (b(i + 1) < lo || b(i + 1) > hi) return 0;
  for (size_t k = 2; k < n; ++k)
    if (b(i + k) < 0x80 || b(i + k) > 0xBF) return 0;
  return n;
}

}  // namespace

void view_json_escape(std::string_view text, std::string& out) {
  for (size_t i = 0; i < text.size();) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
      ++i;
    } else if (c == '"' || c == '\\') {
      out += '\\';
      out += char(c);
      ++i;
    } else if (size_t n = utf8_sequence(text, i); n > 0) {
      out.append(text.substr(i, n));
      i += n;
    } else {
      out += "\xEF\xBF\xBD";
      ++i;
    }
  }
}

std::optional<std::string> view_offer_json(const TransferOffer& offer, const char* from) {
  int listed = 0;
  for (int32_t i = 0; i < offer.count; ++i)
    if (offer.items[i].kind != 2) ++listed;
  if (listed == 0) return std::nullopt;
  std::string out;
  char buf[96];
  std::snprintf(buf, sizeof buf, "{\"offer\":%u,\"from\":\"", offer.offer);
  out += buf;
  out += from;
  out += "\",\"items\":[";
  for (int32_t i = 0; i < offer.count; ++i) {
    const TransferOfferItem& it = offer.items[i];
    out += i == 0 ? "{\"name\":\"" : ",{\"name\":\"";
    view_json_escape(it.name ? it.name : "", out);
    const char* word = it.kind == 1 ? "folder" : it.kind == 2 ? "picture" : "file";
    std::snprintf(buf, sizeof buf, "\",\"kind\":\"%s\",\"size\":%llu}", word,
                  static_cast<unsigned long long>(it.size));
    out += buf;
  }
  out += "]}";
  return out;
}

std::string view_send_progress_json(uint32_t offer, uint64_t got, uint64_t total) {
  char buf[160];
  const char* state = total != 0 && got >= total ? "done" : "run";
  std::snprintf(buf, sizeof buf, "{\"send\":%u,\"got\":%llu,\"total\":%llu,\"state\":\"%s\",\"error\":0}", offer,
                static_cast<unsigned long long>(got), static_cast<unsigned long long>(total), state);
  return buf;
}

std::string view_save_progress_json(int32_t job, uint64_t got, uint64_t total, int32_t result, const char* path) {
  const char* state = "run";
  int error = 0;
  if (result > 0) {
    state = "done";
  } else if (result == -6) {
    state = "cancelled";
    error = 6;
  } else if (result < 0) {
    state = "failed";
    error = -result;
  }
  char buf[220];
  std::snprintf(buf, sizeof buf, "{\"save\":%d,\"got\":%llu,\"total\":%llu,\"state\":\"%s\",\"error\":%d", job,
                static_cast<unsigned long long>(got), static_cast<unsigned long long>(total), state, error);
  std::string out = buf;
  if (path && *path) {
    out += ",\"path\":\"";
    view_json_escape(path, out);
    out += '"';
  }
  out += '}';
  return out;
}

std::string view_drop_json(int items, uint64_t size) {
  char buf[128];
  std::snprintf(buf, sizeof buf, "{\"items\":%d,\"size\":%llu}", items, static_cast<unsigned long long>(size));
  return buf;
}

std::string view_drop_error_json(const char* word) {
  return std::string("{\"error\":\"") + word + "\"}";
}

}  // namespace kvx::viewer
