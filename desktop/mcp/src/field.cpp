#include "quil/agent/field.h"

#include <array>
#include <cstdio>

namespace quil::agent {

std::optional<uint64_t> parse_decimal_u64(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const uint64_t d = static_cast<uint64_t>(c - '0');
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

uint32_t fnv1a32(std::string_view bytes) {
  uint32_t h = 0x811c9dc5u;
  for (unsigned char c : bytes) {
    h ^= c;
    h *= 16777619u;
  }
  return h;
}

std::string text_confirmation_word(std::string_view text) {
  std::array<char, 9> hex{};
  std::snprintf(hex.data(), hex.size(), "%08x", fnv1a32(text));
  return "text " + std::string(hex.data(), 8);
}

std::string offer_confirmation_word(uint32_t offer) { return "offer " + std::to_string(offer); }

namespace {

// Splits at TAB into at most `n` pieces; the last keeps any further TAB.
template <size_t N>
size_t split_tabs(std::string_view text, std::array<std::string_view, N>& out) {
  size_t count = 0;
  while (count + 1 < N) {
    const size_t tab = text.find('\t');
    if (tab == std::string_view::npos) break;
    out[count++] = text.substr(0, tab);
    text.remove_prefix(tab + 1);
  }
  out[count++] = text;
  return count;
}

std::string unescape_value(std::string_view piece) {
  std::string out;
  out.reserve(piece.size());
  for (size_t i = 0; i < piece.size(); ++i) {
    const char c = piece[i];
    if (c != '\\' || i + 1 == piece.size()) {
      out += c;
      continue;
    }
    const char n = piece[i + 1];
    switch (n) {
      case '\\': out += '\\'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      default:
        out += c;
        out += n;
    }
    ++i;
  }
  return out;
}

}  // namespace

std::optional<FieldReport> field_reply_parse_fields(std::string_view text) {
  std::array<std::string_view, 7> p;
  if (split_tabs(text, p) < 7) return std::nullopt;
  FieldReport r;
  std::string_view flags = p[1];
  while (true) {
    const size_t comma = flags.find(',');
    const std::string_view w = flags.substr(0, comma);
    if (w == "password") r.password = true;
    else if (w == "readonly") r.readonly = true;
    else if (w == "multiline") r.multiline = true;
    else if (w == "cut") r.cut = true;
    else if (w == "novalue") r.novalue = true;
    if (comma == std::string_view::npos) break;
    flags.remove_prefix(comma + 1);
  }
  r.role = std::string(p[0]);
  r.name = std::string(p[5]);
  if (!r.password) {
    const size_t plus = p[2].find('+');
    if (plus != std::string_view::npos) {
      auto start = parse_decimal_u64(p[2].substr(0, plus));
      auto len = parse_decimal_u64(p[2].substr(plus + 1));
      if (start && len) r.selection = std::pair{*start, *len};
    }
    r.length = parse_decimal_u64(p[3]);
  }
  r.from = parse_decimal_u64(p[4]);
  if (!r.password && !r.novalue) r.value = unescape_value(p[6]);
  return r;
}

std::optional<std::pair<uint64_t, FieldReport>> field_reply_parse(std::string_view text) {
  const size_t tab = text.find('\t');
  if (tab == std::string_view::npos) return std::nullopt;
  auto number = parse_decimal_u64(text.substr(0, tab));
  if (!number) return std::nullopt;
  auto report = field_reply_parse_fields(text.substr(tab + 1));
  if (!report) return std::nullopt;
  return std::pair{*number, std::move(*report)};
}

json::Value act_field_to_json(const FieldReport& r) {
  auto number_or_null = [](const std::optional<uint64_t>& v) { return v ? json::Value(*v) : json::Value(); };
  json::Value o = json::Object{};
  o.set("role", json::Value(r.role));
  o.set("name", json::Value(r.name));
  o.set("value", r.value ? json::Value(*r.value) : json::Value());
  if (r.selection)
    o.set("selection", json::Value(json::Array{json::Value(r.selection->first), json::Value(r.selection->second)}));
  else
    o.set("selection", json::Value());
  o.set("length", number_or_null(r.length));
  o.set("from", number_or_null(r.from));
  o.set("password", json::Value(r.password));
  o.set("readonly", json::Value(r.readonly));
  o.set("multiline", json::Value(r.multiline));
  o.set("cut", json::Value(r.cut));
  return o;
}

ViewReplyStep view_reply_step(ViewReplyWait& w, std::string_view word, const std::optional<std::string>& reply,
                              bool busy, uint64_t now_us, uint64_t limit_us, bool silence_confirms) {
  if (reply) {
    if (*reply == word) return ViewReplyStep::confirmed;
    if (reply->size() == word.size() + 7 && reply->starts_with(word) && reply->ends_with(" failed"))
      return ViewReplyStep::failed;
  }
  bool probe = false;
  if (w.idle_since_us || !busy) {
    if (!w.idle_since_us) w.idle_since_us = now_us;
    // A host that reports nothing at all and whose channel went quiet has taken it.
    if (silence_confirms && !reply && now_us - *w.idle_since_us >= kViewReplySilenceUs)
      return ViewReplyStep::confirmed;
    const uint64_t since = w.last_probe_us.value_or(*w.idle_since_us);
    if (now_us - since >= kViewReplyProbeUs) {
      w.last_probe_us = now_us;
      probe = true;
    }
  }
  if (now_us - w.start_us >= limit_us) return ViewReplyStep::failed;
  return probe ? ViewReplyStep::probe : ViewReplyStep::wait;
}

}  // namespace quil::agent
