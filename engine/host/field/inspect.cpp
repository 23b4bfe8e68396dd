#include "inspect.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <new>

namespace kvx::host {
namespace {

// Reads a decimal integer that fits 32 bits (an optional minus sign); advances `p`.
bool read_i32(const char*& p, int32_t* out) {
  bool neg = false;
  if (*p == '-') neg = true, ++p;
  if (*p < '0' || *p > '9') return false;
  int64_t v = 0;
  while (*p >= '0' && *p <= '9') {
    v = v * 10 + (*p - '0');
    if (v > 2147483648LL) return false;
    ++p;
  }
  if (neg) v = -v;
  if (v > 2147483647LL || v < -2147483648LL) return false;
  *out = static_cast<int32_t>(v);
  return true;
}

// The length of the character at `p` by the field line's rule: a broken sequence is one byte.
size_t char_len(const unsigned char* p) {
  const unsigned c = p[0];
  size_t n = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 1;
  for (size_t i = 1; i < n; ++i)
    if ((p[i] & 0xC0) != 0x80) return 1;  // also stops at the zero byte
  return n;
}

// A node's rectangle edge: scaled and clamped as doubles, so that a huge box from an application
// cannot overflow the conversion.
int32_t edge(double v, double origin, int32_t pic, double screen, double nudge, bool low) {
  double scaled = screen > 0 ? (v - origin) * pic / screen : 0;
  scaled = low ? std::floor(scaled + nudge) : std::ceil(scaled - nudge);
  if (!(scaled >= 0)) scaled = 0;  // also NaN
  if (scaled > pic) scaled = pic;
  return static_cast<int32_t>(scaled);
}

bool kind_always_listed(const char* k) {
  static const char* const kinds[] = {"button",   "edit",     "document", "combobox", "checkbox",
                                      "radiobutton", "hyperlink", "menuitem", "tabitem",  "listitem",
                                      "treeitem", "slider",   "spinner",  "dataitem", "splitbutton"};
  for (const char* s : kinds)
    if (std::strcmp(s, k) == 0) return true;
  return false;
}

void join_words(uint32_t bits, const char* const* words, int n, char* out, size_t size) {
  size_t used = 0;
  out[0] = 0;
  for (int i = 0; i < n; ++i) {
    if (!(bits & (1u << i))) continue;
    int w = std::snprintf(out + used, size - used, "%s%s", used ? "," : "", words[i]);
    if (w < 0 || static_cast<size_t>(w) >= size - used) break;
    used += static_cast<size_t>(w);
  }
  if (!used) std::snprintf(out, size, "-");
}

const char* const kLimitWords[] = {"nodes", "visits", "time", "size", "depth"};
const char* const kFlagWords[] = {"focused",   "selected", "checked",  "mixed", "expanded",
                                  "collapsed", "password", "readonly", "cut"};

bool append(char* out, size_t size, size_t* used, const char* text, size_t len) {
  if (len > size - *used) return false;
  std::memcpy(out + *used, text, len);
  *used += len;
  return true;
}

bool print_children(const InspectWalk* w, int parent, char* out, size_t size, size_t* used) {
  for (int i = 0; i < w->count; ++i) {
    if (w->nodes[i].parent != parent) continue;
    char line[512];
    const int n = inspect_element_line(w->nodes[i], line);
    if (!append(out, size, used, line, static_cast<size_t>(n))) return false;
    if (!print_children(w, i, out, size, used)) return false;
  }
  return true;
}

}  // namespace

InspectWalk* inspect_walk_new() { return new (std::nothrow) InspectWalk(); }

int inspect_parse_request(const char* text, char id[24], int32_t region[4], int32_t* has_region) {
  *has_region = 0;
  id[0] = 0;
  if (!text) return 0;
  const char* p = text;
  size_t n = 0;
  while (p[n] >= '0' && p[n] <= '9') ++n;
  if (n < 1 || n > 23 || (p[n] != 0 && p[n] != ' ')) return 0;
  p += n;
  while (*p == ' ') ++p;
  int32_t r[4];
  if (*p) {
    for (int i = 0; i < 4; ++i) {
      if (i > 0 && *p++ != ',') return 0;
      if (!read_i32(p, &r[i])) return 0;
    }
    if (*p != 0 || r[0] >= r[2] || r[1] >= r[3]) return 0;
    std::memcpy(region, r, sizeof r);
    *has_region = 1;
  }
  std::memcpy(id, text, n);
  id[n] = 0;
  return 1;
}

void inspect_walk_init(InspectWalk* w, const InspectTransform& t, const int32_t* region, uint64_t now) {
  w->origin_x = t.origin_x;
  w->origin_y = t.origin_y;
  w->screen_w = t.screen_w;
  w->screen_h = t.screen_h;
  w->pic_w = t.pic_w;
  w->pic_h = t.pic_h;
  w->has_region = region ? 1 : 0;
  if (region) std::memcpy(w->region, region, sizeof w->region);
  w->deadline = now + kInspectBudgetUs;
  w->visits = w->count = 0;
  w->limits = 0;
  w->text_used = 0;
}

int inspect_walk_may_go_on(InspectWalk* w, uint64_t now) {
  if (w->count > kInspectMaxNodes - 1) w->limits |= kLimitNodes;
  if (w->visits > kInspectMaxVisits - 1) w->limits |= kLimitVisits;
  if (now >= w->deadline) w->limits |= kLimitTime;
  return w->limits == 0 ? 1 : 0;
}

int text_clean_into(char* out, size_t n, const char* text) {
  if (n == 0) return 1;
  out[0] = 0;
  if (!text) return 0;
  const auto* p = reinterpret_cast<const unsigned char*>(text);
  while (*p && *p <= 0x20) ++p;
  size_t used = 0;
  while (*p) {
    const size_t len = char_len(p);
    char esc[4];
    size_t elen;
    if (len > 1) {
      std::memcpy(esc, p, len);
      elen = len;
    } else if (*p == '\\' || *p == '\n' || *p == '\r' || *p == '\t') {
      esc[0] = '\\';
      esc[1] = *p == '\\' ? '\\' : *p == '\n' ? 'n' : *p == '\r' ? 'r' : 't';
      elen = 2;
    } else if (*p >= 0x80) {
      esc[0] = '?';
      elen = 1;
    } else if (*p < 0x20 || *p == 0x7F) {
      esc[0] = ' ';
      elen = 1;
    } else {
      esc[0] = static_cast<char>(*p);
      elen = 1;
    }
    if (used + elen > n - 1) {
      out[used] = 0;
      return 1;
    }
    std::memcpy(out + used, esc, elen);
    used += elen;
    p += len;
  }
  while (used > 0 && out[used - 1] == ' ') --used;
  out[used] = 0;
  return 0;
}

int inspect_add_element(InspectWalk* w, int parent, const ElementData* e) {
  ++w->visits;
  if (w->limits != 0 || !e) return parent;
  InspectNode n;
  const double nudge = 0.000001;
  n.x0 = edge(e->rect[0], w->origin_x, w->pic_w, w->screen_w, nudge, true);
  n.y0 = edge(e->rect[1], w->origin_y, w->pic_h, w->screen_h, nudge, true);
  n.x1 = edge(e->rect[2], w->origin_x, w->pic_w, w->screen_w, nudge, false);
  n.y1 = edge(e->rect[3], w->origin_y, w->pic_h, w->screen_h, nudge, false);
  if (n.x1 <= n.x0 || n.y1 <= n.y0) return parent;
  if (w->has_region && !(n.x1 > w->region[0] && n.x0 < w->region[2] && n.y1 > w->region[1] && n.y0 < w->region[3]))
    return parent;
  const char* kind = e->kind && e->kind[0] ? e->kind : "custom";
  size_t k = 0;
  for (; kind[k] && k < sizeof n.kind - 1; ++k)
    n.kind[k] = static_cast<unsigned char>(kind[k]) <= 0x20 ? '_' : kind[k];
  n.kind[k] = 0;
  n.flags = e->flags & ~kNodeCut;
  text_clean_into(n.name, sizeof n.name, e->name);
  if (!(n.flags & kNodePassword)) {
    if (text_clean_into(n.value, sizeof n.value, e->value)) n.flags |= kNodeCut;
    if (std::strcmp(n.value, n.name) == 0) n.value[0] = 0;
  }
  const uint32_t shown = kNodeFocused | kNodeSelected | kNodeChecked | kNodeMixed | kNodeExpanded | kNodeCollapsed;
  if (!n.name[0] && !n.value[0] && !(n.flags & shown) && !kind_always_listed(n.kind)) return parent;
  n.parent = parent >= 0 && parent < w->count ? parent : -1;
  n.depth = n.parent < 0 ? 0 : w->nodes[n.parent].depth + 1;
  if (n.depth >= kInspectMaxDepth) {
    w->limits |= kLimitDepth;
    return parent;
  }
  char line[512];
  const int len = inspect_element_line(n, line);
  if (w->count >= kInspectMaxNodes) {
    w->limits |= kLimitNodes;
    return parent;
  }
  if (w->text_used + static_cast<uint64_t>(len) > kInspectMaxText) {
    w->limits |= kLimitSize;
    return parent;
  }
  w->nodes[w->count] = n;
  w->text_used += static_cast<uint64_t>(len);
  return w->count++;
}

int inspect_element_line(const InspectNode& n, char out[512]) {
  char flags[96];
  join_words(n.flags, kFlagWords, 9, flags, sizeof flags);
  int len = std::snprintf(out, 512, "%d\t%s\t%s\t%d,%d,%d,%d\t%s\t%s\n", n.depth, n.kind, flags, n.x0, n.y0, n.x1,
                          n.y1, n.name, n.value);
  if (len < 0) {
    out[0] = 0;
    return 0;
  }
  return len > 511 ? 511 : len;
}

size_t inspect_format_reply(const InspectWalk* w, const char* id, const char* word, const char* program,
                            const char* title, char* out, size_t size) {
  char limits[64];
  join_words(w ? w->limits : 0, kLimitWords, 5, limits, sizeof limits);
  char prog[128], tit[128];
  text_clean_into(prog, sizeof prog, program ? program : "");
  text_clean_into(tit, sizeof tit, title ? title : "");
  char head[512];
  int len = std::snprintf(head, sizeof head, "%.23s\t%s\t%dx%d\t%d\t%s\t%s\t%s\n", id ? id : "", word ? word : "",
                          w ? w->pic_w : 0, w ? w->pic_h : 0, w ? w->count : 0, limits, prog, tit);
  if (len < 0) return 0;
  if (len > 511) len = 511;
  size_t used = 0;
  if (!append(out, size, &used, head, static_cast<size_t>(len))) return 0;
  if (w && w->count > 0) print_children(w, -1, out, size, &used);
  return used;
}

}  // namespace kvx::host
