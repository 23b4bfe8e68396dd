// Files and pictures cross through the real X11 clipboards of two Xvfb displays: a host clipboard
// thread on one, a view (with the process's viewer clipboard thread) on the other, over a loopback
// session; xclip plays the person on both. A picture copied on the host is pulled only when the
// viewer's display pastes it; files copied on the viewer paste on the host as saved copies.
//
// A binary of its own: the viewer clipboard thread is the process's and stays on the first display
// it opened.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>

#include "clip_announce.h"
#include "clip_picture.h"
#include "clip_x11_bridge.h"
#include "direct_session.h"
#include "host_clip.h"
#include "in_ci.h"
#include "korvex/viewer.h"
#include "viewer_internal.h"
#include "xclip.h"
#include "xvfb.h"

namespace {

namespace fs = std::filesystem;
using quil::testing::xclip_copy;
using quil::testing::xclip_copy_as;
using quil::testing::xclip_read;
using quil::testing::xclip_read_target;

template <class F>
bool eventually(F f, int ms = 8000) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < until) {
    if (f()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return f();
}

std::string read_file(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

void write_file(const fs::path& p, const std::string& bytes) {
  std::ofstream f(p, std::ios::binary);
  f << bytes;
}

std::string random_bytes(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

// A 300 x 200 picture of noise as PNG: about 240 KB that no compression shrinks, so its pull stands
// out among the session's other bytes.
std::string test_png() {
  const uint32_t w = 300, h = 200;
  const std::string noise = random_bytes(size_t(w) * h * 4, 7);
  std::vector<uint8_t> bgra(noise.begin(), noise.end());
  std::vector<uint8_t> png;
  if (kvx::clip::clip_png_encode(bgra.data(), w, h, png) != 0) return "";
  return std::string(png.begin(), png.end());
}

bool has_target(const std::string& display, const std::string& target) {
  const std::string list = xclip_read_target(display, "TARGETS");
  size_t at = 0;
  while (at < list.size()) {
    size_t end = list.find('\n', at);
    if (end == std::string::npos) end = list.size();
    if (list.compare(at, end - at, target) == 0) return true;
    at = end + 1;
  }
  return false;
}

struct HostSide : kvxtest::DirectEndpoint {
  kvx::clip::HostClipboard* clip = nullptr;
  uint64_t bytes_sent() {
    SessionStats s{};
    sess_stats(ep, &s);
    return s.bytes_sent;
  }
};

}  // namespace

TEST(ClipboardX11Files, PicturesAndFilesCrossThroughTheRealClipboards) {
  if (std::system("command -v xclip >/dev/null 2>&1") != 0) {
    if (quil::testing::in_ci()) FAIL() << "xclip is missing";
    GTEST_SKIP() << "xclip is missing";
  }
  quil::testing::Xvfb host_x, view_x;
  QUIL_START_XVFB(host_x);
  QUIL_START_XVFB(view_x);
  char tmpl[] = "/tmp/kvx-clipfiles-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const fs::path tmp = tmpl;
  // The viewer clipboard thread is the process's: it works on $DISPLAY and saves into the person's
  // temporary folder.
  setenv("DISPLAY", view_x.display().c_str(), 1);
  setenv("QUIL_USER_TEMP_DIR", (tmp / "viewer-temp").c_str(), 1);

  ViewerConfig vc{};
  const std::string view_data = (tmp / "view").string();
  fs::create_directories(view_data);
  vc.data_dir = view_data.c_str();
  ViewerEngine* v = view_start(&vc);
  ASSERT_NE(v, nullptr);

  HostSide host;
  EndpointConfig hc{};
  hc.role = 1;
  hc.node_name = "clip-host";
  hc.user = &host;
  hc.on_text = [](void* u, const char* text) {
    auto* h = static_cast<HostSide*>(u);
    if (!h->clip->post_text(text)) kvx::clip::host_clip_reply_failed(h->ep, text);
  };
  hc.on_offer = [](void* u, const TransferOffer* offer) {
    auto* h = static_cast<HostSide*>(u);
    if (offer->kind == 1) h->clip->post_offer(*offer);
  };
  ASSERT_EQ(host.open(hc), "");
  std::atomic<int> session_up{1}, clipboard_off{0}, stopping{0};
  kvx::clip::HostClipOptions options{host_x.display(), clock_now_us};
  options.save_root = (tmp / "host-saves").string();
  kvx::clip::HostClipboard clip(host.ep, {&session_up, &clipboard_off, &stopping}, options);
  host.clip = &clip;
  ASSERT_TRUE(clip.start());

  kvxtest::DirectEndpoint view_side;
  view_side.ep = view_endpoint(v);
  const kvxtest::TrafficKeys keys;
  host.up("127.0.0.1", view_side.port(), keys);
  view_side.up("127.0.0.1", host.port(), keys);
  sess_send_control(host.ep, "clipboard", "on");
  ASSERT_TRUE(eventually([&] { return v->host_clipboard_on.load() != 0; }));
  ASSERT_TRUE(eventually([&] { return ep_fx_ready(host.ep) > 0 && ep_fx_ready(view_side.ep) > 0; }));

  // A picture copied on the host is promised on the viewer's display and pulled only at the paste.
  const std::string png = test_png();
  ASSERT_GT(png.size(), 200'000u);
  const uint64_t before_copy = host.bytes_sent();
  xclip_copy_as(host_x.display(), "image/png", png);
  ASSERT_TRUE(eventually([&] { return clip.counts().offers_announced.load() == 1; }));
  ASSERT_TRUE(eventually([&] { return has_target(view_x.display(), "image/png"); }));
  EXPECT_FALSE(has_target(view_x.display(), "text/uri-list"));
  const uint64_t before_paste = host.bytes_sent();
  EXPECT_LT(before_paste - before_copy, png.size() / 10) << "nothing is pulled before the paste";
  EXPECT_EQ(xclip_read_target(view_x.display(), "image/png"), png);
  const uint64_t after_paste = host.bytes_sent();
  EXPECT_GE(after_paste - before_paste, png.size());
  // A second paste is served from the bytes pulled once.
  EXPECT_EQ(xclip_read_target(view_x.display(), "image/png"), png);
  EXPECT_LT(host.bytes_sent() - after_paste, png.size() / 10);
  // The picture did not go back to the host as an announcement of the viewer's own.
  EXPECT_EQ(clip.counts().offers_promised.load(), 0u);

  // Files copied on the viewer as a uri-list paste on the host as saved copies in its private folder.
  const fs::path src = tmp / "src";
  fs::create_directories(src / "folder one");
  const std::string a = random_bytes(300'000, 1), b = random_bytes(5'000, 2);
  write_file(src / "a b.txt", a);
  write_file(src / "folder one" / "inner.bin", b);
  const std::string uris = kvx::clip::clip_uri_of_path((src / "a b.txt").string()) + "\r\n" +
                           kvx::clip::clip_uri_of_path((src / "folder one").string()) + "\r\n";
  xclip_copy_as(view_x.display(), "text/uri-list", uris);
  ASSERT_TRUE(eventually([&] { return clip.counts().offers_promised.load() == 1; }));
  ASSERT_TRUE(eventually([&] { return has_target(host_x.display(), "x-special/gnome-copied-files"); }));
  EXPECT_TRUE(!fs::exists(tmp / "host-saves") || fs::is_empty(tmp / "host-saves")) << "saved only when pasted";
  const std::string pasted = xclip_read_target(host_x.display(), "text/uri-list");
  const auto paths = kvx::clip::clip_paths_of_uri_list(pasted);
  ASSERT_EQ(paths.size(), 2u) << pasted;
  const fs::path saved_a = paths[0], saved_folder = paths[1];
  EXPECT_EQ(saved_a.parent_path(), saved_folder.parent_path());
  EXPECT_EQ(saved_a.parent_path().parent_path(), tmp / "host-saves");
  EXPECT_EQ(saved_a.filename(), "a b.txt");
  EXPECT_EQ(read_file(saved_a), a);
  EXPECT_EQ(read_file(saved_folder / "inner.bin"), b);
  struct stat st {};
  ASSERT_EQ(stat(saved_a.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u) << "the saved copies are the person's alone";
  // Later requests answer the same files, in both forms, without saving again.
  EXPECT_EQ(xclip_read_target(host_x.display(), "text/uri-list"), pasted);
  const std::string gnome = xclip_read_target(host_x.display(), "x-special/gnome-copied-files");
  EXPECT_EQ(gnome.rfind("copy\n", 0), 0u) << gnome;
  EXPECT_EQ(kvx::clip::clip_paths_of_uri_list(gnome.substr(5)), paths);
  EXPECT_EQ(clip.promise_counts().saves.load(), 1u);
  EXPECT_EQ(std::distance(fs::directory_iterator(tmp / "host-saves"), fs::directory_iterator()), 1);

  // A uri-list of things that are not local files, or of paths that cannot be read, announces nothing
  // (what it gives as text goes as text, as any copy without files does); the next text goes too.
  xclip_copy_as(view_x.display(), "text/uri-list",
                "http://example.com/x.txt\r\n" + kvx::clip::clip_uri_of_path((tmp / "missing.txt").string()) + "\r\n");
  xclip_copy(view_x.display(), "after the bad lists");
  ASSERT_TRUE(eventually([&] { return xclip_read(host_x.display()) == "after the bad lists"; }));
  EXPECT_EQ(clip.counts().offers_promised.load(), 1u);

  // A list with one readable file and one missing path offers the readable one alone.
  const std::string c = random_bytes(1'000, 3);
  write_file(src / "c.dat", c);
  xclip_copy_as(view_x.display(), "text/uri-list",
                kvx::clip::clip_uri_of_path((tmp / "gone").string()) + "\n" +
                    kvx::clip::clip_uri_of_path((src / "c.dat").string()) + "\n");
  ASSERT_TRUE(eventually([&] { return clip.counts().offers_promised.load() == 2; }));
  ASSERT_TRUE(eventually([&] { return has_target(host_x.display(), "text/uri-list"); }));
  const auto only = kvx::clip::clip_paths_of_uri_list(xclip_read_target(host_x.display(), "text/uri-list"));
  ASSERT_EQ(only.size(), 1u);
  EXPECT_EQ(fs::path(only[0]).filename(), "c.dat");
  EXPECT_EQ(read_file(only[0]), c);

  // The session going down takes the promise back: the host's clipboard is nobody's.
  session_up = 0;
  ASSERT_TRUE(clip.post_revoke());
  ASSERT_TRUE(eventually([&] { return !has_target(host_x.display(), "text/uri-list"); }));

  clip.stop();
  view_side.ep = nullptr;
  EXPECT_EQ(view_stop(v), 0);
  host.close();
  std::error_code ec;
  fs::remove_all(tmp, ec);
}
