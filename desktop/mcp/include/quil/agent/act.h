#pragma once
// The `act` tool: one call's actions run one after another against the native view of an agent
// session, each behind the guards (stopped, paused, blocked application, wrong window, delete
// chords), sent as confirmed input and followed by a settle wait that says whether and where the
// screen changed. Nothing here calls the system: pictures, input and the host's reports all go
// through `AgentHost` and what the view events left in the `AgentSession`.
//
//   std::lock_guard act(session.act_m);
//   ActContext ctx{host, session, session.act};
//   json::Value result = act_run_actions(args, ctx);
//
// Time is read from the clock seam (quil/base/clock.h) and every wait goes through ctx.sleep, so a
// test drives a whole batch on a virtual clock. Key codes are USB HID keyboard usages (page 7).
#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

#include "quil/agent/action.h"
#include "quil/agent/field.h"
#include "quil/agent/reports.h"
#include "quil/agent/result.h"
#include "quil/agent/server.h"
#include "quil/agent/sessions.h"
#include "quil/base/json.h"
#include "quil/records/agent/tool_args.h"

namespace quil::agent {

// ---- key names and chords -------------------------------------------------------------------------

inline constexpr uint16_t kKeyReturn = 0x28, kKeyTab = 0x2B, kKeyBackspace = 0x2A, kKeyDelete = 0x4C,
                          kKeyInsert = 0x49, kKeyD = 0x07, kKeyC = 0x06, kKeyX = 0x1B;
inline constexpr uint16_t kLeftCtrl = 0xE0, kLeftShift = 0xE1, kLeftAlt = 0xE2, kLeftGui = 0xE3, kRightCtrl = 0xE4,
                          kRightShift = 0xE5, kRightAlt = 0xE6, kRightGui = 0xE7;

// A modifier's usage from its lower-case name ("ctrl", "shift_r", "super", ...).
std::optional<uint16_t> modifier_code(std::string_view name);
// A key's usage from its name: trimmed, ASCII letters made small; modifiers, letters, digits,
// unshifted punctuation, f1..f24 and the named keys ("Return", "Page_Up", "ArrowLeft", ...).
std::optional<uint16_t> key_name_code(std::string_view name);
// The US-layout key of a character: (usage, shift); none beyond printable ASCII, tab and line feed.
std::optional<std::pair<uint16_t, bool>> key_for_char(char32_t c);
// "ctrl+shift+t" -> {0xE0, 0xE1, 0x17}; the refusal: `not a key: "…"`, `unknown key "…" in "…"`.
tl::expected<std::vector<uint16_t>, std::string> chord_parse(std::string_view chord);
// Whether the chord copies or cuts: left Ctrl or left GUI with C or X, left Ctrl with Insert.
bool chord_copies(std::span<const uint16_t> chord);
// The held modifiers of clicks and scroll ("shift+ctrl"): pieces trimmed; "not a modifier: {piece}".
tl::expected<std::vector<uint16_t>, std::string> act_parse_modifiers(std::string_view text);

// ---- screen geometry --------------------------------------------------------------------------------

struct MappedPoint {
  int32_t x = 0, y = 0;
  bool rescaled = false;
};
// A point of the latest screenshot onto the current screen (halves away from zero, clamped to the
// last column and row); the refusal "({x}, {y}) is outside the screenshot ({w}x{h})".
tl::expected<MappedPoint, std::string> act_map_point(const PictureGeometry& shot, uint32_t screen_w,
                                                     uint32_t screen_h, int64_t x, int64_t y);
// The reported screen size, else the latest screenshot's, else 1 x 1.
std::pair<uint32_t, uint32_t> act_screen_size(AgentSession& session);

// ---- change detection ---------------------------------------------------------------------------------

inline constexpr uint32_t kThumbSide = 192;
inline constexpr uint32_t kRegionThumbSide = 2560;

struct ChangeBlob {
  uint32_t pixels = 0;
  uint32_t x0 = 0, y0 = 0, x1 = 0, y1 = 0;  // x1, y1 exclusive
  bool significant() const { return x1 - x0 > 3 || y1 - y0 > 4; }
};

// Two thumbnails of one size whose pixel counts match it.
bool thumbs_comparable(const Thumbnail& a, const Thumbnail& b);
// 1 where the grey levels differ by more than 10 and the mask (when its size is the thumbnails')
// holds 0. Both thumbnails must be comparable.
std::vector<uint8_t> act_pixel_changes(const Thumbnail& before, const Thumbnail& after, const MotionMask* mask);
// Changed pixels joined within 2 columns and 2 rows; none when the thumbnails cannot be compared.
std::optional<std::vector<ChangeBlob>> act_change_blobs(const Thumbnail& before, const Thumbnail& after,
                                                        const MotionMask* mask);
// True when the thumbnails cannot be compared or a significant blob lies between them.
bool act_screen_moved(const Thumbnail& previous, const Thumbnail& now, const MotionMask* mask);
// 1 where the 3x3 sum of before - after exceeds 288 in size; none for thumbnails of different sizes.
std::optional<std::vector<uint8_t>> act_strong_change_mask(const Thumbnail& before, const Thumbnail& after);

struct SettleLimits {
  uint64_t confirm_ms = 1000, first_change_ms = 400, quiet_ms = 150, cap_ms = 3000;
  bool any_change_counts = true;
};
enum class Settle : uint8_t { session_gone, not_confirmed, unchanged, settled, still_changing };
struct SettleOutcome {
  Settle kind = Settle::unchanged;
  uint64_t ms = 0;
};
struct ChangeBaseline {
  std::optional<Thumbnail> thumb;
  std::optional<uint64_t> counter;
};

// Signed 32-bit wrapping comparison of frame numbers: a is at or after b.
inline bool frame_reached(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b) >= 0; }

