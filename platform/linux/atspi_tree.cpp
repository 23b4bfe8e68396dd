// The accessibility tree through AT-SPI (libatspi on the session's accessibility bus).
//
// What maps onto the interface, and how:
// - Roles become control types in one table (push button -> button, text -> edit or, multi-line,
//   document, password text -> edit with the password property, ...); others are custom.
// - Off-screen and enabled come from the SHOWING and SENSITIVE states; rectangles from the screen
//   extents; the value from the text (editable texts) or the value interface (sliders, spinners).
// - A window of the window system becomes its program's frame: the program by the window's
//   _NET_WM_PID, the frame by the window's title (else the active frame, else the first).
// - The focused element is the FOCUSED one in that program, searched through its shown frames.
// - AT-SPI elements have no native window of their own: Props::window is 0, so the callers find
//   inside and outside by process id.
// - Time-outs: atspi_set_timeout for every call; a call that got no answer reports Status::timeout.
// - libatspi keeps one connection to the accessibility bus per process, and GTK's accessibility
//   bridge answers other programs' readers on that same connection. In a GTK program (the desktop
//   program hosts in-process) every use of libatspi therefore runs on the program's main context,
//   where the bridge and the toolkit live: the client's calls are handed there and waited for.
//   Elsewhere libatspi runs on the calling thread with a context of its own.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <atspi/atspi.h>
// Xlib names its result type Status; ours is quil::uia::Status.
#undef Status

#include <dlfcn.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "quil/platform/desktop.h"
#include "quil/platform/ui_tree.h"
#include "quil/platform/x11_display.h"
#include "x11_props.h"

namespace quil::uia {
namespace {

constexpr int kFocusSearchLimit = 5000;

// libatspi's own main context: its messages are dispatched only where we read (never by a GTK main
// loop of the program we live in, on another thread; libatspi is not thread-safe).
GMainContext* g_atspi_context = nullptr;

// How a failed call ended: a time-out when the bus gave up waiting for the program.
Status status_of(GError* e) {
  if (!e) return Status::ok;
  const char* m = e->message ? e->message : "";
  const bool timeout = std::strstr(m, "NoReply") || std::strstr(m, "imeout") || std::strstr(m, "timed out") ||
                       std::strstr(m, "did not receive a reply");
  g_error_free(e);
  return timeout ? Status::timeout : Status::failed;
}

std::u16string utf8_to_u16(const char* s) {
  std::u16string out;
  if (!s) return out;
  glong n = 0;
  gunichar2* u = g_utf8_to_utf16(s, -1, nullptr, &n, nullptr);
  if (u) {
    out.assign(reinterpret_cast<const char16_t*>(u), static_cast<size_t>(n));
    g_free(u);
  }
  return out;
}

int32_t type_of_role(AtspiRole role, bool multi_line) {
  switch (role) {
    case ATSPI_ROLE_PUSH_BUTTON:
    case ATSPI_ROLE_TOGGLE_BUTTON: return kTypeButton;
    case ATSPI_ROLE_TEXT:
    case ATSPI_ROLE_ENTRY: return multi_line ? kTypeDocument : kTypeEdit;
    case ATSPI_ROLE_PASSWORD_TEXT: return kTypeEdit;
    case ATSPI_ROLE_DOCUMENT_FRAME:
    case ATSPI_ROLE_DOCUMENT_TEXT:
    case ATSPI_ROLE_DOCUMENT_WEB:
    case ATSPI_ROLE_DOCUMENT_EMAIL:
    case ATSPI_ROLE_DOCUMENT_SPREADSHEET:
    case ATSPI_ROLE_DOCUMENT_PRESENTATION: return kTypeDocument;
    case ATSPI_ROLE_CHECK_BOX:
    case ATSPI_ROLE_CHECK_MENU_ITEM: return kTypeCheckBox;
    case ATSPI_ROLE_RADIO_BUTTON:
    case ATSPI_ROLE_RADIO_MENU_ITEM: return kTypeRadioButton;
    case ATSPI_ROLE_COMBO_BOX: return kTypeComboBox;
    case ATSPI_ROLE_LINK: return kTypeHyperlink;
    case ATSPI_ROLE_MENU_ITEM: return kTypeMenuItem;
    case ATSPI_ROLE_MENU: return kTypeMenu;
    case ATSPI_ROLE_MENU_BAR: return kTypeMenuBar;
    case ATSPI_ROLE_PAGE_TAB: return kTypeTabItem;
    case ATSPI_ROLE_PAGE_TAB_LIST: return kTypeTab;
    case ATSPI_ROLE_LIST_ITEM: return kTypeListItem;
    case ATSPI_ROLE_LIST:
    case ATSPI_ROLE_LIST_BOX: return kTypeList;
    case ATSPI_ROLE_TREE_ITEM: return kTypeTreeItem;
    case ATSPI_ROLE_TREE:
    case ATSPI_ROLE_TREE_TABLE: return kTypeTree;
    case ATSPI_ROLE_SLIDER: return kTypeSlider;
    case ATSPI_ROLE_SPIN_BUTTON: return kTypeSpinner;
    case ATSPI_ROLE_TABLE_CELL: return kTypeDataItem;
    case ATSPI_ROLE_FRAME:
    case ATSPI_ROLE_DIALOG:
    case ATSPI_ROLE_WINDOW: return kTypeWindow;
    case ATSPI_ROLE_LABEL:
    case ATSPI_ROLE_STATIC: return kTypeText;
    case ATSPI_ROLE_IMAGE:
    case ATSPI_ROLE_ICON: return kTypeImage;
    default: return kTypeCustom;
  }
}

// The interfaces an element offers, read once per property read.
struct Ifaces {
  bool text = false, value = false, component = false;
};
Ifaces ifaces_of(AtspiAccessible* a) {
  Ifaces out;
  GArray* ifs = atspi_accessible_get_interfaces(a);
  if (!ifs) return out;
  for (guint i = 0; i < ifs->len; ++i) {
    gchar* n = g_array_index(ifs, gchar*, i);
    out.text |= std::strcmp(n, "Text") == 0;
    out.value |= std::strcmp(n, "Value") == 0;
    out.component |= std::strcmp(n, "Component") == 0;
    g_free(n);
  }
  g_array_free(ifs, TRUE);
  return out;
}

class AtspiElement final : public Element {
 public:
  // Takes one reference of `a`; `parent` (may be null) with the index of `a` in it.
  AtspiElement(AtspiAccessible* a, AtspiAccessible* parent, int index, int64_t pid, int siblings = -1)
      : a_(a), parent_(parent), index_(index), pid_(pid), siblings_(siblings) {
    if (parent_) g_object_ref(parent_);
  }
  ~AtspiElement() override {
    g_object_unref(a_);
    if (parent_) g_object_unref(parent_);
  }

