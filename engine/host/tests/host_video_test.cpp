// The host object's pictures end to end: a host on a private X server with two monitors, a viewer
// endpoint in a direct session that decodes what arrives with openh264 and compares it with the
// screen; the viewer's "display" switches monitors (with a key frame) and its pointer lands on the
// monitor it sees.
#include <gtest/gtest.h>
// After gtest: Xlib's macros (None, Bool) would break its templates.
#include <X11/Xlib.h>

#include <condition_variable>
#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "control_viewer.h"
#include "direct_session.h"
#include "h264_decode.h"
#include "host_object.h"
#include "korvex/host.h"
#include "screen_paint.h"
#include "xvfb.h"

namespace {

struct DecodedPicture {
  uint32_t number = 0, flags = 0;
  int width = 0, height = 0;
  std::vector<uint8_t> y;
};

// The viewer: the control messages it gets, and the pictures, decoded in order.
struct Viewer : kvxtest::ControlViewer {
  struct Arrived {
    uint32_t frame, flags;
    std::vector<uint8_t> data;
  };
  std::deque<Arrived> frames;
  quil::testing::H264Decoder decoder;

  bool open_viewer() {
    EndpointConfig cfg{};
    cfg.on_video = [](void* u, const VideoFrame* f) {
      auto* v = static_cast<Viewer*>(static_cast<kvxtest::ControlViewer*>(u));
      std::lock_guard<std::mutex> l(v->m);
      v->frames.push_back({f->frame, f->flags, std::vector<uint8_t>(f->data, f->data + f->size)});
      v->cv.notify_all();
    };
    return ControlViewer::open_viewer(cfg);
  }
  // Decodes what arrives, in order, until a picture satisfies `want` (true) or `ms` pass (false).
  // `decoded` gets every picture decoded on the way.
  template <class Want>
  bool decode_until(int ms, Want want, std::vector<DecodedPicture>* decoded) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
      Arrived a;
      {
        std::unique_lock<std::mutex> l(m);
        if (!cv.wait_until(l, until, [&] { return !frames.empty(); })) return false;
        a = std::move(frames.front());
        frames.pop_front();
      }
      if (!decoder.decode(a.data.data(), a.data.size())) {
        ++failures;
        continue;
      }
      decoded->push_back({a.frame, a.flags, decoder.width, decoder.height, decoder.y});
      if (want(decoded->back())) return true;
    }
  }
  int failures = 0;
};

class HostVideoOnXvfb : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("quil-host-video-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override {
    if (host_) {
      EXPECT_EQ(host_stop(host_), 0);
    }
    viewer_.close();
    std::filesystem::remove_all(dir_);
  }
  void start(const std::string& display) {
    HostConfig cfg{};
    cfg.data_dir = dir_.c_str();
    cfg.computer_name = "video host";
    kvx::host::HostOptions opt;
    opt.display = display;
    host_ = kvx::host::host_start_with(&cfg, nullptr, nullptr, nullptr, nullptr, opt);
    ASSERT_TRUE(host_);
    ASSERT_TRUE(viewer_.open_viewer());
    kvxtest::join_borrowed(viewer_, host_endpoint(host_));
  }
  // Outlives the host: its threads' connections to the server must not see it go.
  std::unique_ptr<quil::testing::Xvfb> x_;
  std::filesystem::path dir_;
  HostEngine* host_ = nullptr;
  Viewer viewer_;
};

std::string listing(const std::vector<DecodedPicture>& seen, const std::vector<uint8_t>& screen) {
  std::string out;
  for (const auto& d : seen)
    out += std::to_string(d.number) + (d.flags & KVX_FRAME_KEY ? "k " : " ") + std::to_string(d.width) + "x" +
           std::to_string(d.height) + " " +
           std::to_string(d.y.size() == screen.size() ? quil::testing::psnr(d.y.data(), screen.data(), screen.size()) : 0) +
           " dB; ";
  return out;
}

