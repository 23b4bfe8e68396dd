// The X11 desktop and input watch against an Xvfb of the test's own, with a recording client.
// gtest first: the X11 headers define names such as None and Bool that it uses.
#include <gtest/gtest.h>
// clang-format off
#include <X11/Xlib.h>
#include <X11/Xatom.h>
#include <X11/extensions/XInput.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/XTest.h>
// clang-format on
#include <poll.h>

#include <chrono>
#include <cstring>

#include "quil/platform/desktop.h"
#include "quil/platform/front_window.h"
#include "quil/platform/input_watch.h"
#include "x11_person.h"
#include "x11_recorder.h"
#include "xvfb.h"

namespace {

using quil::desk::PersonEvent;
using quil::testing::XRecorder;

class X11Desktop : public ::testing::Test {
 protected:
  void SetUp() override {
    QUIL_START_XVFB(x_);
    desk_ = quil::desk::open_x11_desktop(x_.display().c_str());
    ASSERT_TRUE(desk_);
    ASSERT_TRUE(rec_.open(x_.display(), 0, 0, 600, 400));
  }
  quil::testing::Xvfb x_;
  std::unique_ptr<quil::desk::Desktop> desk_;
  XRecorder rec_;
};

TEST(ScanCodes, LinuxKeyCodes) {
  struct Case {
    uint8_t scan;
    bool ext;
    uint32_t key;
  } cases[] = {{0x10, false, 16},  {0x01, false, 1},   {0x57, false, 87}, {0x56, false, 86}, {0x4D, true, 106},
               {0x1D, true, 97},   {0x5B, true, 125},  {0x37, true, 99},  {0x5D, true, 127}, {0x00, false, 0},
               {0x59, false, 0},   {0x10, true, 0}};
  for (auto& c : cases) EXPECT_EQ(quil::desk::scan_to_linux_key(c.scan, c.ext), c.key) << int(c.scan) << c.ext;
}

TEST(LayoutLanguage, FromTheRules) {
  std::string xml =
      "<layoutList><layout><configItem><name>us</name><shortDescription>en</shortDescription>"
      "<description>English (US)</description></configItem><variantList><variant><configItem>"
      "<name>intl</name><shortDescription>xx</shortDescription></configItem></variant></variantList></layout>"
      "<layout><configItem><name>custom</name><description>A user-defined</description></configItem></layout>"
      "<layout><configItem><name>br</name><shortDescription>pt</shortDescription></configItem></layout>"
      "<layout><configItem><name>tg</name><shortDescription>fr-tg</shortDescription></configItem></layout>"
      "<layout><configItem><name>mn</name><shortDescription>mon-a1</shortDescription></configItem></layout>"
      "<layout><configItem><name>dz</name><shortDescription>kab</shortDescription></configItem></layout>"
      "</layoutList>";
  EXPECT_EQ(quil::desk::layout_language("us", xml), "en");
  EXPECT_EQ(quil::desk::layout_language("br", xml), "pt");
  EXPECT_EQ(quil::desk::layout_language("custom", xml), "");
  EXPECT_EQ(quil::desk::layout_language("intl", xml), "");
  EXPECT_EQ(quil::desk::layout_language("u", xml), "");
  // The indicator's tag after a hyphen is no part of the language.
  EXPECT_EQ(quil::desk::layout_language("tg", xml), "fr");
  EXPECT_EQ(quil::desk::layout_language("mn", xml), "mon");
  EXPECT_EQ(quil::desk::layout_language("dz", xml), "kab");
}

TEST_F(X11Desktop, KeysAsScanCodes) {
  desk_->key(0x10, false, true);  // Q
  desk_->key(0x10, false, false);
  desk_->key(0x4D, true, true);  // right arrow, an E0 code
  desk_->key(0x4D, true, false);
  auto& got = rec_.wait_for(4);
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0].type, KeyPress);
  EXPECT_EQ(got[0].code, 24u);
  EXPECT_EQ(got[1].type, KeyRelease);
  EXPECT_EQ(got[2].code, 114u);
  EXPECT_EQ(got[2].keysym, 0xff53u);  // Right
}