  Status props(Props* out) override {
    *out = Props{};
    GError* e = nullptr;
    const AtspiRole role = atspi_accessible_get_role(a_, &e);
    if (Status st = status_of(e); st != Status::ok) return st;
    AtspiStateSet* states = atspi_accessible_get_state_set(a_);
    auto has = [&](AtspiStateType t) { return states && atspi_state_set_contains(states, t); };
    const bool multi = has(ATSPI_STATE_MULTI_LINE);
    out->type_ok = true;
    out->control_type = type_of_role(role, multi);
    gchar* name = atspi_accessible_get_name(a_, &e);
    if (Status st = status_of(e); st == Status::timeout) {
      if (states) g_object_unref(states);
      return st;
    }
    if (name) {
      out->name = name;
      g_free(name);
    }
    out->focused = has(ATSPI_STATE_FOCUSED);
    out->password = role == ATSPI_ROLE_PASSWORD_TEXT ? Tri::yes : Tri::no;
    out->selected = has(ATSPI_STATE_SELECTED) && role != ATSPI_ROLE_PAGE_TAB_LIST;
    if (has(ATSPI_STATE_CHECKABLE) || role == ATSPI_ROLE_CHECK_BOX || role == ATSPI_ROLE_RADIO_BUTTON ||
        role == ATSPI_ROLE_TOGGLE_BUTTON || role == ATSPI_ROLE_CHECK_MENU_ITEM || role == ATSPI_ROLE_RADIO_MENU_ITEM)
      out->toggle = has(ATSPI_STATE_INDETERMINATE) ? 2 : has(ATSPI_STATE_CHECKED) ? 1 : 0;
    if (has(ATSPI_STATE_EXPANDABLE)) out->expand = has(ATSPI_STATE_EXPANDED) ? 1 : 0;
    out->offscreen = has(ATSPI_STATE_SHOWING) ? Tri::no : Tri::yes;
    out->enabled = has(ATSPI_STATE_SENSITIVE) ? Tri::yes : Tri::no;
    const Ifaces ifs = ifaces_of(a_);
    const bool text = ifs.text, value = ifs.value;
    const bool editable = has(ATSPI_STATE_EDITABLE);
    const bool field = out->control_type == kTypeEdit || out->control_type == kTypeDocument ||
                       out->control_type == kTypeComboBox || out->control_type == kTypeSpinner;
    out->value_pattern = value || (text && field);
    out->text_pattern = text && field;
    if (out->value_pattern) out->readonly = (text && !editable && !value) ? Tri::yes : Tri::no;
    if (states) g_object_unref(states);
    if (ifs.component) {
      AtspiRect* r = atspi_component_get_extents(ATSPI_COMPONENT(a_), ATSPI_COORD_TYPE_SCREEN, &e);
      if (Status st = status_of(e); st == Status::timeout) {
        if (r) g_free(r);
        return st;
      }
      if (r) {
        out->rect_ok = true;
        out->left = r->x;
        out->top = r->y;
        out->right = double(r->x) + r->width;
        out->bottom = double(r->y) + r->height;
        g_free(r);
      }
    }
    out->pid = pid_;
    return Status::ok;
  }

