#include "agent_state.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>

namespace kvx::host {
namespace {

void copy_cut(char* out, size_t room, const char* in) {
  size_t n = std::strlen(in);
  if (n >= room) n = room - 1;
  std::memcpy(out, in, n);
  out[n] = 0;
}

void replace_spaces(char* s, char with) {
  for (; *s; ++s)
    if (*s == ' ') *s = with;
}

// The layout message under `name`: the layout ("?" when unknown), the installed layouts and, when
// given, the request id.
void queue_layout(AgentState& s, const char* name, const char* id, uint64_t now, AgentMessages* out) {
  char v[112];
  std::snprintf(v, sizeof v, "%s %s%s%.24s", s.layout[0] ? s.layout : "?", s.layouts, id ? " " : "", id ? id : "");
  agent_messages_add(out, name, v);
  s.layout_changed = 0;
  s.layout_sent_at = now;
}

void queue_blocked(const AgentState& s, AgentMessages* out) {
  char v[144];
  std::snprintf(v, sizeof v, "blocked %s", s.front_program);
  agent_messages_add(out, "agent-state", v);
}

// One character of a field value: its bytes and UTF-16 units.
struct Char {
  size_t len;
  int units;
  bool single_high;  // a lone byte of 0x80 or more
};

Char next_char(const unsigned char* p, size_t left) {
  unsigned char b = p[0];
  size_t want = b < 0x80 ? 1 : (b & 0xE0) == 0xC0 ? 2 : (b & 0xF0) == 0xE0 ? 3 : (b & 0xF8) == 0xF0 ? 4 : 0;
  if (want == 1) return {1, 1, false};
  bool ok = want != 0 && want <= left;
  for (size_t i = 1; ok && i < want; ++i) ok = (p[i] & 0xC0) == 0x80;
  if (!ok) return {1, 1, true};
  return {want, want == 4 ? 2 : 1, false};
}

size_t escaped_size(const unsigned char* p, const Char& c) {
  if (c.len > 1) return c.len;
  return (p[0] == '\\' || p[0] == '\n' || p[0] == '\r' || p[0] == '\t') ? 2 : 1;
}

void append_escaped(std::string& out, const unsigned char* p, const Char& c) {
  if (c.len > 1) {
    out.append(reinterpret_cast<const char*>(p), c.len);
    return;
  }
  unsigned char b = p[0];
  switch (b) {
    case '\\': out += "\\\\"; return;
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    default: break;
  }
  if (c.single_high) out += '?';
  else if (b < 0x20 || b == 0x7F) out += ' ';
  else out += static_cast<char>(b);
}

constexpr const char* kBlocked[] = {
    "keepass.exe", "keepassxc.exe", "1password.exe", "bitwarden.exe", "systemsettings.exe", "quilmar.exe",
    "tervane-desktop.exe", "com.apple.systempreferences", "com.apple.keychainaccess", "com.apple.passwords",
    "com.1password.1password", "com.bitwarden.desktop", "org.keepassxc.keepassxc", "quilmar-app.desktop",
    "quilmar-app.desktop.dev", "gnome-control-center", "gnome-control-center.desktop", "org.gnome.controlcenter",
    "org.gnome.controlcenter.desktop", "org.gnome.settings", "org.gnome.settings.desktop", "org.gnome.shell",
    "keepassxc", "keepassxc.desktop", "org.keepassxc.keepassxc.desktop", "keepass2", "keepass2.desktop",
    "1password", "1password.desktop", "com.1password.1password.desktop", "bitwarden", "bitwarden.desktop",
    "com.bitwarden.desktop.desktop", "seahorse", "seahorse.desktop", "org.gnome.seahorse.application",
    "org.gnome.seahorse.application.desktop", "gcr-prompter", "gcr-prompter.desktop",
    "org.gnome.keyring.systemprompter", "gnome-keyring-prompt", "polkit-gnome-authentication-agent-1",
    "tervane-desktop", "tervane-desktop.desktop", "quilmar-ubuntu", "quilmar-ubuntu.desktop", "quilmar-ubuntu-lab",
    "quilmar-ubuntu-lab.desktop"};
static_assert(sizeof kBlocked / sizeof kBlocked[0] == 48);

}  // namespace

void agent_messages_add(AgentMessages* out, const char* name, const char* value) {
  if (!out || out->count < 0 || out->count >= 6) return;
  auto& e = out->entries[out->count++];
  copy_cut(e.name, sizeof e.name, name);
  copy_cut(e.value, sizeof e.value, value ? value : "");
}

void cut_and_clean(char* out, uint64_t limit, const char* in) {
  if (!in) in = "";
  size_t n = std::strlen(in);
  if (n > limit) {
    n = static_cast<size_t>(limit);
    // Back off over the continuation bytes of a sequence the cut would split, and its lead byte.
    while (n > 0 && (static_cast<unsigned char>(in[n]) & 0xC0) == 0x80) --n;
  }
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<unsigned char>(in[i]) < 0x20 ? ' ' : in[i];
  out[n] = 0;
}

void agent_state_init(AgentState& s, int enabled) {
  s = AgentState{};
  s.enabled = enabled != 0;
}

void agent_state_set_enabled(AgentState& s, int enabled) {
  s.enabled = enabled != 0;
  if (!s.enabled) {
    s.agent[0] = 0;
    s.pause_until = 0;
    s.paused = 0;
  }
}

int agent_state_active(const AgentState& s) { return s.enabled && s.agent[0]; }

int agent_state_set_agent(AgentState& s, const char* name, AgentMessages* out) {
  char next[49];
  cut_and_clean(next, 48, name);
  if (next[0] && !s.enabled) {
    int had = s.agent[0] != 0;
    s.agent[0] = 0;
    agent_messages_add(out, "agent-state", "disabled");
    return had;
  }
  int changed = std::strcmp(next, s.agent) != 0;
  std::memcpy(s.agent, next, sizeof next);
  if (!next[0]) {
    s.pause_until = 0;
    s.paused = 0;
    s.field_line[0] = 0;
    return changed;
  }
  agent_messages_add(out, "agent-state", "ok");
  s.front_changed = 1;
  s.layout_changed = 1;
  s.field_changed = 1;
  s.blocked_sent = 0;
  if (s.blocked) {
    queue_blocked(s, out);
    s.blocked_sent = 1;
  }
  return changed;
}

void agent_state_pause(AgentState& s, uint64_t now, AgentMessages* out) {
  if (!s.enabled || !s.agent[0]) return;
  s.pause_until = now + kAgentPauseUs;
  if (!s.paused) {
    char v[32];
    std::snprintf(v, sizeof v, "paused %u", static_cast<unsigned>(kAgentPauseUs / 1000));
    agent_messages_add(out, "agent-state", v);
    s.paused = 1;
  }
}

int agent_state_input_allowed(const AgentState& s, uint64_t now, int is_release) {
  if (is_release || !s.enabled || !s.agent[0]) return 1;
  return now >= s.pause_until && !s.blocked;
}

int agent_stop_combo(uint8_t modifiers, int usage) {
  return usage == 20 && (modifiers & 0x11) && (modifiers & 0x22) && (modifiers & 0x44);
}

int agent_state_field_wanted(const AgentState& s, uint64_t now) {
  return s.enabled && s.agent[0] && !s.blocked && now >= s.pause_until;
}

const char* agent_state_refusal(const AgentState& s, uint64_t now) {
  if (!agent_state_active(s)) return "off";
  if (now < s.pause_until) return "paused";
  if (s.blocked) return "blocked";
  return nullptr;
}

void agent_state_tick(AgentState& s, uint64_t now, AgentMessages* out) {
  if (s.paused && now >= s.pause_until) {
    agent_messages_add(out, "agent-state", "resumed");
    s.paused = 0;
  }
  if (!s.enabled) return;
  bool agent = s.agent[0] != 0;
  if (agent && s.front_changed && now - s.front_sent_at >= kAgentPacingUs) {
    char v[260];
    std::snprintf(v, sizeof v, "%s\t%s", s.front_program, s.front_title);
    agent_messages_add(out, "front", v);
    s.front_changed = 0;
    s.front_sent_at = now;
  }
  if (agent && s.layout_changed && s.layout[0] && now - s.layout_sent_at >= kAgentPacingUs)
    queue_layout(s, "layout-now", nullptr, now, out);
  if (agent && s.field_changed && now - s.field_sent_at >= kAgentPacingUs) {
    agent_messages_add(out, "field", s.field_line);
    s.field_changed = 0;
    s.field_sent_at = now;
  }
}

int agent_program_blocked(const char* program) {
  if (!program || !*program) return 0;
  std::string lower(program);
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  for (const char* e : kBlocked)
    if (lower == e) return 1;
  return 0;
}

void agent_state_set_front(AgentState& s, const char* program, const char* title, uint64_t now, AgentMessages* out) {
  char p[128], t[121];
  cut_and_clean(p, 127, program);
  cut_and_clean(t, 120, title);
  if (std::strcmp(p, s.front_program) != 0 || std::strcmp(t, s.front_title) != 0) {
    std::memcpy(s.front_program, p, sizeof p);
    std::memcpy(s.front_title, t, sizeof t);
    s.front_changed = 1;
  }
  int b = agent_program_blocked(s.front_program);
  if (b != s.blocked) {
    s.blocked = b;
    if (s.enabled && s.agent[0]) {
      if (b) {
        queue_blocked(s, out);
        s.blocked_sent = 1;
      } else if (s.blocked_sent) {
        agent_messages_add(out, "agent-state", "ok");
        s.blocked_sent = 0;
      }
    }
  }
  agent_state_tick(s, now, out);
}

void agent_state_set_layout(AgentState& s, const char* layout, const char* layouts) {
  char l[16], ls[64];
  cut_and_clean(l, 15, layout);
  replace_spaces(l, '_');
  cut_and_clean(ls, 63, layouts);
  replace_spaces(ls, ',');
  if (std::strcmp(l, s.layout) == 0 && std::strcmp(ls, s.layouts) == 0) return;
  std::memcpy(s.layout, l, sizeof l);
  std::memcpy(s.layouts, ls, sizeof ls);
  s.layout_changed = 1;
}

void agent_state_layout_update(AgentState& s, const char* layout, const char* layouts, uint64_t now,
                               AgentMessages* out) {
  agent_state_set_layout(s, layout, layouts);
  agent_state_tick(s, now, out);
}

void agent_state_layout_done(AgentState& s, const char* layout, const char* layouts, const char* id, uint64_t now,
                             AgentMessages* out) {
  agent_state_set_layout(s, layout, layouts);
  queue_layout(s, "layout-done", id && *id ? id : "0", now, out);
}

void agent_field_line(const AgentState& s, const FieldInfo* f, uint64_t now, char out[1000]) {
  out[0] = 0;
  if (!f || !f->present || !s.enabled || !s.agent[0] || s.blocked || now < s.pause_until) return;

  char kind[24];
  cut_and_clean(kind, 23, f->kind);
  replace_spaces(kind, '_');
  if (!kind[0]) std::strcpy(kind, "custom");
  char name[121];
  cut_and_clean(name, 120, f->name);

  const bool shown = !(f->flags & kFieldPassword) && !(f->flags & kFieldNoValue);
  std::string excerpt;
  int64_t skipped = 0;
  bool cut = (f->flags & kFieldValueCut) != 0;
  if (shown) {
    const auto* v = reinterpret_cast<const unsigned char*>(f->value);
    const size_t len = strnlen(f->value, sizeof f->value);
    const int64_t rel = f->offset >= 0 && f->caret >= f->offset ? int64_t{f->caret} - f->offset : -1;
    int64_t n = 0, units = 0, caret_char = rel < 0 ? 0 : -1;
    size_t size = 0;
    for (size_t i = 0; i < len;) {
      Char c = next_char(v + i, len - i);
      if (caret_char < 0 && units >= rel) caret_char = n;
      size += escaped_size(v + i, c);
      units += c.units;
      ++n;
      i += c.len;
    }
    if (caret_char < 0) caret_char = n;
    int64_t start = 0;
    if (n > 500 || size > 600) {
      start = caret_char - 350 > 0 ? caret_char - 350 : 0;
      if (n - start < 500) start = n > 500 ? n - 500 : 0;
    }
    int64_t index = 0, appended = 0;
    size_t i = 0;
    for (; i < len && index < start; ++index) {
      Char c = next_char(v + i, len - i);
      skipped += c.units;
      i += c.len;
    }
    while (i < len && appended < 500) {
      Char c = next_char(v + i, len - i);
      if (excerpt.size() + escaped_size(v + i, c) > 600) break;
      append_escaped(excerpt, v + i, c);
      ++appended;
      i += c.len;
    }
    const bool all = start == 0 && appended == n;
    cut = cut || !all || f->offset != 0 || !(f->length < 0 || f->length <= units);
  }

  std::string flags;
  auto word = [&](const char* w) {
    if (!flags.empty()) flags += ',';
    flags += w;
  };
  if (f->flags & kFieldPassword) word("password");
  if (f->flags & kFieldReadOnly) word("readonly");
  if (f->flags & kFieldMultiLine) word("multiline");
  if (cut) word("cut");
  if (f->flags & kFieldNoValue) word("novalue");

  char sel[48] = "-", length[24] = "-", offset[24] = "0";
  if (shown) {
    if (f->caret >= 0 && f->selection >= 0) std::snprintf(sel, sizeof sel, "%ld+%ld", long{f->caret}, long{f->selection});
    if (f->length >= 0) std::snprintf(length, sizeof length, "%ld", long{f->length});
    if (f->offset < 0) std::strcpy(offset, "-");
    else std::snprintf(offset, sizeof offset, "%ld", static_cast<long>(f->offset + skipped));
  }
  std::snprintf(out, 1000, "%s\t%s\t%s\t%s\t%s\t%s\t%s", kind, flags.empty() ? "-" : flags.c_str(), sel, length,
                offset, name, excerpt.c_str());
}

void agent_state_field_update(AgentState& s, const FieldInfo* field, uint64_t now, AgentMessages* out) {
  char line[1000];
  agent_field_line(s, field, now, line);
  if (std::strcmp(line, s.field_line) != 0) {
    std::memcpy(s.field_line, line, sizeof line);
    s.field_changed = 1;
  }
  agent_state_tick(s, now, out);
}

void agent_state_field_done(AgentState& s, const FieldInfo* field, const char* id, uint64_t now,
                            AgentMessages* out) {
  agent_field_line(s, field, now, s.field_line);
  s.field_changed = 0;
  s.field_sent_at = now;
  char v[1024];
  std::snprintf(v, sizeof v, "%.23s\t%s", id && *id ? id : "0", s.field_line);
  agent_messages_add(out, "field-done", v);
}

}  // namespace kvx::host
