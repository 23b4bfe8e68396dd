#pragma once
// The accessibility tree of other programs' windows: what the host needs to tell an AI agent which
// field has the keyboard focus and what the window in front holds. Two implementations sit behind
// one interface:
// - AT-SPI (libatspi over the session's accessibility bus) for real windows. Elements are reached
//   through their parents; a call that gets no answer within the client's time-out returns
//   Status::timeout. AT-SPI counts text in characters; the text calls here do too, and the caller
//   converts to UTF-16 units from the texts it reads.
// - JSON fixture trees, for what a real application rarely does on cue: hundreds of elements, deep
//   nesting, properties that cannot be read, calls that hang (they cost time on the caller's clock
//   and then time out).
//
// Control types are the numbers of the platform the engine was first written for (50000 Button to
// 50040 AppBar); the AT-SPI client maps roles onto them in one table.
//
// A client and its elements belong to one thread (libatspi is not thread-safe).
//
//   auto c = quil::uia::open_atspi_client(":5", 500);
//   std::unique_ptr<quil::uia::Element> e;
//   if (c && c->element_from_window(front, &e) == quil::uia::Status::ok) {
//     quil::uia::Props p;
//     e->props(&p);   // kind, name, rectangle, states, in one read
//   }
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace quil::json {
class Value;
}

namespace quil::uia {

enum class Status : int8_t {
  ok = 0,
  none = 1,     // no such element (no child, no sibling, no focus)
  timeout = 2,  // the other program did not answer in time
  failed = 3,   // any other error
};

// A property that may be unreadable.
enum class Tri : int8_t { unknown = -1, no = 0, yes = 1 };

// Control type numbers.
enum : int32_t {
  kTypeButton = 50000,
  kTypeCheckBox = 50002,
  kTypeComboBox = 50003,
  kTypeEdit = 50004,
  kTypeHyperlink = 50005,
  kTypeImage = 50006,
  kTypeListItem = 50007,
  kTypeList = 50008,
  kTypeMenu = 50009,
  kTypeMenuBar = 50010,
  kTypeMenuItem = 50011,
  kTypeRadioButton = 50013,
  kTypeSlider = 50015,
  kTypeSpinner = 50016,
  kTypeTab = 50018,
  kTypeTabItem = 50019,
  kTypeText = 50020,
  kTypeTree = 50023,
  kTypeTreeItem = 50024,
  kTypeCustom = 50025,
  kTypeDataItem = 50029,
  kTypeDocument = 50030,
  kTypeWindow = 50032,
  kTypePane = 50033,
  kTypeFirst = 50000,
  kTypeLast = 50040,
};

// The lower-case name of a control type ("button" .. "appbar"); "custom" for any other number.
const char* control_kind_name(int32_t type);
// The control type of a name (the reverse of control_kind_name); 0 for an unknown name.
int32_t control_type_of(const std::string& name);

// One read of an element's properties.
struct Props {
  bool type_ok = false;
  int32_t control_type = 0;
  std::string name;  // UTF-8
  bool rect_ok = false;
  double left = 0, top = 0, right = 0, bottom = 0;  // screen pixels
  bool focused = false;
  Tri password = Tri::unknown;
  uint64_t window = 0;  // the element's own native window; 0 when it has none
  Tri readonly = Tri::unknown;
  bool selected = false;
  int32_t toggle = -1;  // 0 off, 1 on, 2 neither
  int32_t expand = -1;  // 0 collapsed, 1 expanded, 2 partly expanded, 3 leaf; -1 none
  Tri offscreen = Tri::unknown;
  Tri enabled = Tri::unknown;
  bool control = true;  // belongs to the control view
  bool value_pattern = false;
  bool text_pattern = false;
  int64_t pid = -1;
};

class Element {
 public:
  virtual ~Element() = default;
  virtual Status props(Props* out) = 0;
  // The raw tree.
  virtual Status first_child(std::unique_ptr<Element>* out) = 0;
  virtual Status next_sibling(std::unique_ptr<Element>* out) = 0;
  virtual Status parent(std::unique_ptr<Element>* out) = 0;
  // The value as the value pattern gives it.
  virtual Status value(std::u16string* out) = 0;
  // The text pattern, in characters: the whole length, the selection (start == end: the caret;
  // none: no caret), and the characters [start, end).
  virtual Status text_count(int32_t* chars) = 0;
  virtual Status text_selection(int32_t* start, int32_t* end) = 0;
  virtual Status text_range(int32_t start, int32_t end, std::u16string* out) = 0;
};

class Client {
 public:
  virtual ~Client() = default;
  // The element of a top-level window (an id of the window system).
  virtual Status element_from_window(uint64_t window, std::unique_ptr<Element>* out) = 0;
  // The element with the keyboard focus; `front` is the window in front (AT-SPI looks for the
  // focused element in that window's program).
  virtual Status focused_element(uint64_t front, std::unique_ptr<Element>* out) = 0;
  // The process of a window; -1 when it cannot be read.
  virtual int64_t window_pid(uint64_t window) = 0;
  // The top-level window a native window belongs to (itself for a top-level one); 0 when unknown.
  virtual uint64_t root_window(uint64_t window) = 0;
  // Class name and style bits of a native window; false without one.
  virtual bool window_class(uint64_t window, std::string* cls, uint32_t* style) {
    (void)window, (void)cls, (void)style;
    return false;
  }
  // An edit control's selection as its get-selection message answers it (low word start, high word
  // end); false when the window did not answer within `timeout_ms`.
  virtual bool edit_selection(uint64_t window, uint32_t timeout_ms, uint32_t* answer) {
    (void)window, (void)timeout_ms, (void)answer;
    return false;
  }
  // The visible child windows of a native window, in order.
  virtual std::vector<uint64_t> visible_child_windows(uint64_t window) {
    (void)window;
    return {};
  }
};

// The AT-SPI client on the session's accessibility bus, with the X display that tells windows'
// processes (null: $DISPLAY); null when either cannot be reached. Every call gives up after
// `timeout_ms`.
std::unique_ptr<Client> open_atspi_client(const char* display, uint32_t timeout_ms);

// A fixture tree (format in ui_fixture.cpp). `spend` is called with the microseconds a call costs
// (elements' "cost_us", and the time-out for a call that hangs), so that a test clock moves; it may
// be null. Null when the tree is not of the fixture's form; `error` says why.
using SpendFn = void (*)(void* user, uint64_t us);
std::unique_ptr<Client> open_fixture_client(const json::Value& tree, uint32_t timeout_ms, SpendFn spend, void* user,
                                            std::string* error);

}  // namespace quil::uia
