// Files and pictures cross through the real X11 clipboards of two Xvfb displays: a host clipboard
// thread on one, a view (with the process's viewer clipboard thread) on the other, over a loopback
// session; xclip plays the person on both. A picture copied on the host is pulled only when the
// viewer's display pastes it; files copied on the viewer paste on the host as saved copies.
//
// A binary of its own: the viewer clipboard thread is the process's and stays on the first display
// it opened, so both displays live as long as the suite.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <utility>

#include "view_stop.h"
#include "clip_announce.h"
#include "clip_picture.h"
#include "clip_x11_bridge.h"
#include "console_user.h"
#include "direct_session.h"
#include "host_clip.h"
#include "in_ci.h"
#include "host_object.h"
#include "korvex/host.h"
#include "korvex/viewer.h"
#include "viewer_internal.h"
#include "eventually.h"
#include "xclip.h"
#include "xvfb.h"

namespace {

namespace fs = std::filesystem;
using quil::testing::xclip_copy;
using quil::testing::xclip_copy_as;
using quil::testing::xclip_read;
using quil::testing::xclip_read_target;

using quil::testing::eventually;

// Runs when the test's scope ends, also when an assertion ends it early: the viewer stops while the
// displays and the endpoints it uses still stand.
template <class F>
struct OnExit {
  F f;
  ~OnExit() { f(); }
};
template <class F>
OnExit(F) -> OnExit<F>;

// A stop that finds the render thread in a long pass (a busy machine) asks to be called again.
using kvxtest::stop_view;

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

// Two displays for the whole suite, and the person's temporary folder where pasted files are saved.
class ClipboardX11Files : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    char tmpl[] = "/tmp/kvx-clipfiles-XXXXXX";
    if (mkdtemp(tmpl)) tmp_ = new fs::path(tmpl);
    host_x_ = new quil::testing::Xvfb;
    view_x_ = new quil::testing::Xvfb;
    why_ = host_x_->start();
    if (why_.empty()) why_ = view_x_->start();
    if (!tmp_) why_ = "no temporary folder";
    if (!why_.empty()) return;
    // The viewer clipboard thread is the process's: it works on $DISPLAY and saves into the person's
    // temporary folder.
    setenv("DISPLAY", view_x_->display().c_str(), 1);
    setenv("QUIL_USER_TEMP_DIR", (*tmp_ / "person-temp").c_str(), 1);
    // The person at the console, for whom the host object reads and saves: "nobody" when the tests
    // run as root (as the service runs the host), with their own temporary folder.
    const uid_t person = geteuid() == 0 ? quil::testing::kNobody : geteuid();
    console_ = new quil::testing::ConsoleUser(person);
    ::chmod(tmp_->c_str(), 0755);
    fs::create_directories(*tmp_ / "person-temp");
    if (::chown((*tmp_ / "person-temp").c_str(), person, person) != 0 && geteuid() == 0) why_ = "no folder for the person";
    ::chmod((*tmp_ / "person-temp").c_str(), 0700);
  }
  static void TearDownTestSuite() {
    delete console_;
    delete host_x_;
    delete view_x_;
    if (tmp_) {
      std::error_code ec;
      fs::remove_all(*tmp_, ec);
      delete tmp_;
    }
  }
  void SetUp() override {
    if (std::system("command -v xclip >/dev/null 2>&1") != 0) why_ = "xclip is missing";
    if (!why_.empty()) {
      QUIL_COMPONENT_MISSING(why_);
    }
  }
  static inline quil::testing::Xvfb* host_x_ = nullptr;
  static inline quil::testing::Xvfb* view_x_ = nullptr;
  static inline fs::path* tmp_ = nullptr;
  static inline quil::testing::ConsoleUser* console_ = nullptr;
  static inline std::string why_;
};

TEST_F(ClipboardX11Files, PicturesAndFilesCrossThroughTheRealClipboards) {
  quil::testing::Xvfb& host_x = *host_x_;
  quil::testing::Xvfb& view_x = *view_x_;
  const fs::path tmp = *tmp_ / "clip";
  fs::create_directories(tmp);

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
  // The endpoint is the viewer's own: the direct session lets go of it before the viewer stops.
  OnExit stop_viewer{[&] {
    view_side.ep = nullptr;
    if (v) stop_view(v);
  }};
  const kvxtest::TrafficKeys keys;
  kvxtest::join(host, view_side, keys);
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
  EXPECT_TRUE(stop_view(std::exchange(v, nullptr)));
  host.close();
}

