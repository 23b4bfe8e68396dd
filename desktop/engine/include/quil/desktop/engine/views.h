#pragma once
// Open native views: what the engine's viewer callbacks reach (`ViewContext`), the state messages
// they send on the connection's channel, the operations the front end runs on an open view, and the
// one way a view is closed.
//
//   auto closing = views_close_view(engine, id, owner, nullptr);   // begins (or joins) the close
//   auto r = views_close_finish(closing);                          // waits at most 10 s
//   r = views_close_wait(engine, id, std::nullopt, nullptr);       // both, "engine_close"
//
// A view moves live ("views") -> closing ("closing views") -> gone, or -> retired ("retired views")
// when its native stop failed or could not run; a later close retries a retired view. Native stops
// run on the UI thread of the `ViewShell`. Lock order: "closing views" before "views" and before
// "retired views"; "views" and "retired views" are never held together; a view's "native owner" lock is
// never held with any of the three.
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <korvex/viewer.h>
#include <tl/expected.hpp>

#include "quil/base/json.h"
#include "quil/base/secure.h"
#include "quil/desktop/engine/attempts.h"
#include "quil/desktop/engine/native.h"
#include "quil/desktop/engine/report.h"
#include "quil/records/desktop/front_end.h"

namespace quil::desktop {

// Where the page's CSS pixels fall in the main window: window pixel = origin + CSS pixel x ratio, the
// ratio being the toolkit's scale times the page's zoom (the page's device pixel ratio).
struct PageMapping {
  double x = 0, y = 0;
  double ratio = 1;
};

// The app shell as the views need it: its UI thread, the main window and the file manager.
class ViewShell {
public:
  virtual ~ViewShell() = default;
  // Queues `fn` to run once on the UI thread; the error text when it cannot be queued. A queued
  // function the shell later drops unrun is destroyed without being called.
  virtual tl::expected<void, std::string> post(std::function<void()> fn) = 0;
  // The main window's X window id, none when there is no main window.
  virtual std::optional<uint64_t> main_window() = 0;
  // The person's Downloads folder: XDG_DOWNLOAD_DIR of "$XDG_CONFIG_HOME/user-dirs.dirs", else ~/Downloads.
  virtual tl::expected<std::filesystem::path, std::string> downloads_dir();
  // Shows the file selected in the file manager (org.freedesktop.FileManager1.ShowItems).
  virtual tl::expected<void, std::string> show_item(const std::filesystem::path& file) = 0;
  // On the UI thread: the page's place and scale in the main window as they are now.
  virtual PageMapping page_mapping() { return {}; }
  // On the UI thread: has the page drawn again under this rectangle of its CSS pixels. A hole cut into
  // a picture window uncovers the main window there, which must show the page, not its background.
  virtual void redraw_page(double x, double y, double width, double height) {
    (void)x, (void)y, (void)width, (void)height;
  }
};

// A picture window's place in the main window's pixels: the page's `Rect` through the mapping, each
// value rounded to whole pixels and kept where X can take it. Width or height 0: the window hides.
struct WindowPlace {
  double x = 0, y = 0, width = 0, height = 0;
  std::array<double, 4> radii{};
};
WindowPlace window_place_of(const records::Rect& page, const PageMapping& m);
// The holes in the main window's pixels, five numbers each (x, y, width, height, radius).
std::vector<double> window_holes_of(const std::vector<records::Overlay>& holes, const PageMapping& m);

// The Downloads folder from the text of a user-dirs.dirs file: XDG_DOWNLOAD_DIR="$HOME/...", or none.
std::optional<std::filesystem::path> xdg_download_dir(std::string_view user_dirs, const std::filesystem::path& home);

// ---- state messages

// The flags the status callback reads from the view just before each translation.
struct ViewEventFlags {
  bool connected = false;
  bool password_given = false;
  bool pair = false;
  uint8_t candidate = 0;
  // The attempt only asked whether that computer has a permanent password (no password was given).
  bool password_probe = false;
};

struct ViewEventOutcome {
  enum class Kind { nothing, send, connected, redial, ended } kind = Kind::nothing;
  json::Value state;      // send, connected: the message without "attempt" and "t_mono_ms"
  bool relay = false;     // connected
  uint8_t candidate = 0;  // redial: the next candidate index
};

ViewEventOutcome view_event_to_state(const ViewEventFlags& flags, int32_t kind, std::string_view text,
                                     std::string_view view_id);
std::string reason_word_parse(std::string_view refusal);
json::Value outcome_state_json(std::string_view reason);
std::string outcome_detail_text(std::string_view text);
bool control_key_known(std::string_view key);
// A control whose last value describes the session (kept for a page loaded again).
bool control_key_held(std::string_view key);
std::string pairing_offer_json(std::string_view name, std::span<const uint8_t, 32> pair_key,
                               std::span<const uint8_t, 32> host_key);

// ---- one open view

using StateSink = std::function<void(const json::Value&)>;

// Handed to the native viewer as the user data of its callbacks; lives until the viewer is stopped.
struct ViewContext {
  App app;
  std::string view_id;
  uint64_t start_us = 0;  // monotonic, when the context was built
  // The channel the state messages go to, and the last message sent, behind `state_lock`: a page
  // loaded again while the view was still connecting follows it on a channel of its own from the
  // state it had reached (`native_view_follow`).
  std::mutex state_lock;
  StateSink on_state;
  std::optional<json::Value> last_state;
  uint64_t last_state_us = 0;  // monotonic, when it was sent
  // The page's name of the connection attempt that opened the view, empty for one it did not name.
  std::string attempt_id;
  AttemptPtr owner;  // may be null
  std::atomic<ViewerEngine*> handle{nullptr};
  std::mutex password_lock;
  std::optional<SecretBytes> password;
  bool password_given = false;
  bool password_probe = false;
  bool pair = false;
  std::array<uint8_t, 32> pair_key{};
  std::array<uint8_t, 32> host_key{};
  bool agent = false;
  // What the connection was asked to reach, for a page that has to find its open views again: the
  // address as given (empty for a view reached by a pair alone), the book's computer, the agent.
  std::string address;
  std::string computer;
  std::string agent_name;
  // Whether the page last placed the picture window where it shows (its tab is the one in front), and
  // the last value of each control that describes the session (input, displays, address, cursor,
  // size, version, os, device) in the order first heard, behind `report_lock`.
  std::atomic<bool> placed{false};
  std::atomic<bool> ever_placed{false};  // placed where it shows at least once
  std::vector<std::pair<std::string, std::string>> held_state;
  std::atomic<bool> connected{false};
  std::atomic<uint8_t> candidate{0};
  std::atomic<bool> ended{false};
  bool remote_help = false;  // bound to an assistance's identity: pair offers are not passed on
  std::atomic<uint8_t> lane_flag{0};  // the agent side's view state, for the view's live lane

