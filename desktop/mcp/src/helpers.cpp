#include "quil/agent/helpers.h"

#include "quil/base/hex.h"
#include "unicode.h"

namespace quil::agent {

std::vector<std::string> list_computers_lines(std::span<const CatalogEntry> computers, const CallerSessions& mine) {
  std::vector<std::string> lines;
  lines.reserve(computers.size());
  for (const auto& c : computers) {
    // A computer whose system is not known yet (no session there so far) gets no empty brackets.
    std::string line = c.os.empty() ? c.name + ", id " + c.id : c.name + " (" + c.os + "), id " + c.id;
    if (auto s = mine.find(c.id); s != mine.end()) line += ", your session " + s->second;
    lines.push_back(std::move(line));
  }
  return lines;
}

std::vector<json::Value> list_computers_rows(std::span<const CatalogEntry> computers, const CallerSessions& mine) {
  std::vector<json::Value> rows;
  rows.reserve(computers.size());
  for (const auto& c : computers) {
    json::Value o = json::Object{};
    o.set("id", json::Value(c.id));
    o.set("name", json::Value(c.name));
    o.set("os", json::Value(c.os));
    auto s = mine.find(c.id);
    o.set("session", s == mine.end() ? json::Value() : json::Value(s->second));
    rows.push_back(std::move(o));
  }
  return rows;
}

void text_to_kebab_append(std::string_view text, std::string& out) {
  for (char c : text) out += (c == ' ' || c == '_') ? '-' : c;
}

namespace {

bool unsafe_in_name(char32_t c) {
  if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return true;
  switch (c) {
    case '"': case '*': case '/': case ':': case '<': case '>': case '?': case '\\': case '|': return true;
    default: return false;
  }
}

}  // namespace

void utf16_to_string(std::span<const uint16_t> units, std::string& out) {
  for (size_t i = 0; i < units.size(); ++i) {
    const uint16_t u = units[i];
    if (u < 0xD800 || u > 0xDFFF) {
      unicode::append_utf8(u, out);
    } else if (u <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00 && units[i + 1] <= 0xDFFF) {
      unicode::append_utf8(0x10000 + ((char32_t(u) - 0xD800) << 10) + (char32_t(units[i + 1]) - 0xDC00), out);
      ++i;
    } else {
      unicode::append_utf8(0xFFFD, out);
    }
  }
}

void files_safe_name(std::string_view text, std::string& out) {
  size_t i = 0;
  while (i < text.size()) {
    const size_t at = i;
    const char32_t c = unicode::next_code_point(text, i);
    if (unsafe_in_name(c))
      out += '_';
    else
      out.append(text.substr(at, i - at));
  }
}

json::Value transfer_state_name(TransferState s) {
  switch (s) {
    case TransferState::ready_to_paste: return json::Value("ready_to_paste");
    case TransferState::in_progress: return json::Value("in_progress");
    case TransferState::done: return json::Value("done");
    case TransferState::failed: return json::Value("failed");
    case TransferState::cancelled: return json::Value("cancelled");
  }
  return json::Value("failed");
}

std::vector<std::string> keys_to_hex_strings(std::span<const std::array<uint8_t, 32>> keys) {
  std::vector<std::string> out;
  out.reserve(keys.size());
  for (const auto& k : keys) out.push_back(hex_encode(k));
  return out;
}

}  // namespace quil::agent