TEST_F(X11Desktop, TextBeyondTheKeymap) {
  // A character of the keymap, one of Latin-1 that it lacks, and one beyond the 16-bit plane.
  for (uint32_t cp : {0x61u, 0xE9u, 0x1F600u}) desk_->text(cp);
  auto& got = rec_.wait_for(6);
  auto presses = rec_.of_type(KeyPress);
  ASSERT_EQ(presses.size(), 3u);
  EXPECT_EQ(presses[0].keysym, 0x61u);
  EXPECT_EQ(presses[1].keysym, 0xE9u);
  EXPECT_EQ(presses[2].keysym, 0x0101F600u);
  EXPECT_EQ(got.size(), 6u);
}

TEST_F(X11Desktop, AbsoluteMovesComeBackExact) {
  quil::desk::Rect v = desk_->virtual_screen();
  ASSERT_EQ(v.w, 1280);
  for (int x : {0, 1, 639, 1278, 1279}) {
    int y = x % v.h;
    // The value the injector computes from a pixel.
    auto norm = [](int p, int size) {
      return static_cast<uint16_t>((int64_t{p} * 65535 + (size - 1) / 2) / std::max(size - 1, 1));
    };
    desk_->move_abs(norm(x, v.w), norm(y, v.h));
    auto p = desk_->pointer();
    ASSERT_TRUE(p);
    EXPECT_EQ(p->x, x);
    EXPECT_EQ(p->y, y);
  }
  desk_->move_abs(65535, 65535);
  EXPECT_EQ(desk_->pointer()->x, 1279);
  EXPECT_EQ(desk_->pointer()->y, 799);
}

TEST_F(X11Desktop, WheelClicksAndButtons) {
  desk_->move_abs(10000, 10000);
  desk_->wheel(-1, 2);  // two up, then one left
  desk_->button(3, true);
  desk_->button(3, false);
  desk_->button(4, true);  // back
  desk_->button(4, false);
  desk_->button(6, true);  // not a button
  rec_.wait_for(14);
  std::vector<unsigned> buttons;
  for (auto& r : rec_.of_type(ButtonPress)) buttons.push_back(r.code);
  EXPECT_EQ(buttons, (std::vector<unsigned>{4, 4, 6, 3, 8}));
  EXPECT_EQ(rec_.of_type(ButtonRelease).size(), 5u);
}

TEST_F(X11Desktop, PrivateWindowsAndFocus) {
  Window priv = rec_.make_window(700, 100, 200, 200, quil::desk::kPrivateWindowClass);
  Window owned = rec_.make_window(950, 100, 100, 100, nullptr, priv);
  EXPECT_EQ(desk_->window_at({750, 150}), priv);
  EXPECT_EQ(desk_->window_at({100, 100}), rec_.window());
  EXPECT_TRUE(desk_->is_private(priv));
  EXPECT_TRUE(desk_->is_private(owned));
  EXPECT_FALSE(desk_->is_private(rec_.window()));
  EXPECT_FALSE(desk_->is_private(0));
  EXPECT_EQ(desk_->focus_window(), rec_.window());
  rec_.focus(priv);
  EXPECT_EQ(desk_->focus_window(), priv);
  EXPECT_EQ(desk_->input_desktop(), "Default");
}

TEST_F(X11Desktop, FrontProgramOfThisProcess) {
  long pid = ::getpid();
  Atom a = XInternAtom(rec_.display(), "_NET_WM_PID", False);
  XChangeProperty(rec_.display(), rec_.window(), a, XA_CARDINAL, 32, PropModeReplace,
                  reinterpret_cast<unsigned char*>(&pid), 1);
  XStoreName(rec_.display(), rec_.window(), "A title");
  XSync(rec_.display(), False);
  auto f = desk_->front_program();
  EXPECT_EQ(f.name, "platform_x11_tests");
  EXPECT_EQ(f.title, "A title");
  std::string name;
  EXPECT_FALSE(desk_->elevated(rec_.window(), &name));
  EXPECT_TRUE(desk_->ours(rec_.window()));

  // Another window takes the front back.
  Window other = rec_.make_window(700, 100, 100, 100, nullptr);
  EXPECT_FALSE(desk_->ours(other)) << "no process id: not known to be ours";
  EXPECT_TRUE(desk_->usable(other));
  EXPECT_TRUE(desk_->bring_to_front(other));
  EXPECT_EQ(desk_->focus_window(), other);
  XUnmapWindow(rec_.display(), other);
  XSync(rec_.display(), False);
  EXPECT_FALSE(desk_->usable(other));
  EXPECT_FALSE(desk_->bring_to_front(other));
}

