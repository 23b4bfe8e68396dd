#pragma once
// The program's private control windows (the request window "incoming" and the session pill "pill"):
// shown only once they are excluded from our screen captures, their input regions, and the way a
// task reaches the shell's main thread, where every window operation runs.
//
//   PrivateWindowEnv env{shell, log, {}};                    // exclude: the shell's own mark
//   auto shown = window_exclude_capture_and_show(env, sh, "pill");   // main thread
//   auto r = co_await on_main_thread<bool>(shell, [](shell::Shell& s) { return s.has_window("pill"); });
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <tl/expected.hpp>

#include "quil/base/json.h"
#include "quil/platform/shell.h"

namespace quil::desktop {

// The window class both private windows share.
inline constexpr std::string_view kPrivateWindowClass = "Quilmar.PrivateLocalControl";

using ExcludeFromCapture = std::function<tl::expected<void, std::string>(shell::Shell&, std::string_view label)>;

struct PrivateWindowEnv {
  std::weak_ptr<shell::Shell> shell;
  // A line of the engine log under a tag ("web" for every window failure of the shell).
  std::function<void(std::string_view tag, std::string_view text)> log;
  // Marks the window as excluded from capture; empty: the shell's mark (tests inject a refusal here).
  ExcludeFromCapture exclude;
};

// What both private windows are at creation: hidden, transparent, undecorated without a shadow, always
// on top, not focused, on every workspace, of the shared class, with "window.<global> = <payload>;" run
// before the page's scripts; `width` x `height` logical pixels.
// The script that gives a private window's page its payload as `window.<global>` before it runs.
std::string private_window_init_script(std::string_view global, const json::Value& payload);
shell::WindowSpec private_window_spec(std::string label, std::string_view global, const json::Value& payload,
                                      std::string title, int width, int height);

// Main thread. Excludes the window from capture, then shows it. When the exclusion fails the window
// is hidden (a failure to hide is ignored), the text is logged under "web" as it stands and returned;
// a failure to show is returned as the shell's text and not logged.
tl::expected<void, std::string> window_exclude_capture_and_show(const PrivateWindowEnv& env, shell::Shell& sh,
                                                                std::string_view label);

// The rectangles of an input-region command ([x, y, width, height, corner radius] in the page's CSS
// pixels) in the window's physical pixels: a rounded corner becomes one rectangle per scan line (rows
// of equal inset merged). Rectangles without area are skipped; coordinates are held to +-100000 CSS
// pixels, and past 16384 rectangles the remaining ones keep square corners.
std::vector<shell::RegionRect> input_region_rects(const std::vector<std::array<double, 5>>& rectangles,
                                                  const shell::Shell::PagePlace& place);
// Main thread: applies them as the window's input region.
tl::expected<void, std::string> window_apply_input_region(shell::Shell& sh, std::string_view label,
                                                          const std::vector<std::array<double, 5>>& rectangles);

// The pointer for the page's own hover test: a point of the window's X pixels in the page's CSS pixels
// (the mapping above, backwards; a ratio outside (0, 16) counts as 1), and, on the main thread, where
// the pointer is in them now; none without the window or when the pointer is on another screen.
std::pair<double, double> page_point(double x, double y, const shell::Shell::PagePlace& place);
std::optional<std::pair<double, double>> window_page_pointer(shell::Shell& sh, std::string_view label);

// Runs `step` on the shell's main thread and resumes the awaiting task with its result; the text
// "the app is closing" when there is no shell any more. The step runs exactly once, or never when
// the loop has ended.
template <class T>
asio::awaitable<tl::expected<T, std::string>> on_main_thread(std::weak_ptr<shell::Shell> shell,
                                                             std::function<T(shell::Shell&)> step) {
  using Out = tl::expected<T, std::string>;
  struct Job {
    std::weak_ptr<shell::Shell> shell;
    std::function<T(shell::Shell&)> step;
  };
  // Kept in this frame while the caller waits (what a co_await expression holds stays trivial).
  Job job{std::move(shell), std::move(step)};
  Job* jp = &job;
  auto init = [jp](auto handler) {
    auto h = std::make_shared<decltype(handler)>(std::move(handler));
    auto give = [h](Out out) {
      auto ex = asio::get_associated_executor(*h);
      asio::post(ex, [h, out = std::move(out)]() mutable { std::move(*h)(std::move(out)); });
    };
    auto s = jp->shell.lock();
    if (!s) return give(tl::unexpected(std::string("the app is closing")));
    s->post([jp, give] {
      auto live = jp->shell.lock();
      if (!live) return give(tl::unexpected(std::string("the app is closing")));
      give(Out(jp->step(*live)));
    });
  };
  Out result = co_await asio::async_initiate<decltype(asio::use_awaitable), void(Out)>(init, asio::use_awaitable);
  co_return result;
}

}  // namespace quil::desktop
