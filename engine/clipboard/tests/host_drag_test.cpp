// The host's drag paths carried out by HostDragger: a recording desktop, a test clock, the clipboard
// thread's posts run by the test, and the catcher of tervane-host as the helper (in this process, the
// form a host not running as root uses, or as the process), its windows on an Xvfb of the test's own.
#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include <cstdio>

#include "host_drag.h"
#include "in_ci.h"
#include "quil/engine/catcher.h"
#include "quil/platform/ole.h"
#include "xvfb.h"

using namespace kvx::clip;

namespace {

std::atomic<uint64_t> g_now{1'000'000'000};
uint64_t test_clock() { return g_now.load(); }

// A helper process as the worker sees it: it grips whatever it is given, lets go when asked, and keeps
// the lines it got; the test writes its asks for a grip's files to `out`.
struct Scripted {
  std::mutex m;
  std::vector<std::string> lines;
  std::atomic<int> out{-1};
  std::vector<std::string> now() {
    std::lock_guard g(m);
    return lines;
  }
} g_scripted;

void scripted_say(const std::string& line) {
  const std::string b = line + "\n";
  EXPECT_EQ(::write(g_scripted.out.load(), b.data(), b.size()), static_cast<ssize_t>(b.size()));
}

int scripted_helper(int in, int out, const CatcherReady& ready) {
  ready(true);
  g_scripted.out = out;
  std::string line;
  char c;
  while (::read(in, &c, 1) == 1) {
    if (c != '\n') {
      line += c;
      continue;
    }
    {
      std::lock_guard g(g_scripted.m);
      g_scripted.lines.push_back(line);
    }
    int n = 0;
    if (std::sscanf(line.c_str(), "grip %d", &n) == 1) scripted_say("gripped " + std::to_string(n));
    if (std::sscanf(line.c_str(), "ungrip %d", &n) == 1) scripted_say("grip-failed " + std::to_string(n) + " -1");
    line.clear();
  }
  return 0;
}

struct Rig {
  std::mutex m;
  std::deque<std::function<void()>> posted;
  std::vector<std::string> input;                                // "move X Y", "down", "up"
  std::vector<std::pair<std::string, std::string>> controls;     // sent control messages
  std::vector<std::vector<std::string>> announced;               // caught files announced as kind 3
  int helpers_made = 0;
  bool helper_fails = false, input_on = true, guards = true, out_pending = false;
  bool saves_possible = true;  // the person's folder for a drop's files can be written
  // A helper of the person's (scripted_helper): it cannot reach the grip's data object, which is a real
  // one of this process, and asks for its files; the saves made for it and what they give.
  bool scripted = false;
  int saves = 0;
  std::vector<std::string> save_gives;
  std::unique_ptr<HostDragger> drag;

  Rig() {
    HostDragOutlets o;
    o.post = [this](std::function<void()> w) {
      std::lock_guard g(m);
      posted.push_back(std::move(w));
      return true;
    };
    o.send_control = [this](const char* n, const char* v) {
      std::lock_guard g(m);
      controls.emplace_back(n, v);
    };
    o.session_up = [] { return true; };
    o.clipboard_allowed = [] { return true; };
    o.input_allowed = [this] { return input_on; };
    o.guards_ready = [this] { return guards; };
    o.move = [this](int32_t x, int32_t y) {
      std::lock_guard g(m);
      input.push_back("move " + std::to_string(x) + " " + std::to_string(y));
      return true;
    };
    o.left_button = [this](bool down) {
      std::lock_guard g(m);
      input.push_back(down ? "down" : "up");
    };
    o.pointer = [] { return std::make_optional(std::make_pair(50, 60)); };
    o.map_point = [](int32_t x, int32_t y) { return std::make_pair(x + 1000, y + 2000); };
    o.marshal = [this](const TransferOffer&) {
      if (scripted) return quil::ole::marshal_data_object(quil::ole::make_fixed_data_object({}));
      return std::vector<uint8_t>{0x51, 0x4f, 0x42, 0x4a};
    };
    o.save_files = [this](quil::ole::DataObject&) {
      std::lock_guard g(m);
      ++saves;
      return save_gives;
    };
    o.can_save = [this] { return saves_possible; };
    o.announce_out = [this](const std::vector<std::string>& paths) {
      std::lock_guard g(m);
      announced.push_back(paths);
      return 0;
    };
    o.drag_out_announced = [this] { out_pending = true; };
    o.new_helper = [this](DragFilesCallback f, DragEventCallback e, void* ctx) -> DragHelper* {
      ++helpers_made;
      if (helper_fails) return nullptr;
      if (scripted) return clip_drag_helper_new_in_process(scripted_helper, f, e, ctx);
      return clip_drag_helper_new_in_process(quil::host::catcher_run_fds, f, e, ctx);
    };
    o.clock = test_clock;
    o.let_go_wait_ms = 5000;  // the catcher answers long before
    drag = std::make_unique<HostDragger>(std::move(o));
  }
  ~Rig() { drag->stop(); }

  // The clipboard thread's turn: runs what was posted.
  void run_posted() {
    for (;;) {
      std::function<void()> w;
      {
        std::lock_guard g(m);
        if (posted.empty()) return;
        w = std::move(posted.front());
        posted.pop_front();
      }
      w();
    }
  }
  template <class F>
  bool wait_for(F f) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < end) {
      {
        std::lock_guard g(m);
        if (f()) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }
  std::vector<std::string> input_now() {
    std::lock_guard g(m);
    return input;
  }
};

TransferOfferItem g_items[] = {{0, 5, "a.txt"}, {1, 0, "dir"}};
TransferOffer offer_of(uint32_t kind, uint32_t x, uint32_t y) { return {7, kind, x, y, "", 2, g_items}; }

// The catcher's windows need a display: one for the whole suite.
class HostDragger : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    why_ = x_.start("640x480x24");
    if (why_.empty()) setenv("DISPLAY", x_.display().c_str(), 1);
  }
  static void TearDownTestSuite() { unsetenv("DISPLAY"); }
  void SetUp() override {
    if (!why_.empty()) QUIL_COMPONENT_MISSING(why_);
  }
  static inline quil::testing::Xvfb x_;
  static inline std::string why_;
};

