#include "quil/agent/field_text.h"

#include <charconv>
#include <vector>

#include "unicode.h"

namespace quil::agent {

namespace {

void append_hex(char32_t c, std::string& out) {
  char buf[16];
  auto end = std::to_chars(buf, buf + sizeof buf, static_cast<uint32_t>(c), 16).ptr;
  out.append("\\u{").append(buf, end).append("}");
}

// Saturating: a report's numbers never wrap into a small position.
uint64_t plus(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

}  // namespace

uint64_t utf16_length(std::string_view text) {
  uint64_t n = 0;
  for (size_t i = 0; i < text.size();) n += unicode::next_code_point(text, i) >= 0x10000 ? 2 : 1;
  return n;
}

namespace {

// One character of a quoted debug text; `quote` is the quote that needs a backslash.
void debug_escape(char32_t c, char32_t quote, std::string& out) {
  if (c == quote) {
    out += '\\';
    out += char(c);
    return;
  }
  switch (c) {
    case U'\\': out += "\\\\"; break;
    case U'\t': out += "\\t"; break;
    case U'\r': out += "\\r"; break;
    case U'\n': out += "\\n"; break;
    case U'\0': out += "\\0"; break;
    default:
      if (c >= 0x20 && c < 0x7F)
        out += static_cast<char>(c);
      else if (unicode::needs_debug_escape(c))
        append_hex(c, out);
      else
        unicode::append_utf8(c, out);
  }
}

}  // namespace

void debug_quoted(std::string_view text, std::string& out) {
  out += '"';
  for (size_t i = 0; i < text.size();) {
    // Printable ASCII other than the quote and the backslash stands for itself: taken a run at a time.
    size_t run = i;
    while (run < text.size() && text[run] >= 0x20 && text[run] < 0x7F && text[run] != '"' && text[run] != '\\') ++run;
    out.append(text.substr(i, run - i));
    i = run;
    if (i < text.size()) debug_escape(unicode::next_code_point(text, i), U'"', out);
  }
  out += '"';
}

std::string debug_char_quoted(char32_t c) {
  std::string out = "'";
  debug_escape(c, U'\'', out);
  return out + "'";
}

std::u16string to_utf16(std::string_view text) {
  std::u16string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    const unsigned char b = static_cast<unsigned char>(text[i]);
    const char32_t c = b < 0x80 ? (++i, char32_t(b)) : unicode::next_code_point(text, i);
    if (c >= 0x10000) {
      out += char16_t(0xD800 + ((c - 0x10000) >> 10));
      out += char16_t(0xDC00 + ((c - 0x10000) & 0x3FF));
    } else {
      out += char16_t(c);
    }
  }
  return out;
}

std::string debug_quoted(std::string_view text) {
  std::string out;
  debug_quoted(text, out);
  return out;
}

void focused_field_position(uint64_t position, std::optional<uint64_t> length, std::string& out) {
  out.append(std::to_string(position));
  if (length) out.append(" of ").append(std::to_string(*length));
}

void focused_field_text(const FocusedField& f, std::string& out) {
  out.append("field ").append(f.role);
  if (!f.name.empty()) out.append(" \u00AB").append(f.name).append("\u00BB");
  if (f.password) {
    out.append(" (a password: its text is not read)");
    return;
  }
  std::vector<std::string> notes;
  if (f.value) {
    out += ' ';
    debug_quoted(*f.value, out);
    std::string note;
    if (f.selection && f.length && f.selection->first == 0 && f.selection->second > 0 &&
        f.selection->second == *f.length) {
      note.append("all ").append(std::to_string(f.selection->second)).append(" selected");
    } else if (f.selection && f.selection->second > 0) {
      note.append("selected ").append(std::to_string(f.selection->first)).append("..");
      focused_field_position(plus(f.selection->first, f.selection->second), f.length, note);
    } else if (f.selection) {
      note.append("caret at ");
      focused_field_position(f.selection->first, f.length, note);
      note.append(", nothing selected");
    } else if (f.length) {
      note.append(std::to_string(*f.length)).append(" long");
    }
    if (!note.empty()) notes.push_back(std::move(note));
    if (f.cut) {
      if (f.from) {
        std::string showing = "showing " + std::to_string(*f.from) + "..";
        focused_field_position(plus(*f.from, utf16_length(*f.value)), f.length, showing);
        notes.push_back(std::move(showing));
      } else {
        notes.emplace_back("showing a part around the caret");
      }
    }
  }
  if (f.readonly) notes.emplace_back("read-only");
  if (notes.empty()) return;
  out.append(" (");
  for (size_t i = 0; i < notes.size(); ++i) {
    if (i) out.append(", ");
    out.append(notes[i]);
  }
  out.append(")");
}

std::string focused_field_text(const FocusedField& f) {
  std::string out;
  focused_field_text(f, out);
  return out;
}

}  // namespace quil::agent
