#include "field_read.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <string>

namespace kvx::host {
namespace {

using quil::uia::Element;
using quil::uia::Props;
using quil::uia::Status;
using quil::uia::Tri;

constexpr int kMaxParentSteps = 32;
constexpr uint32_t kStylePassword = 0x20;
constexpr uint32_t kStyleMultiLine = 0x4;
constexpr uint32_t kSelectionAnswerMs = 200;

bool high_surrogate(char16_t u) { return u >= 0xD800 && u <= 0xDBFF; }
bool low_surrogate(char16_t u) { return u >= 0xDC00 && u <= 0xDFFF; }

// The UTF-16 units of the first `chars` characters of `t`.
int32_t units_of_chars(const std::u16string& t, int32_t chars) {
  size_t i = 0;
  for (int32_t c = 0; c < chars && i < t.size(); ++c)
    i += high_surrogate(t[i]) && i + 1 < t.size() && low_surrogate(t[i + 1]) ? 2 : 1;
  return static_cast<int32_t>(i);
}

// The units of the characters [from, to), read only when they can be at most 8192 units.
int32_t range_units(Element& e, int32_t from, int32_t to) {
  if (to - from > kFieldWholeUnits) return -1;
  std::u16string t;
  if (e.text_range(from, to, &t) != Status::ok || t.size() > size_t(kFieldWholeUnits)) return -1;
  return static_cast<int32_t>(t.size());
}

void clear_field(FieldInfo* out) {
  out->present = 0;
  out->flags = 0;
  out->caret = out->selection = out->length = -1;
  out->offset = 0;
  out->kind[0] = out->name[0] = out->value[0] = 0;
}

}  // namespace

void utf16_to_utf8_cut(char* out, size_t n, const char16_t* text, size_t len) {
  if (n == 0) return;
  size_t used = 0;
  for (size_t i = 0; i < len;) {
    uint32_t cp = text[i++];
    if (high_surrogate(static_cast<char16_t>(cp)) && i < len && low_surrogate(text[i]))
      cp = 0x10000 + ((cp - 0xD800) << 10) + (text[i++] - 0xDC00);
    else if (cp >= 0xD800 && cp <= 0xDFFF)
      cp = 0xFFFD;
    char b[4];
    size_t k;
    if (cp < 0x80) b[0] = static_cast<char>(cp), k = 1;
    else if (cp < 0x800) b[0] = static_cast<char>(0xC0 | (cp >> 6)), b[1] = static_cast<char>(0x80 | (cp & 0x3F)), k = 2;
    else if (cp < 0x10000)
      b[0] = static_cast<char>(0xE0 | (cp >> 12)), b[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F)),
      b[2] = static_cast<char>(0x80 | (cp & 0x3F)), k = 3;
    else
      b[0] = static_cast<char>(0xF0 | (cp >> 18)), b[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F)),
      b[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F)), b[3] = static_cast<char>(0x80 | (cp & 0x3F)), k = 4;
    if (used + k > n - 1) break;
    std::memcpy(out + used, b, k);
    used += k;
  }
  out[used] = 0;
}

void field_store_value(FieldInfo* out, const char16_t* text, int32_t count, int32_t base) {
  int32_t start = 0, len = count;
  if (count > kFieldKeepUnits) {
    const int32_t rel = base >= 0 && out->caret >= base ? out->caret - base : 0;
    start = rel > 1000 ? rel - 1000 : 0;
    if (start + kFieldKeepUnits > count) start = count - kFieldKeepUnits;
    len = kFieldKeepUnits;
    if (start > 0 && low_surrogate(text[start])) --start, len = kFieldKeepUnits + 1;
    if (high_surrogate(text[start + len - 1])) --len;
  }
  out->offset = base >= 0 ? base + start : -1;
  utf16_to_utf8_cut(out->value, sizeof out->value, text + start, static_cast<size_t>(len));
}

uint32_t edit_window_style(UiaSession* s, uint64_t window) {
  if (!s || !window) return 0;
  std::string cls;
  uint32_t style = 0;
  if (!s->client->window_class(window, &cls, &style)) return 0;
  if (cls.size() > 31) cls.resize(31);
  std::string lower = cls;
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  return lower == "edit" || lower.rfind("richedit", 0) == 0 ? style : 0;
}