  // The session's statistics and report (view_session.h), behind "report".
  std::mutex report_lock;
  ReportStats report;
  // Open until the session ends or the view is closed; the close signal fires once at that moment.
  std::atomic<bool> open{true};
  std::mutex close_signal_lock;
  std::function<void()> close_signal;  // the live lane's release hook; empty while no lane is held
  std::function<void(bool)> lane_agent;  // the live lane's agent flag; empty while no lane is held
  // Set by the opening: the report's upload and the re-dial task, started on its runtime. Empty: the
  // report is not sent, a pair collision is not dialled again.
  std::function<void(SessionReport)> report_upload;
  std::function<void(uint8_t candidate)> redial;
};

// The viewer's callbacks, with a `ViewContext` as user data.
void native_on_view_status(void* user, int32_t kind, const char* text);
void native_on_view_event(void* user, const char* kind, const char* payload);

// What the desktop keeps of one started native viewer: the texts handed to it (alive until it is
// released), its handle and its context.
struct NativeView {
  std::string rv_host, data_dir, own_name;
  ViewerEngine* view = nullptr;
  std::unique_ptr<ViewContext> context;
};

// A close under way, shared by the closing list, its waiters and the UI-thread close.
struct ClosingView {
  std::string view_id;
  ViewContext* view = nullptr;  // identity only
  AttemptPtr owner;
  std::mutex native_lock;  // "native owner"
  std::shared_ptr<NativeView> native;
  // The outcome: set once, none while unset; an empty text is success.
  std::mutex outcome_lock;
  std::condition_variable outcome_cv;
  std::optional<std::string> outcome;
  void set_outcome(std::string failure);
};

// How long a caller waits for a close.
inline constexpr auto kViewCloseWait = std::chrono::seconds(10);

std::shared_ptr<ClosingView> views_close_view(Engine& e, std::string_view view_id,
                                              const std::optional<AttemptPtr>& owner, const ViewContext* view);
tl::expected<void, std::string> views_close_finish(const std::shared_ptr<ClosingView>& closing,
                                                   std::chrono::milliseconds limit = kViewCloseWait);
tl::expected<void, std::string> views_close_wait(Engine& e, std::string_view view_id,
                                                 const std::optional<AttemptPtr>& owner, const ViewContext* view);
tl::expected<void, std::string> assistance_views_close_all(Engine& e);
// Begins the close of every open and retired view, one after the other, without waiting for them.
void views_begin_close_all(Engine& e);
void views_retire(Engine& e, std::shared_ptr<NativeView> view);
void views_closing_remove(Engine& e, const std::shared_ptr<ClosingView>& closing);

// ---- operations on an open view ("no such session" when the id names none)

tl::expected<ViewerEngine*, std::string> native_view_lookup(Engine& e, std::string_view id);
tl::expected<void, std::string> native_session_control(Engine& e, std::string_view id, std::string_view key,
                                                       std::string_view value);
tl::expected<void, std::string> native_place_view(Engine& e, std::string_view id,
                                                  const std::optional<records::Rect>& rect);
tl::expected<void, std::string> native_set_overlays(Engine& e, const std::vector<records::Overlay>& holes, bool dim);
tl::expected<void, std::string> native_focus_view(Engine& e, std::string_view id);
// "engine_views": the open views, for a page loaded again while they ran, in id order:
// [{"id", "address", "computer" (or null), "agent" (or null), "attempt" (or null), "connected", "relay",
// "runningMs", "shown", "everShown", "state"}]. "attempt": the page's name of the attempt that opened it, which
// cancels it; "relay": connected through a relay; "runningMs": since it connected (not yet: since it was started);
// "shown": its picture was last placed where it shows; "everShown": it was placed where it shows at
// least once (a view that connected while the page was down never was); "state": [[key, value], ...], the last value
// of each control that describes the session, for the page to take as if it had heard them.
json::Value native_views_list(Engine& e);
// "engine_follow": the view's state messages go to `sink` from now on, the last one sent (if any)
// first; the messages before went to the page that started it. "no such session" when the id names
// no open view.
tl::expected<void, std::string> native_view_follow(Engine& e, std::string_view id, StateSink sink);

// "engine_snapshot": the remote computer's wallpaper as picture text, none while it has not come (the
// viewer then asks the host for it). Waits for the UI thread at most `limit`.
tl::expected<std::optional<std::string>, std::string> native_view_wallpaper(
    Engine& e, std::string_view id, std::chrono::milliseconds limit = std::chrono::seconds(2));
// "data:image/jpeg;base64," and the padded Base64 of the bytes.
std::string picture_text(std::span<const uint8_t> jpeg);

struct ViewStatsJson {
  std::optional<double> rtt_ms;
  std::string path;
  std::optional<double> recv_kbps;
  uint64_t frames = 0, recoveries = 0, lost = 0;
  std::optional<double> loss_rate;
  uint64_t quiet_ms = 0;  // since the last packet came: a dead path keeps its last round trip
};
constexpr auto json_record(json::Tag<ViewStatsJson>) {
  return json::record<ViewStatsJson>(
      "ViewStatsJson", json::Unknown::skip, json::field<&ViewStatsJson::rtt_ms>("rtt_ms"),
      json::field<&ViewStatsJson::path>("path"), json::field<&ViewStatsJson::recv_kbps>("recv_kbps"),
      json::field<&ViewStatsJson::frames>("frames"), json::field<&ViewStatsJson::recoveries>("recoveries"),
      json::field<&ViewStatsJson::lost>("lost"), json::field<&ViewStatsJson::loss_rate>("loss_rate"),
      json::field<&ViewStatsJson::quiet_ms>("quiet_ms"));
}
ViewStatsJson view_stats_json(const SessionStats& s);
tl::expected<ViewStatsJson, std::string> native_session_stats(Engine& e, std::string_view id);

struct SessionOptions {
  std::optional<bool> view_only, clipboard, game_mouse;
  std::optional<double> scroll;
  std::optional<int32_t> smooth;
};
tl::expected<void, std::string> native_session_options(Engine& e, std::string_view id, const SessionOptions& o);

// The save number, or the failure text; a failure also sends the failed "transfer" message.
tl::expected<int32_t, std::string> native_files_save(Engine& e, std::string_view id, uint32_t offer);
tl::expected<void, std::string> native_files_cancel(Engine& e, std::string_view id, int32_t save);
// "bad secret" unless 64 hexadecimal digits.
tl::expected<records::AddressRotation, std::string> native_pair_address(std::string_view secret);
tl::expected<void, std::string> native_reveal_saved(Engine& e, std::string_view path);
tl::expected<void, std::string> native_reveal_log(Engine& e);

}  // namespace quil::desktop
