#include "inspect_walk.h"

#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "field_read.h"

namespace kvx::host {
namespace {

using quil::uia::Element;
using quil::uia::Props;
using quil::uia::Status;
using quil::uia::Tri;
using ElementRef = std::shared_ptr<Element>;

bool in_view(const Props& p, int include_offscreen) {
  return p.control && (include_offscreen || p.offscreen != Tri::yes) && p.enabled != Tri::no;
}

// The children of one element in the filtered view: an element outside the view stands aside and
// its own children take its place, as the platform's condition walkers do.
class ViewChildren {
 public:
  ViewChildren(ElementRef parent, int include_offscreen) : parent_(std::move(parent)), offscreen_(include_offscreen) {}

  // ok with the next child and its properties; none at the end; timeout or failed on an error.
  Status next(ElementRef* out, Props* props) {
    Status st;
    if (!started_) {
      started_ = true;
      st = step_into(*parent_, &pos_);
      if (st != Status::ok && st != Status::none) return st;
    } else {
      st = step_over();
      if (st != Status::ok && st != Status::none) return st;
    }
    for (;;) {
      if (!pos_) {
        if (aside_.empty()) return Status::none;
        ElementRef up = aside_.back();
        aside_.pop_back();
        st = sibling_of(*up, &pos_);
        if (st != Status::ok && st != Status::none) return st;
        continue;
      }
      Props p;
      st = pos_->props(&p);
      if (st == Status::timeout) return st;
      if (st == Status::ok && in_view(p, offscreen_)) {
        *out = pos_;
        *props = std::move(p);
        return Status::ok;
      }
      // Outside the view: its children stand in its place.
      ElementRef child;
      st = step_into(*pos_, &child);
      if (st == Status::timeout) return st;
      if (child) {
        aside_.push_back(pos_);
        pos_ = std::move(child);
        continue;
      }
      st = sibling_of(*pos_, &pos_);
      if (st != Status::ok && st != Status::none) return st;
    }
  }

 private:
  static Status step_into(Element& e, ElementRef* out) {
    std::unique_ptr<Element> c;
    Status st = e.first_child(&c);
    *out = st == Status::ok ? ElementRef(std::move(c)) : nullptr;
    return st;
  }
  static Status sibling_of(Element& e, ElementRef* out) {
    std::unique_ptr<Element> c;
    Status st = e.next_sibling(&c);
    *out = st == Status::ok ? ElementRef(std::move(c)) : nullptr;
    return st;
  }
  Status step_over() { return pos_ ? sibling_of(*pos_, &pos_) : Status::none; }

