// Texts copied on either computer reach the other's clipboard: a host clipboard thread on one Xvfb and
// a view (with the process's viewer clipboard thread) on another, over a loopback session; xclip plays
// the person on both displays.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "view_stop.h"
#include "clip_loop.h"
#include "direct_session.h"
#include "host_clip.h"
#include "korvex/viewer.h"
#include "viewer_internal.h"
#include "eventually.h"
#include "xclip.h"
#include "xvfb.h"

namespace {

using quil::testing::xclip_copy;
using quil::testing::xclip_read;

using quil::testing::eventually;

// What reaches the view's app: the "clip-set" answers of the host.
struct ViewEvents {
  std::mutex m;
  std::vector<std::string> clip_sets;
  size_t count() {
    std::lock_guard<std::mutex> l(m);
    return clip_sets.size();
  }
  std::string last() {
    std::lock_guard<std::mutex> l(m);
    return clip_sets.empty() ? "" : clip_sets.back();
  }
};

struct HostSide : kvxtest::DirectEndpoint {
  kvx::clip::HostClipboard* clip = nullptr;
  std::atomic<int> texts_heard{0};
};

std::string hash_text(const std::string& t) {
  char v[32];
  std::snprintf(v, sizeof v, "text %08x", kvx::clip::clip_fnv1a32(t.data(), t.size()));
  return v;
}

}  // namespace

