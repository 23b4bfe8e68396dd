// The view object over a loopback session without a window: blobs from the host, the agent status,
// input rules, control messages and the session function.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "view_stop.h"
#include "direct_session.h"
#include "korvex/viewer.h"
#include "quil/platform/picture_codec.h"
#include "view_events.h"
#include "viewer_internal.h"

namespace {

using Events = quil::testing::ViewEvents;
using quil::testing::wait_for;

struct Host : kvxtest::DirectEndpoint {
  std::mutex m;
  std::vector<InputEvent> inputs;
  std::vector<std::pair<std::string, std::string>> controls;
  std::string open_host() {
    EndpointConfig cfg{};
    cfg.role = 1;
    cfg.node_name = "object-host";
    cfg.user = this;
    cfg.on_input = [](void* u, const InputEvent* e) {
      auto* h = static_cast<Host*>(u);
      std::lock_guard<std::mutex> l(h->m);
      h->inputs.push_back(*e);
    };
    cfg.on_control = [](void* u, const char* n, const char* v) {
      auto* h = static_cast<Host*>(u);
      std::lock_guard<std::mutex> l(h->m);
      h->controls.emplace_back(n, v);
    };
    return open(cfg);
  }
  size_t input_count() {
    std::lock_guard<std::mutex> l(m);
    return inputs.size();
  }
  bool got_control(const std::string& name) {
    std::lock_guard<std::mutex> l(m);
    for (auto& c : controls)
      if (c.first == name) return true;
    return false;
  }
};

class ViewObject : public ::testing::Test {
protected:
  void SetUp() override {
    char tmpl[] = "/tmp/kvx-viewobj-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    ViewerConfig cfg{};
    cfg.data_dir = dir.c_str();
    ev.listen(cfg);
    v = view_start(&cfg);
    ASSERT_NE(v, nullptr);
    ASSERT_EQ(host.open_host(), "");
    kvxtest::join_borrowed(host, view_endpoint(v));
  }
  void TearDown() override {
    EXPECT_TRUE(kvxtest::stop_view(v)) << "the view did not stop within 20 s";
    host.close();
  }
  // Sends a blob from the host and waits until the next one may go.
  void blob(uint32_t kind, const std::vector<uint8_t>& data) {
    ASSERT_TRUE(wait_for(3000, [&] { return sess_blob_busy(host.ep) == 0; }));
    uint32_t number = 0;
    ASSERT_EQ(sess_send_blob_ex(host.ep, kind, data.data(), data.size(), &number), 0);
    ASSERT_TRUE(wait_for(3000, [&] { return sess_blob_state(host.ep, number) == 1; }));
  }

  std::string dir;
  Events ev;
  ViewerEngine* v = nullptr;
  Host host;
};

}  // namespace

TEST_F(ViewObject, SessionUpAsksForPermissionsAndPicture) {
  ASSERT_TRUE(wait_for(3000, [&] { return host.got_control("perms?") && host.got_control("wallpaper?"); }));
  std::lock_guard<std::mutex> l(ev.m);
  ASSERT_FALSE(ev.sessions.empty());
  EXPECT_EQ(ev.sessions.back(), 1);
}

TEST_F(ViewObject, PointerShapesTreesAndWallpaper) {
  // The readers' own table is in blobs_test; here what the view does with their answers. Too wide:
  // nothing changes; 0 x 0 hides the remote pointer; a good shape shows it again.
  const int serial = v->cursor_serial.load();
  std::vector<uint8_t> wide = {129, 0, 1, 0, 0, 0, 0, 0};
  wide.resize(8 + 129 * 4, 0x80);
  blob(3, wide);
  EXPECT_EQ(v->cursor_serial.load(), serial);
  blob(3, {0, 0, 0, 0, 0, 0, 0, 0});
  EXPECT_EQ(v->remote_pointer_hidden.load(), 1);
  blob(3, {1, 0, 1, 0, 0, 0, 0, 0, 0x80, 0x80, 0x80, 0x80});
  EXPECT_EQ(v->remote_pointer_hidden.load(), 0);
  EXPECT_EQ(v->cursor_w, 1);
  EXPECT_EQ(v->cursor_pixels[0], 0x40);  // premultiplied

  // A tree with a NUL in the middle raises nothing; one ending in NUL does.
  blob(6, {'{', 'a', 0, '}'});
  EXPECT_EQ(ev.count("tree"), 0);
  blob(6, {'{', '}', 0});
  EXPECT_TRUE(wait_for(1000, [&] { return ev.count("tree") == 1; }));
  EXPECT_EQ(ev.last("tree"), "{}");

  // The desktop picture: none before it came (and each call asks again), then the JPEG.
  uint8_t buf[16];
  EXPECT_EQ(view_wallpaper_jpeg(v, buf, sizeof buf), 0u);
  blob(2, {0xFF, 0xD8, 1, 2, 3});
  EXPECT_EQ(view_wallpaper_jpeg(v, buf, 4), 0u);  // does not fit
  EXPECT_EQ(view_wallpaper_jpeg(v, buf, sizeof buf), 5u);
  EXPECT_EQ(buf[4], 3);
}