TEST_F(HostDragger, DraggedOverIsGrippedPressedFollowedAndLetGo) {
  Rig r;
  r.drag->on_offer(offer_of(4, 10, 20));
  r.run_posted();
  // The catcher holds the grip: the host pressed the button on it.
  ASSERT_TRUE(r.wait_for([&] { return r.input.size() >= 2; }));
  EXPECT_EQ(r.input_now(), (std::vector<std::string>{"move 1010 2020", "down"}));
  EXPECT_EQ(r.drag->state().state, kDragHolding);
  // The viewer's pointer moves the held drag; its left-button press is swallowed.
  EXPECT_FALSE(r.drag->on_input(kDragInputMove, 1030, 2040));
  EXPECT_TRUE(r.drag->on_input(kDragInputPress, 1030, 2040));
  // The pointer left the picture: "drag-in" "0" lets go; the catcher's answer ends the wait and the
  // host releases its button.
  r.drag->on_drag_in("0");
  r.run_posted();
  const auto in = r.input_now();
  ASSERT_GE(in.size(), 5u);
  EXPECT_EQ(std::vector<std::string>(in.end() - 3, in.end()),
            (std::vector<std::string>{"move 51 60", "move 50 60", "up"}));
  EXPECT_EQ(r.drag->state().state, kDragIdle);
  EXPECT_FALSE(r.drag->state().button_ours);
  EXPECT_EQ(r.helpers_made, 1);
}