// The reader game detection uses: the focused window's process, title, class and rectangle, and the
// window manager's active window before the focus when one is named.
TEST_F(X11Desktop, FrontReaderFollowsFocusAndActiveWindow) {
  auto reader = quil::desk::open_x11_front_reader(x_.display().c_str());
  ASSERT_TRUE(reader);
  Display* d = rec_.display();
  long pid = 4321;
  XChangeProperty(d, rec_.window(), XInternAtom(d, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                  reinterpret_cast<unsigned char*>(&pid), 1);
  XStoreName(d, rec_.window(), "Editor");
  XClassHint hint{const_cast<char*>("editor"), const_cast<char*>("Editor")};
  XSetClassHint(d, rec_.window(), &hint);
  XSync(d, False);
  auto f = reader->read();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->pid, 4321);
  EXPECT_EQ(f->title, "Editor");
  EXPECT_EQ(f->class_name, "Editor");
  EXPECT_EQ(f->window.x, 0);
  EXPECT_EQ(f->window.w, 600);
  EXPECT_EQ(f->window.h, 400);
  EXPECT_EQ(f->monitor.w, DisplayWidth(d, DefaultScreen(d)));
  EXPECT_FALSE(f->decorated);

  // A window manager names another window active: it wins over the focus.
  const int sw = DisplayWidth(d, DefaultScreen(d)), sh = DisplayHeight(d, DefaultScreen(d));
  Window game = rec_.make_window(0, 0, sw, sh, nullptr);
  long active = static_cast<long>(game);
  XChangeProperty(d, DefaultRootWindow(d), XInternAtom(d, "_NET_ACTIVE_WINDOW", False), XA_WINDOW, 32,
                  PropModeReplace, reinterpret_cast<unsigned char*>(&active), 1);
  XSync(d, False);
  f = reader->read();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->pid, 0) << "the window tells no process";
  EXPECT_EQ(f->window.w, sw);
  EXPECT_EQ(f->window.h, sh);
  XDeleteProperty(d, DefaultRootWindow(d), XInternAtom(d, "_NET_ACTIVE_WINDOW", False));
  XSync(d, False);
}

TEST(NearestMonitor, MostOverlapThenClosest) {
  using quil::desk::Rect;
  const std::vector<Rect> two = {{0, 0, 640, 480}, {640, 0, 640, 480}};
  struct Case {
    const char* what;
    Rect window;
    int want;
  } cases[] = {
      {"inside the first", {10, 10, 100, 100}, 0},
      {"inside the second", {700, 10, 100, 100}, 1},
      {"mostly on the second", {600, 0, 200, 100}, 1},
      {"half and half: the earlier", {540, 0, 200, 100}, 0},
      {"below both, nearer the second", {900, 600, 50, 50}, 1},
      {"left of everything", {-500, 100, 100, 100}, 0},
      {"far off, huge coordinates", {2'000'000'000, 2'000'000'000, 100, 100}, 1},
  };
  for (const Case& c : cases) EXPECT_EQ(quil::desk::nearest_monitor(two, c.window), c.want) << c.what;
  EXPECT_EQ(quil::desk::nearest_monitor({}, {0, 0, 10, 10}), -1);
}

