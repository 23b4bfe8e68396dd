// A view starved of CPU keeps its session: its render thread shares one core with two busy loops while
// the host sends a 1080p screen with a block moving at 30 Hz. The render thread falls behind, its queue
// overflows again and again; each overflow must cost a wait for a key frame, never the session.
// QUIL_STARVED_SECONDS sets how long (20 s); the long run is session_video_soak --starve (bench/).
#include <gtest/gtest.h>
// X after gtest: its macros (None, Bool) clash with gtest's names.
#include <X11/Xlib.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

#include "host_feed.h"
#include "korvex/viewer.h"
#include "starve.h"
#include "view_events.h"
#include "xvfb.h"

namespace {

using quil::testing::wait_for;

// A block moving across the host's screen at 30 Hz until stopped.
class Mover {
public:
  explicit Mover(const std::string& display) : d_(XOpenDisplay(display.c_str())) {
    if (!d_) return;
    t_ = std::thread([this] {
      Window root = DefaultRootWindow(d_);
      GC gc = XCreateGC(d_, root, 0, nullptr);
      for (int i = 0; !stop_; ++i) {
        const int x = (i * 23) % 1600, y = 200 + (i * 7) % 600;
        // Busy content like typing in many places: small blocks of changing colours all over.
        for (int k = 0; k < 400; ++k) {
          const unsigned r = unsigned(k * 2654435761u + unsigned(i) * 40503u);
          XSetForeground(d_, gc, r & 0xffffff);
          XFillRectangle(d_, root, gc, int(r % 1900), int((r >> 11) % 1070), 8 + (r >> 7) % 24, 10);
        }
        XSetForeground(d_, gc, 0xf0c020 ^ unsigned(i * 0x010203));
        XFillRectangle(d_, root, gc, x, y, 320, 240);
        XSync(d_, False);
        std::this_thread::sleep_for(std::chrono::milliseconds(33));
      }
      XFreeGC(d_, gc);
    });
  }
  ~Mover() {
    stop_ = true;
    if (t_.joinable()) t_.join();
    if (d_) XCloseDisplay(d_);
  }
  bool ok() const { return d_ != nullptr; }

private:
  Display* d_;
  std::atomic<bool> stop_{false};
  std::thread t_;
};

}  // namespace

// The render thread's share of its core: nice 8 against two loops leaves it about 7 %, so that it
// falls behind even when the host, on a loaded machine, sends few frames.
constexpr int kNice = 8;

TEST(ViewStarved, AViewOnOneBusyCoreKeepsItsSession) {
  quil::testing::Xvfb host_x, view_x;
  QUIL_START_XVFB(host_x, "1920x1080x24");
  QUIL_START_XVFB(view_x, "1920x1080x24");
  setenv("DISPLAY", view_x.display().c_str(), 1);
  Display* vd = XOpenDisplay(view_x.display().c_str());
  ASSERT_NE(vd, nullptr);
  const Window parent = XCreateSimpleWindow(vd, DefaultRootWindow(vd), 0, 0, 1920, 1080, 0, 0, 0x808080);
  XMapWindow(vd, parent);
  XSync(vd, False);

  quil::testing::ViewEvents ev;
  ViewerEngine* v = quil::testing::start_view(ev);
  ASSERT_NE(v, nullptr);
  view_create_window(v, parent, 0, 0, 1920, 1080);
  const std::set<pid_t> render = quil::testing::threads_named("view-render");
  ASSERT_EQ(render.size(), 1u);

  Mover mover(host_x.display());
  ASSERT_TRUE(mover.ok());
  quil::testing::HostFeed feed(host_x.display());
  ASSERT_EQ(feed.start(v), "");
  ASSERT_TRUE(wait_for(20000, [&] { return view_frame_counters(v, nullptr) > 0; }));

  const int core = quil::testing::first_allowed_core();
  ASSERT_GE(core, 0);
  const char* env = std::getenv("QUIL_STARVED_SECONDS");
  const int seconds = env ? std::max(1, std::atoi(env)) : 20;
  uint64_t shown_at_start = 0;
  {
    quil::testing::Starver starve(core, render, kNice);
    ASSERT_EQ(starve.pinned(), 1);
    shown_at_start = view_frame_counters(v, nullptr);
    for (int s = 0; s < seconds; ++s) {
      std::this_thread::sleep_for(std::chrono::seconds(1));
      std::lock_guard<std::mutex> l(ev.m);
      ASSERT_EQ(ev.sessions.back(), 1) << "the session ended after " << s << " s of starvation";
    }
  }
  const uint64_t shown_starved = view_frame_counters(v, nullptr) - shown_at_start;
  std::printf("starved %d s: %llu frames shown\n", seconds, static_cast<unsigned long long>(shown_starved));
  // Its core back, the picture moves on in the same session.
  const uint64_t after = view_frame_counters(v, nullptr);
  EXPECT_TRUE(wait_for(15000, [&] { return view_frame_counters(v, nullptr) >= after + 10; }));
  {
    std::lock_guard<std::mutex> l(ev.m);
    EXPECT_EQ(ev.sessions.back(), 1);
    EXPECT_EQ(ev.sessions.size(), 1u);
  }

  feed.stop();
  // A render thread still slowed by its niceness may take longer than a stop waits: stop again.
  EXPECT_TRUE(wait_for(10000, [&] { return view_stop(v) == 0; }));
  feed.close();
  XCloseDisplay(vd);
}
