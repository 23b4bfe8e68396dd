#include "quil/account/events.h"

#include <cstring>
#include <limits>
#include <optional>

namespace quil::account {

namespace {

// Unicode White_Space at the end or the start of `s`: its length in bytes, 0 when none. The
// multi-byte ones are U+0085, U+00A0, U+1680, U+2000-U+200A, U+2028, U+2029, U+202F, U+205F, U+3000.
size_t space_len_3(unsigned char a, unsigned char b, unsigned char c) {
  if (a == 0xE1 && b == 0x9A && c == 0x80) return 3;
  if (a == 0xE2 && b == 0x80 && ((c >= 0x80 && c <= 0x8A) || c == 0xA8 || c == 0xA9 || c == 0xAF)) return 3;
  if (a == 0xE2 && b == 0x81 && c == 0x9F) return 3;
  if (a == 0xE3 && b == 0x80 && c == 0x80) return 3;
  return 0;
}
bool ascii_space(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
bool space_2(unsigned char a, unsigned char b) { return a == 0xC2 && (b == 0x85 || b == 0xA0); }

size_t leading_space(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  if (!s.empty() && ascii_space(p[0])) return 1;
  if (s.size() >= 2 && space_2(p[0], p[1])) return 2;
  if (s.size() >= 3) return space_len_3(p[0], p[1], p[2]);
  return 0;
}

size_t trailing_space(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const size_t n = s.size();
  if (n >= 1 && ascii_space(p[n - 1])) return 1;
  if (n >= 2 && space_2(p[n - 2], p[n - 1])) return 2;
  if (n >= 3) return space_len_3(p[n - 3], p[n - 2], p[n - 1]);
  return 0;
}

std::string_view trim(std::string_view s) {
  for (size_t k; (k = leading_space(s)) != 0;) s.remove_prefix(k);
  for (size_t k; (k = trailing_space(s)) != 0;) s.remove_suffix(k);
  return s;
}

// Normalises the bytes of `p.text` from `from` on (the bytes before it are settled but for the open
// run of carriage returns at `p.settled`): a run of carriage returns right before a line feed goes,
// whole, whether it came in one piece or cut; any other carriage return stays. Each byte is looked at
// once, and a run left open at the end waits where it is for the next piece.
void normalise_new_bytes(EventsPending& p, size_t from) {
  std::string& s = p.text;
  size_t w = p.settled;      // s[0..w) settled
  size_t crs = from - w;     // s[w..w+crs) the open run, all carriage returns
  for (size_t r = from; r < s.size(); ++r) {
    const char c = s[r];
    if (c == '\r') {
      s[w + crs++] = '\r';
    } else if (c == '\n') {
      crs = 0;  // the run goes with the line feed
      s[w++] = '\n';
    } else {
      w += crs;  // the run stays as it is, already in place
      crs = 0;
      s[w++] = c;
    }
  }
  s.resize(w + crs);
  p.settled = w;
}

std::optional<AccountEvent> block_event(std::string_view block) {
  std::string_view name = "message";
  std::string data;
  while (!block.empty()) {
    const size_t end = block.find('\n');
    std::string_view line = block.substr(0, end);
    block.remove_prefix(end == std::string_view::npos ? block.size() : end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.starts_with("event:")) name = trim(line.substr(6));
    else if (line.starts_with("data:")) data += trim(line.substr(5));
  }
  if (name == "devices") return DevicesEvent{};
  if (name == "live") return LiveEvent{};
  if (name != "book") return std::nullopt;
  auto doc = json::parse(data);
  if (!doc || !doc->is_object()) return std::nullopt;
  const json::Value* v = doc->find("version");
  if (!v) return std::nullopt;
  if (v->is_i64()) return BookEvent{v->as_i64()};
  if (v->is_u64() && v->as_u64() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
    return BookEvent{static_cast<int64_t>(v->as_u64())};
  return std::nullopt;  // a fraction, or an integer past the signed range
}

// The length of the well-formed UTF-8 sequence at `p` (at most `n` bytes there), or the length of
// its maximal ill-formed prefix as a negative number (at least 1 byte).
int utf8_sequence(const unsigned char* p, size_t n) {
  const unsigned char c = p[0];
  if (c < 0x80) return 1;
  int len;
  unsigned char lo = 0x80, hi = 0xBF;  // the second byte's range
  if (c >= 0xC2 && c <= 0xDF) len = 2;
  else if (c == 0xE0) len = 3, lo = 0xA0;
  else if (c == 0xED) len = 3, hi = 0x9F;  // no surrogates
  else if (c >= 0xE1 && c <= 0xEF) len = 3;
  else if (c == 0xF0) len = 4, lo = 0x90;
  else if (c == 0xF4) len = 4, hi = 0x8F;  // nothing past U+10FFFF
  else if (c >= 0xF1 && c <= 0xF3) len = 4;
  else return -1;
  for (int i = 1; i < len; ++i) {
    if (static_cast<size_t>(i) >= n) return -i;
    const unsigned char b = p[i];
    const bool ok = i == 1 ? (b >= lo && b <= hi) : (b >= 0x80 && b <= 0xBF);
    if (!ok) return -i;
  }
  return len;
}

}  // namespace

std::vector<AccountEvent> events_parse_sse(EventsPending& pending) {
  std::vector<AccountEvent> out;
  // Only the settled text is searched: the open run at its end is carriage returns, no block's end.
  const std::string_view text = std::string_view(pending.text).substr(0, pending.settled);
  size_t start = 0;
  size_t from = pending.scanned > 0 ? pending.scanned - 1 : 0;  // a blank line may straddle two pieces
  for (;;) {
    const size_t end = text.find("\n\n", from);
    if (end == std::string_view::npos) break;
    if (auto e = block_event(text.substr(start, end + 2 - start))) out.push_back(*e);
    start = from = end + 2;
  }
  // Erasing costs the bytes after the last block, which arrived after it ended: at most this piece.
  pending.scanned = pending.settled - start;
  pending.settled -= start;
  pending.text.erase(0, start);
  return out;
}

void events_append_piece(EventsPending& pending, std::string_view piece) {
  const size_t from = pending.text.size();
  std::string& text = pending.text;
  const auto* p = reinterpret_cast<const unsigned char*>(piece.data());
  const size_t n = piece.size();
  size_t i = 0;
  while (i < n) {
    // Runs of ASCII go across in one append.
    size_t j = i;
    while (j < n && p[j] < 0x80) ++j;
    text.append(piece.data() + i, j - i);
    i = j;
    while (i < n && p[i] >= 0x80) {
      const int len = utf8_sequence(p + i, n - i);
      if (len > 0) {
        text.append(piece.data() + i, static_cast<size_t>(len));
        i += static_cast<size_t>(len);
      } else {
        text += "\xEF\xBF\xBD";
        i += static_cast<size_t>(-len);
      }
    }
  }
  normalise_new_bytes(pending, from);
}

std::string_view account_event_name(const AccountEvent& e) {
  switch (e.index()) {
    case 0: return "book-changed";
    case 1: return "devices-changed";
    default: return "live-changed";
  }
}

json::Value account_event_payload(const AccountEvent& e) {
  json::Value v;
  if (const auto* b = std::get_if<BookEvent>(&e)) v.set("version", b->version);
  return v;
}

}  // namespace quil::account
