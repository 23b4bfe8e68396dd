// Files dragged onto, over and out of the picture, end to end: a view on its own Xvfb showing a host's
// screen over a loopback session, and the host's endpoint hearing the offers, the pointer and the
// control messages. The drop target is driven directly, and through XDND by a GTK program, which also
// takes the drag out of the picture.
#include <gtest/gtest.h>
// X after gtest: its macros (None, Bool) clash with gtest's names.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "view_stop.h"
#include "clip_announce.h"
#include "clip_endpoint_link.h"
#include "dnd_window.h"
#include "host_feed.h"
#include "korvex/viewer.h"
#include "picture_xdnd.h"
#include "quil/platform/ole.h"
#include "viewer_internal.h"
#include "x_window.h"
#include "xvfb.h"

namespace {

namespace ole = quil::ole;
using Host = quil::testing::HostFeed::Host;

template <class P>
bool wait_for(int ms, P pred) {
  for (int waited = 0; waited < ms; waited += 10) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return pred();
}

struct Events {
  std::mutex m;
  std::vector<std::pair<std::string, std::string>> list;
  std::string last(const std::string& kind) {
    std::lock_guard<std::mutex> l(m);
    for (auto it = list.rbegin(); it != list.rend(); ++it)
      if (it->first == kind) return it->second;
    return "";
  }
};

size_t offers_of(Host& h, uint32_t kind) {
  std::lock_guard<std::mutex> l(h.m);
  size_t n = 0;
  for (auto& o : h.offers) n += o.kind == kind;
  return n;
}
Host::Offer last_offer(Host& h) {
  std::lock_guard<std::mutex> l(h.m);
  return h.offers.back();
}
// Printed lines joined, for a failure's message.
std::string lines_of(const std::vector<std::string>& lines) {
  std::string t;
  for (const auto& l : lines) t += (t.empty() ? "" : "; ") + l;
  return t.empty() ? "nothing" : t;
}
// The pointer events (kind/button/pressed@x,y) and the controls, for a failure's message.
std::string what_the_host_heard(Host& h) {
  std::lock_guard<std::mutex> l(h.m);
  std::string t = "the host heard the pointer events:";
  for (auto& e : h.inputs)
    t += " " + std::to_string(e.kind) + "/" + std::to_string(e.button) + "/" + std::to_string(e.pressed) + "@" +
         std::to_string(e.x) + "," + std::to_string(e.y);
  t += "; the controls:";
  for (auto& c : h.controls) t += " " + c.first + "=" + c.second;
  return t;
}
bool heard(Host& h, const std::string& name, const std::string& value) {
  std::lock_guard<std::mutex> l(h.m);
  for (auto& c : h.controls)
    if (c.first == name && c.second == value) return true;
  return false;
}
size_t moves_to(Host& h, int32_t x, int32_t y) {
  std::lock_guard<std::mutex> l(h.m);
  size_t n = 0;
  for (auto& e : h.inputs) n += e.kind == 0 && e.x == x && e.y == y;
  return n;
}
bool released_at(Host& h, int32_t x, int32_t y) {
  std::lock_guard<std::mutex> l(h.m);
  for (auto& e : h.inputs)
    if (e.kind == 1 && e.button == 1 && e.pressed == 0 && e.x == x && e.y == y) return true;
  return false;
}

class PictureDrag : public ::testing::Test {
 protected:
  void SetUp() override {
    host_x = std::make_unique<quil::testing::Xvfb>();
    view_x = std::make_unique<quil::testing::Xvfb>();
    QUIL_START_XVFB(*host_x, "1280x720x24");
    QUIL_START_XVFB(*view_x, "1280x720x24");
    setenv("DISPLAY", view_x->display().c_str(), 1);
    vd = XOpenDisplay(view_x->display().c_str());
    ASSERT_NE(vd, nullptr);
    parent = XCreateSimpleWindow(vd, DefaultRootWindow(vd), 0, 0, 1280, 720, 0, 0, 0x808080);
    XMapWindow(vd, parent);
    XSync(vd, False);
    char tmpl[] = "/tmp/kvx-drop-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    ViewerConfig cfg{};
    cfg.data_dir = dir.c_str();
    cfg.own_name = "viewer";
    cfg.user = &ev;
    cfg.on_event = [](void* u, const char* kind, const char* payload) {
      auto* e = static_cast<Events*>(u);
      std::lock_guard<std::mutex> l(e->m);
      e->list.emplace_back(kind, payload);
    };
    v = view_start(&cfg);
    ASSERT_NE(v, nullptr);
    view_create_window(v, parent, 0, 0, 640, 360);
    feed = std::make_unique<quil::testing::HostFeed>(host_x->display());
    ASSERT_EQ(feed->start(v), "");
    ASSERT_TRUE(wait_for(20000, [&] { return view_frame_counters(v, nullptr) > 0; }));
    ep_set_fx_enabled(feed->host.ep, 1);
    sess_send_control(feed->host.ep, "clipboard", "on");
    ASSERT_TRUE(wait_for(5000, [&] { return v->host_clipboard_on.load() != 0; }));
    sess_send_control(feed->host.ep, "input", "on");
    ASSERT_TRUE(wait_for(5000, [&] {
      std::lock_guard<std::mutex> l(v->input_lock);
      return v->input_allowed != 0;
    }));
    std::ofstream(dir + "/a.txt") << "hello";
    std::ofstream(dir + "/b.txt") << "world!";
    files = ole::make_fixed_data_object({{ole::kCfHDrop, ole::hdrop_of({dir + "/a.txt", dir + "/b.txt"})}});
    target = ole::drag_layer().target(kvx::viewer::window_id(*v->window));
    ASSERT_NE(target, nullptr);
  }
  void TearDown() override {
    target.reset();
    if (feed) feed->stop();
    if (v) {
      EXPECT_TRUE(kvxtest::stop_view(v)) << "the view did not stop within 20 s";
    }
    if (feed) feed->close();
    if (vd) XCloseDisplay(vd);
  }
  // What the picture's drop target goes by, for a failure's message.
  std::string drop_state() {
    return "file transfer " + std::to_string(ep_fx_ready(v->endpoint)) + ", session " +
           std::to_string(v->session_up.load()) + ", clipboard " + std::to_string(v->clipboard_wanted.load()) + "/" +
           std::to_string(v->host_clipboard_on.load()) + ", host transfer " +
           std::to_string(v->host_transfer_live.load()) + ", picture " + std::to_string(v->host_w.load()) + "x" +
           std::to_string(v->host_h.load()) + " in " + std::to_string(v->win_w) + "x" + std::to_string(v->win_h);
  }
  void host_transfer_live(const char* value) {
    sess_send_control(feed->host.ep, "fx-live", value);
    const int want = std::string(value) == "1" ? 1 : 0;
    ASSERT_TRUE(wait_for(5000, [&] { return v->host_transfer_live.load() == want; }));
  }