// A helper of the person's asks for the held grip's files: they are saved for it once (a failed save is
// tried again at the next ask) and only their URIs go over; a grip it does not hold, or one let go, gets
// none.
TEST_F(HostDragger, AHelperThatCannotReachTheFilesGetsTheHeldGripsSavedOnce) {
  Rig r;
  r.scripted = true;
  r.drag->on_offer(offer_of(4, 10, 20));
  r.run_posted();
  ASSERT_TRUE(r.wait_for([&] { return r.input.size() >= 2; }));
  ASSERT_EQ(r.drag->state().state, kDragHolding);
  const struct {
    const char* ask;
    std::vector<std::string> gives;  // what the save gives
    std::vector<std::string> answer;
    int saves;
  } cases[] = {
      {"grip-files 2", {}, {"grip-uris 2 0"}, 0},  // no such grip
      {"grip-files 1", {}, {"grip-uris 1 0"}, 1},  // the save failed
      {"grip-files 1", {"file:///p/a.txt", "file:///p/b\nc"}, {"grip-uris 1 1", "file:///p/a.txt"}, 2},
      {"grip-files 1", {"file:///p/other"}, {"grip-uris 1 1", "file:///p/a.txt"}, 2},  // saved once
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ask);
    {
      std::lock_guard g(r.m);
      r.save_gives = c.gives;
    }
    const size_t before = g_scripted.now().size();
    scripted_say(c.ask);
    ASSERT_TRUE(r.wait_for([&] { return g_scripted.now().size() >= before + c.answer.size(); }));
    const auto lines = g_scripted.now();
    EXPECT_EQ(std::vector<std::string>(lines.begin() + long(before), lines.end()), c.answer);
    std::lock_guard g(r.m);
    EXPECT_EQ(r.saves, c.saves);
  }
  // Let go: its files are no longer given.
  r.drag->on_drag_in("0");
  r.run_posted();
  ASSERT_EQ(r.drag->state().state, kDragIdle);
  const size_t before = g_scripted.now().size();
  scripted_say("grip-files 1");
  ASSERT_TRUE(r.wait_for([&] { return g_scripted.now().size() > before; }));
  EXPECT_EQ(g_scripted.now().back(), "grip-uris 1 0");
}

TEST_F(HostDragger, ADropBeforeTheGripIsDroppedAtOnceAndReported) {
  Rig r;
  r.drag->on_offer(offer_of(4, 10, 20));
  // The viewer drops before the clipboard thread handled the offer: swallowed, the drop is wanted.
  EXPECT_TRUE(r.drag->on_input(kDragInputRelease, 1012, 2022));
  r.run_posted();
  ASSERT_TRUE(r.wait_for([&] { return !r.input.empty() && r.input.back() == "up"; }));
  EXPECT_EQ(r.input_now(), (std::vector<std::string>{"move 1010 2020", "down", "move 1015 2025", "move 1012 2022",
                                                     "up"}));
  EXPECT_EQ(r.drag->state().state, kDragIdle);
  // The helper's drag loop ended with a copy: the viewer hears what was taken.
  r.drag->on_event(kDragGripDone, 1, 1);
  ASSERT_EQ(r.controls.size(), 1u);
  EXPECT_EQ(r.controls[0].first, "dropped");
  EXPECT_EQ(r.controls[0].second, R"({"items":2,"size":5})");
}