// The same through the engine's host object: its offer callback hands the viewer's copy to its
// clipboard thread, which answers "clip-set"; its copies go out as offers; its stop takes the promise
// back before the endpoint goes.
TEST_F(ClipboardX11Files, TheHostObjectPromisesAndAnnounces) {
  quil::testing::Xvfb& host_x = *host_x_;
  quil::testing::Xvfb& view_x = *view_x_;
  const fs::path tmp = *tmp_ / "host-object";
  fs::create_directories(tmp / "view");
  fs::create_directories(tmp / "host");

  struct Events {
    std::mutex m;
    std::vector<std::string> clip_sets;
    bool has(const std::string& value) {
      std::lock_guard<std::mutex> l(m);
      return std::find(clip_sets.begin(), clip_sets.end(), value) != clip_sets.end();
    }
  } events;
  ViewerConfig vc{};
  const std::string view_data = (tmp / "view").string();
  vc.data_dir = view_data.c_str();
  vc.user = &events;
  vc.on_event = [](void* u, const char* kind, const char* payload) {
    if (std::string(kind) != "clip-set") return;
    auto* e = static_cast<Events*>(u);
    std::lock_guard<std::mutex> l(e->m);
    e->clip_sets.emplace_back(payload);
  };
  ViewerEngine* v = view_start(&vc);
  ASSERT_NE(v, nullptr);

  HostConfig cfg{};
  const std::string host_data = (tmp / "host").string();
  cfg.data_dir = host_data.c_str();
  cfg.computer_name = "clip host";
  cfg.app_version = "9.9";
  kvx::host::HostOptions opt;
  opt.display = host_x.display();
  HostEngine* h = kvx::host::host_start_with(&cfg, nullptr, nullptr, nullptr, nullptr, opt);
  ASSERT_NE(h, nullptr);
  kvxtest::DirectEndpoint host_side, view_side;
  host_side.ep = host_endpoint(h);
  view_side.ep = view_endpoint(v);
  // Both endpoints are the engines' own: the direct sessions let go of them before the engines stop.
  OnExit stop_engines{[&] {
    host_side.ep = nullptr;
    view_side.ep = nullptr;
    if (h) host_stop(h);
    if (v) stop_view(v);
  }};
  const kvxtest::TrafficKeys keys;
  kvxtest::join(view_side, host_side, keys);
  host_side.ep = nullptr;  // the host object's own
  ASSERT_TRUE(eventually([&] { return v->host_clipboard_on.load() != 0; }));
  // A copy made before the host's side of file transfer is ready would go as its text alone.
  ASSERT_TRUE(eventually([&] { return ep_fx_ready(host_endpoint(h)) > 0 && ep_fx_ready(view_side.ep) > 0; }));

  // Copied on the host, pasted on the viewer.
  const std::string png = test_png();
  xclip_copy_as(host_x.display(), "image/png", png);
  ASSERT_TRUE(eventually([&] { return has_target(view_x.display(), "image/png"); }));
  EXPECT_EQ(xclip_read_target(view_x.display(), "image/png"), png);

  // Copied on the viewer, pasted on the host: saved in the person's temporary folder.
  const std::string bytes = random_bytes(70'000, 9);
  write_file(tmp / "for the host.bin", bytes);
  xclip_copy_as(view_x.display(), "text/uri-list", kvx::clip::clip_uri_of_path((tmp / "for the host.bin").string()));
  ASSERT_TRUE(eventually([&] { return has_target(host_x.display(), "x-special/gnome-copied-files"); }));
  const auto paths = kvx::clip::clip_paths_of_uri_list(xclip_read_target(host_x.display(), "text/uri-list"));
  ASSERT_EQ(paths.size(), 1u);
  EXPECT_EQ(fs::path(paths[0]).parent_path().parent_path(), *tmp_ / "person-temp" / "quilmar-clipboard");
  EXPECT_EQ(read_file(paths[0]), bytes);
  struct stat st {};
  ASSERT_EQ(stat(paths[0].c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, geteuid() == 0 ? quil::testing::kNobody : geteuid()) << "saved as the person at the console";
  // The host told the viewer that its copy is on the host's clipboard.
  EXPECT_TRUE(eventually([&] {
    std::lock_guard<std::mutex> l(events.m);
    return !events.clip_sets.empty() && events.clip_sets.back().rfind("offer ", 0) == 0 &&
           events.clip_sets.back().find("failed") == std::string::npos;
  }));

  // The host stops with its promise on the clipboard: it is taken back, the selection is nobody's.
  EXPECT_EQ(host_stop(std::exchange(h, nullptr)), 0);
  EXPECT_TRUE(eventually([&] { return !has_target(host_x.display(), "text/uri-list"); }));
  view_side.ep = nullptr;
  EXPECT_TRUE(stop_view(std::exchange(v, nullptr)));
}
