// The typing rules: the precheck, the not-empty rule, the check after typing and its comparison.
#include "quil/agent/typed.h"

#include <algorithm>
#include <array>

#include "quil/agent/field_text.h"
#include "unicode.h"

namespace quil::agent {

namespace {

// A stretch cut inside a surrogate pair keeps its lone half as U+FFFD.
std::string from_u16(std::u16string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char32_t c = s[i];
    if (c >= 0xD800 && c < 0xDC00 && i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] < 0xE000) {
      c = 0x10000 + ((c - 0xD800) << 10) + (s[i + 1] - 0xDC00);
      ++i;
    } else if (c >= 0xD800 && c < 0xE000) {
      c = 0xFFFD;
    }
    unicode::append_utf8(c, out);
  }
  return out;
}

std::u32string to_u32(std::string_view s) {
  std::u32string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    const unsigned char b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      out += char32_t(b);
      ++i;
    } else {
      out += unicode::next_code_point(s, i);
    }
  }
  return out;
}

bool has_any(std::string_view text, std::string_view chars) { return text.find_first_of(chars) != std::string_view::npos; }

bool whole_text_known(const FieldReport& f) {
  return f.from && *f.from == 0 && f.value && f.length && utf16_length(*f.value) == *f.length;
}

std::string select_all_chord(bool apple) { return apple ? "cmd+a with window" : "ctrl+a with window"; }

TypedCheck unverifiable(std::string reason) { return TypedCheck{TypedCheck::Kind::unverifiable, std::move(reason), {}, {}}; }

TypedCheck mismatch(std::string_view expected, std::string_view read) {
  auto [e, r] = typed_mismatch_excerpts(expected, read);
  return TypedCheck{TypedCheck::Kind::mismatch, {}, std::move(e), std::move(r)};
}

// What a field may add by itself after the typed text: white space and closing brackets and quotes.
bool skippable(char32_t c) {
  switch (c) {
  case U')': case U']': case U'}': case U'>': case U'"': case U'\'': case U'`': return true;
  default: return c < 0x80 ? (c == U' ' || (c >= U'\t' && c <= U'\r')) : unicode::is_white_space(c);
  }
}

bool sentence_start(const std::u32string& e, size_t i, bool at_start) {
  size_t j = i;
  while (j > 0 && e[j - 1] == U' ') --j;
  if (j == 0) return at_start;
  const char32_t before = e[j - 1];
  if (before == U'\n') return true;
  return (before == U'.' || before == U'!' || before == U'?') && i > 0 && e[i - 1] == U' ';
}

constexpr std::array<std::string_view, 18> kTerminals{
    "cmd.exe",        "pwsh.exe",          "putty.exe",           "kitty.exe",
    "mintty.exe",     "conhost.exe",       "alacritty.exe",       "org.alacritty",
    "co.zeit.hyper",  "powershell.exe",    "openconsole.exe",     "wezterm-gui.exe",
    "com.apple.terminal", "windowsterminal.exe", "com.googlecode.iterm2",
    // GPU-drawn terminals of macOS.
    "net.kovidgoyal.kitty", "com.github.wez.wezterm", "com.mitchellh.ghostty"};

constexpr std::array<std::string_view, 11> kPastePreferred{
    "startmenuexperiencehost.exe", "searchapp.exe", "searchhost.exe",   "systemsettings.exe",
    "applicationframehost.exe",    "winstore.app.exe", "calculatorapp.exe", "photos.exe",
    "notepad.exe",                 "explorer.exe",  "windowsterminal.exe"};

}  // namespace