TEST_F(HostVideoOnXvfb, ViewerSeesTheScreenSwitchesDisplayWithAKeyFrameAndPointsOnIt) {
  x_ = std::make_unique<quil::testing::Xvfb>();
  QUIL_START_XVFB(*x_, "1280x480x24");
  const quil::testing::Xvfb& x = *x_;
  ASSERT_EQ(x.run("xrandr --setmonitor right 640/170x480/127+640+0 none"), 0);
  ASSERT_EQ(x.run("xrandr --setmonitor left 640/170x480/127+0+0 screen"), 0);
  Display* dpy = XOpenDisplay(x.display().c_str());
  ASSERT_NE(dpy, nullptr);
  quil::testing::paint_text(dpy, 0, 640, 480, 1);
  quil::testing::paint_text(dpy, 640, 640, 480, 2);
  quil::testing::paint(dpy, 700, 100, 200, 120, 0x2060c0);
  start(x.display());

  // The first display, from a key frame on, close to the screen.
  const auto left = quil::testing::screen_luma(x.display(), 0);
  ASSERT_FALSE(left.empty());
  auto matches = [](const std::vector<uint8_t>& screen) {
    return [&screen](const DecodedPicture& d) {
      return d.y.size() == screen.size() && quil::testing::psnr(d.y.data(), screen.data(), screen.size()) > 30.0;
    };
  };
  std::vector<DecodedPicture> seen;
  ASSERT_TRUE(viewer_.decode_until(15'000, matches(left), &seen)) << listing(seen, left);
  EXPECT_TRUE(seen.front().flags & KVX_FRAME_KEY) << "the first frame is a key frame";
  EXPECT_TRUE(viewer_.wait_for("displays", "2 0 1", 5000));

  // The other monitor: its first picture is a key frame, and the host says which one it shows.
  sess_send_control(viewer_.ep, "display", "1");
  const auto right = quil::testing::screen_luma(x.display(), 1);
  seen.clear();
  ASSERT_TRUE(viewer_.decode_until(10'000, matches(right), &seen)) << listing(seen, right);
  for (const auto& d : seen)
    if (matches(right)(d)) {
      EXPECT_TRUE(d.flags & KVX_FRAME_KEY) << "frame " << d.number << ": " << listing(seen, right);
      break;
    }
  EXPECT_TRUE(viewer_.wait_for("displays", "2 1 1", 5000));
  EXPECT_EQ(viewer_.failures, 0);

  // A point of the picture the viewer sees lands on that monitor.
  InputEvent e{};
  e.kind = 0;
  e.x = 320;
  e.y = 200;
  sess_queue_input(viewer_.ep, &e);
  int px = -1, py = -1;
  for (int i = 0; i < 100 && px != 960; ++i) {
    Window r, c;
    int wx, wy;
    unsigned mask;
    XQueryPointer(dpy, DefaultRootWindow(dpy), &r, &c, &px, &py, &wx, &wy, &mask);
    if (px != 960) usleep(20'000);
  }
  EXPECT_EQ(px, 960);
  EXPECT_EQ(py, 200);
  XCloseDisplay(dpy);
}

}  // namespace

namespace {

int count_in(const std::filesystem::path& file, const std::string& text) {
  std::ifstream in(file);
  std::stringstream s;
  s << in.rdbuf();
  const std::string all = s.str();
  int n = 0;
  for (size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + 1)) ++n;
  return n;
}

template <class P>
bool within(int ms, P pred) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace

// The host's X server ending under a running session (a sign-out, X restarting): the session ends
// with a line in the log, no thread ends the process, and the host stops cleanly; round after round,
// in one process.
TEST_F(HostVideoOnXvfb, TheScreensServerEndingEndsTheSessionNotTheProcess) {
  const auto log = dir_ / "engine.log";
  ASSERT_EQ(log_open(log.c_str()), 0);
  // Whichever thread finds the server gone first ends the session and says why.
  const std::string ended = "display went away";
  for (int round = 1; round <= 20; ++round) {
    x_ = std::make_unique<quil::testing::Xvfb>();
    QUIL_START_XVFB(*x_, "320x240x24");
    start(x_->display());
    {
      std::unique_lock<std::mutex> l(viewer_.m);
      ASSERT_TRUE(viewer_.cv.wait_for(l, std::chrono::seconds(20), [&] { return !viewer_.frames.empty(); }))
          << "round " << round << ": no picture";
    }
    x_->stop();
    EXPECT_TRUE(within(5000, [&] { return sess_current_id(host_endpoint(host_)) == 0; }))
        << "round " << round << ": the session did not end";
    EXPECT_TRUE(within(5000, [&] { return count_in(log, ended) >= round; }))
        << "round " << round << ": " << count_in(log, ended) << " lines";
    ASSERT_EQ(host_stop(host_), 0) << round;
    host_ = nullptr;
    viewer_.close();
    viewer_.frames.clear();
  }
}