  Status first_child(std::unique_ptr<Element>* out) override { return child(a_, 0, pid_, out); }

  Status next_sibling(std::unique_ptr<Element>* out) override {
    if (!parent_) return Status::none;
    return child(parent_, index_ + 1, pid_, out, siblings_);
  }

  Status parent(std::unique_ptr<Element>* out) override {
    GError* e = nullptr;
    AtspiAccessible* p = atspi_accessible_get_parent(a_, &e);
    if (Status st = status_of(e); st != Status::ok) return st;
    if (!p) return Status::none;
    const gint role = atspi_accessible_get_role(p, nullptr);
    if (role == ATSPI_ROLE_DESKTOP_FRAME) {
      g_object_unref(p);
      return Status::none;
    }
    const gint idx = atspi_accessible_get_index_in_parent(p, nullptr);
    AtspiAccessible* pp = atspi_accessible_get_parent(p, nullptr);
    *out = std::make_unique<AtspiElement>(p, pp, idx, pid_);
    if (pp) g_object_unref(pp);
    return Status::ok;
  }

  Status value(std::u16string* out) override {
    GError* e = nullptr;
    if (AtspiText* t = atspi_accessible_get_text_iface(a_)) {
      const gint n = atspi_text_get_character_count(t, &e);
      if (Status st = status_of(e); st != Status::ok) return g_object_unref(t), st;
      gchar* s = atspi_text_get_text(t, 0, n, &e);
      g_object_unref(t);
      if (Status st = status_of(e); st != Status::ok) return g_free(s), st;
      *out = utf8_to_u16(s);
      g_free(s);
      return Status::ok;
    }
    if (AtspiValue* v = atspi_accessible_get_value_iface(a_)) {
      const gdouble d = atspi_value_get_current_value(v, &e);
      g_object_unref(v);
      if (Status st = status_of(e); st != Status::ok) return st;
      char buf[64];
      std::snprintf(buf, sizeof buf, "%g", d);
      *out = utf8_to_u16(buf);
      return Status::ok;
    }
    return Status::failed;
  }

  Status text_count(int32_t* chars) override {
    AtspiText* t = atspi_accessible_get_text_iface(a_);
    if (!t) return Status::failed;
    GError* e = nullptr;
    *chars = atspi_text_get_character_count(t, &e);
    g_object_unref(t);
    return status_of(e);
  }