std::optional<std::string> typing_precheck(const FieldReport& f, std::string_view text) {
  if (f.password) return "a password field: its text is not read";
  if (!f.value || (f.role != "edit" && f.role != "document" && f.role != "combobox"))
    return "the focus is on a " + f.role + ", not on a text field";
  if (f.readonly) return "the field is read-only";
  if (!f.selection || !f.length || !f.from) return "the field does not tell where its caret is";
  if (!f.cut && !whole_text_known(f)) return "the field's text and length there do not agree";
  if (has_any(text, "\t")) return "a Tab moves the focus";
  if (f.multiline) return std::nullopt;
  if (has_any(text, "\r\n"))
    return "a Return submits a one-line field: type the text without it and press Return with key, then it is "
           "checked";
  return std::nullopt;
}

bool element_is_text_input(const FieldReport& f) {
  if (f.multiline || (f.role != "edit" && f.role != "combobox") || f.password || !f.value || f.readonly) return false;
  if (!f.selection || f.selection->second != 0 || !f.length || *f.length == 0) return false;
  return f.cut || whole_text_known(f);
}

bool element_same(const FieldReport& f, const std::optional<FieldReport>& other) {
  return other && f.role == other->role && f.name == other->name && f.value == other->value && f.from == other->from;
}

const FieldReport* act_element_filter(const FieldReport* field, bool append, const std::optional<FieldReport>& last) {
  if (append || !field) return nullptr;
  return element_is_text_input(*field) && !element_same(*field, last) ? field : nullptr;
}

std::string field_not_empty_message(const FieldReport& f, bool apple) {
  return "the field already holds " + debug_quoted(text_excerpt(f.value.value_or(""), 0)) +
         " and none of it is selected: nothing was typed, it would have gone next to that text. To replace it, "
         "select it (click into the field, then key " +
         select_all_chord(apple) + ") and type again; to add to it, call type again with append: true";
}

TypedCheck typed_check(const FieldReport& b, std::string_view typed, const FieldReport& a) {
  if (a.role != b.role || a.name != b.name) return unverifiable("the focus moved to another element while typing");
  if (a.password) return unverifiable("a password field: its text is not read");
  if (!b.selection || !b.length || !a.length) return unverifiable("the field does not tell where its caret is");
  constexpr std::string_view kDisagree = "the field's text and length there do not agree";
  if (!b.cut && !whole_text_known(b)) return unverifiable(std::string(kDisagree));
  int64_t wa = 0;
  if (a.cut) {
    if (!a.value) return unverifiable("the field does not tell its text");
    wa = int64_t(a.from.value_or(0));
  } else if (!whole_text_known(a)) {
    return unverifiable(std::string(kDisagree));
  }
  if (!b.value || !b.from || !a.from) return unverifiable("the field does not tell its text");
  const std::u16string vb = to_utf16(*b.value), va = to_utf16(*a.value), t = to_utf16(typed);
  // Reported numbers beyond any real text are capped so the arithmetic cannot overflow.
  auto num = [](uint64_t x) { return int64_t(std::min<uint64_t>(x, uint64_t(1) << 40)); };
  const int64_t v = num(*b.from), s = num(b.selection->first), e = s + num(b.selection->second);
  const int64_t nb = int64_t(vb.size()), na = int64_t(va.size());
  const int64_t f_after = std::max<int64_t>(0, num(*b.length) - e), g = num(*a.length) - f_after;
  if (s < v || v + nb < e) return unverifiable("the field did not show its caret");
  if (num(*a.length) < f_after || g < s) {
    std::u16string expected = vb.substr(0, size_t(s - v)) + t + vb.substr(size_t(e - v));
    return mismatch(from_u16(expected), *a.value);
  }
  if (s < wa || wa + na < g)
    return unverifiable("the field is long: the part the host tells does not show all that was typed");
  const int64_t start = std::max(v, wa), after = std::min(wa + na - g, v + nb - e);
  const std::u16string expected =
      vb.substr(size_t(start - v), size_t(s - start)) + t + vb.substr(size_t(e - v), size_t(after));
  std::u16string read = va.substr(size_t(start - wa), size_t(g + after - start));
  // A completion the field offers, selected right after the typed text, is not the agent's.
  if (a.selection && a.selection->second > 0) {
    const int64_t o = num(a.selection->first), l = num(a.selection->second);
    if (o >= s && o + l == g) read.erase(size_t(o - start), size_t(l));
  }
  const std::string e8 = from_u16(expected), r8 = from_u16(read);
  if (typed_text_matches(e8, r8, start == 0)) return TypedCheck{};
  return mismatch(e8, r8);
}