// ---- the call ---------------------------------------------------------------------------------------

// The refusal of one step: a code and the sentence for the agent.
struct Refusal {
  ToolErrorCode code = ToolErrorCode::bad_request;
  std::string message;
};
using ActStep = tl::expected<void, Refusal>;
inline tl::unexpected<Refusal> act_refuse(ToolErrorCode code, std::string message) {
  return tl::unexpected(Refusal{code, std::move(message)});
}

// What one action gives: its record and content items.
struct ActionOutcome {
  json::Value record = json::Object{};
  json::Array items;
};

// What the agent server hands to one act call. The caller holds session.act_m for the whole call.
struct ActContext {
  AgentHost& host;
  AgentSession& session;
  ActState& state;
  const std::atomic<bool>* stop = nullptr;  // set when the client cancels the call
  SettleLimits settle{};
  Sleeper sleep;  // a timer sleep; empty: a real one
  // One text per running file transfer of the session (none: no transfer table here).
  std::function<std::vector<std::string>()> transfers;
  // The host's latest reports of the keyboard layout and the focused field (none: not reported);
  // empty: what the session's view events left in `session.reports`.
  std::function<std::optional<LayoutReport>()> layout;
  std::function<std::optional<FieldReport>()> field;
  // The folders and transfer table of the clipboard actions (none: they are refused).
  std::optional<TransferRoots> roots;

  void pause_us(uint64_t us) const;
  bool stopped() const { return stop && stop->load(); }
};

// --- guards ---
std::optional<Refusal> act_check_may_act(AgentSession& session);
enum class DeleteChord : uint8_t { not_delete, deletes_selection, deletes_for_good };
DeleteChord act_delete_chord_kind(std::span<const uint16_t> chord);
bool act_viewer_app_match(std::string_view app);
bool act_is_file_manager(std::string_view app);
bool act_title_is_trash(std::string_view title);
bool act_front_matches(std::string_view app, std::string_view title, std::string_view window);
// The window-in-front and delete guard of typing and keys (waits until 300 ms after the last input).
ActStep act_check_front_window(const ActContext& ctx, const std::optional<std::string>& window,
                               const std::vector<uint16_t>* chord, bool allow_delete);

// --- confirmed input ---
InputEvent key_event(uint16_t key, bool down);
// kind 0 move, 1 button, 2 wheel, at (x, y).
InputEvent pointer_event(uint8_t kind, int32_t x, int32_t y, uint32_t button = 0, bool down = false);
inline constexpr uint64_t kInputDeadlineUs = 5'000'000;
inline constexpr uint64_t kInputRetryUs = 5'000;
ActStep act_send_input_confirmed(const ActContext& ctx, const InputEvent& e, uint64_t deadline_us);
ActStep act_send_input_guarded(const ActContext& ctx, const InputEvent& e);
ActStep act_key_chord(const ActContext& ctx, std::span<const uint16_t> keys);
ActStep act_type_chars(const ActContext& ctx, std::string_view text);
tl::expected<MappedPoint, Refusal> act_target_point(const ActContext& ctx, const std::optional<Point>& coordinate);
tl::expected<json::Value, Refusal> act_click_sequence(const ActContext& ctx, const Click& click, uint32_t button,
                                                      uint32_t count);
void act_release_held(const ActContext& ctx);