TEST_F(ViewObject, AgentStatusAndPeerText) {
  view_set_agent_marks(v, 1, 0);
  ASSERT_EQ(view_send_text(v, "ab\xe2\x82\xac"), 0);
  ViewStatus st{};
  char buf[4];
  EXPECT_EQ(view_status(v, &st, buf, sizeof buf), 5u);
  EXPECT_STREQ(buf, "ab");
  EXPECT_EQ(st.code, 1u);
  // A text from the host while the agent drives becomes its status, not the clipboard's.
  ASSERT_EQ(sess_send_text_blob(host.ep, "from host"), 0);
  char full[32];
  ASSERT_TRUE(wait_for(3000, [&] { return view_status(v, &st, full, sizeof full) == 9; }));
  EXPECT_STREQ(full, "from host");
  // Marks changing clear the record.
  view_set_agent_marks(v, 0, 0);
  EXPECT_EQ(view_status(v, &st, full, sizeof full), 0u);

  EXPECT_EQ(view_peer_text(v, full, sizeof full), -1);
  sess_send_control(host.ep, "clip-set", "abc");
  ASSERT_TRUE(wait_for(3000, [&] { return view_peer_text(v, full, sizeof full) == 0; }));
  EXPECT_STREQ(full, "abc");
  EXPECT_EQ(view_peer_text(v, full, 2), 0);
  EXPECT_STREQ(full, "a");
}

TEST_F(ViewObject, InputRules) {
  InputEvent e{};
  e.kind = 0;
  e.x = 10;
  e.y = 20;
  EXPECT_EQ(view_send_input(v, &e), 1);
  EXPECT_EQ(v->agent_x.load(), 10);
  e.x = 0xFFFF;
  EXPECT_EQ(view_send_input(v, &e), 1);
  EXPECT_EQ(v->agent_x.load(), 10);  // no point: the overlay pointer stays
  view_set_view_only(v, 1);
  EXPECT_EQ(view_send_input(v, &e), -1);
  view_set_view_only(v, 0);
  ASSERT_TRUE(wait_for(3000, [&] { return host.input_count() >= 2; }));

  // The window's own path sends nothing until the host allows input, and stops on "off".
  InputEvent k{};
  k.kind = 3;
  k.key = 4;
  k.pressed = 1;
  const size_t before = host.input_count();
  EXPECT_NE(kvx::viewer::view_queue_input(v, k), 0);  // refused: not allowed yet
  sess_send_control(host.ep, "input", "on");
  ASSERT_TRUE(wait_for(3000, [&] { return ev.last("input") == "on"; }));
  EXPECT_EQ(kvx::viewer::view_queue_input(v, k), 0);
  ASSERT_TRUE(wait_for(3000, [&] { return host.input_count() == before + 1; }));
  sess_send_control(host.ep, "input", "off");
  ASSERT_TRUE(wait_for(3000, [&] { return ev.last("input") == "off"; }));
  EXPECT_NE(kvx::viewer::view_queue_input(v, k), 0);

  // Offers of no paths or too many announce nothing.
  const char* paths[1] = {"/tmp"};
  EXPECT_EQ(view_offer_files(v, paths, 0, 0, 1, 0, 0), 0u);
  EXPECT_EQ(view_offer_files(v, paths, 4097, 0, 1, 0, 0), 0u);
  EXPECT_EQ(view_offer_files(v, paths, 2, 1, 1, 0, 0), 0u);
}