  ElementRef parent_;
  int offscreen_;
  bool started_ = false;
  ElementRef pos_;
  std::vector<ElementRef> aside_;
};

struct Entry {
  ElementRef element;
  uint64_t window;
  int node;
  int depth;
};

// Lists a child and queues it under the depth and queue limits.
void take_child(UiaSession* s, InspectWalk* w, std::deque<Entry>& queue, int* queued, const Entry& from,
                const ElementRef& child, const Props& p) {
  const int node = uia_read_tree_element(s, w, from.node, *child, p);
  if (from.depth + 1 >= kInspectMaxDepth) {
    w->limits |= kLimitDepth;
    return;
  }
  if (*queued >= kInspectQueueSize) return;
  queue.push_back(Entry{child, p.window, node, from.depth + 1});
  ++*queued;
}

}  // namespace

int uia_read_tree_element(UiaSession* s, InspectWalk* w, int parent, Element& e, const Props& p) {
  ElementData d;
  d.kind = p.type_ok ? quil::uia::control_kind_name(p.control_type) : "custom";
  char name[200];
  // The name arrives as UTF-8: cut it at a character boundary within 199 bytes.
  {
    size_t n = p.name.size() > 199 ? 199 : p.name.size();
    while (n > 0 && n < p.name.size() && (static_cast<unsigned char>(p.name[n]) & 0xC0) == 0x80) --n;
    std::memcpy(name, p.name.data(), n);
    name[n] = 0;
  }
  d.name = name;
  d.rect[0] = p.left, d.rect[1] = p.top, d.rect[2] = p.right, d.rect[3] = p.bottom;
  if (!p.rect_ok) d.rect[0] = d.rect[1] = d.rect[2] = d.rect[3] = 0;
  if (p.focused) d.flags |= kNodeFocused;
  if (p.password != Tri::no || (edit_window_style(s, p.window) & 0x20)) d.flags |= kNodePassword;
  if (p.selected) d.flags |= kNodeSelected;
  if (p.toggle == 1) d.flags |= kNodeChecked;
  if (p.toggle == 2) d.flags |= kNodeMixed;
  if (p.expand == 1 || p.expand == 2) d.flags |= kNodeExpanded;
  if (p.expand == 0) d.flags |= kNodeCollapsed;
  if (p.readonly == Tri::yes) d.flags |= kNodeReadOnly;
  char value[200] = {};
  static const char* const with_value[] = {"edit", "combobox", "document", "spinner", "slider", "dataitem"};
  bool wants = false;
  for (const char* k : with_value) wants |= std::strcmp(k, d.kind) == 0;
  if (!(d.flags & kNodePassword) && wants && p.value_pattern) {
    std::u16string v;
    if (e.value(&v) == Status::ok) {
      size_t n = v.size() > 200 ? 200 : v.size();
      if (n == 200 && v[199] >= 0xD800 && v[199] <= 0xDBFF) n = 199;
      utf16_to_utf8_cut(value, sizeof value, v.data(), n);
    }
  }
  d.value = value;
  return inspect_add_element(w, parent, &d);
}

int uia_walk_window(UiaSession* s, uint64_t window, InspectWalk* w, int include_offscreen) {
  if (!s || !s->client) return -1;
  s->deadline = s->clock() + kInspectBudgetUs;
  std::unique_ptr<Element> root;
  if (s->client->element_from_window(window, &root) != Status::ok) return -1;
  std::deque<Entry> queue;
  queue.push_back(Entry{ElementRef(std::move(root)), window, -1, 0});
  int queued = 1;
  int result = 0;
  while (!queue.empty() && result == 0 && !s->past_deadline() && inspect_walk_may_go_on(w, s->clock())) {
    Entry entry = std::move(queue.front());
    queue.pop_front();
    ViewChildren children(entry.element, include_offscreen);
    ElementRef child;
    Props p;
    Status st = children.next(&child, &p);
    const bool had_child = st == Status::ok;
    while (st == Status::ok) {
      // The next sibling first, so the walk stays in the order the program gives.
      ElementRef next;
      Props np;
      Status nst = Status::none;
      if (inspect_walk_may_go_on(w, s->clock())) nst = children.next(&next, &np);
      take_child(s, w, queue, &queued, entry, child, p);
      child = std::move(next);
      p = std::move(np);
      st = nst;
    }
    if (st == Status::timeout) result = 1;
    if (had_child || result != 0 || entry.window == 0) continue;
    // Controls that are plain child windows without children of their own in the tree.
    for (uint64_t cw : s->client->visible_child_windows(entry.window)) {
      if (s->past_deadline() || !inspect_walk_may_go_on(w, s->clock())) break;
      std::unique_ptr<Element> ce;
      Status cst = s->client->element_from_window(cw, &ce);
      if (cst == Status::timeout) {
        result = 1;
        break;
      }
      if (cst != Status::ok) continue;
      Props cp;
      cst = ce->props(&cp);
      if (cst == Status::timeout) {
        result = 1;
        break;
      }
      if (cst != Status::ok) continue;
      if ((!include_offscreen && cp.offscreen == Tri::yes) || cp.enabled == Tri::no) continue;
      if (cp.window == 0) cp.window = cw;
      take_child(s, w, queue, &queued, entry, ElementRef(std::move(ce)), cp);
    }
  }
  return result;
}

int uia_walk_front_window(UiaSession* s, uint64_t window, InspectWalk* w) { return uia_walk_window(s, window, w, 0); }

}  // namespace kvx::host