// With two RandR monitors on one screen, a window is measured against the monitor it lies on: one that
// fills the right monitor fills "its screen", as a full-screen game there does.
TEST_F(X11Desktop, FrontReaderMeasuresAgainstTheNearestMonitor) {
  ASSERT_EQ(x_.run("xrandr --setmonitor right 640/170x800/212+640+0 none"), 0);
  ASSERT_EQ(x_.run("xrandr --setmonitor left 640/170x800/212+0+0 screen"), 0);
  auto reader = quil::desk::open_x11_front_reader(x_.display().c_str());
  ASSERT_TRUE(reader);
  Display* d = rec_.display();
  Window game = rec_.make_window(640, 0, 640, 800, nullptr);
  long active = static_cast<long>(game);
  XChangeProperty(d, DefaultRootWindow(d), XInternAtom(d, "_NET_ACTIVE_WINDOW", False), XA_WINDOW, 32,
                  PropModeReplace, reinterpret_cast<unsigned char*>(&active), 1);
  XSync(d, False);
  auto f = reader->read();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->monitor.x, 640);
  EXPECT_EQ(f->monitor.y, 0);
  EXPECT_EQ(f->monitor.w, 640);
  EXPECT_EQ(f->monitor.h, 800);
  // The recording window, at the origin, lies on the left one.
  active = static_cast<long>(rec_.window());
  XChangeProperty(d, DefaultRootWindow(d), XInternAtom(d, "_NET_ACTIVE_WINDOW", False), XA_WINDOW, 32,
                  PropModeReplace, reinterpret_cast<unsigned char*>(&active), 1);
  XSync(d, False);
  f = reader->read();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->monitor.x, 0);
  EXPECT_EQ(f->monitor.w, 640);
}

TEST_F(X11Desktop, XkbLayouts) {
  ASSERT_EQ(x_.run("setxkbmap -layout us,ru,de -option grp:win_space_toggle"), 0);
  auto fresh = quil::desk::open_x11_desktop(x_.display().c_str());
  EXPECT_EQ(fresh->layout_languages(), (std::vector<std::string>{"en", "ru", "de"}));
  EXPECT_EQ(fresh->front_language(), "en");
  fresh->switch_layout(1);
  EXPECT_EQ(fresh->front_language(), "ru");
  // Win+Space goes round the layouts.
  fresh->key(0x5B, true, true);
  fresh->key(0x39, false, true);
  fresh->key(0x39, false, false);
  fresh->key(0x5B, true, false);
  EXPECT_EQ(fresh->front_language(), "de");
}

std::vector<PersonEvent> collect(quil::desk::InputWatch& w, size_t count, int ms = 2000) {
  std::vector<PersonEvent> out;
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (out.size() < count && std::chrono::steady_clock::now() < until) {
    pollfd p{w.fd(), POLLIN, 0};
    ::poll(&p, 1, 20);
    w.pump(out);
  }
  return out;
}

TEST_F(X11Desktop, WatchTellsThePersonFromUs) {
  std::string why;
  auto watch = quil::desk::open_x11_input_watch(x_.display().c_str(), &why);
  ASSERT_TRUE(watch) << why;
  quil::testing::Person person;
  ASSERT_TRUE(person.open(x_));
  // Ours first: nothing.
  desk_->key(0x10, false, true);
  desk_->key(0x10, false, false);
  desk_->move_abs(100, 100);
  EXPECT_TRUE(collect(*watch, 1, 300).empty());
  person.key(38, true);
  person.key(38, false);
  person.move(300, 200);
  auto got = collect(*watch, 3);
  ASSERT_GE(got.size(), 3u);
  EXPECT_EQ(got[0].kind, PersonEvent::Key);
  EXPECT_TRUE(got[0].press);
  EXPECT_FALSE(got[1].press);
  EXPECT_EQ(got[2].kind, PersonEvent::Motion);
  EXPECT_EQ(got[2].x, 300);
  EXPECT_EQ(got[2].y, 200);
}

