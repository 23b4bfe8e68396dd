// The picture window following the page while the person drags the main window: the front end sends
// `engine_surface` on every animation frame (60 a second here, for DURATION seconds, the rectangle
// moving each time), and each call is timed on the main thread beside a bare sync command
// (`engine_config`) sent through the same dispatcher at the same pace in the same run. Both are the
// time the dispatcher holds the main thread until the call is answered; the goal is surface median
// <= 2 x bare median. The placement step that the command queues runs on the main thread too, later:
// its time is printed beside, and so are the pictures the view put on screen during the drag and
// the presentations that failed (the goal: none). Reports only.
//   Usage: desktop_surface_bench [DURATION_S]   (default 5)
#include <stdlib.h>

#include <asio/io_context.hpp>
#include <chrono>
#include <cstdio>
#include <deque>
#include <fstream>
#include <thread>

#include "bench_util.h"
#include "connect_fixture.h"
#include "engine_fixture.h"
#include "quil/desktop/lib/dispatcher.h"
#include "rendezvous_program.h"
#include "view_commands.h"
#include "xvfb.h"

#include <X11/Xlib.h>

using namespace quil;
using namespace quil::desktop;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using quil::bench::pct;

namespace {

constexpr const char* kPassword = "bench session password";

double us_since(Clock::time_point t0) { return std::chrono::duration<double, std::micro>(Clock::now() - t0).count(); }

// The main thread as the shell runs it: posted steps wait in a queue until the loop runs them.
class MainLoop final : public ViewShell {
public:
  explicit MainLoop(uint64_t main) : main_(main) {}
  tl::expected<void, std::string> post(std::function<void()> fn) override {
    std::lock_guard l(m_);
    queue_.push_back(std::move(fn));
    return {};
  }
  std::optional<uint64_t> main_window() override { return main_; }
  tl::expected<void, std::string> show_item(const std::filesystem::path&) override { return {}; }
  // Runs what is queued on this thread; the time it took in microseconds.
  double run_pending() {
    std::deque<std::function<void()>> now;
    {
      std::lock_guard l(m_);
      now.swap(queue_);
    }
    const auto t0 = Clock::now();
    for (auto& fn : now) fn();
    return us_since(t0);
  }

private:
  uint64_t main_;
  std::mutex m_;
  std::deque<std::function<void()>> queue_;
};

json::Value rect_args(const std::string& id, double x, double y) {
  json::Value rect = json::Object{};
  rect.set("x", x);
  rect.set("y", y);
  rect.set("width", 480.0);
  rect.set("height", 270.0);
  rect.set("radii", json::Array{8.0, 8.0, 8.0, 8.0});
  json::Value a = json::Object{};
  a.set("id", id);
  a.set("rect", std::move(rect));
  return a;
}

}  // namespace