  Status text_selection(int32_t* start, int32_t* end) override {
    AtspiText* t = atspi_accessible_get_text_iface(a_);
    if (!t) return Status::failed;
    GError* e = nullptr;
    const gint n = atspi_text_get_n_selections(t, &e);
    Status st = status_of(e);
    if (st == Status::ok && n > 0) {
      AtspiRange* r = atspi_text_get_selection(t, 0, &e);
      st = status_of(e);
      if (st == Status::ok && r) {
        *start = r->start_offset < r->end_offset ? r->start_offset : r->end_offset;
        *end = r->start_offset < r->end_offset ? r->end_offset : r->start_offset;
      }
      if (r) g_free(r);
      g_object_unref(t);
      return st;
    }
    if (st != Status::ok) return g_object_unref(t), st;
    const gint caret = atspi_text_get_caret_offset(t, &e);
    g_object_unref(t);
    st = status_of(e);
    if (st != Status::ok) return st;
    if (caret < 0) return Status::none;
    *start = *end = caret;
    return Status::ok;
  }

  Status text_range(int32_t start, int32_t end, std::u16string* out) override {
    AtspiText* t = atspi_accessible_get_text_iface(a_);
    if (!t) return Status::failed;
    GError* e = nullptr;
    gchar* s = atspi_text_get_text(t, start, end, &e);
    g_object_unref(t);
    Status st = status_of(e);
    if (st == Status::ok) *out = utf8_to_u16(s);
    g_free(s);
    return st;
  }

  AtspiAccessible* raw() const { return a_; }

 private:
  // The child at `index`; `known` is the parent's child count when the caller read it already (a
  // walk over siblings asks once per parent, not once per sibling).
  static Status child(AtspiAccessible* parent, int index, int64_t pid, std::unique_ptr<Element>* out,
                      int known = -1) {
    GError* e = nullptr;
    const gint n = known >= 0 ? known : atspi_accessible_get_child_count(parent, &e);
    if (Status st = status_of(e); st != Status::ok) return st;
    if (index >= n) return Status::none;
    AtspiAccessible* c = atspi_accessible_get_child_at_index(parent, index, &e);
    if (Status st = status_of(e); st != Status::ok) return st;
    if (!c) return Status::none;
    *out = std::make_unique<AtspiElement>(c, parent, index, pid, n);
    return Status::ok;
  }

  AtspiAccessible* a_;
  AtspiAccessible* parent_;
  int index_;
  int64_t pid_;  // the program's, known from where the element was reached
  int siblings_;  // the parent's child count when it was read with this element; -1 unknown
};

class AtspiClient final : public Client {
 public:
  explicit AtspiClient(Display* dpy) : dpy_(dpy) {
    net_wm_pid_ = XInternAtom(dpy_, "_NET_WM_PID", False);
    net_wm_name_ = XInternAtom(dpy_, "_NET_WM_NAME", False);
    utf8_ = XInternAtom(dpy_, "UTF8_STRING", False);
  }
  ~AtspiClient() override { xdisplay::close(dpy_); }

  Status element_from_window(uint64_t window, std::unique_ptr<Element>* out) override {
    catch_up();
    AtspiAccessible* app = nullptr;
    if (Status st = app_of(window, &app); st != Status::ok) return st;
    const std::string title = window_title(client_window(window));
    GError* e = nullptr;
    const gint n = atspi_accessible_get_child_count(app, &e);
    if (Status st = status_of(e); st != Status::ok) return g_object_unref(app), st;
    int pick = -1, active = -1, shown = -1;
    for (gint i = 0; i < n && pick < 0; ++i) {
      AtspiAccessible* f = atspi_accessible_get_child_at_index(app, i, &e);
      if (Status st = status_of(e); st != Status::ok) return g_object_unref(app), st;
      if (!f) continue;
      gchar* name = atspi_accessible_get_name(f, nullptr);
      AtspiStateSet* s = atspi_accessible_get_state_set(f);
      if (name && !title.empty() && title == name) pick = i;
      if (s && atspi_state_set_contains(s, ATSPI_STATE_ACTIVE) && active < 0) active = i;
      if (s && atspi_state_set_contains(s, ATSPI_STATE_SHOWING) && shown < 0) shown = i;
      g_free(name);
      if (s) g_object_unref(s);
      g_object_unref(f);
    }
    if (pick < 0) pick = active >= 0 ? active : shown >= 0 ? shown : (n > 0 ? 0 : -1);
    if (pick < 0) {
      g_object_unref(app);
      return Status::failed;
    }
    AtspiAccessible* f = atspi_accessible_get_child_at_index(app, pick, &e);
    Status st = status_of(e);
    if (st == Status::ok && f) *out = std::make_unique<AtspiElement>(f, app, pick, window_pid(window));
    else if (st == Status::ok) st = Status::failed;
    g_object_unref(app);
    return st;
  }