// Another program's input through the very devices the host injects with (the core XTEST devices:
// xdotool, an on-screen keyboard, an assistive tool) is someone else's too; ours around it is not.
TEST_F(X11Desktop, WatchTellsAnotherProgramsXtestInputFromOurs) {
  std::string why;
  auto watch = quil::desk::open_x11_input_watch(x_.display().c_str(), &why);
  ASSERT_TRUE(watch) << why;
  Display* other = XOpenDisplay(x_.display().c_str());
  ASSERT_TRUE(other);
  desk_->key(0x10, false, true);
  desk_->key(0x10, false, false);
  desk_->button(1, true);
  desk_->button(1, false);
  desk_->move_abs(20000, 20000);
  desk_->move_abs(20000, 20000);  // to where it is: no event comes of it, and none may pass for it
  desk_->text(U'z');
  for (auto& e : collect(*watch, 1, 300)) ADD_FAILURE() << "ours counted: kind " << e.kind << " at " << e.x << "," << e.y;
  XTestFakeKeyEvent(other, 38, True, CurrentTime);
  XTestFakeKeyEvent(other, 38, False, CurrentTime);
  XTestFakeButtonEvent(other, 3, True, CurrentTime);
  XTestFakeButtonEvent(other, 3, False, CurrentTime);
  XTestFakeMotionEvent(other, -1, 310, 210, CurrentTime);
  XFlush(other);
  auto got = collect(*watch, 5);
  ASSERT_EQ(got.size(), 5u);
  EXPECT_EQ(got[0].kind, PersonEvent::Key);
  EXPECT_TRUE(got[0].press);
  EXPECT_EQ(got[1].kind, PersonEvent::Key);
  EXPECT_FALSE(got[1].press);
  EXPECT_EQ(got[2].kind, PersonEvent::Button);
  EXPECT_EQ(got[3].kind, PersonEvent::Button);
  EXPECT_EQ(got[4].kind, PersonEvent::Motion);
  EXPECT_EQ(got[4].x, 310);
  // Our own keys again, between theirs: still nothing.
  desk_->key(0x10, false, true);
  desk_->key(0x10, false, false);
  EXPECT_TRUE(collect(*watch, 1, 300).empty());

  // The stop combination through XTEST: another program's stops; ours does not.
  XSetInputFocus(other, rec_.window(), RevertToParent, CurrentTime);
  XSync(other, False);
  ASSERT_TRUE(watch->set_stop_grab(true));
  const unsigned ctrl = 37, alt = 64, shift = 50, q = 24;
  for (unsigned k : {ctrl, alt, shift, q}) XTestFakeKeyEvent(other, k, True, CurrentTime);
  for (unsigned k : {q, shift, alt, ctrl}) XTestFakeKeyEvent(other, k, False, CurrentTime);
  XFlush(other);
  got = collect(*watch, 100, 500);
  int stops = 0;
  for (auto& e : got) stops += e.kind == PersonEvent::StopCombo;
  EXPECT_EQ(stops, 1);
  for (uint8_t scan : {0x1D, 0x38, 0x2A, 0x10}) desk_->key(scan, false, true);
  for (uint8_t scan : {0x10, 0x2A, 0x38, 0x1D}) desk_->key(scan, false, false);
  got = collect(*watch, 100, 500);
  stops = 0;
  for (auto& e : got) stops += e.kind == PersonEvent::StopCombo;
  EXPECT_EQ(stops, 0);
  EXPECT_TRUE(got.empty()) << got.size() << " events of ours counted as someone else's";
  XCloseDisplay(other);
}

TEST_F(X11Desktop, StopCombinationIsSwallowed) {
  std::string why;
  auto watch = quil::desk::open_x11_input_watch(x_.display().c_str(), &why);
  ASSERT_TRUE(watch) << why;
  quil::testing::Person person;
  ASSERT_TRUE(person.open(x_));
  person.focus(rec_.window());
  ASSERT_TRUE(watch->set_stop_grab(true));
  const unsigned ctrl = 37, alt = 64, shift = 50, q = 24;
  for (unsigned k : {ctrl, alt, shift, q}) person.key(k, true);
  for (unsigned k : {q, shift, alt, ctrl}) person.key(k, false);
  auto got = collect(*watch, 100, 500);
  int stops = 0;
  for (auto& e : got) stops += e.kind == PersonEvent::StopCombo;
  EXPECT_EQ(stops, 1);
  rec_.settle();
  for (auto& r : rec_.of_type(KeyPress)) EXPECT_NE(r.code, q);
  EXPECT_EQ(rec_.of_type(KeyPress).size(), 3u);  // the modifiers reach the window

  // Without the grab the Q reaches the window.
  ASSERT_TRUE(watch->set_stop_grab(false));
  rec_.clear();
  for (unsigned k : {ctrl, alt, shift, q}) person.key(k, true);
  for (unsigned k : {q, shift, alt, ctrl}) person.key(k, false);
  rec_.wait_for(8);
  bool q_seen = false;
  for (auto& r : rec_.of_type(KeyPress)) q_seen |= r.code == q;
  EXPECT_TRUE(q_seen);
}

}  // namespace
