// The drag helper's windows on an Xvfb of the test's own, against a GTK program speaking XDND: files
// dragged from the program into the catcher (through the real helper process, tervane-host --catcher
// and tervane-desktop --catcher, as the engine of each starts it), and the grip's drag of the other side's files dropped onto the program
// (the in-process helper, the one whose data objects this process can reach). The person's pointer
// and button are XTest's.
#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "clip_announce.h"
#include "console_user.h"
#include "dnd_window.h"
#include "drag_helper.h"
#include "in_ci.h"
#include "quil/engine/catcher.h"
#include "quil/platform/ole.h"
#include "staged_program.h"
#include "temp_dir.h"
#include "x_screen.h"
#include "xvfb.h"

#include <X11/extensions/Xfixes.h>

namespace {

using namespace kvx::clip;
namespace ole = quil::ole;

struct Seen {
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::tuple<int, int32_t, int32_t>> events;
  std::vector<std::vector<std::string>> files;
  static void on_event(void* ctx, int kind, int32_t grip, int32_t value) {
    auto* s = static_cast<Seen*>(ctx);
    std::lock_guard g(s->m);
    s->events.emplace_back(kind, grip, value);
    s->cv.notify_all();
  }
  static void on_files(void* ctx, const std::vector<std::string>& paths) {
    auto* s = static_cast<Seen*>(ctx);
    std::lock_guard g(s->m);
    s->files.push_back(paths);
    s->cv.notify_all();
  }
  template <typename F>
  bool wait(F done, int ms = 10'000) {
    std::unique_lock g(m);
    return cv.wait_for(g, std::chrono::milliseconds(ms), done);
  }
};

// Run as root, the helper runs as the person at the console ("nobody" here), from a copy that person
// may run.
quil::testing::ConsoleUser g_console(quil::testing::kNobody);
quil::testing::StagedProgram g_program(TERVANE_HOST_PROGRAM, "tervane-host");
quil::testing::StagedProgram g_desktop(TERVANE_DESKTOP_PROGRAM, "tervane-desktop");

// The top-level windows of the display that carry a name (the desktop program's would be "Quilmar").
std::vector<std::string> named_windows(Display* d) {
  std::vector<std::string> names;
  Window root = 0, parent = 0, *kids = nullptr;
  unsigned n = 0;
  if (!XQueryTree(d, DefaultRootWindow(d), &root, &parent, &kids, &n)) return names;
  for (unsigned i = 0; i < n; ++i) {
    char* name = nullptr;
    if (XFetchName(d, kids[i], &name) && name) names.emplace_back(name);
    if (name) XFree(name);
  }
  if (kids) XFree(kids);
  return names;
}

// The person's hand: XTest on the test's display, with a short pause after each step so that the
// programs see one step before the next (the drag loops answer each move in turn).
struct Hand {
  Display* d = nullptr;
  explicit Hand(const std::string& display) : d(XOpenDisplay(display.c_str())) {}
  ~Hand() {
    if (d) XCloseDisplay(d);
  }
  void move(int x, int y) {
    XTestFakeMotionEvent(d, -1, x, y, CurrentTime);
    XSync(d, False);
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
  }
  void key(KeySym sym) {
    for (bool down : {true, false}) XTestFakeKeyEvent(d, XKeysymToKeycode(d, sym), down, CurrentTime);
    XSync(d, False);
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
  }
  void button(bool down) {
    XTestFakeButtonEvent(d, 1, down, CurrentTime);
    XSync(d, False);
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
  }
};

class CatcherXdnd : public ::testing::Test {
 protected:
  void SetUp() override {
    QUIL_START_XVFB(x_, "1024x768x24");
    setenv("DISPLAY", x_.display().c_str(), 1);
    hand_ = std::make_unique<Hand>(x_.display());
    ASSERT_NE(hand_->d, nullptr);
    // Files the person may read whoever runs the helper.
    ::chmod(dir_.path.c_str(), 0755);
    for (const char* name : {"a.txt", "b c.txt"}) {
      paths_.push_back((dir_.path / name).string());
      std::ofstream(paths_.back()) << name;
    }
  }
  void TearDown() override { unsetenv("DISPLAY"); }