  Status focused_element(uint64_t front, std::unique_ptr<Element>* out) override {
    catch_up();
    AtspiAccessible* app = nullptr;
    if (Status st = app_of(front, &app); st != Status::ok) return st;
    int budget = kFocusSearchLimit;
    AtspiAccessible* found = nullptr;
    Status st = find_focused(app, &found, &budget, 0);
    g_object_unref(app);
    if (st != Status::ok) return st;
    if (!found) return Status::none;
    GError* e = nullptr;
    AtspiAccessible* p = atspi_accessible_get_parent(found, &e);
    status_of(e);
    const gint idx = p ? atspi_accessible_get_index_in_parent(found, nullptr) : -1;
    *out = std::make_unique<AtspiElement>(found, p, idx, window_pid(front));
    if (p) g_object_unref(p);
    return Status::ok;
  }

  int64_t window_pid(uint64_t window) override {
    const Window w = client_window(window);
    const long pid = w ? pid_property(w) : 0;
    return pid > 0 ? pid : -1;
  }

  uint64_t root_window(uint64_t window) override {
    Window root = 0, parent = 0, *kids = nullptr;
    unsigned n = 0;
    Window cur = static_cast<Window>(window);
    for (int depth = 0; depth < 64 && cur; ++depth) {
      if (!XQueryTree(dpy_, cur, &root, &parent, &kids, &n)) return 0;
      if (kids) XFree(kids);
      if (parent == root || parent == 0) return cur;
      cur = parent;
    }
    return 0;
  }

 private:
  // The changes programs announced since the last reading (states, children, names) reach
  // libatspi's copy of their trees only when its messages are dispatched: do so before each reading.
  static void catch_up() {
    GMainContext* c = g_atspi_context;
    if (!c) return;  // on the program's main context, whose loop dispatches them
    for (int i = 0; i < 10000 && g_main_context_pending(c); ++i) g_main_context_iteration(c, FALSE);
  }

  Status find_focused(AtspiAccessible* a, AtspiAccessible** found, int* budget, int depth) {
    if (--*budget < 0 || depth > 64) return Status::ok;
    GError* e = nullptr;
    const gint n = atspi_accessible_get_child_count(a, &e);
    if (Status st = status_of(e); st != Status::ok) return st;
    for (gint i = 0; i < n && !*found; ++i) {
      AtspiAccessible* c = atspi_accessible_get_child_at_index(a, i, &e);
      if (Status st = status_of(e); st != Status::ok) return st;
      if (!c) continue;
      AtspiStateSet* s = atspi_accessible_get_state_set(c);
      const bool showing = s && atspi_state_set_contains(s, ATSPI_STATE_SHOWING);
      const bool focused = s && atspi_state_set_contains(s, ATSPI_STATE_FOCUSED);
      if (s) g_object_unref(s);
      if (focused) {
        *found = c;
        return Status::ok;
      }
      Status st = showing ? find_focused(c, found, budget, depth + 1) : Status::ok;
      g_object_unref(c);
      if (st != Status::ok) return st;
    }
    return Status::ok;
  }

  // The program's application element of a window, by process id.
  Status app_of(uint64_t window, AtspiAccessible** app) {
    const int64_t pid = window_pid(window);
    if (pid <= 0) return Status::failed;
    AtspiAccessible* desk = atspi_get_desktop(0);
    if (!desk) return Status::failed;
    GError* e = nullptr;
    const gint n = atspi_accessible_get_child_count(desk, &e);
    if (Status st = status_of(e); st != Status::ok) return g_object_unref(desk), st;
    Status result = Status::failed;
    for (gint i = 0; i < n && result == Status::failed; ++i) {
      AtspiAccessible* a = atspi_accessible_get_child_at_index(desk, i, nullptr);
      if (!a) continue;
      GError* pe = nullptr;
      const guint p = atspi_accessible_get_process_id(a, &pe);
      if (status_of(pe) == Status::ok && static_cast<int64_t>(p) == pid) {
        *app = a;
        result = Status::ok;
      } else {
        g_object_unref(a);
      }
    }
    g_object_unref(desk);
    return result;
  }