void uia_read_text_pattern(UiaSession* s, Element& e, FieldInfo* out, int selection_only) {
  int32_t sel_start = -1, sel_end = -1;
  const bool sel = e.text_selection(&sel_start, &sel_end) == Status::ok && sel_start >= 0;
  if (sel && sel_end < sel_start) std::swap(sel_start, sel_end);
  int32_t count = -1;
  const bool doc = !s->past_deadline() && e.text_count(&count) == Status::ok;
  if (sel && doc && !s->past_deadline()) {
    const int32_t before = range_units(e, 0, sel_start);
    const int32_t inside = range_units(e, sel_start, sel_end);
    if (before >= 0 && inside >= 0) {
      out->caret = before;
      out->selection = inside;
    }
  }
  if (selection_only || !doc || s->past_deadline()) return;
  if (count <= kFieldWholeUnits) {
    std::u16string t;
    if (e.text_range(0, count, &t) == Status::ok && t.size() <= size_t(kFieldWholeUnits)) {
      out->length = static_cast<int32_t>(t.size());
      field_store_value(out, t.data(), out->length, 0);
      return;
    }
  }
  out->length = -1;
  if (!sel) {
    out->flags |= kFieldNoValue;
    return;
  }
  const bool caret_known = out->caret >= 0;
  const int32_t from = std::max(0, sel_start - (caret_known ? 1000 : 350));
  const int32_t to = std::min(count, sel_start + (caret_known ? 1000 : 150));
  std::u16string t;
  if (e.text_range(from, to, &t) != Status::ok) {
    out->flags |= kFieldNoValue;
    return;
  }
  if (t.size() > size_t(kFieldKeepUnits)) t.resize(kFieldKeepUnits);
  // The base is counted in units: the caret less the units of the characters moved back over.
  const int32_t base = caret_known ? out->caret - units_of_chars(t, sel_start - from) : -1;
  field_store_value(out, t.data(), static_cast<int32_t>(t.size()), base);
  out->flags |= kFieldValueCut;
}

int uia_read_field_element(UiaSession* s, Element& e, FieldInfo* out) {
  Props p;
  if (e.props(&p) != Status::ok || !p.type_ok) return 0;
  cut_and_clean(out->kind, sizeof out->kind - 1, quil::uia::control_kind_name(p.control_type));
  // The name is cut at 120 bytes on a character boundary.
  {
    size_t n = std::min<size_t>(p.name.size(), 120);
    while (n > 0 && n < p.name.size() && (static_cast<unsigned char>(p.name[n]) & 0xC0) == 0x80) --n;
    std::memcpy(out->name, p.name.data(), n);
    out->name[n] = 0;
  }
  out->present = 1;
  const uint32_t style = edit_window_style(s, p.window);
  // A field whose password property cannot be read is taken for a password field.
  if (p.password != Tri::no || (style & kStylePassword)) {
    out->flags |= kFieldPassword;
    return 1;
  }
  if (s->past_deadline()) {
    out->flags |= kFieldNoValue;
    return 1;
  }
  const bool multi = p.control_type == quil::uia::kTypeDocument || (style & kStyleMultiLine);
  if (multi) out->flags |= kFieldMultiLine;
  bool value_ok = p.value_pattern;
  const bool text_ok = p.text_pattern;
  if (value_ok && (!text_ok || !multi)) {
    std::u16string v;
    if (e.value(&v) != Status::ok) value_ok = false;
    else out->length = static_cast<int32_t>(v.size());
    if (p.readonly == Tri::yes) out->flags |= kFieldReadOnly;
    if (text_ok) uia_read_text_pattern(s, e, out, 1);
    uint32_t answer = 0;
    if (out->caret == -1 && style != 0 && s->client->edit_selection(p.window, kSelectionAnswerMs, &answer)) {
      const int32_t lo = static_cast<int32_t>(answer & 0xFFFF), hi = static_cast<int32_t>(answer >> 16);
      out->caret = lo;
      out->selection = hi > lo ? hi - lo : 0;
    }
    if (value_ok) {
      field_store_value(out, v.data(), static_cast<int32_t>(v.size()), 0);
      return 1;
    }
  }
  if (text_ok) {
    uia_read_text_pattern(s, e, out, 0);
    return 1;
  }
  out->flags |= kFieldNoValue;
  return 1;
}

int uia_read_focused_field(UiaSession* s, uint64_t window, FieldInfo* out) {
  clear_field(out);
  if (!s || !s->client || !window) return 0;
  const int64_t pid = s->client->window_pid(window);
  if (pid < 0) return 0;
  s->deadline = s->clock() + 2ull * s->timeout_ms * 1000;
  std::unique_ptr<Element> focused;
  if (s->client->focused_element(window, &focused) != Status::ok || !focused) return 0;
  Props p;
  bool inside = focused->props(&p) == Status::ok && p.pid >= 0 && p.pid == pid;
  if (!inside) {
    // Up the raw tree to the first element with a window of its own: it tells inside from outside.
    std::unique_ptr<Element> at;
    Status st = focused->parent(&at);
    Props ap;
    if (focused->props(&ap) == Status::ok && ap.window) {
      const uint64_t h = ap.window;
      inside = h == window || s->client->root_window(h) == window;
    } else {
      for (int step = 0; step < kMaxParentSteps && st == Status::ok && at && !s->past_deadline(); ++step) {
        if (at->props(&ap) != Status::ok) break;
        if (ap.window) {
          inside = ap.window == window || s->client->root_window(ap.window) == window;
          break;
        }
        std::unique_ptr<Element> up;
        st = at->parent(&up);
        at = std::move(up);
      }
    }
  }
  if (!inside) {
    out->present = 0;
    return 0;
  }
  if (uia_read_field_element(s, *focused, out) != 1) {
    clear_field(out);
    return 0;
  }
  return 1;
}

}  // namespace kvx::host