int main(int argc, char** argv) {
  const double duration_s = argc > 1 ? std::atof(argv[1]) : 5.0;
  quil::testing::Xvfb host_x, view_x;
  if (auto why = host_x.start("960x540x24"); !why.empty()) {
    std::fprintf(stderr, "no Xvfb: %s\n", why.c_str());
    return 1;
  }
  if (auto why = view_x.start("1280x800x24"); !why.empty()) {
    std::fprintf(stderr, "no Xvfb: %s\n", why.c_str());
    return 1;
  }
  quil_e2e::RendezvousProgram rv;
  if (rv.port() == 0) {
    std::fprintf(stderr, "the rendezvous program did not start\n");
    return 1;
  }
  // The host's screen changes all the time (its background flips colour), so pictures keep coming.
  Display* hd = XOpenDisplay(host_x.display().c_str());
  Display* vd = XOpenDisplay(view_x.display().c_str());
  if (!hd || !vd) return 1;
  ::setenv("DISPLAY", host_x.display().c_str(), 1);
  quil::testing::TempDir host_dir;
  test::PasswordHost host(rv.port(), host_dir.path.string(), kPassword);
  if (host.address == 0) {
    std::fprintf(stderr, "the host did not register\n");
    return 1;
  }
  ::setenv("DISPLAY", view_x.display().c_str(), 1);
  ::setenv("TERVANE_RV", ("127.0.0.1:" + std::to_string(rv.port())).c_str(), 1);
  const Window main_window = XCreateSimpleWindow(vd, DefaultRootWindow(vd), 0, 0, 1280, 800, 0, 0, 0x202020);
  XMapWindow(vd, main_window);
  XSync(vd, False);

  test::EngineFixture f;
  std::optional<test::ViewerSide> side;
  side.emplace(f.app, main_window);
  auto loop = std::make_shared<MainLoop>(main_window);
  test::States states;
  ConnectArgs a;
  a.attempt_id = "abcdef01-2222-4333-8444-555555555555";
  a.address = std::to_string(host.address);
  a.password = SecretBytes(kPassword, std::strlen(kPassword));
  a.on_state = states.sink();
  auto id = side->connect(std::make_shared<test::StandInAccount>(), std::move(a)).get();
  if (!id) {
    std::fprintf(stderr, "engine_connect: %s\n", id.error().c_str());
    return 1;
  }
  Engine& engine = side->engine;
  engine.view_shell = loop;  // from here on the bench's thread is the main thread
  asio::io_context io;
  Dispatcher d(io.get_executor());
  view_commands_register(d, engine, io.get_executor(), [] { return std::shared_ptr<ConnectAccount>(); });
  auto call = [&](const char* name, json::Value args) {
    bool answered = false;
    const auto t0 = Clock::now();
    d.invoke(Invocation{name, std::move(args), "main"}, Responder([&](CommandResult r) { answered = r.has_value(); }));
    const double us = us_since(t0);
    return answered ? us : -1.0;
  };

  // Untimed: the window is made and the first picture is on screen.
  (void)call("engine_surface", rect_args(*id, 10, 10));
  loop->run_pending();
  ViewerEngine* v = *native_view_lookup(engine, *id);
  for (int i = 0; i < 400 && view_frame_counters(v, nullptr) == 0; ++i) {
    XSetWindowBackground(hd, DefaultRootWindow(hd), i % 2 ? 0xc04020 : 0x2040c0);
    XClearWindow(hd, DefaultRootWindow(hd));
    XSync(hd, False);
    std::this_thread::sleep_for(50ms);
  }
  const uint64_t frames_before = view_frame_counters(v, nullptr);
  const std::string log_before = f.log();

  std::vector<double> surface, bare, steps;
  const auto start = Clock::now();
  const auto period = std::chrono::microseconds(16'667);
  unsigned n = 0;
  for (auto next = start; std::chrono::duration<double>(Clock::now() - start).count() < duration_s; ++n) {
    std::this_thread::sleep_until(next);
    next += period;
    if (n % 6 == 0) {
      XSetWindowBackground(hd, DefaultRootWindow(hd), n % 12 ? 0xc04020 : 0x2040c0);
      XClearWindow(hd, DefaultRootWindow(hd));
      XFlush(hd);
    }
    // The drag: the page's rectangle moves 3 pixels right and 2 down each frame, back and forth.
    const double t = n % 200;
    const double off = t < 100 ? t : 200 - t;
    // Each call is the first of its frame every other frame: both meet caches cooled by the sleep
    // equally often.
    auto surface_call = [&] {
      const double us = call("engine_surface", rect_args(*id, 40 + 3 * off, 30 + 2 * off));
      if (us >= 0) surface.push_back(us);
    };
    auto bare_call = [&] {
      const double us = call("engine_config", json::Value(json::Object{}));
      if (us >= 0) bare.push_back(us);
    };
    if (n % 2) {
      surface_call();
      bare_call();
    } else {
      bare_call();
      surface_call();
    }
    steps.push_back(loop->run_pending());
  }
  const uint64_t frames = view_frame_counters(v, nullptr) - frames_before;
  const std::string log_after = f.log().substr(log_before.size());
  size_t failed = 0;
  for (size_t at = 0; (at = log_after.find("picture presentation", at)) != std::string::npos; ++at) ++failed;

  engine.view_shell = side->ui;
  (void)views_close_wait(engine, *id, std::nullopt, nullptr);
  side.reset();
  XCloseDisplay(hd);
  XCloseDisplay(vd);
  if (surface.empty() || bare.empty()) {
    std::fprintf(stderr, "no answered calls\n");
    return 1;
  }
  const double s_med = pct(surface, 0.5), b_med = pct(bare, 0.5);
  std::printf("desktop-surface: %u frames of a window drag at 60 a second (%.1f s), one picture window\n", n,
              duration_s);
  std::printf("  bare     engine_config on the main thread      median %7.2f us  p90 %7.2f us  (yardstick)\n", b_med,
              pct(bare, 0.9));
  std::printf("  surface  engine_surface on the main thread     median %7.2f us  p90 %7.2f us\n", s_med,
              pct(surface, 0.9));
  std::printf("  placement step it queued (main thread, later)  median %7.2f us  p90 %7.2f us\n", pct(steps, 0.5),
              pct(steps, 0.9));
  std::printf("  pictures shown during the drag %llu for %u changes of the host's screen, failed presentations %zu"
              " (goal: 0)\n",
              static_cast<unsigned long long>(frames), (n + 5) / 6, failed);
  std::printf("  ratio %.2f; goal surface <= 2 x bare: %s\n", s_med / b_med, s_med <= 2 * b_med ? "met" : "not met");
  return 0;
}
