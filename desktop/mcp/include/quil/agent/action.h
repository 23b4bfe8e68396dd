#pragma once
// The action vocabulary of the `act` tool: one step is an `Action`, a tagged record of 23 kinds whose
// JSON name stands in the member "action" and whose fields stand beside it:
//
//   {"action": "left_click", "ref": 3}
//   {"action": "scroll", "scroll_direction": "down", "scroll_amount": 5, "coordinate": [640, 400]}
//   ["zoom", [0, 0, 10, 10], null]          the array form: the kind, then every field by position
//
// Reading checks shape and types only; ranges and combinations are act_validate_actions' (validate.h)
// and the meaning of an absent optional field is the action runner's. Reading errors are the JSON
// reader's messages, with a found null named "unit value":
//   "missing field `region`", "unknown variant `Zoom`, expected one of `screenshot`, ...",
//   "invalid type: floating point `10.0`, expected i64", "invalid length 1, expected struct variant
//   Action::Zoom with 2 elements", "invalid length 3, expected 2 elements in sequence",
//   "data did not match any variant of untagged enum DisplaySel".
//
// Members are matched exactly; members that the kind does not know are skipped unread, so when two
// fields are wrong the error names the one whose key sorts first.
//
// json::to_text(action) writes the tag first, then the kind's fields in declaration order (a field
// not given as null); json::to_value(action) gives the same members as a value.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include <tl/expected.hpp>

#include "quil/base/json.h"