  long pid_property(Window w) {
    return static_cast<long>(x11::card32_property(dpy_, w, net_wm_pid_, XA_CARDINAL).value_or(0));
  }

  // The window that carries the program's properties: the window itself or, under a window
  // manager's frame, a child or grandchild of it.
  Window client_window(uint64_t window) {
    const Window w = static_cast<Window>(window);
    if (!w || pid_property(w) > 0) return w;
    Window r = 0, p = 0, *kids = nullptr;
    unsigned n = 0;
    Window found = w;
    if (XQueryTree(dpy_, w, &r, &p, &kids, &n)) {
      for (unsigned i = 0; i < n && found == w; ++i) {
        if (pid_property(kids[i]) > 0) {
          found = kids[i];
          continue;
        }
        Window r2 = 0, p2 = 0, *grand = nullptr;
        unsigned m = 0;
        if (XQueryTree(dpy_, kids[i], &r2, &p2, &grand, &m)) {
          for (unsigned j = 0; j < m && found == w; ++j)
            if (pid_property(grand[j]) > 0) found = grand[j];
          if (grand) XFree(grand);
        }
      }
      if (kids) XFree(kids);
    }
    return found;
  }

  std::string window_title(Window w) { return x11::bytes_property(dpy_, w, net_wm_name_, utf8_, 256).value_or(""); }

  Display* dpy_;
  Atom net_wm_pid_ = 0, net_wm_name_ = 0, utf8_ = 0;
};

// Whether this process is a GTK program that has opened its display: its main loop then dispatches
// the default main context, and its accessibility bridge shares libatspi's connection.
bool in_gtk_program() {
  using DefaultDisplay = void* (*)();
  auto f = reinterpret_cast<DefaultDisplay>(dlsym(RTLD_DEFAULT, "gdk_display_get_default"));
  return f && f();
}

// Runs `f` on the default main context (the program's main thread) and waits up to `limit` for it;
// nothing when it did not run in time. The task may then still run later: whatever it touches it
// holds itself, and what it returns is dropped.
template <class R>
std::optional<R> on_main(std::function<R()> f, std::chrono::milliseconds limit) {
  struct Call {
    std::function<R()> f;
    std::mutex m;
    std::condition_variable cv;
    std::optional<R> result;
  };
  // Called from the loop of the main context itself: nobody else would run it.
  if (g_main_context_is_owner(g_main_context_default())) return f();
  auto call = std::make_shared<Call>();
  call->f = std::move(f);
  // An idle source, never g_main_context_invoke: that runs the task on this thread whenever the
  // main thread is between two iterations.
  GSource* src = g_idle_source_new();
  g_source_set_priority(src, G_PRIORITY_DEFAULT);
  g_source_set_callback(
      src,
      [](gpointer data) -> gboolean {
        auto& c = *static_cast<std::shared_ptr<Call>*>(data);
        R r = c->f();
        c->f = nullptr;
        std::lock_guard<std::mutex> l(c->m);
        c->result = std::move(r);
        c->cv.notify_all();
        return G_SOURCE_REMOVE;
      },
      new std::shared_ptr<Call>(call), [](gpointer data) { delete static_cast<std::shared_ptr<Call>*>(data); });
  g_source_attach(src, g_main_context_default());
  g_source_unref(src);
  std::unique_lock<std::mutex> l(call->m);
  call->cv.wait_for(l, limit, [&] { return call->result.has_value(); });
  return std::move(call->result);
}

// Something owned on the main context is also released there.
template <class T>
std::shared_ptr<T> owned_on_main(std::unique_ptr<T> p) {
  return std::shared_ptr<T>(p.release(), [](T* t) {
    if (!t) return;
    std::function<bool()> release = [t] {
      delete t;
      return true;
    };
    GSource* src = g_idle_source_new();
    g_source_set_callback(
        src,
        [](gpointer data) -> gboolean {
          (*static_cast<std::function<bool()>*>(data))();
          return G_SOURCE_REMOVE;
        },
        new std::function<bool()>(std::move(release)),
        [](gpointer data) { delete static_cast<std::function<bool()>*>(data); });
    g_source_attach(src, g_main_context_default());
    g_source_unref(src);
  });
}

template <class F>
Status element_on_main(F f, std::chrono::milliseconds limit, std::unique_ptr<Element>* out);

// An element whose every call runs on the main context.
class MainElement final : public Element {
 public:
  MainElement(std::shared_ptr<Element> inner, std::chrono::milliseconds limit)
      : inner_(std::move(inner)), limit_(limit) {}

