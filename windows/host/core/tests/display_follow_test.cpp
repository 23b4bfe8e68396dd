// The worker's steps on what the console shows: a server that went away is told to the app, a
// server shown anew is followed and a running engine started again on it; on the fake engine, with
// an Xvfb where a server must really serve a display.
#include "quil/host/display_follow.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "hosting_fixture.h"
#include "quil/platform/x11_display.h"
#include "xvfb.h"

namespace quil::host {
namespace {

using testing::Hosting;

constexpr const char* kUnserved = ":4093";  // no server's: its socket is not there

TEST(DisplayFollow, ToldWhenItsServerGoesAndFollowedWhenAnotherIsShown) {
  quil::testing::Xvfb x;
  QUIL_START_XVFB(x, "320x200x24");
  const pid_t live = display_server(x.display());
  ASSERT_GT(live, 0);
  EXPECT_EQ(display_server(kUnserved), 0);
  EXPECT_EQ(display_server("nonsense"), 0);
  const std::string own = xdisplay::target().name;  // the environment's

  struct Case {
    const char* what;
    ShownDisplay shown, now;
    bool told, restarted;
    std::string followed;  // "": the process's display stays the environment's
  } cases[] = {
      {"nothing changed", {x.display(), "", live}, {x.display() + ".0", "", live}, false, false, ""},
      {"the server ended, none back yet", {kUnserved, "", 4242}, {kUnserved, "", 0}, true, false, ""},
      {"the same number served anew", {kUnserved, "", 4242}, {kUnserved, "/auth/a", 4343}, true, true, kUnserved},
      {"another number, the old server gone", {kUnserved, "", 4242}, {x.display(), "", live}, true, true, x.display()},
      {"another number, the old server still there", {x.display(), "", live}, {kUnserved, "", 4343}, false, true,
       kUnserved},
      {"a number nobody serves yet", {x.display(), "", live}, {kUnserved, "", 0}, false, false, ""},
  };
  for (const Case& c : cases) {
    for (bool running : {true, false}) {
      Hosting h;
      if (running) h.start();
      (void)h.events();
      h.engine.calls.clear();
      ShownDisplay shown = c.shown;
      display_follow_step(*h.w, shown, c.now);
      // What the host works on from now (the first case: one display by two names, left as it was).
      EXPECT_EQ(shown, &c == &cases[0] ? c.shown : c.now) << c.what;
      const auto events = h.events();
      const bool told = std::any_of(events.begin(), events.end(), [](const json::Value& e) {
        return testing::text(e, "t") == "notice" && testing::text(e, "what") == "display-lost";
      });
      EXPECT_EQ(told, c.told) << c.what;
      const bool started = std::count(h.engine.calls.begin(), h.engine.calls.end(), "start") == 1 &&
                           std::count(h.engine.calls.begin(), h.engine.calls.end(), "stop") == 1;
      // An engine that does not run is not started for it: its next start opens the display.
      EXPECT_EQ(started, c.restarted && running) << c.what << (running ? "" : " (no engine)");
      EXPECT_EQ(xdisplay::target().name, c.followed.empty() ? own : c.followed) << c.what;
      if (!c.followed.empty()) {
        EXPECT_EQ(xdisplay::target().xauthority, c.now.xauthority) << c.what;
      }
      xdisplay::follow("", "");
    }
  }
}

}  // namespace
}  // namespace quil::host
