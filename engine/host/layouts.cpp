#include "layouts.h"

#include <cstring>

namespace kvx::host {

std::string layout_front_language(quil::desk::Desktop& d) {
  std::string l = d.front_language();
  return l.size() > 15 ? std::string() : l;
}

bool layout_front_is(quil::desk::Desktop& d, const char* language) {
  return language && *language && layout_front_language(d) == language;
}

std::string installed_layout_languages(quil::desk::Desktop& d, size_t size) {
  std::string out;
  std::vector<std::string> seen;
  for (const std::string& l : d.layout_languages()) {
    if (l.empty()) continue;
    bool dup = false;
    for (auto& s : seen) dup |= s == l;
    if (dup || out.size() + l.size() + 2 > size) continue;
    seen.push_back(l);
    if (!out.empty()) out += ',';
    out += l;
  }
  return out;
}

std::string primary_language(std::string code) {
  // Codes that name one primary language: its older codes, its written forms, the three-letter codes
  // layouts carry for it, and the languages that share one (Norwegian; Croatian, Serbian, Bosnian;
  // the Berber languages under Tamazight).
  static constexpr std::pair<const char*, const char*> kSame[] = {
      {"nb", "no"},   {"nn", "no"},   {"nor", "no"},  {"sr", "hr"},   {"bs", "hr"},  {"srp", "hr"},
      {"hrv", "hr"},  {"bos", "hr"},  {"iw", "he"},   {"in", "id"},   {"ji", "yi"},  {"mon", "mn"},
      {"ber", "tzm"}, {"kab", "tzm"}, {"zgh", "tzm"}, {"rif", "tzm"}, {"shi", "tzm"},
  };
  for (char& c : code)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  for (const auto& [from, to] : kSame)
    if (code == from) return to;
  return code;
}

std::optional<int> layout_find_for_language(quil::desk::Desktop& d, const char* language) {
  if (!language) return std::nullopt;
  size_t n = std::strcspn(language, " -_");
  if (n < 1 || n > 31) return std::nullopt;
  std::string want(language, n);
  // A language this system can name: two or three letters.
  if (n > 3) return std::nullopt;
  for (char& c : want) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c < 'a' || c > 'z') return std::nullopt;
  }
  // Related codes find each other through their primary language ("nb" finds a Norwegian layout, "tzm"
  // the Algerian Berber one whose indicator says "kab").
  const std::string primary = primary_language(want);
  auto langs = d.layout_languages();
  for (size_t i = 0; i < langs.size(); ++i)
    if (!langs[i].empty() && primary_language(langs[i]) == primary) return static_cast<int>(i);
  return std::nullopt;
}

void layout_request_switch(quil::desk::Desktop& d, int layout) {
  // Private windows never get the request.
  if (d.focus_private()) return;
  d.switch_layout(layout);
}

void layout_answer(HostCore& core, quil::desk::Desktop& d, HostLink& link, const char* id, uint64_t now) {
  std::string front = layout_front_language(d), all = installed_layout_languages(d);
  AgentMessages out{};
  {
    std::lock_guard<std::mutex> l(core.lock);
    agent_state_layout_done(core.agent, front.c_str(), all.c_str(), id, now, &out);
  }
  send_messages(link, out);
}

}  // namespace kvx::host