  quil::testing::Xvfb x_;
  quil::testing::TempDir dir_;
  std::unique_ptr<Hand> hand_;
  std::vector<std::string> paths_;
};

// Both programs that host are the helper process when started with --catcher; the desktop program then
// opens no window of its own (its GUI never starts).
class CatcherProcess : public CatcherXdnd, public ::testing::WithParamInterface<quil::testing::StagedProgram*> {};

TEST_P(CatcherProcess, FilesDraggedFromAProgramEnterTheCatcherOnceAndAreNotTaken) {
  const quil::testing::StagedProgram& program = *GetParam();
  ASSERT_TRUE(program.ok()) << program.error;
  quil::testing::DndWindow source;
  std::vector<std::string> args{"--source", "40", "40"};
  args.insert(args.end(), paths_.begin(), paths_.end());
  const std::string why = source.start(QUIL_DND_WINDOW, x_.display(), args);
  if (!why.empty()) QUIL_COMPONENT_MISSING(why);
  Seen seen;
  DragHelper* h = clip_drag_helper_new(program.path.string(), Seen::on_files, Seen::on_event, &seen);
  ASSERT_NE(h, nullptr);

  // The person drags the files out of the program.
  hand_->move(140, 140);
  hand_->button(true);
  for (int step = 1; step <= 6; ++step) hand_->move(140 + 10 * step, 140 + 10 * step);
  ASSERT_EQ(source.line_starting("begin"), "begin");
  // The host asks the helper to catch at (600, 400): its catcher shows there and brings the pointer
  // along, and the drag entering it tells the files.
  clip_drag_catch(h, 600, 400);
  ASSERT_TRUE(seen.wait([&] { return !seen.files.empty(); })) << "no files reported";
  EXPECT_EQ(seen.files[0], paths_);
  // The catcher never takes the drop: the program's drag ends with nothing dropped, and a second pass
  // over the catcher without a new catch tells nothing.
  hand_->move(610, 410);
  hand_->move(600, 400);
  hand_->button(false);
  EXPECT_EQ(source.line_starting("end"), "end");
  {
    std::lock_guard g(seen.m);
    EXPECT_EQ(seen.files.size(), 1u);
  }
  for (const std::string& name : named_windows(hand_->d)) EXPECT_EQ(name.find("Quilmar"), std::string::npos) << name;
  EXPECT_EQ(clip_drag_helper_alive(h), 1);
  EXPECT_EQ(clip_drag_helper_stop(h), 0);
}

INSTANTIATE_TEST_SUITE_P(Programs, CatcherProcess, ::testing::Values(&g_program, &g_desktop),
                         [](const ::testing::TestParamInfo<quil::testing::StagedProgram*>& i) {
                           return i.param == &g_program ? std::string("TervaneHost") : std::string("TervaneDesktop");
                         });

TEST_F(CatcherXdnd, TheGripDragsTheOtherSidesFilesOntoAProgram) {
  quil::testing::DndWindow target;
  const std::string why = target.start(QUIL_DND_WINDOW, x_.display(), {"--target", "600", "100"});
  if (!why.empty()) QUIL_COMPONENT_MISSING(why);
  Seen seen;
  DragHelper* h = clip_drag_helper_new_in_process(quil::host::catcher_run_fds, Seen::on_files, Seen::on_event,
                                                  &seen);
  ASSERT_NE(h, nullptr);
  const auto files = ole::make_fixed_data_object({{ole::kCfHDrop, ole::hdrop_of(paths_)}});

  // A grip at (200, 300), answered "gripped"; the host presses there and the drag follows the pointer
  // over the program.
  // `over_root` sees the drag over the bare screen, on its way to the program.
  auto grip_and_drag = [&](int32_t id, const char* name, const std::function<void()>& over_root = nullptr) {
    const auto data = ole::marshal_data_object(files);
    ASSERT_EQ(clip_drag_grip(h, id, 200, 300, data.data(), data.size(), name), 0);
    ASSERT_TRUE(seen.wait([&] { return seen.events.size() >= size_t(2 * id - 1); }));
    EXPECT_EQ(seen.events[2 * id - 2], std::make_tuple(1, id, 0));
    hand_->move(200, 300);
    hand_->button(true);
    for (int x : {300, 500, 700}) {
      hand_->move(x, 250);
      if (x == 500 && over_root) over_root();
    }
  };
  auto outcome = [&](int32_t id) {
    EXPECT_TRUE(seen.wait([&] { return seen.events.size() >= size_t(2 * id); }));
    std::lock_guard g(seen.m);
    return seen.events.size() >= size_t(2 * id) ? seen.events[2 * id - 1] : std::make_tuple(0, 0, 0);
  };

  // Grip 1 drops when the button comes up. While it is held, the file's icon follows the pointer (drawn
  // over the bare screen on the way), the program's window under it still takes the drop, and the
  // cursor says what a drop would do: nothing over the bare screen, a copy over the program.
  auto cursor_name = [&] {
    std::string name;
    if (XFixesCursorImage* c = XFixesGetCursorImage(hand_->d)) {
      name = c->name ? c->name : "";
      XFree(c);
    }
    return name;
  };
  const quil_e2e::Shot before = quil_e2e::grab_screen(hand_->d);
  quil_e2e::Shot on_the_way;
  std::string cursor_on_the_way;
  grip_and_drag(1, "a.txt", [&] {
    on_the_way = quil_e2e::grab_screen(hand_->d);
    cursor_on_the_way = cursor_name();
  });
  const quil_e2e::Shot during = quil_e2e::grab_screen(hand_->d);
  quil_e2e::save(on_the_way, QUIL_SCREENS_DIR, "catcher-grip-drag-on-the-way.png");
  quil_e2e::save(during, QUIL_SCREENS_DIR, "catcher-grip-drag-over-program.png");
  auto changed_at = [](const quil_e2e::Shot& a, const quil_e2e::Shot& b, int cx, int cy) {
    int n = 0;
    for (int y = cy - 16; y < cy + 16; ++y)
      for (int x = cx - 16; x < cx + 16; ++x) n += !quil_e2e::near(a.at(x, y), b.at(x, y), 24);
    return n;
  };
  ASSERT_FALSE(on_the_way.bgra.empty());
  EXPECT_GT(changed_at(on_the_way, before, 500, 250), 200) << "no drag image at the pointer";
  EXPECT_EQ(changed_at(on_the_way, before, 300, 250), 0) << "the image stayed behind";
  EXPECT_EQ(cursor_on_the_way, "dnd-no-drop");
  EXPECT_EQ(cursor_name(), "dnd-copy");
  hand_->move(720, 250);
  hand_->button(false);
  std::vector<std::string> lines;
  ASSERT_EQ(target.line_starting("dropped", lines), "dropped 2");
  std::vector<std::string> want;
  for (const auto& p : paths_) want.push_back("uri " + clip_uri_of_path(p));
  EXPECT_EQ(lines, want);
  EXPECT_EQ(outcome(1), std::make_tuple(2, 1, int32_t(ole::kDropEffectCopy)));

  // Grip 2 is let go while its drag is over the program (the host then nudges the pointer): the drag
  // ends without a drop.
  grip_and_drag(2, nullptr);
  clip_drag_ungrip(h, 2);
  hand_->move(701, 250);
  EXPECT_EQ(outcome(2), std::make_tuple(2, 2, 0));
  hand_->button(false);

  // Grip 3, and the person presses Escape over the program: no drop either.
  grip_and_drag(3, nullptr);
  hand_->key(XK_Escape);
  EXPECT_EQ(outcome(3), std::make_tuple(2, 3, 0));
  hand_->button(false);
  EXPECT_EQ(target.line_starting("dropped", 500), std::nullopt);
  EXPECT_EQ(clip_drag_helper_stop(h), 0);
}

// The helper process (as the person, when run as root) cannot reach a data object of this process: its
// grip still shows, and when the program the drag is dropped on asks for the files it asks this side,
// which answers with the URIs of the files it saved for the person.
TEST_F(CatcherXdnd, TheHelperProcessAsksForTheGripsFilesWhenAProgramWantsThem) {
  ASSERT_TRUE(g_program.ok()) << g_program.error;
  quil::testing::DndWindow target;
  const std::string why = target.start(QUIL_DND_WINDOW, x_.display(), {"--target", "600", "100"});
  if (!why.empty()) QUIL_COMPONENT_MISSING(why);
  Seen seen;
  DragHelper* h = clip_drag_helper_new(g_program.path.string(), Seen::on_files, Seen::on_event, &seen);
  ASSERT_NE(h, nullptr);
  const auto data = ole::marshal_data_object(ole::make_fixed_data_object({{ole::kCfHDrop, ole::hdrop_of(paths_)}}));
  auto event = [&](size_t i) {
    EXPECT_TRUE(seen.wait([&] { return seen.events.size() > i; }));
    std::lock_guard g(seen.m);
    return seen.events.size() > i ? seen.events[i] : std::make_tuple(0, 0, 0);
  };
  // Gripped (event `at`), then dragged over the program and dropped there.
  auto drag_to_target = [&](int32_t id, size_t at) {
    ASSERT_EQ(clip_drag_grip(h, id, 200, 300, data.data(), data.size(), "a.txt"), 0);
    ASSERT_EQ(event(at), std::make_tuple(int(kDragGripped), id, 0));
    hand_->move(200, 300);
    hand_->button(true);
    for (int x : {300, 500, 700}) hand_->move(x, 250);
    hand_->move(720, 250);
    hand_->button(false);
  };

  // Grip 1: the program's ask reaches this side.
  ASSERT_NO_FATAL_FAILURE(drag_to_target(1, 0));
  EXPECT_EQ(event(1), std::make_tuple(int(kDragFilesWanted), 1, 0));
  std::vector<std::string> uris;
  for (const auto& p : paths_) uris.push_back(clip_uri_of_path(p));
  clip_drag_grip_uris(h, 2, {"file:///elsewhere"});  // for no grip that waits: ignored
  clip_drag_grip_uris(h, 1, uris);
  std::vector<std::string> lines;
  ASSERT_EQ(target.line_starting("dropped", lines), "dropped 2");
  std::vector<std::string> want;
  for (const auto& u : uris) want.push_back("uri " + u);
  EXPECT_EQ(lines, want);
  EXPECT_EQ(event(2), std::make_tuple(int(kDragGripDone), 1, int32_t(ole::kDropEffectCopy)));

  // Grip 2: this side has no files for it (their save failed); the program gets none, and the drop
  // is told as failed here, not as refused by the program.
  ASSERT_NO_FATAL_FAILURE(drag_to_target(2, 3));
  EXPECT_EQ(event(4), std::make_tuple(int(kDragFilesWanted), 2, 0));
  clip_drag_grip_uris(h, 2, {});
  EXPECT_EQ(event(5), std::make_tuple(int(kDragGripFailed), 2, quil::host::kGripNoFiles));
  EXPECT_EQ(target.line_starting("uri", 1000), std::nullopt);
  EXPECT_EQ(clip_drag_helper_stop(h), 0);
}

}  // namespace