  std::unique_ptr<quil::testing::Xvfb> host_x, view_x;
  Display* vd = nullptr;
  Window parent = 0;
  std::string dir;
  Events ev;
  ViewerEngine* v = nullptr;
  std::unique_ptr<quil::testing::HostFeed> feed;
  std::shared_ptr<ole::DataObject> files;
  std::shared_ptr<ole::DropTarget> target;
};

// Under a window manager the program's window sits in a frame the manager made. Other programs' drag
// sources talk to the program's window (the one with WM_STATE), and the app's window relays their
// messages naming it: the picture answers for that window and leaves the frame alone.
TEST(PictureDropTarget, UnderAWindowManagerAnswersForTheProgramsWindowNotItsFrame) {
  quil::testing::Xvfb x;
  QUIL_START_XVFB(x, "640x480x24");
  Display* d = XOpenDisplay(x.display().c_str());
  ASSERT_NE(d, nullptr);
  const Window root = DefaultRootWindow(d);
  const Window frame = XCreateSimpleWindow(d, root, 0, 0, 400, 300, 0, 0, 0);
  const Window program = XCreateSimpleWindow(d, frame, 0, 20, 400, 280, 0, 0, 0);
  const Window picture = XCreateSimpleWindow(d, program, 10, 10, 300, 200, 0, 0, 0);
  const Atom wm_state = XInternAtom(d, "WM_STATE", False);
  const long state[2] = {1, 0};
  XChangeProperty(d, program, wm_state, wm_state, 32, PropModeReplace, reinterpret_cast<const unsigned char*>(state), 2);
  // The program's window takes drops itself (the page), as the toolkit marks it.
  quil::xdnd::make_aware(d, program);
  XSync(d, False);
  auto target = kvx::viewer::view_xdnd_target(d, picture);
  ASSERT_TRUE(target);
  XEvent enter{};
  enter.xclient.type = ClientMessage;
  enter.xclient.display = d;
  enter.xclient.window = program;
  enter.xclient.message_type = XInternAtom(d, "XdndEnter", False);
  enter.xclient.format = 32;
  enter.xclient.data.l[0] = static_cast<long>(root);  // the source: any window will do here
  enter.xclient.data.l[1] = 5L << 24;
  enter.xclient.data.l[2] = static_cast<long>(XInternAtom(d, "text/uri-list", False));
  EXPECT_TRUE(target->handle(enter)) << "a relayed enter naming the program's window";
  for (const char* name : {"XdndProxy", "XdndAware"}) {
    Atom type = None;
    int format = 0;
    unsigned long n = 0, after = 0;
    unsigned char* data = nullptr;
    XGetWindowProperty(d, frame, XInternAtom(d, name, False), 0, 1, False, AnyPropertyType, &type, &format, &n, &after,
                       &data);
    if (data) XFree(data);
    EXPECT_EQ(type, static_cast<Atom>(None)) << name << " on the window manager's frame";
  }
  target.reset();
  XCloseDisplay(d);
}

TEST_F(PictureDrag, DroppedOnThePictureIsAnnouncedAtTheHostPoint) {
  // The host's transfer state is not known yet: a drop is announced as dropped (kind 2).
  uint32_t effect = ole::kDropEffectCopy;
  ASSERT_EQ(target->DragEnter(files, ole::kMkLButton, {100, 50}, &effect), ole::kSOk);
  EXPECT_EQ(effect, ole::kDropEffectCopy);
  effect = ole::kDropEffectCopy;
  ASSERT_EQ(target->Drop(files, 0, {100, 50}, &effect), ole::kSOk);
  EXPECT_EQ(effect, ole::kDropEffectCopy);
  EXPECT_EQ(ev.last("dropped"), R"({"items":2,"size":11})");
  ASSERT_TRUE(wait_for(5000, [&] { return offers_of(feed->host, 2) == 1; }));
  const auto o = last_offer(feed->host);
  EXPECT_EQ(o.count, 2);
  EXPECT_EQ(o.x, 200u);  // the window shows the picture at half size
  EXPECT_EQ(o.y, 100u);
}

// A file manager's drag (a GTK program over XDND) dropped on the picture: the same drop target hears it
// through the app window's proxy, at the window's points.
TEST_F(PictureDrag, FilesDraggedFromAProgramAreDroppedOnThePicture) {
  quil::testing::DndWindow source;
  const std::string why =
      source.start(QUIL_DND_WINDOW, view_x->display(), {"--source", "900", "400", dir + "/a.txt", dir + "/b.txt"});
  if (!why.empty()) QUIL_COMPONENT_MISSING(why);
  auto step = [&](int x, int y) {
    XTestFakeMotionEvent(vd, -1, x, y, CurrentTime);
    XSync(vd, False);
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
  };
  step(1000, 500);
  XTestFakeButtonEvent(vd, 1, True, CurrentTime);
  for (int i = 1; i <= 5; ++i) step(1000 - 10 * i, 500 - 10 * i);
  ASSERT_EQ(source.line_starting("begin"), "begin");
  for (auto [x, y] : {std::pair{600, 300}, {300, 150}, {110, 55}}) step(x, y);
  // The picture answers the first position over it once it has read the dragged list from the source:
  // a person lets go when the cursor shows the copy, and a button let go before that is no drop.
  std::vector<std::string> said;
  const auto taken = source.line_starting("action", said, 20'000);
  ASSERT_EQ(taken, "action copy") << "the picture did not take the drag; the source said: " << lines_of(said);
  for (auto [x, y] : {std::pair{100, 50}, {100, 50}}) step(x, y);
  // The source sends its next position only once the last one was answered: on a slow machine the
  // final point reaches the picture a moment after the pointer got there, so the button waits for it.
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  XTestFakeButtonEvent(vd, 1, False, CurrentTime);
  XSync(vd, False);
  EXPECT_EQ(source.line_starting("end", said), "end") << lines_of(said);
  ASSERT_TRUE(wait_for(5000, [&] { return offers_of(feed->host, 2) == 1; })) << lines_of(said);
  EXPECT_EQ(ev.last("dropped"), R"({"items":2,"size":11})");
  const auto o = last_offer(feed->host);
  EXPECT_EQ(o.count, 2);
  EXPECT_EQ(o.x, 200u);
  EXPECT_EQ(o.y, 100u);
}

TEST_F(PictureDrag, DraggedOverThenAwayMovesThePointerAndWithdrawsTheOffer) {
  host_transfer_live("1");
  uint32_t effect = ole::kDropEffectCopy;
  target->DragEnter(files, ole::kMkLButton, {100, 50}, &effect);
  EXPECT_EQ(effect, ole::kDropEffectCopy);
  ASSERT_TRUE(wait_for(5000, [&] { return offers_of(feed->host, 4) == 1; }));
  const uint32_t offer = last_offer(feed->host).offer;
  effect = ole::kDropEffectCopy;
  target->DragOver(ole::kMkLButton, {150, 60}, &effect);
  target->DragOver(ole::kMkLButton, {150, 60}, &effect);  // the same point: no second move
  ASSERT_TRUE(wait_for(5000, [&] { return moves_to(feed->host, 300, 120) >= 1; }));
  EXPECT_EQ(moves_to(feed->host, 200, 100), 1u);
  target->DragLeave();
  ASSERT_TRUE(wait_for(5000, [&] { return heard(feed->host, "drag-in", "0"); }));
  // Nothing was dropped: the files dragged across are no longer pullable.
  EXPECT_TRUE(wait_for(5000, [&] {
    const int stream = ep_fx_open_stream(feed->host.ep, offer, 1, 0);
    if (stream <= 0) return true;
    uint8_t b[16];
    const int64_t got = ep_fx_read(feed->host.ep, stream, b, sizeof b, 2000);
    ep_fx_close_stream(feed->host.ep, stream);
    return got < 0;
  }));
  EXPECT_EQ(ev.last("dropped"), "");
}

TEST_F(PictureDrag, DroppedWhileDraggedOverBecomesTheHostsRelease) {
  host_transfer_live("1");
  uint32_t effect = ole::kDropEffectCopy;
  target->DragEnter(files, ole::kMkLButton, {100, 50}, &effect);
  effect = ole::kDropEffectCopy;
  target->Drop(files, 0, {120, 70}, &effect);
  EXPECT_EQ(effect, ole::kDropEffectCopy) << drop_state();
  ASSERT_TRUE(wait_for(5000, [&] { return released_at(feed->host, 240, 140); }));
  EXPECT_EQ(offers_of(feed->host, 4), 1u);
  EXPECT_EQ(offers_of(feed->host, 2), 0u);
  EXPECT_FALSE(heard(feed->host, "drag-in", "0"));
}

TEST_F(PictureDrag, ViewOnlyRefusesTheDrop) {
  view_set_view_only(v, 1);
  uint32_t effect = ole::kDropEffectCopy;
  target->DragEnter(files, ole::kMkLButton, {100, 50}, &effect);
  effect = ole::kDropEffectCopy;
  target->Drop(files, 0, {100, 50}, &effect);
  EXPECT_EQ(effect, ole::kDropEffectNone);
  EXPECT_EQ(ev.last("dropped"), R"({"error":"refused"})")
      << drop_state();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(offers_of(feed->host, 2) + offers_of(feed->host, 4), 0u);
}

TEST_F(PictureDrag, DraggedOutOfThePictureIsCarriedOnHereOntoAProgram) {
  // A folder window of this desktop (a GTK program over XDND) beside the picture.
  quil::testing::DndWindow folder;
  const std::string why = folder.start(QUIL_DND_WINDOW, view_x->display(), {"--target", "680", "80"});
  if (!why.empty()) QUIL_COMPONENT_MISSING(why);
  // The person holds the left button in the picture and leaves it, onto the folder window.
  XTestFakeMotionEvent(vd, 0, 300, 200, CurrentTime);
  XTestFakeButtonEvent(vd, 1, True, CurrentTime);
  XSync(vd, False);
  // The press gives the picture the keyboard (the display's focus followed the pointer until then):
  // the button stays held through that.
  const auto picture = static_cast<Window>(kvx::viewer::window_id(*v->window));
  ASSERT_TRUE(wait_for(5000, [&] {
    Window focus = 0;
    int revert = 0;
    XGetInputFocus(vd, &focus, &revert);
    return focus == picture;
  })) << "the press did not give the picture the focus";
  XTestFakeMotionEvent(vd, 0, 700, 200, CurrentTime);
  XSync(vd, False);
  ASSERT_TRUE(wait_for(5000, [&] { return heard(feed->host, "drag-out", "1"); })) << what_the_host_heard(feed->host);
  // The host caught files in its drag and announces them as dragged out: the drag goes on here.
  kvx::clip::EndpointClipLink link(feed->host.ep);
  uint32_t offer = 0;
  ASSERT_EQ(kvx::clip::clip_announce_drag(link, {dir + "/a.txt"}, 3, 0, 0, nullptr, nullptr, &offer), 0);
  ASSERT_TRUE(wait_for(10000, [&] { return heard(feed->host, "drag-taken", "1"); }));
  for (int x : {720, 740, 760}) {
    XTestFakeMotionEvent(vd, 0, x, 220, CurrentTime);
    XSync(vd, False);
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
  }
  XTestFakeButtonEvent(vd, 1, False, CurrentTime);
  XSync(vd, False);
  // The folder gets the file pulled from the host, saved here.
  std::vector<std::string> uris;
  ASSERT_EQ(folder.line_starting("dropped", uris), "dropped 1");
  ASSERT_EQ(uris.size(), 1u);
  const auto paths = kvx::clip::clip_paths_of_uri_list(uris[0].substr(4));
  ASSERT_EQ(paths.size(), 1u);
  EXPECT_EQ(std::filesystem::path(paths[0]).filename(), "a.txt");
  std::ifstream saved(paths[0]);
  std::string text((std::istreambuf_iterator<char>(saved)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, "hello");
  std::error_code ec;
  std::filesystem::remove_all(std::filesystem::path(paths[0]).parent_path(), ec);
}

}  // namespace