// Refused drags: the host presses nothing, and a drag over the picture that fails is told at its drop
// as this computer's ("cannot"), not as the window under it refusing the files.
TEST_F(HostDragger, RefusalsTable) {
  const struct {
    const char* what;
    bool input_on, helper_fails, saves_possible;
    uint32_t kind;
    const char* report;  // "dropped" sent, or null
    int helpers;         // helpers made
  } cases[] = {
      {"input forbidden: only logged", false, false, true, 2, nullptr, 0},
      {"no helper, dragged over: failed for 4 s", true, true, true, 4, nullptr, 1},
      {"no helper, dropped on: nothing to report for kind 2", true, true, true, 2, nullptr, 1},
      {"no folder for the files: nothing gripped, no helper", true, false, false, 4, nullptr, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Rig r;
    r.input_on = c.input_on;
    r.helper_fails = c.helper_fails;
    r.saves_possible = c.saves_possible;
    r.drag->on_offer(offer_of(c.kind, 1, 2));
    r.run_posted();
    EXPECT_TRUE(r.input_now().empty());
    EXPECT_EQ(r.controls.size(), c.report ? 1u : 0u);
    EXPECT_EQ(r.helpers_made, c.helpers);
    const bool failed = c.input_on && c.kind == 4;
    EXPECT_EQ(r.drag->state().state, failed ? kDragFailed : kDragIdle);
    if (!failed) continue;
    // The viewer's pointer moves on and drops: nothing is pressed, the drop is swallowed and told.
    EXPECT_FALSE(r.drag->on_input(kDragInputMove, 1005, 2006));
    EXPECT_TRUE(r.drag->on_input(kDragInputRelease, 1005, 2006));
    EXPECT_EQ(r.input_now(), std::vector<std::string>{});
    ASSERT_EQ(r.controls.size(), 1u);
    EXPECT_EQ(r.controls[0].second, R"({"error":"cannot"})");
  }
}

// An in-process helper is returned once its catcher's window exists: on a display that cannot be
// opened, beside another catcher of this process, or without a word from its catcher in time it fails
// to start (and the catcher ends), rather than being reported gone later.
TEST_F(HostDragger, AnInProcessHelperWithoutAWindowDoesNotStart) {
  struct Noted {
    static void files(void*, const std::vector<std::string>&) {}
    static void event(void* ctx, int kind, int32_t, int32_t) { static_cast<std::atomic<int>*>(ctx)->fetch_add(kind); }
  };
  std::atomic<int> events{0};
  const std::string display = getenv("DISPLAY");
  setenv("DISPLAY", ":9876", 1);  // no server there
  EXPECT_EQ(clip_drag_helper_new_in_process(quil::host::catcher_run_fds, Noted::files, Noted::event, &events),
            nullptr);
  setenv("DISPLAY", display.c_str(), 1);
  // A runner that says it has no window is no helper either; one with its window is.
  EXPECT_EQ(clip_drag_helper_new_in_process(
                [](int, int, const CatcherReady& ready) {
                  ready(false);
                  return 1;
                },
                Noted::files, Noted::event, &events),
            nullptr);
  // A runner that never says is given up on within the limit; it ends once it finds its commands
  // closed, and frees the helper itself.
  static std::atomic<bool> silent_ended{false};
  const auto asked = std::chrono::steady_clock::now();
  EXPECT_EQ(clip_drag_helper_new_in_process(
                [](int in, int, const CatcherReady&) {
                  char c;
                  while (::read(in, &c, 1) == 1) {
                  }
                  silent_ended = true;
                  return 0;
                },
                Noted::files, Noted::event, &events, std::chrono::milliseconds(200)),
            nullptr);
  EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(3));
  for (int i = 0; i < 300 && !silent_ended; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(silent_ended);
  EXPECT_EQ(events.load(), 0);
  DragHelper* h = clip_drag_helper_new_in_process(quil::host::catcher_run_fds, Noted::files, Noted::event,
                                                  &events);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(clip_drag_helper_alive(h), 1);
  // One catcher at a time in a process: a second is told at once that it has no window.
  const auto second = std::chrono::steady_clock::now();
  EXPECT_EQ(clip_drag_helper_new_in_process(quil::host::catcher_run_fds, Noted::files, Noted::event, &events),
            nullptr);
  EXPECT_LT(std::chrono::steady_clock::now() - second, std::chrono::seconds(3));
  EXPECT_EQ(clip_drag_helper_alive(h), 1);
  EXPECT_EQ(clip_drag_helper_stop(h), 0);
}

TEST_F(HostDragger, AHelperThatDidNotStartIsTriedAgainAfter30Seconds) {
  Rig r;
  r.helper_fails = true;
  EXPECT_EQ(r.drag->helper_ensure(), 0);
  g_now += 29'999'999;
  EXPECT_EQ(r.drag->helper_ensure(), 0);
  EXPECT_EQ(r.helpers_made, 1);
  g_now += 1;
  r.helper_fails = false;
  EXPECT_EQ(r.drag->helper_ensure(), 1);
  EXPECT_EQ(r.helpers_made, 2);
  EXPECT_EQ(r.drag->helper_ensure(), 1);  // alive: kept
  EXPECT_EQ(r.helpers_made, 2);
}

TEST_F(HostDragger, FilesDraggedOutAreCaughtAndAnnounced) {
  Rig r;
  r.drag->on_drag_out("1", true, 300, 400);
  r.run_posted();
  // A drag of the person's files enters the catcher (the stand-in's way in).
  ASSERT_TRUE(r.wait_for([&] {
    quil::host::catcher_simulate_files({"/home/p/a b.txt", "/home/p/c"});
    return !r.announced.empty();
  }));
  std::lock_guard g(r.m);
  EXPECT_EQ(r.announced[0], (std::vector<std::string>{"/home/p/a b.txt", "/home/p/c"}));
  EXPECT_TRUE(r.out_pending);
}

}  // namespace
