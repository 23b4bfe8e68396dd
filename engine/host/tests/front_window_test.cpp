#include "front_window.h"

#include <gtest/gtest.h>

#include <functional>
#include <set>

#include "fakes.h"

namespace kvx::host {
namespace {

// Windows by number: the app's own is 50; others are the person's.
struct Windows : test::FakeDesktop {
  quil::desk::WindowId front = 2;
  std::set<quil::desk::WindowId> gone, other_user;
  bool refuse = false;
  std::vector<quil::desk::WindowId> raised;
  quil::desk::WindowId focus_window() override { return front; }
  bool ours(quil::desk::WindowId w) override { return w == 50; }
  bool usable(quil::desk::WindowId w) override { return w && !gone.count(w); }
  bool elevated(quil::desk::WindowId w, std::string*) override { return other_user.count(w) > 0; }
  bool bring_to_front(quil::desk::WindowId w) override {
    raised.push_back(w);
    if (!refuse) front = w;
    return !refuse;
  }
};

TEST(FrontWindow, ComesBackAfterTheApprovalInTheAppsWindow) {
  struct Case {
    const char* what;
    std::function<void(Windows&)> between;  // after the approval, before the session starts
    std::vector<quil::desk::WindowId> raised;
    bool logged;
  } cases[] = {
      {"the editor comes back", [](Windows&) {}, {2}, false},
      {"a window that is gone stays gone", [](Windows& d) { d.gone.insert(2); }, {}, false},
      {"another user's window is not raised", [](Windows& d) { d.other_user.insert(2); }, {}, false},
      {"a refusal is logged", [](Windows& d) { d.refuse = true; }, {2}, true},
  };
  for (auto& c : cases) {
    HostCore core;
    Windows d;
    test::RecordingLink link;
    remember_front_window(core, d);  // the editor is in front when the request comes
    d.front = 50;                    // the person answers in the app's window
    c.between(d);
    restore_front_window(core, d, link);
    EXPECT_EQ(d.raised, c.raised) << c.what;
    EXPECT_EQ(link.logged("the window in front could not be changed"), c.logged) << c.what;
    EXPECT_EQ(core.approved_window, 0u) << c.what;
  }
}

TEST(FrontWindow, NothingChangesWhenTheAppIsNotInFront) {
  HostCore core;
  Windows d;
  test::RecordingLink link;
  d.front = 50;
  remember_front_window(core, d);
  EXPECT_EQ(core.approved_window, 0u) << "the app's own window is never remembered";
  d.front = 2;
  remember_front_window(core, d);
  d.front = 3;  // something else came in front meanwhile: the person's choice stays
  restore_front_window(core, d, link);
  EXPECT_TRUE(d.raised.empty());
}

}  // namespace
}  // namespace kvx::host
