#pragma once
// The application shell: windows with a web view each, named by label; the front end's files served
// from a scheme of ours with the content-security policy as a header; commands from the page through
// a script message handler that replies; events and channel messages pushed into the page; steps
// posted to the main loop; the tray icon with its menu. GTK3 + WebKitGTK 4.1 + ayatana-appindicator.
//
//   auto shell = Shell::create(settings);          // fails without a display
//   shell->create_window({.label = "main", .page = "index.html", ...});
//   shell->post([&] { shell->window_show("main"); });   // from any thread
//   int code = shell->run();                        // until quit(code)
//
// Threads: every method except post() runs on the main thread (the thread that called create() and
// run()); the callbacks of the settings are called there too. A reply may be given on any thread: it
// is posted to the main thread.
//
// The page sees `window.__QUIL__`: invoke(name, args) answers a promise (resolved with the command's
// JSON value, rejected with its JSON error value), listen(event, handler) receives events, and
// channel(handler) makes a channel reference ("__CHANNEL__:<id>") to hand to a command; its handler
// gets the messages in the order sent; emit(label, event, payload) is the program's "plugin:event|emit_to"
// (an event to another window's page). The script is the shell's own, injected before the page runs.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <tl/expected.hpp>

#include "quil/base/json.h"

namespace quil::shell {

// One file of the front end, compiled into the program.
struct Asset {
  std::string_view path;  // "index.html", "assets/app.js"
  std::string_view mime;
  std::string_view bytes;
};

struct WindowSpec {
  std::string label;
  std::string page = "index.html";  // path below the scheme's root
  std::string title;
  int width = 800, height = 600;
  int min_width = 0, min_height = 0;
  bool visible = false;
  // The private control windows' settings (the defaults are an ordinary window's).
  bool decorated = true;
  bool shadow = true;
  bool resizable = true;
  bool transparent = false;    // the window and the page background
  bool always_on_top = false;
  bool focused = true;         // takes the focus when shown
  bool focusable = true;       // false: clicking it does not activate it
  bool skip_taskbar = false;
  bool all_workspaces = false;
  bool centred = false;
  std::string window_class;    // the class name of the window (WM_CLASS); empty: the program's
  std::string init_script;     // run before the page's scripts, in the main frame
};

// A monitor in physical pixels, with its scale factor.
struct Monitor {
  int x = 0, y = 0, width = 0, height = 0;
  double scale = 1;
};

// One rectangle of an input region, in the window's physical pixels.
struct RegionRect {
  int x = 0, y = 0, width = 0, height = 0;
};

// quit_requested: the person confirmed the shell's own quit question (asked from the cover over a
// page that does not answer or is loaded again), the program should quit.
enum class WindowEvent : uint8_t { close_requested, destroyed, focused, unfocused, quit_requested };

// What the shell's own cover over a page says, in the person's language (the page hands the texts over
// while it runs; the shell's own English words until then). `restarting_in` holds "{seconds}".
struct CoverTexts {
  std::string restarting = "This window is restarting. Its controls work again in a moment; a running session goes on.";
  std::string restarting_in =
      "This window is restarting. Its controls work again in {seconds} s; a running session goes on, and the "
      "window can be closed.";
  std::string not_answering = "This window is not answering. What you press in it now is not carried out.";
  std::string wait = "Wait";
  std::string reload = "Reload";
  std::string close = "Close";
  std::string quit_question = "Quit Quilmar? Its sessions end.";
  std::string quit = "Quit";
  std::string cancel = "Cancel";
};

// One command call of a page.
struct Invoke {
  std::string window;  // the label of the calling window
  std::string name;
  // The argument value, or the raw bytes the page sent in its place.
  std::variant<json::Value, std::string> payload;
};
// The call a page's message carries, read from the message's JSON text ({"cmd", "args"}, or
// {"cmd", "bytes"} for raw bytes): `text` and what is left of its reading are wiped, as a call may
// carry a password. A text that does not read gives a call without a name.
Invoke invoke_from_message(std::string window, std::span<char> text);

// Answers the page's promise: resolved with `value` when ok, else rejected with it. Callable from
// any thread; only the first answer counts.
using Reply = std::function<void(bool ok, json::Value value)>;

struct TrayItem {
  std::string id;  // empty: a separator
  std::string text;
};

struct ShellSettings {
  std::string app_id;           // names the tray icon's bus object
  // The web view's data (its page storage among them) and cache folders; empty: the web view's own
  // choice (the program's name below the user's data and cache folders).
  std::filesystem::path web_data_dir, web_cache_dir;
  std::string scheme = "quil";  // the front end's files: <scheme>://app/<path>
  std::string csp;              // Content-Security-Policy header of every served file
  // The file of a path, or null; its bytes need to stay valid only until the call returns.
  std::function<const Asset*(std::string_view path)> asset;
  std::string icon_path;  // the default window icon (a PNG file); also the tray's image
  std::function<void(Invoke, Reply)> on_invoke;
  // Window events; for close_requested, true prevents the close.
  std::function<bool(const std::string& label, WindowEvent)> on_window_event;
  std::function<void(const std::string& item_id)> on_tray_menu;
  // Whether a tray host shows the icon, on the main thread: first once it is known, then at each change.
  std::function<void(bool present)> on_tray_host;
  // A link the person opens outside the page: one that targets a new window, or a primary click with
  // Ctrl or Shift (without Meta or Alt), to a web, mail or telephone address. The page never follows
  // it; nor does it leave the scheme by any other navigation.
  std::function<void(const std::string& uri)> on_external_link;
  // Also registers "quil_bare", a message handler that replies null at once: the yardstick of the
  // invoke benchmark (window.webkit.messageHandlers.quil_bare.postMessage(0)).
  bool bare_handler = false;
  // A window's page whose process ended (it crashed, or ran out of memory) is loaded again by the
  // shell after `reload_in`; told here first, with the reason in words, for the program's log.
  std::function<void(const std::string& label, const std::string& reason, std::chrono::milliseconds reload_in)>
      on_page_gone;
  // A shown window's page stopped answering (no answer for kPageNotAnsweringAfter: the shell covers it
  // and takes the presses meant for it), or answers again after `quiet`; for the program's log.
  std::function<void(const std::string& label, bool answering, std::chrono::milliseconds quiet)> on_page_answering;
};

// How long a shown window's page may leave the shell's question unanswered before the shell covers it
// as not answering, and how often it asks.
inline constexpr std::chrono::milliseconds kPageNotAnsweringAfter{2000};
inline constexpr std::chrono::milliseconds kPageAskEvery{500};

// How long a window waits before its page is loaded again after the page's process ended, the
// `ends`th time in a row (from 1): 0.25 s, 1 s, 4 s, 16 s, then 60 s each time, so that a page
// that dies again and again comes back slowly rather than at full speed. A page that ran for
// kPageSteadyAfter before it ended counts from 1 again.
std::chrono::milliseconds page_restart_delay(unsigned ends);
inline constexpr std::chrono::seconds kPageSteadyAfter{120};

// Whether a GL renderer's name is that of a software renderer (Mesa's llvmpipe, softpipe and swrast,
// SwiftShader, the Microsoft Basic Render Driver), ignoring case.
bool software_renderer(std::string_view renderer);

// How the web views draw. Where GL is a software renderer (a virtual machine, Xvfb, a remote
// desktop session) the page process's GPU painting crashes now and then inside that renderer:
// there the views paint on the processor and composite without GL. `renderer`: the GL renderer's
// name as found, empty when no GL display could be opened.
struct WebRendering {
  bool accelerated = true;
  std::string renderer;
};


class Shell {
public:
  // Opens the display (GTK); the reason when it cannot.
  static tl::expected<std::unique_ptr<Shell>, std::string> create(ShellSettings settings);
  virtual ~Shell() = default;