  Status props(Props* out) override {
    return value_of<Props>([](Element& e, Props* p) { return e.props(p); }, out);
  }
  Status first_child(std::unique_ptr<Element>* out) override {
    return element_of([](Element& e, std::unique_ptr<Element>* o) { return e.first_child(o); }, out);
  }
  Status next_sibling(std::unique_ptr<Element>* out) override {
    return element_of([](Element& e, std::unique_ptr<Element>* o) { return e.next_sibling(o); }, out);
  }
  Status parent(std::unique_ptr<Element>* out) override {
    return element_of([](Element& e, std::unique_ptr<Element>* o) { return e.parent(o); }, out);
  }
  Status value(std::u16string* out) override {
    return value_of<std::u16string>([](Element& e, std::u16string* v) { return e.value(v); }, out);
  }
  Status text_count(int32_t* chars) override {
    return value_of<int32_t>([](Element& e, int32_t* n) { return e.text_count(n); }, chars);
  }
  Status text_selection(int32_t* start, int32_t* end) override {
    std::pair<int32_t, int32_t> both{*start, *end};
    Status st = value_of<std::pair<int32_t, int32_t>>(
        [](Element& e, std::pair<int32_t, int32_t>* b) { return e.text_selection(&b->first, &b->second); }, &both);
    *start = both.first;
    *end = both.second;
    return st;
  }
  Status text_range(int32_t start, int32_t end, std::u16string* out) override {
    return value_of<std::u16string>([start, end](Element& e, std::u16string* t) { return e.text_range(start, end, t); },
                                    out);
  }

 private:
  template <class V, class F>
  Status value_of(F f, V* out) {
    auto inner = inner_;
    V start = *out;
    auto r = on_main<std::pair<Status, V>>(
        [inner, f, start]() mutable {
          V v = std::move(start);
          Status st = f(*inner, &v);
          return std::pair<Status, V>(st, std::move(v));
        },
        limit_);
    if (!r) return Status::timeout;
    *out = std::move(r->second);
    return r->first;
  }
  template <class F>
  Status element_of(F f, std::unique_ptr<Element>* out) {
    auto inner = inner_;
    return element_on_main([inner, f](std::unique_ptr<Element>* e) { return f(*inner, e); }, limit_, out);
  }

  std::shared_ptr<Element> inner_;
  std::chrono::milliseconds limit_;
};

// `f` (which makes an element) on the main context; the element it made, as one of those above.
template <class F>
Status element_on_main(F f, std::chrono::milliseconds limit, std::unique_ptr<Element>* out) {
  auto r = on_main<std::pair<Status, std::shared_ptr<Element>>>(
      [f]() {
        std::unique_ptr<Element> e;
        Status st = f(&e);
        return std::pair<Status, std::shared_ptr<Element>>(st, owned_on_main(std::move(e)));
      },
      limit);
  if (!r) return Status::timeout;
  if (r->second) *out = std::make_unique<MainElement>(std::move(r->second), limit);
  return r->first;
}

// A client whose every call runs on the main context.
class MainClient final : public Client {
 public:
  MainClient(std::unique_ptr<Client> inner, std::chrono::milliseconds limit)
      : inner_(owned_on_main(std::move(inner))), limit_(limit) {}

  Status element_from_window(uint64_t window, std::unique_ptr<Element>* out) override {
    return element_of([window](Client& c, std::unique_ptr<Element>* o) { return c.element_from_window(window, o); },
                      out);
  }
  Status focused_element(uint64_t front, std::unique_ptr<Element>* out) override {
    return element_of([front](Client& c, std::unique_ptr<Element>* o) { return c.focused_element(front, o); }, out);
  }
  int64_t window_pid(uint64_t window) override {
    auto inner = inner_;
    return on_main<int64_t>([inner, window] { return inner->window_pid(window); }, limit_).value_or(-1);
  }
  uint64_t root_window(uint64_t window) override {
    auto inner = inner_;
    return on_main<uint64_t>([inner, window] { return inner->root_window(window); }, limit_).value_or(0);
  }