std::string text_mismatch_message(const TypedCheck& c, bool apple) {
  if (c.kind != TypedCheck::Kind::mismatch) return {};
  return "the field reads " + debug_quoted(c.read) + ", not " + debug_quoted(c.expected) +
         ": keys were lost or changed there. Nothing after this was done. Select the field's text (click into it, "
         "then key " +
         select_all_chord(apple) + ") and type it again; if it was method keys, use unicode or paste";
}

std::u32string typed_chars_normalise(std::u32string_view text) {
  std::u32string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const char32_t c = text[i];
    if (c < 0x80 && c != U'\r') {
      out += c;
      continue;
    }
    switch (c) {
    case U'\r':
      out += U'\n';
      if (i + 1 < text.size() && text[i + 1] == U'\n') ++i;
      break;
    case 0x00A0: case 0x2007: case 0x202F: out += U' '; break;
    case 0x00AB: case 0x00BB: case 0x201C: case 0x201D: case 0x201E: out += U'"'; break;
    case 0x2018: case 0x2019: case 0x201A: out += U'\''; break;
    case 0x2013: out += U'-'; break;
    case 0x2014: out += U"--"; break;
    case 0x2026: out += U"..."; break;
    default: out += c;
    }
  }
  return out;
}

bool typed_text_matches(std::string_view expected, std::string_view read, bool at_start) {
  const std::u32string e = typed_chars_normalise(to_u32(expected)), r = typed_chars_normalise(to_u32(read));
  size_t j = 0;
  for (size_t i = 0; i < e.size();) {
    if (j >= r.size()) return false;
    const char32_t c = e[i];
    if (r[j] == c) {
      ++i, ++j;
      continue;
    }
    if (unicode::is_lower_letter(c) && sentence_start(e, i, at_start)) {
      const char32_t up = unicode::upper_single(c);
      if (up != 0 && up == r[j]) {
        ++i, ++j;
        continue;
      }
    }
    if (!skippable(r[j])) return false;
    ++j;
  }
  for (; j < r.size(); ++j)
    if (!skippable(r[j])) return false;
  return true;
}

std::string text_excerpt(std::string_view text, size_t position) {
  const std::u32string cs = to_u32(text);
  const size_t count = cs.size();
  const size_t start = std::min(count > 160 ? count - 160 : 0, position > 40 ? position - 40 : 0);
  std::string out;
  if (start > 0) out += "\u2026";
  for (size_t i = start; i < count && i < start + 160; ++i) unicode::append_utf8(cs[i], out);
  if (start + 160 < count) out += "\u2026";
  return out;
}

std::pair<std::string, std::string> typed_mismatch_excerpts(std::string_view expected, std::string_view read) {
  const std::u32string a = to_u32(expected), b = to_u32(read);
  size_t n = 0;
  while (n < a.size() && n < b.size() && a[n] == b[n]) ++n;
  return {text_excerpt(expected, n), text_excerpt(read, n)};
}

bool act_terminal_app(std::string_view app) {
  const std::string id = unicode::lower(app);
  return std::find(kTerminals.begin(), kTerminals.end(), id) != kTerminals.end() || id.starts_with("dev.warp.");
}

bool act_prefers_paste_app(std::string_view app, bool apple) {
  if (apple || app.empty()) return false;
  const std::string id = unicode::lower(app);
  return std::find(kPastePreferred.begin(), kPastePreferred.end(), id) != kPastePreferred.end();
}

}  // namespace quil::agent