  virtual tl::expected<void, std::string> create_window(const WindowSpec& spec) = 0;
  // Replaces the script the window's page runs before its own (WindowSpec::init_script) for the
  // page's next load: a page loaded again after its process ended starts from what it holds now.
  virtual void window_set_init_script(std::string_view label, const std::string& script) {
    (void)label, (void)script;
  }
  // How the web views draw, chosen once when the shell starts.
  virtual WebRendering web_rendering() const { return {}; }
  virtual bool has_window(std::string_view label) const = 0;
  virtual tl::expected<void, std::string> window_show(std::string_view label) = 0;
  virtual tl::expected<void, std::string> window_hide(std::string_view label) = 0;
  virtual tl::expected<void, std::string> window_focus(std::string_view label) = 0;
  virtual tl::expected<void, std::string> window_minimize(std::string_view label) = 0;
  virtual tl::expected<void, std::string> window_unminimize(std::string_view label) = 0;
  virtual tl::expected<void, std::string> window_maximize(std::string_view label) = 0;
  virtual tl::expected<void, std::string> window_unmaximize(std::string_view label) = 0;
  virtual tl::expected<bool, std::string> window_is_maximized(std::string_view label) = 0;
  virtual tl::expected<bool, std::string> window_is_visible(std::string_view label) = 0;
  virtual tl::expected<bool, std::string> window_is_minimized(std::string_view label) = 0;
  // Asks the window to close: raises close_requested, then closes unless that prevents it.
  virtual tl::expected<void, std::string> window_close(std::string_view label) = 0;
  virtual tl::expected<void, std::string> window_set_title(std::string_view label, std::string_view title) = 0;
  virtual tl::expected<void, std::string> window_set_decorations(std::string_view label, bool on) = 0;
  // Logical size (the scale factor's units) and physical position.
  virtual tl::expected<void, std::string> window_set_size(std::string_view label, double width, double height) = 0;
  virtual tl::expected<void, std::string> window_set_position(std::string_view label, int x, int y) = 0;
  // The outer position and size in physical pixels; the scale factor; the monitor the window is on
  // (none when the display lists none).
  virtual tl::expected<std::pair<int, int>, std::string> window_outer_position(std::string_view label) = 0;
  virtual tl::expected<std::pair<int, int>, std::string> window_outer_size(std::string_view label) = 0;
  virtual tl::expected<double, std::string> window_scale_factor(std::string_view label) = 0;
  virtual tl::expected<std::optional<Monitor>, std::string> window_current_monitor(std::string_view label) = 0;
  // Marks the toplevel as excluded from our screen captures (capture_exclusion.h) and reads the mark
  // back; "capture exclusion refused: " and the X error when it cannot be set or does not hold.
  virtual tl::expected<void, std::string> window_exclude_from_capture(std::string_view label) = 0;
  // Where the window takes pointer input: the union of the rectangles (physical pixels of the
  // window), the rest lets clicks through to what lies below (an X input shape). A see-through
  // window on a screen without a compositor is also cut to that region: it is all such a window
  // shows, and until it is first set the window shows nothing.
  virtual tl::expected<void, std::string> window_set_input_region(std::string_view label,
                                                                  const std::vector<RegionRect>& rects) = 0;
  // The window's X11 id (screenshots and tests); 0 when it has none.
  virtual uint64_t window_xid(std::string_view label) = 0;
  // Where the pointer is, in the window's own X pixels (it may lie outside the window); none without
  // the window, or when the pointer is on another screen. Only the pill asks, and only on X, where
  // enter and leave events miss a pointer that rests while the window reshapes under it.
  virtual std::optional<std::pair<double, double>> window_pointer(std::string_view) { return std::nullopt; }
  // Starts moving the window with the pointer while its primary button is held: the page calls it
  // from its own drag strip, as windows without a title bar have no other handle.
  virtual tl::expected<void, std::string> window_start_drag(std::string_view) {
    return tl::unexpected(std::string("dragging a window is not supported here"));
  }
  // Where the page's CSS pixels fall in that X window: pixel = (x, y) + CSS pixel x ratio, the ratio
  // being the toolkit's scale times the page's zoom. None without the window.
  struct PagePlace {
    double x = 0, y = 0, ratio = 1;
  };
  virtual std::optional<PagePlace> window_page_place(std::string_view label) = 0;
  // Has the page drawn again under this rectangle of its CSS pixels.
  virtual void window_redraw_page(std::string_view label, double x, double y, double width, double height) = 0;