 private:
  template <class F>
  Status element_of(F f, std::unique_ptr<Element>* out) {
    auto inner = inner_;
    return element_on_main([inner, f](std::unique_ptr<Element>* e) { return f(*inner, e); }, limit_, out);
  }

  std::shared_ptr<Client> inner_;
  std::chrono::milliseconds limit_;
};

// libatspi started, dispatched on `context` (null: the default main context, whose loop runs it) and
// listening for the changes that keep its copy of the programs' trees current; atspi_init's result.
int start_atspi(GMainContext* context) {
  // Without an accessibility bus libatspi ends the process at its next call: nothing more here then.
  const int started = atspi_init();
  if (started != 0) return started;
  if (context) {
    g_atspi_context = context;
    atspi_set_main_context(context);
  }
  // Programs announce changes only while someone listens.
  static const char* const kinds[] = {"object:state-changed", "object:children-changed", "object:property-change"};
  // The listener owns each event it is handed (the const in libatspi's type notwithstanding).
  AtspiEventListener* l = atspi_event_listener_new_simple(
      [](const AtspiEvent* e) { g_boxed_free(ATSPI_TYPE_EVENT, const_cast<AtspiEvent*>(e)); }, nullptr);
  for (const char* k : kinds) atspi_event_listener_register(l, k, nullptr);
  return 0;
}

bool has_bus_property(Display* dpy) {
  const Atom a = XInternAtom(dpy, "AT_SPI_BUS", True);
  if (a == 0) return false;
  Atom type = 0;
  int format = 0;
  unsigned long n = 0, after = 0;
  unsigned char* data = nullptr;
  const bool found = XGetWindowProperty(dpy, DefaultRootWindow(dpy), a, 0, 1024, False, AnyPropertyType, &type,
                                        &format, &n, &after, &data) == Success &&
                     data && n > 0;
  if (data) XFree(data);
  return found;
}

}  // namespace

std::unique_ptr<Client> open_atspi_client(const char* display, uint32_t timeout_ms) {
  Display* dpy = xdisplay::open(display);
  if (!dpy) return nullptr;
  quil::desk::quiet_x_errors();  // a window that vanishes while we read it is no reason to end
  // Without a session bus libdbus would launch one of its own (and leave it running); the
  // accessibility bus is reached through the session bus or the display's AT_SPI_BUS property.
  const char* session = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (!(session && *session) && !has_bus_property(dpy)) {
    xdisplay::close(dpy);
    return nullptr;
  }
  static std::once_flag once;
  static int started = -1;
  static bool on_main_context = false;
  // libatspi keeps one connection per process; it starts once, on the session bus of that moment.
  std::call_once(once, [] {
    on_main_context = in_gtk_program();
    if (on_main_context) {
      // The connection stays on the main context, where the toolkit's bridge serves it.
      started = on_main<int>([] { return start_atspi(nullptr); }, std::chrono::seconds(30)).value_or(-1);
      return;
    }
    started = start_atspi(g_main_context_new());
  });
  if (started != 0) {
    xdisplay::close(dpy);
    return nullptr;
  }
  if (on_main_context) {
    const auto limit = std::chrono::milliseconds(std::max<uint32_t>(2000, timeout_ms * 10));
    const bool reached = on_main<bool>(
                             [timeout_ms] {
                               atspi_set_timeout(static_cast<gint>(timeout_ms), static_cast<gint>(timeout_ms) * 4);
                               AtspiAccessible* desk = atspi_get_desktop(0);
                               if (desk) g_object_unref(desk);
                               return desk != nullptr;
                             },
                             limit)
                             .value_or(false);
    if (!reached) {
      xdisplay::close(dpy);
      return nullptr;
    }
    return std::make_unique<MainClient>(std::make_unique<AtspiClient>(dpy), limit);
  }
  atspi_set_timeout(static_cast<gint>(timeout_ms), static_cast<gint>(timeout_ms) * 4);
  AtspiAccessible* desk = atspi_get_desktop(0);
  if (!desk) {
    xdisplay::close(dpy);
    return nullptr;
  }
  g_object_unref(desk);
  return std::make_unique<AtspiClient>(dpy);
}

}  // namespace quil::uia