TEST(ClipboardXvfb, TextsCrossBothWays) {
  quil::testing::Xvfb host_x, view_x;
  QUIL_START_XVFB(host_x);
  QUIL_START_XVFB(view_x);
  // The viewer clipboard thread is the process's: it works on $DISPLAY.
  setenv("DISPLAY", view_x.display().c_str(), 1);

  ViewEvents events;
  char tmpl[] = "/tmp/kvx-clip-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  ViewerConfig vc{};
  vc.data_dir = tmpl;
  vc.user = &events;
  vc.on_event = [](void* u, const char* kind, const char* payload) {
    if (std::string(kind) != "clip-set") return;
    auto* e = static_cast<ViewEvents*>(u);
    std::lock_guard<std::mutex> l(e->m);
    e->clip_sets.emplace_back(payload);
  };
  ViewerEngine* v = view_start(&vc);
  ASSERT_NE(v, nullptr);

  HostSide host;
  EndpointConfig hc{};
  hc.role = 1;
  hc.node_name = "clip-host";
  hc.user = &host;
  hc.on_text = [](void* u, const char* text) {
    auto* h = static_cast<HostSide*>(u);
    ++h->texts_heard;
    if (!h->clip->post_text(text)) kvx::clip::host_clip_reply_failed(h->ep, text);
  };
  hc.on_control = [](void* u, const char* name, const char*) {
    auto* h = static_cast<HostSide*>(u);
    if (std::string(name) == "clip?" && !h->clip->post_ask()) sess_send_control(h->ep, "clip-set", "none");
  };
  ASSERT_EQ(host.open(hc), "");
  std::atomic<int> session_up{1}, clipboard_off{0}, stopping{0};
  kvx::clip::HostClipboard clip(host.ep, {&session_up, &clipboard_off, &stopping}, {host_x.display(), clock_now_us});
  host.clip = &clip;
  ASSERT_TRUE(clip.start());

  kvxtest::DirectEndpoint view_side;
  view_side.ep = view_endpoint(v);
  const kvxtest::TrafficKeys keys;
  kvxtest::join(host, view_side, keys);
  sess_send_control(host.ep, "clipboard", "on");
  ASSERT_TRUE(eventually([&] { return v->host_clipboard_on.load() != 0; }));

  // "clip?" before anything came from the viewer: "none".
  view_send_control(v, "clip?", "");
  ASSERT_TRUE(eventually([&] { return events.count() >= 1; }));
  EXPECT_EQ(events.last(), "none");

  // Viewer to host: the host's clipboard holds the text (its lines end in a line feed, as this system's
  // do), and the viewer hears the hash of the bytes it sent.
  const std::string to_host = "a\nb";
  xclip_copy(view_x.display(), to_host);
  ASSERT_TRUE(eventually([&] { return xclip_read(host_x.display()) == to_host; }));
  ASSERT_TRUE(eventually([&] { return events.count() >= 2; }));
  EXPECT_EQ(events.last(), hash_text(to_host));
  // The host's own setting of the text is not sent back ("ours").
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(clip.counts().texts_sent.load(), 0u);
  view_send_control(v, "clip?", "");
  ASSERT_TRUE(eventually([&] { return events.count() >= 3; }));
  EXPECT_EQ(events.last(), hash_text(to_host));

  // Host to viewer: copied on the host, pasted on the viewer; a carriage return before a line feed goes.
  xclip_copy(host_x.display(), "from the host\r\nline two");
  ASSERT_TRUE(eventually([&] { return xclip_read(view_x.display()) == "from the host\nline two"; }));
  EXPECT_EQ(clip.counts().texts_sent.load(), 1u);
  // The viewer's clipboard now holds what came from its host: nothing goes back.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(host.texts_heard.load(), 1);

  // A password manager's copy on the host ("hidden") and on the viewer stays where it was made.
  auto manager_h = quil::clip::X11Clipboard::open(host_x.display().c_str());
  auto manager_v = quil::clip::X11Clipboard::open(view_x.display().c_str());
  ASSERT_TRUE(manager_h && manager_v);
  const std::vector<std::pair<std::string, std::string>> mark = {{quil::clip::kPasswordHintTarget, "secret"}};
  // Each owner serves its requests from a thread of its own while the other side reads.
  std::atomic<bool> serve{true};
  std::thread server([&] {
    while (serve.load()) {
      manager_h->pump();
      manager_v->pump();
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  const uint32_t changes_before = clip.counts().changes.load();
  {
    // set_text is called from this thread while the server thread pumps: X11Clipboard is one thread's,
    // so the server pauses around it.
    serve = false;
    server.join();
    manager_h->set_text("host secret", mark);
    manager_v->set_text("viewer secret", mark);
    serve = true;
    server = std::thread([&] {
      while (serve.load()) {
        manager_h->pump();
        manager_v->pump();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    });
  }
  ASSERT_TRUE(eventually([&] { return clip.counts().changes.load() > changes_before; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(clip.counts().texts_sent.load(), 1u);
  EXPECT_EQ(host.texts_heard.load(), 1);
  serve = false;
  server.join();

  // An ordinary copy on the viewer still goes.
  xclip_copy(view_x.display(), "plain again");
  ASSERT_TRUE(eventually([&] { return xclip_read(host_x.display()) == "plain again"; }));
  EXPECT_EQ(host.texts_heard.load(), 2);

  // Two copies on the host while its clipboard thread is busy elsewhere (a slow machine): both notices
  // wait, each would read the second copy, and the second copy goes once.
  {
    const uint32_t sent_before = clip.counts().texts_sent.load();
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<bool> holding{false};
    ASSERT_TRUE(clip.post([released, &holding] {
      holding = true;
      released.wait();
    }));
    ASSERT_TRUE(eventually([&] { return holding.load(); }));
    // xclip returns before its copy owns the clipboard: each copy is read back before the next.
    xclip_copy(host_x.display(), "first of two");
    ASSERT_TRUE(eventually([&] { return xclip_read(host_x.display()) == "first of two"; }));
    xclip_copy(host_x.display(), "second of two");
    ASSERT_TRUE(eventually([&] { return xclip_read(host_x.display()) == "second of two"; }));
    release.set_value();
    ASSERT_TRUE(eventually([&] { return xclip_read(view_x.display()) == "second of two"; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(clip.counts().texts_sent.load(), sent_before + 1);
  }

  // A large text crosses in INCR steps both ways.
  std::string big(600'000, 'x');
  for (size_t i = 0; i < big.size(); i += 97) big[i] = '\n';
  xclip_copy(host_x.display(), big);
  ASSERT_TRUE(eventually([&] { return xclip_read(view_x.display()) == big; }, 10000));

  clip.stop();
  view_side.ep = nullptr;
  // A stop that finds the render thread in a long pass (a busy machine) asks to be called again.
  EXPECT_TRUE(kvxtest::stop_view(v)) << "the view did not stop within 20 s";
  host.close();
  std::system((std::string("rm -rf ") + tmpl).c_str());
}