  // An event to one window's page, or to every window's when `label` is empty.
  virtual void emit(std::string_view event, const json::Value& payload, std::string_view label = {}) = 0;
  // A message of channel `id` to the page of `label`, numbered `index` from 0; `end` closes it.
  virtual void channel_send(std::string_view label, uint64_t id, uint64_t index, const json::Value& message) = 0;
  virtual void channel_end(std::string_view label, uint64_t id, uint64_t index) = 0;

  // The tray icon: built by the first call, then its menu and tooltip replaced.
  virtual tl::expected<void, std::string> tray_set(std::string_view tooltip, const std::vector<TrayItem>& items) = 0;
  virtual bool has_tray() const = 0;
  // What a window's cover says over its page while the page is loaded again after its process ended
  // or does not answer.
  virtual void set_cover_texts(const CoverTexts& texts) { (void)texts; }

  // The save dialog and the folder dialog, over the window `label`: `done` gets the chosen path, or
  // none when the person cancels. `done` runs on the main thread, once.
  virtual void dialog_save(std::string_view label, const std::string& title, const std::string& default_path,
                           std::function<void(std::optional<std::string>)> done) = 0;
  virtual void dialog_folder(std::string_view label, const std::string& title,
                             std::function<void(std::optional<std::string>)> done) = 0;

  // Runs `step` on the main thread; callable from any thread, also before run().
  virtual void post(std::function<void()> step) = 0;
  // Runs the main loop until quit(); quit's code. `ready` runs once the loop runs.
  virtual int run(std::function<void()> ready) = 0;
  virtual void quit(int code) = 0;
};

}  // namespace quil::shell