namespace quil::agent {

namespace json = quil::json;

// ---- value types ------------------------------------------------------------------------------

// Pixels of the session's latest screenshot. Elements may be negative at reading.
using Point = std::array<int64_t, 2>;  // x, y
using Box = std::array<int64_t, 4>;    // x0, y0, x1, y1

enum class ScrollDirection : uint8_t { up, down, left, right };
enum class WaitUntil : uint8_t { settled, change };
enum class TypeMethod : uint8_t { auto_, unicode, keys, paste };

// Inside an action a named value is "down", {"down": null} or {"down": {}}.
constexpr auto json_enum(json::Tag<ScrollDirection>) {
  return json::enumeration<ScrollDirection>("up", "down", "left", "right").accept_empty_map();
}
constexpr auto json_enum(json::Tag<WaitUntil>) {
  return json::enumeration<WaitUntil>("settled", "change").accept_empty_map();
}
constexpr auto json_enum(json::Tag<TypeMethod>) {
  return json::enumeration<TypeMethod>("auto", "unicode", "keys", "paste").accept_empty_map();
}

// The display of switch_display: a number from 0 (a JSON integer up to 4294967295), or any JSON
// string, which means all displays (the catalogue documents "all"; the text is not looked at).
struct DisplaySel {
  std::optional<uint32_t> index;  // none: all displays
  bool operator==(const DisplaySel&) const = default;
};

// The target of the five click kinds; all five fields are optional.
struct Click {
  std::optional<Point> coordinate;
  std::optional<uint32_t> ref;                  // an element's number from the last inspect
  std::optional<std::string> text;              // modifier keys held, "shift+ctrl"
  std::optional<Box> expect_change_in;          // where the click must change something that stays
  std::optional<std::string> action_summary;    // a few words shown to the user
  bool operator==(const Click&) const = default;
};

// ---- the 23 kinds, in their fixed order ----------------------------------------------------------

enum class ActionKind : uint8_t {
  screenshot, zoom, left_click, right_click, middle_click, double_click, triple_click, left_click_drag,
  mouse_move, left_mouse_down, left_mouse_up, cursor_position, scroll, type, key, hold_key, wait, wait_for,
  switch_display, clipboard_read, clipboard_write, layout, inspect,
};
inline constexpr size_t kActionKinds = 23;

struct Screenshot {
  std::optional<uint32_t> max_side;
  bool operator==(const Screenshot&) const = default;
};
struct Zoom {
  Box region{};
  std::optional<uint32_t> max_side;
  bool operator==(const Zoom&) const = default;
};
// One type per click kind, each a Click.
template <ActionKind K>
struct ClickAction : Click {
  bool operator==(const ClickAction&) const = default;
};
using LeftClick = ClickAction<ActionKind::left_click>;
using RightClick = ClickAction<ActionKind::right_click>;
using MiddleClick = ClickAction<ActionKind::middle_click>;
using DoubleClick = ClickAction<ActionKind::double_click>;
using TripleClick = ClickAction<ActionKind::triple_click>;
struct LeftClickDrag {
  Point start_coordinate{};
  Point coordinate{};  // where the drag ends
  std::optional<std::string> text;
  std::optional<std::string> action_summary;
  bool operator==(const LeftClickDrag&) const = default;
};
struct MouseMove {
  Point coordinate{};
  bool operator==(const MouseMove&) const = default;
};
struct LeftMouseDown {
  std::optional<std::string> action_summary;
  bool operator==(const LeftMouseDown&) const = default;
};
struct LeftMouseUp {
  std::optional<std::string> action_summary;
  bool operator==(const LeftMouseUp&) const = default;
};
struct CursorPosition {
  bool operator==(const CursorPosition&) const = default;
};
struct Scroll {
  ScrollDirection scroll_direction = ScrollDirection::up;
  uint32_t scroll_amount = 0;
  std::optional<Point> coordinate;
  std::optional<uint32_t> ref;
  std::optional<std::string> text;
  bool operator==(const Scroll&) const = default;
};
struct Type {
  std::string text;
  std::optional<TypeMethod> method;  // none: auto
  std::optional<std::string> window;
  std::optional<bool> append;
  std::optional<Box> expect_change_in;
  std::optional<std::string> action_summary;
  bool operator==(const Type&) const = default;
};
struct Key {
  std::string text;  // a chord: "ctrl+l", "Return"
  std::optional<uint32_t> repeat;
  std::optional<std::string> window;
  std::optional<bool> allow_delete;
  std::optional<Box> expect_change_in;
  std::optional<std::string> action_summary;
  bool operator==(const Key&) const = default;
};
struct HoldKey {
  std::string text;
  double duration = 0;  // seconds
  std::optional<std::string> window;
  std::optional<bool> allow_delete;
  std::optional<Box> expect_change_in;
  std::optional<std::string> action_summary;
  bool operator==(const HoldKey&) const = default;
};
struct Wait {
  double duration = 0;  // seconds
  bool operator==(const Wait&) const = default;
};
struct WaitFor {
  WaitUntil until = WaitUntil::settled;
  std::optional<uint64_t> timeout_ms;
  bool operator==(const WaitFor&) const = default;
};
struct SwitchDisplay {
  DisplaySel display;
  std::optional<std::string> action_summary;
  bool operator==(const SwitchDisplay&) const = default;
};
struct ClipboardRead {
  std::optional<uint64_t> wait_ms;
  std::optional<uint32_t> max_side;
  std::optional<bool> save;
  bool operator==(const ClipboardRead&) const = default;
};
struct ClipboardWrite {
  std::optional<std::string> text;
  std::optional<std::string> image_path;
  std::optional<std::vector<std::string>> file_paths;
  std::optional<std::string> action_summary;
  bool operator==(const ClipboardWrite&) const = default;
};
struct Layout {
  std::optional<std::string> language;
  std::optional<std::string> action_summary;
  bool operator==(const Layout&) const = default;
};
struct Inspect {
  std::optional<Box> region;
  bool operator==(const Inspect&) const = default;
};

// The alternatives stand in kind order: Action::index() is the kind's number.
using Action = std::variant<Screenshot, Zoom, LeftClick, RightClick, MiddleClick, DoubleClick, TripleClick,
                            LeftClickDrag, MouseMove, LeftMouseDown, LeftMouseUp, CursorPosition, Scroll, Type, Key,
                            HoldKey, Wait, WaitFor, SwitchDisplay, ClipboardRead, ClipboardWrite, Layout, Inspect>;
static_assert(std::variant_size_v<Action> == kActionKinds);

inline ActionKind action_kind(const Action& a) { return static_cast<ActionKind>(a.index()); }
// The Click of a click kind, or null for every other kind.
const Click* action_click(const Action& a);

// ---- reading ----------------------------------------------------------------------------------

// Reads one action (object form or array form). Errors name a found null "unit value".
tl::expected<Action, json::Error> action_deserialize(const json::Value& v);
// A kind's number from its JSON name (exact, case-sensitive), or the unknown-variant message that
// lists the 23 names.
tl::expected<ActionKind, std::string> action_variant_id(std::string_view name);
// A JSON array of actions, read in order; the first element that fails ends the read. No count limit.
tl::expected<std::vector<Action>, json::Error> json_vec_of_actions(const json::Value& v);

// ---- codec tables (read by the codec; most code calls the functions above) -----------------------

namespace detail {
// A point or box inside an action: an array of exactly N integers (i64). Too few elements:
// "invalid length n, expected an array of length N"; too many: "invalid length n, expected N
// elements in sequence".
template <size_t N>
struct ContentArray {
  static bool read(json::ValueReader& c, const json::Value& j, std::array<int64_t, N>& v);
  static bool read(json::TextReader& r, std::array<int64_t, N>& v);
  static void write(json::Writer& w, const std::array<int64_t, N>& v) { json::Codec<std::array<int64_t, N>>::write(w, v); }
  static json::Value to_value(const std::array<int64_t, N>& v) { return json::Codec<std::array<int64_t, N>>::to_value(v); }
};
// DisplaySel: an integer 0..4294967295 is that display, any string all displays; any other value
// "data did not match any variant of untagged enum DisplaySel". Written as the number or "all".
struct DisplaySelCodec {
  static bool read(json::ValueReader& c, const json::Value& j, DisplaySel& v);
  static bool read(json::TextReader& r, DisplaySel& v);
  static void write(json::Writer& w, const DisplaySel& v);
  static json::Value to_value(const DisplaySel& v);
};
using PointCodec = ContentArray<2>;
using BoxCodec = ContentArray<4>;
using OptPoint = json::Optional<PointCodec>;
using OptBox = json::Optional<BoxCodec>;
}  // namespace detail

constexpr auto json_record(json::Tag<Screenshot>) {
  return json::record<Screenshot>("Action::Screenshot", json::Unknown::skip,
                                  json::field<&Screenshot::max_side>("max_side"))
      .struct_variant();
}
constexpr auto json_record(json::Tag<Zoom>) {
  return json::record<Zoom>("Action::Zoom", json::Unknown::skip,
                            json::field<&Zoom::region, detail::BoxCodec>("region"),
                            json::field<&Zoom::max_side>("max_side"))
      .struct_variant();
}
// The click kinds read their content as the record Click ("struct Click with 5 elements"). A click
// kind is a Click and nothing more (standard layout, Click at its start), so Click's member table
// reads and writes it in place.
constexpr auto json_record(json::Tag<Click>) {
  return json::record<Click>("Click", json::Unknown::skip,
                             json::field<&Click::coordinate, detail::OptPoint>("coordinate"),
                             json::field<&Click::ref>("ref"), json::field<&Click::text>("text"),
                             json::field<&Click::expect_change_in, detail::OptBox>("expect_change_in"),
                             json::field<&Click::action_summary>("action_summary"));
}
template <ActionKind K>
constexpr auto json_record(json::Tag<ClickAction<K>>) {
  static_assert(std::is_standard_layout_v<ClickAction<K>> && sizeof(ClickAction<K>) == sizeof(Click));
  return json_record(json::Tag<Click>{});
}
constexpr auto json_record(json::Tag<LeftClickDrag>) {
  return json::record<LeftClickDrag>(
             "Action::LeftClickDrag", json::Unknown::skip,
             json::field<&LeftClickDrag::start_coordinate, detail::PointCodec>("start_coordinate"),
             json::field<&LeftClickDrag::coordinate, detail::PointCodec>("coordinate"),
             json::field<&LeftClickDrag::text>("text"), json::field<&LeftClickDrag::action_summary>("action_summary"))
      .struct_variant();
}
constexpr auto json_record(json::Tag<MouseMove>) {
  return json::record<MouseMove>("Action::MouseMove", json::Unknown::skip,
                                 json::field<&MouseMove::coordinate, detail::PointCodec>("coordinate"))
      .struct_variant();
}
constexpr auto json_record(json::Tag<LeftMouseDown>) {
  return json::record<LeftMouseDown>("Action::LeftMouseDown", json::Unknown::skip,
                                     json::field<&LeftMouseDown::action_summary>("action_summary"))
      .struct_variant();
}
constexpr auto json_record(json::Tag<LeftMouseUp>) {
  return json::record<LeftMouseUp>("Action::LeftMouseUp", json::Unknown::skip,
                                   json::field<&LeftMouseUp::action_summary>("action_summary"))
      .struct_variant();
}
constexpr auto json_record(json::Tag<CursorPosition>) {
  return json::record<CursorPosition>("Action::CursorPosition", json::Unknown::skip).struct_variant();
}
constexpr auto json_record(json::Tag<Scroll>) {
  return json::record<Scroll>("Action::Scroll", json::Unknown::skip,
                              json::field<&Scroll::scroll_direction>("scroll_direction"),
                              json::field<&Scroll::scroll_amount>("scroll_amount"),
                              json::field<&Scroll::coordinate, detail::OptPoint>("coordinate"),
                              json::field<&Scroll::ref>("ref"), json::field<&Scroll::text>("text"))
      .struct_variant();
}
constexpr auto json_record(json::Tag<Type>) {
  return json::record<Type>("Action::Type", json::Unknown::skip, json::field<&Type::text>("text"),
                            json::field<&Type::method>("method"), json::field<&Type::window>("window"),
                            json::field<&Type::append>("append"),
                            json::field<&Type::expect_change_in, detail::OptBox>("expect_change_in"),
                            json::field<&Type::action_summary>("action_summary"))
      .struct_variant();
}
constexpr auto json_record(json::Tag<Key>) {
  return json::record<Key>("Action::Key", json::Unknown::skip, json::field<&Key::text>("text"),
                           json::field<&Key::repeat>("repeat"), json::field<&Key::window>("window"),
                           json::field<&Key::allow_delete>("allow_delete"),
                           json::field<&Key::expect_change_in, detail::OptBox>("expect_change_in"),
                           json::field<&Key::action_summary>("action_summary"))
      .struct_variant();
}
constexpr auto json_record(json::Tag<HoldKey>) {
  return json::record<HoldKey>("Action::HoldKey", json::Unknown::skip, json::field<&HoldKey::text>("text"),
                               json::field<&HoldKey::duration>("duration"), json::field<&HoldKey::window>("window"),
                               json::field<&HoldKey::allow_delete>("allow_delete"),
                               json::field<&HoldKey::expect_change_in, detail::OptBox>("expect_change_in"),
                               json::field<&HoldKey::action_summary>("action_summary"))
      .struct_variant();
}
constexpr auto json_record(json::Tag<Wait>) {
  return json::record<Wait>("Action::Wait", json::Unknown::skip, json::field<&Wait::duration>("duration"))
      .struct_variant();
}
constexpr auto json_record(json::Tag<WaitFor>) {
  return json::record<WaitFor>("Action::WaitFor", json::Unknown::skip, json::field<&WaitFor::until>("until"),
                               json::field<&WaitFor::timeout_ms>("timeout_ms"))
      .struct_variant();
}
constexpr auto json_record(json::Tag<SwitchDisplay>) {
  return json::record<SwitchDisplay>("Action::SwitchDisplay", json::Unknown::skip,
                                     json::field<&SwitchDisplay::display, detail::DisplaySelCodec>("display"),
                                     json::field<&SwitchDisplay::action_summary>("action_summary"))
      .struct_variant();
}
constexpr auto json_record(json::Tag<ClipboardRead>) {
  return json::record<ClipboardRead>("Action::ClipboardRead", json::Unknown::skip,
                                     json::field<&ClipboardRead::wait_ms>("wait_ms"),
                                     json::field<&ClipboardRead::max_side>("max_side"),
                                     json::field<&ClipboardRead::save>("save"))
      .struct_variant();
}
constexpr auto json_record(json::Tag<ClipboardWrite>) {
  return json::record<ClipboardWrite>("Action::ClipboardWrite", json::Unknown::skip,
                                      json::field<&ClipboardWrite::text>("text"),
                                      json::field<&ClipboardWrite::image_path>("image_path"),
                                      json::field<&ClipboardWrite::file_paths>("file_paths"),
                                      json::field<&ClipboardWrite::action_summary>("action_summary"))
      .struct_variant();
}
constexpr auto json_record(json::Tag<Layout>) {
  return json::record<Layout>("Action::Layout", json::Unknown::skip, json::field<&Layout::language>("language"),
                              json::field<&Layout::action_summary>("action_summary"))
      .struct_variant();
}
constexpr auto json_record(json::Tag<Inspect>) {
  return json::record<Inspect>("Action::Inspect", json::Unknown::skip,
                               json::field<&Inspect::region, detail::OptBox>("region"))
      .struct_variant();
}

constexpr auto json_union(json::Tag<Action>) {
  return json::tagged_union<Action>(
      "action", "Action", "screenshot", "zoom", "left_click", "right_click", "middle_click", "double_click",
      "triple_click", "left_click_drag", "mouse_move", "left_mouse_down", "left_mouse_up", "cursor_position", "scroll",
      "type", "key", "hold_key", "wait", "wait_for", "switch_display", "clipboard_read", "clipboard_write", "layout",
      "inspect");
}

// The kinds' JSON names in kind order: "screenshot" ... "inspect".
inline constexpr std::array<std::string_view, kActionKinds> kActionNames = json_union(json::Tag<Action>{}).names;
inline std::string_view action_kind_name(ActionKind kind) { return kActionNames[static_cast<size_t>(kind)]; }

// A list of actions: like std::vector<Action>, but gives the list room for at most 8192 actions
// up front, however long the array, and grows past that as needed.
struct ActionList {
  static bool read(json::ValueReader& c, const json::Value& j, std::vector<Action>& v);
  static bool read(json::TextReader& r, std::vector<Action>& v);
  static void write(json::Writer& w, const std::vector<Action>& v) { json::Codec<std::vector<Action>>::write(w, v); }
  static json::Value to_value(const std::vector<Action>& v) { return json::Codec<std::vector<Action>>::to_value(v); }
};

}  // namespace quil::agent