// A picture file offered as a picture reaches the host as "image.png": a JPEG converted to PNG, a PNG
// as it is; what cannot be read as a picture file is not offered.
TEST_F(ViewObject, APictureIsOfferedAsPng) {
  ep_set_fx_enabled(host.ep, 1);
  ep_set_fx_enabled(view_endpoint(v), 1);
  ASSERT_TRUE(wait_for(3000, [&] { return ep_fx_ready(view_endpoint(v)) == 1 && ep_fx_ready(host.ep) == 1; }));
  std::vector<uint8_t> bgra(16 * 8 * 4);
  for (size_t i = 0; i < bgra.size(); ++i) bgra[i] = uint8_t(i % 4 == 3 ? 255 : (i * 7) & 0xF0);
  std::vector<uint8_t> jpeg, png;
  ASSERT_TRUE(quil::picture::encode(bgra.data(), 16, 8, 90, &jpeg));
  ASSERT_TRUE(quil::picture::encode(bgra.data(), 16, 8, 0, &png));
  auto pulled = [&](const std::vector<uint8_t>& file) {
    const std::string path = dir + "/picture";
    std::ofstream(path, std::ios::binary | std::ios::trunc).write(reinterpret_cast<const char*>(file.data()),
                                                                  std::streamsize(file.size()));
    const char* paths[1] = {path.c_str()};
    const uint32_t offer = view_offer_files(v, paths, 1, 1, 2, 10, 20);
    std::vector<uint8_t> got;
    if (offer == 0) return got;
    const int stream = ep_fx_open_stream(host.ep, offer, 1, 0);  // item 0 is the listing
    EXPECT_GT(stream, 0);
    uint8_t buf[65536];
    for (int64_t n; stream > 0 && (n = ep_fx_read(host.ep, stream, buf, sizeof buf, 5000)) > 0;)
      got.insert(got.end(), buf, buf + n);
    ep_fx_close_stream(host.ep, stream);
    return got;
  };
  const std::vector<uint8_t> from_jpeg = pulled(jpeg);
  ASSERT_GT(from_jpeg.size(), 8u);
  EXPECT_EQ(std::memcmp(from_jpeg.data(), "\x89PNG\r\n\x1a\n", 8), 0) << "sent as PNG";
  const auto decoded = quil::picture::decode(from_jpeg.data(), from_jpeg.size());
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->width, 16);
  EXPECT_EQ(decoded->height, 8);
  EXPECT_EQ(pulled(png), png);
  EXPECT_TRUE(pulled({}).empty()) << "an empty file is no picture";
  const char* missing[1] = {"/nonexistent/picture.jpg"};
  EXPECT_EQ(view_offer_files(v, missing, 1, 1, 2, 0, 0), 0u);
}

TEST_F(ViewObject, ControlsFlagsAndWheelSpeed) {
  sess_send_control(host.ep, "fx-live", "1");
  sess_send_control(host.ep, "elevated", "1yes");
  sess_send_control(host.ep, "os", "mac");
  ASSERT_TRUE(wait_for(3000, [&] { return ev.count("os") == 1; }));
  EXPECT_EQ(v->host_transfer_live.load(), 1);
  EXPECT_EQ(v->host_elevated.load(), 1);
  EXPECT_EQ(v->keys.peer_os.load(), kvx::viewer::kOsMac);
  view_set_wheel_speed(v, 0);
  EXPECT_EQ(v->wheel_speed.load(), 100);
  view_set_wheel_speed(v, 25);
  EXPECT_EQ(v->wheel_speed.load(), 10000);
  // The session going down resets what the host said.
  sess_end(host.ep);
  ASSERT_TRUE(wait_for(3000, [&] {
    std::lock_guard<std::mutex> l(ev.m);
    return !ev.sessions.empty() && ev.sessions.back() == 0;
  }));
  EXPECT_EQ(v->host_transfer_live.load(), -1);
  EXPECT_EQ(v->host_elevated.load(), 0);
}

TEST(ViewStop, NullIsDone) { EXPECT_EQ(view_stop(nullptr), 0); }

TEST_F(ViewObject, ConnectWaitsForTheDrawingPassAndRefusesAFailedPicture) {
  ConnectRequest req{};
  req.address = 123456789;
  // A pass held by the render thread: the caller tries again.
  kvx::viewer::with_endpoint_lock(v, [&] {
    v->claim.claimed = 1;
    v->claim.current = ~0ull;
  });
  EXPECT_EQ(view_connect(v, &req), -2);
  kvx::viewer::with_endpoint_lock(v, [&] { v->claim.claimed = 0; });
  EXPECT_NE(view_connect(v, &req), -2);
  kvx::viewer::with_endpoint_lock(v, [&] { v->claim.picture_failed = 1; });
  EXPECT_EQ(view_connect(v, &req), -1);
  EXPECT_EQ(view_connect(v, nullptr), -1);
}