// --- the focused field, typing and keyboard layouts ---
inline constexpr uint64_t kFieldReadUs = 400'000;
inline constexpr uint64_t kFieldRetryUs = 300'000;
inline constexpr uint64_t kFieldCheckUs = 1'500'000;
inline constexpr uint64_t kLayoutReadUs = 600'000;
inline constexpr uint64_t kLayoutSwitchUs = 4'500'000;
inline constexpr size_t kPasteAboveChars = 2000;
// Asks the host for its focused field: none when it gave no answer in 400 ms (or never reported a
// field: then nothing is asked); the inner none when nothing with a text role has the focus.
std::optional<std::optional<FieldReport>> act_read_field(const ActContext& ctx);
// The application in front takes typed text better from the clipboard.
bool act_prefers_paste(const ActContext& ctx);
// The text as key presses of the US layout (Left Shift around shifted characters); every character
// must have a key.
ActStep type_by_keys(const ActContext& ctx, std::string_view text);
// The layout report, waited for up to 600 ms; none: the host is too old to tell.
std::optional<LayoutReport> act_layout_now(const ActContext& ctx);
// A numbered "layout-set" and the wait (4.5 s) for the host's answer with that number.
tl::expected<LayoutReport, Refusal> act_switch_layout(const ActContext& ctx, const std::string& target);

// What the field check after typing needs.
struct TypedRecord {
  FieldReport before;
  std::string text;
};
// The type action itself: the record gets "method", "note", and "checked": false with "unchecked"
// when the typing cannot be checked; otherwise `check` is filled for the field check.
ActStep act_type(const ActContext& ctx, const Type& t, json::Value& record, std::optional<TypedRecord>& check);
// The field check after the settle wait: reads again every 300 ms for up to 1.5 s while the field
// still changes. "checked" goes into the record; a field that reads otherwise is refused.
ActStep act_field_check(const ActContext& ctx, const TypedRecord& typed, json::Value& record);

// --- inspect ---
inline constexpr uint32_t kInspectThumbSide = 256;
inline constexpr uint64_t kInspectOldHostUs = 600'000;
inline constexpr uint64_t kInspectWaitUs = 2'500'000;
struct InspectListing {
  std::string text;
  std::string elements;  // JSON text: an array of one object per element
};
// One line and one JSON object per element, numbered from 1; boxes in the screenshot's pixels when
// there is one.
InspectListing inspect_listing(const TreeReply& reply, const std::optional<PictureGeometry>& shot);
std::string inspect_limit_phrase(std::string_view code);
std::string inspect_limit_phrases(const std::vector<std::string>& limits);
tl::expected<ActionOutcome, Refusal> act_inspect(const ActContext& ctx, const Inspect& inspect);
// The screen point of element n of the last inspect, refused when there is none or the screen
// changed where it was.
tl::expected<MappedPoint, Refusal> act_resolve_ref(const ActContext& ctx, uint32_t n);

// --- change detection over the view ---
ChangeBaseline act_take_baseline(const ActContext& ctx, bool acting);
SettleOutcome act_settle_wait(const ActContext& ctx, const ChangeBaseline& baseline, const SettleLimits& limits,
                              const MotionMask* mask, uint32_t frame_number);
std::optional<Box> act_change_region(const ActContext& ctx, const Thumbnail& before, const Thumbnail& after);
struct ExpectCheck {
  Box box{};     // as the agent gave it
  Region native;  // x1, y1 exclusive
  Thumbnail before;
  uint32_t frame_w = 0, frame_h = 0;
};
tl::expected<ExpectCheck, Refusal> act_prepare_expect_change(const ActContext& ctx, const Box& box);
// 0 landed, else the failure kind 1 (nothing changed), 2 (did not stay), 3 (the size changed).
tl::expected<int, Refusal> act_watch_expect_change(const ActContext& ctx, const ExpectCheck& check);
std::string act_expect_change_message(const Box& box, int kind, const json::Value* region);

// --- the runner and the batch ---
tl::expected<ActionOutcome, Refusal> act_one_action(const ActContext& ctx, const Action& action,
                                                    uint64_t status_baseline, bool copy_seen);
std::string act_outcome_summary(const json::Value& record);
// {image item, text}, or the failure "no picture yet".
tl::expected<std::pair<json::Value, std::string>, std::string> act_take_screenshot(const ActContext& ctx,
                                                                                    std::optional<uint32_t> limit);
void act_restore_layout(const ActContext& ctx);
// The restore numbers: one process-wide counter from 2^40.
uint64_t act_next_restore_number();
json::Value act_run_actions(const ActArgs& args, const ActContext& ctx);

inline constexpr std::string_view kNotExecuted = "Not executed: an earlier action in this call failed.";

// The act tool of the agent server: the caller's session, its act lock, the batch.
json::Value act_tool(AgentService& service, const json::Value& args, const CallerInfo& caller,
                     const CancelFlag& cancel);

}  // namespace quil::agent
