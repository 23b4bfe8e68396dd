// JSON fixture trees behind the accessibility interface.
//
// Form:
//   {"windows": [
//     {"id": 100, "pid": 42, "class": "#32770", "style": 0, "visible": true,
//      "element": {...},                      the window's own element
//      "child_windows": [{"id": 101, ...}]}   native child windows, same form
//   ]}
// An element:
//   "kind": "button" (or "type": 50000), "name", "value" (value pattern), "text" (text pattern),
//   "caret": [start, end] in characters, "rect": [left, top, right, bottom],
//   "focused", "password" (true/false/"unreadable"), "readonly", "selected", "toggle", "expand",
//   "offscreen", "enabled", "control" (control view; default true), "window" (native handle),
//   "pid" (default: the window's), "children": [...],
//   "repeat": n        the element stands for n copies; "{i}" in its name becomes 1..n
//   "unreadable": ["type", "password", "enabled", "offscreen", "rect"]
//   "hang": ["props", "children", "siblings", "value", "text"]: those calls cost the time-out and
//            time out
//   "cost_us": n       every call on the element costs n µs of the caller's clock.
// The focused element is the first one marked "focused" (the windows in order, depth first).
#include <map>

#include "quil/base/json.h"
#include "quil/platform/ui_tree.h"

namespace quil::uia {
namespace {

constexpr const char* kKinds[] = {
    "button",   "calendar",  "checkbox",    "combobox",  "edit",         "hyperlink", "image",     "listitem",
    "list",     "menu",      "menubar",     "menuitem",  "progressbar",  "radiobutton", "scrollbar", "slider",
    "spinner",  "statusbar", "tab",         "tabitem",   "text",         "toolbar",   "tooltip",   "tree",
    "treeitem", "custom",    "group",       "thumb",     "datagrid",     "dataitem",  "document",  "splitbutton",
    "window",   "pane",      "header",      "headeritem", "table",       "titlebar",  "separator", "semanticzoom",
    "appbar"};
static_assert(sizeof kKinds / sizeof kKinds[0] == kTypeLast - kTypeFirst + 1);

enum Hang : uint32_t { kHangProps = 1, kHangChildren = 2, kHangSiblings = 4, kHangValue = 8, kHangText = 16 };

struct Node {
  Props props;
  bool type_unreadable = false;
  bool has_value = false;
  std::u16string value;
  bool has_text = false;
  std::u16string text;  // one unit per character for BMP texts; the fixture counts characters
  std::vector<size_t> text_char_starts;
  int32_t sel_start = -1, sel_end = -1;
  uint32_t hang = 0;
  uint64_t cost_us = 0;
  int parent = -1;
  std::vector<int> children;
};

struct Win {
  uint64_t id = 0;
  int64_t pid = -1;
  std::string cls;
  uint32_t style = 0;
  bool visible = true;
  uint64_t parent = 0;
  int element = -1;
  std::vector<uint64_t> child_windows;
};

std::u16string to_u16(const std::string& s, std::vector<size_t>* starts) {
  std::u16string out;
  for (size_t i = 0; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    uint32_t cp = c;
    size_t n = 1;
    if (c >= 0xF0) n = 4, cp = c & 0x07;
    else if (c >= 0xE0) n = 3, cp = c & 0x0F;
    else if (c >= 0xC0) n = 2, cp = c & 0x1F;
    if (i + n > s.size()) n = 1, cp = '?';
    for (size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    if (starts) starts->push_back(out.size());
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
    i += n;
  }
  if (starts) starts->push_back(out.size());
  return out;
}

struct Tree {
  std::vector<Node> nodes;
  std::vector<Win> windows;
  std::map<uint64_t, size_t> window_index;
  uint32_t timeout_ms = 500;
  SpendFn spend = nullptr;
  void* user = nullptr;

  void pay(uint64_t us) {
    if (spend && us) spend(user, us);
  }
  // The cost of one call on `n`; true when it hangs.
  bool call(int n, uint32_t what) {
    pay(nodes[static_cast<size_t>(n)].cost_us);
    if (nodes[static_cast<size_t>(n)].hang & what) {
      pay(uint64_t(timeout_ms) * 1000);
      return true;
    }
    return false;
  }
};

bool read_tri(const json::Value* v, Tri* out) {
  if (!v) return true;
  if (v->is_bool()) *out = v->as_bool() ? Tri::yes : Tri::no;
  else if (v->is_string() && v->as_string() == "unreadable") *out = Tri::unknown;
  else return false;
  return true;
}

bool read_int(const json::Value* v, int64_t* out) {
  if (!v) return true;
  if (v->is_u64()) *out = static_cast<int64_t>(v->as_u64());
  else if (v->is_i64()) *out = v->as_i64();
  else return false;
  return true;
}

bool read_bool(const json::Value* v, bool* out) {
  if (!v) return true;
  if (!v->is_bool()) return false;
  *out = v->as_bool();
  return true;
}

std::string replace_index(const std::string& s, int i) {
  std::string out = s;
  const size_t at = out.find("{i}");
  if (at != std::string::npos) out.replace(at, 3, std::to_string(i));
  return out;
}

// Adds the element (and its copies) under `parent`; false with `error` on a bad form.
bool add_element(Tree& t, const json::Value& v, int parent, int64_t pid, std::string* error) {
  if (!v.is_object()) return *error = "an element is not an object", false;
  int64_t repeat = 1;
  if (!read_int(v.find("repeat"), &repeat) || repeat < 1 || repeat > 100000) return *error = "bad repeat", false;
  for (int64_t r = 1; r <= repeat; ++r) {
    Node n;
    Props& p = n.props;
    p.pid = pid;
    p.enabled = Tri::yes;
    p.offscreen = Tri::no;
    p.password = Tri::no;
    p.readonly = Tri::no;
    if (const auto* k = v.find("kind")) {
      if (!k->is_string()) return *error = "bad kind", false;
      p.control_type = control_type_of(k->as_string());
      if (!p.control_type) p.control_type = 49000;  // a number no table names
    } else {
      p.control_type = kTypeCustom;
    }
    int64_t num = p.control_type;
    if (!read_int(v.find("type"), &num)) return *error = "bad type", false;
    p.control_type = static_cast<int32_t>(num);
    p.type_ok = true;
    if (const auto* s = v.find("name")) {
      if (!s->is_string()) return *error = "bad name", false;
      p.name = replace_index(s->as_string(), static_cast<int>(r));
    }
    if (const auto* s = v.find("value")) {
      if (!s->is_string()) return *error = "bad value", false;
      n.has_value = true;
      n.value = to_u16(s->as_string(), nullptr);
      p.value_pattern = true;
    }
    if (const auto* s = v.find("text")) {
      if (!s->is_string()) return *error = "bad text", false;
      n.has_text = true;
      n.text = to_u16(s->as_string(), &n.text_char_starts);
      p.text_pattern = true;
    }
    if (const auto* c = v.find("caret")) {
      const auto* a = c->if_array();
      int64_t s0 = 0, s1 = 0;
      if (!a || a->size() != 2 || !read_int(&(*a)[0], &s0) || !read_int(&(*a)[1], &s1)) return *error = "bad caret", false;
      n.sel_start = static_cast<int32_t>(s0);
      n.sel_end = static_cast<int32_t>(s1);
    }
    if (const auto* rc = v.find("rect")) {
      const auto* a = rc->if_array();
      if (!a || a->size() != 4) return *error = "bad rect", false;
      double* f[4] = {&p.left, &p.top, &p.right, &p.bottom};
      for (size_t i = 0; i < 4; ++i) {
        if (!(*a)[i].is_number()) return *error = "bad rect", false;
        *f[i] = (*a)[i].number();
      }
      p.rect_ok = true;
    }
    int64_t toggle = -1, expand = -1, window = 0;
    if (!read_bool(v.find("focused"), &p.focused) || !read_tri(v.find("password"), &p.password) ||
        !read_tri(v.find("readonly"), &p.readonly) || !read_bool(v.find("selected"), &p.selected) ||
        !read_int(v.find("toggle"), &toggle) || !read_int(v.find("expand"), &expand) ||
        !read_tri(v.find("offscreen"), &p.offscreen) || !read_tri(v.find("enabled"), &p.enabled) ||
        !read_bool(v.find("control"), &p.control) || !read_int(v.find("window"), &window) ||
        !read_int(v.find("pid"), &p.pid) || !read_bool(v.find("value_pattern"), &p.value_pattern) ||
        !read_bool(v.find("text_pattern"), &p.text_pattern))
      return *error = "bad element property", false;
    p.toggle = static_cast<int32_t>(toggle);
    p.expand = static_cast<int32_t>(expand);
    p.window = static_cast<uint64_t>(window);
    if (const auto* u = v.find("unreadable")) {
      if (!u->is_array()) return *error = "bad unreadable", false;
      for (const auto& w : u->as_array()) {
        const std::string* s = w.if_string();
        if (!s) return *error = "bad unreadable", false;
        if (*s == "type") n.type_unreadable = true, p.type_ok = false;
        else if (*s == "password") p.password = Tri::unknown;
        else if (*s == "enabled") p.enabled = Tri::unknown;
        else if (*s == "offscreen") p.offscreen = Tri::unknown;
        else if (*s == "rect") p.rect_ok = false;
        else return *error = "bad unreadable", false;
      }
    }
    if (const auto* h = v.find("hang")) {
      if (!h->is_array()) return *error = "bad hang", false;
      for (const auto& w : h->as_array()) {
        const std::string* s = w.if_string();
        if (!s) return *error = "bad hang", false;
        if (*s == "props") n.hang |= kHangProps;
        else if (*s == "children") n.hang |= kHangChildren;
        else if (*s == "siblings") n.hang |= kHangSiblings;
        else if (*s == "value") n.hang |= kHangValue;
        else if (*s == "text") n.hang |= kHangText;
        else return *error = "bad hang", false;
      }
    }
    int64_t cost = 0;
    if (!read_int(v.find("cost_us"), &cost) || cost < 0) return *error = "bad cost_us", false;
    n.cost_us = static_cast<uint64_t>(cost);
    n.parent = parent;
    const int id = static_cast<int>(t.nodes.size());
    t.nodes.push_back(std::move(n));
    if (parent >= 0) t.nodes[static_cast<size_t>(parent)].children.push_back(id);
    if (const auto* c = v.find("children")) {
      if (!c->is_array()) return *error = "bad children", false;
      for (const auto& child : c->as_array())
        if (!add_element(t, child, id, t.nodes[static_cast<size_t>(id)].props.pid, error)) return false;
    }
  }
  return true;
}

bool add_window(Tree& t, const json::Value& v, uint64_t parent, int64_t pid, std::string* error) {
  if (!v.is_object()) return *error = "a window is not an object", false;
  Win w;
  int64_t id = 0, style = 0;
  w.pid = pid;
  if (!read_int(v.find("id"), &id) || id <= 0 || !read_int(v.find("pid"), &w.pid) ||
      !read_int(v.find("style"), &style) || !read_bool(v.find("visible"), &w.visible))
    return *error = "bad window", false;
  w.id = static_cast<uint64_t>(id);
  w.style = static_cast<uint32_t>(style);
  w.parent = parent;
  if (const auto* c = v.find("class")) {
    if (!c->is_string()) return *error = "bad class", false;
    w.cls = c->as_string();
  }
  if (t.window_index.count(w.id)) return *error = "a window id twice", false;
  if (const auto* e = v.find("element")) {
    const size_t first = t.nodes.size();
    if (!add_element(t, *e, -1, w.pid, error)) return false;
    w.element = static_cast<int>(first);
    if (t.nodes[first].props.window == 0) t.nodes[first].props.window = w.id;
  }
  t.window_index[w.id] = t.windows.size();
  t.windows.push_back(w);
  const size_t me = t.windows.size() - 1;
  if (const auto* c = v.find("child_windows")) {
    if (!c->is_array()) return *error = "bad child_windows", false;
    for (const auto& cw : c->as_array()) {
      if (!add_window(t, cw, w.id, w.pid, error)) return false;
      t.windows[me].child_windows.push_back(t.windows.back().id);
    }
  }
  return true;
}

class FixtureElement final : public Element {
 public:
  FixtureElement(std::shared_ptr<Tree> t, int n) : t_(std::move(t)), n_(n) {}

  Status props(Props* out) override {
    if (t_->call(n_, kHangProps)) return Status::timeout;
    *out = node().props;
    return Status::ok;
  }
  Status first_child(std::unique_ptr<Element>* out) override {
    if (t_->call(n_, kHangChildren)) return Status::timeout;
    if (node().children.empty()) return Status::none;
    *out = std::make_unique<FixtureElement>(t_, node().children.front());
    return Status::ok;
  }
  Status next_sibling(std::unique_ptr<Element>* out) override {
    if (t_->call(n_, kHangSiblings)) return Status::timeout;
    if (node().parent < 0) return Status::none;
    const auto& sib = t_->nodes[static_cast<size_t>(node().parent)].children;
    for (size_t i = 0; i + 1 < sib.size(); ++i)
      if (sib[i] == n_) {
        *out = std::make_unique<FixtureElement>(t_, sib[i + 1]);
        return Status::ok;
      }
    return Status::none;
  }
  Status parent(std::unique_ptr<Element>* out) override {
    if (t_->call(n_, 0)) return Status::timeout;
    if (node().parent < 0) return Status::none;
    *out = std::make_unique<FixtureElement>(t_, node().parent);
    return Status::ok;
  }
  Status value(std::u16string* out) override {
    if (t_->call(n_, kHangValue)) return Status::timeout;
    if (!node().has_value) return Status::failed;
    *out = node().value;
    return Status::ok;
  }
  Status text_count(int32_t* chars) override {
    if (t_->call(n_, kHangText)) return Status::timeout;
    if (!node().has_text) return Status::failed;
    *chars = static_cast<int32_t>(node().text_char_starts.size() - 1);
    return Status::ok;
  }
  Status text_selection(int32_t* start, int32_t* end) override {
    if (t_->call(n_, kHangText)) return Status::timeout;
    if (!node().has_text) return Status::failed;
    if (node().sel_start < 0) return Status::none;
    *start = node().sel_start;
    *end = node().sel_end;
    return Status::ok;
  }
  Status text_range(int32_t start, int32_t end, std::u16string* out) override {
    if (t_->call(n_, kHangText)) return Status::timeout;
    if (!node().has_text) return Status::failed;
    const auto& st = node().text_char_starts;
    const int32_t count = static_cast<int32_t>(st.size() - 1);
    if (start < 0) start = 0;
    if (end > count) end = count;
    if (end < start) end = start;
    *out = node().text.substr(st[static_cast<size_t>(start)], st[static_cast<size_t>(end)] - st[static_cast<size_t>(start)]);
    return Status::ok;
  }

 private:
  const Node& node() const { return t_->nodes[static_cast<size_t>(n_)]; }
  std::shared_ptr<Tree> t_;
  int n_;
};

class FixtureClient final : public Client {
 public:
  explicit FixtureClient(std::shared_ptr<Tree> t) : t_(std::move(t)) {}

  Status element_from_window(uint64_t window, std::unique_ptr<Element>* out) override {
    const Win* w = win(window);
    if (!w || w->element < 0) return Status::failed;
    *out = std::make_unique<FixtureElement>(t_, w->element);
    return Status::ok;
  }
  Status focused_element(uint64_t, std::unique_ptr<Element>* out) override {
    for (size_t i = 0; i < t_->nodes.size(); ++i)
      if (t_->nodes[i].props.focused) {
        *out = std::make_unique<FixtureElement>(t_, static_cast<int>(i));
        return Status::ok;
      }
    return Status::none;
  }
  int64_t window_pid(uint64_t window) override {
    const Win* w = win(window);
    return w ? w->pid : -1;
  }
  uint64_t root_window(uint64_t window) override {
    const Win* w = win(window);
    while (w && w->parent) w = win(w->parent);
    return w ? w->id : 0;
  }
  bool window_class(uint64_t window, std::string* cls, uint32_t* style) override {
    const Win* w = win(window);
    if (!w) return false;
    *cls = w->cls;
    *style = w->style;
    return true;
  }
  std::vector<uint64_t> visible_child_windows(uint64_t window) override {
    std::vector<uint64_t> out;
    if (const Win* w = win(window))
      for (uint64_t c : w->child_windows)
        if (win(c)->visible) out.push_back(c);
    return out;
  }

 private:
  const Win* win(uint64_t id) const {
    auto it = t_->window_index.find(id);
    return it == t_->window_index.end() ? nullptr : &t_->windows[it->second];
  }
  std::shared_ptr<Tree> t_;
};

}  // namespace

const char* control_kind_name(int32_t type) {
  if (type < kTypeFirst || type > kTypeLast) return "custom";
  return kKinds[type - kTypeFirst];
}

int32_t control_type_of(const std::string& name) {
  for (int32_t i = 0; i <= kTypeLast - kTypeFirst; ++i)
    if (name == kKinds[i]) return kTypeFirst + i;
  return 0;
}

std::unique_ptr<Client> open_fixture_client(const json::Value& tree, uint32_t timeout_ms, SpendFn spend, void* user,
                                            std::string* error) {
  std::string dummy;
  if (!error) error = &dummy;
  auto t = std::make_shared<Tree>();
  t->timeout_ms = timeout_ms;
  t->spend = spend;
  t->user = user;
  const json::Value* ws = tree.find("windows");
  if (!ws || !ws->is_array()) {
    *error = "no windows";
    return nullptr;
  }
  for (const auto& w : ws->as_array())
    if (!add_window(*t, w, 0, -1, error)) return nullptr;
  return std::make_unique<FixtureClient>(std::move(t));
}

}  // namespace quil::uia
