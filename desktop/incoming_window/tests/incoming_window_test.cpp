// The request window on a real shell under Xvfb: prepared hidden, shown only after the page presents
// the current revision (once, the host told once), hidden and fed again by a newer publication,
// resized within its limits, hidden by a release.
#include <gtest/gtest.h>

#include "private_screen.h"
#include "quil/desktop/incoming_window/incoming_window.h"

using namespace quil::desktop;
namespace json = quil::json;
using quil::testing::pump_until;
using quil::testing::window_geometry;

namespace {

json::Value input(std::string_view req) {
  json::Value request = json::Object{};
  request.set("req", std::string(req));
  request.set("awaiting_show", true);
  json::Value in = json::Object{};
  in.set("request", std::move(request));
  return in;
}

// The revision of the last thing the page of "incoming" reported (loaded or received), or "".
std::string page_revision(quil::testing::PrivateScreen& S) {
  for (auto it = S.seen.rbegin(); it != S.seen.rend(); ++it) {
    if (it->first != "incoming") continue;
    const json::Value& v = it->second;
    const json::Value* p = v.find("event")->as_string() == "load" ? v.find("incoming") : v.find("payload");
    const json::Value* r = p && p->is_object() ? p->find("window_revision") : nullptr;
    return r ? r->as_string() : "";
  }
  return "";
}

}  // namespace

TEST(IncomingWindow, ShownOnlyAfterThePagePresentsTheCurrentRevision) {
  NEED_PRIVATE_SCREEN();
  std::vector<std::pair<std::string, std::string>> told;
  std::vector<std::string> log;
  PrivateWindowEnv env{S.sh, [&](std::string_view, std::string_view t) { log.emplace_back(t); }, {}};
  auto w = std::make_shared<IncomingWindow>(env, [] { return std::string("Quilmar"); }, [] { return uint64_t{1}; },
                                            [&](std::string req, std::string rev) { told.emplace_back(req, rev); });
  auto mapped = [&] { return window_geometry(S.dpy, sh.window_xid("incoming")).mapped; };
  auto page_at = [&](const std::string& rev) {
    return [&S, rev] {
      std::lock_guard l(S.m);
      return page_revision(S) == rev;
    };
  };

  w->schedule_show(input("r-1"));
  // The first load starts the web view's own processes: on a busy machine that takes many seconds.
  ASSERT_TRUE(pump_until(page_at("1"), 30'000)) << "the page loads with the payload of revision 1";
  EXPECT_FALSE(mapped()) << "never shown before the page presents";
  EXPECT_EQ(w->ready("incoming")->find("window_revision")->as_string(), "1");

  ASSERT_TRUE(w->present("incoming", "1"));
  ASSERT_TRUE(pump_until(mapped));
  ASSERT_TRUE(w->present("incoming", "1"));
  pump_until([] { return false; }, 200);
  EXPECT_EQ(told, (std::vector<std::pair<std::string, std::string>>{{"r-1", "1"}})) << "shown and told once";
  EXPECT_TRUE(w->is_presented("r-1", "1"));

  // Another request while the first is on screen: hidden, fed by the event, shown after its present.
  w->schedule_show(input("r-2"));
  ASSERT_TRUE(pump_until(page_at("2")));
  EXPECT_FALSE(mapped());
  EXPECT_EQ(w->present("incoming", "1").error(), "request-gone");
  ASSERT_TRUE(w->present("incoming", "2"));
  ASSERT_TRUE(pump_until(mapped));

  // The page asks for its card's height; the width stays 468 and the height within 200 .. 1000.
  for (auto [asked, want] : {std::pair{150.0, 200}, std::pair{1200.0, 1000}, std::pair{480.0, 480}}) {
    const int got = want;  // clang 14 cannot capture a structured binding in a lambda
    ASSERT_TRUE(w->resize(sh, asked));
    EXPECT_TRUE(pump_until([&] {
      const auto g = window_geometry(S.dpy, sh.window_xid("incoming"));
      return g.width == 468 && g.height == got;
    }, 5000)) << asked;
  }

  w->release("r-2");
  ASSERT_TRUE(pump_until([&] { return !mapped(); }));
  EXPECT_TRUE(w->ready("incoming")->is_null());
  EXPECT_TRUE(log.empty());
}

TEST(IncomingWindow, AClearStepOvertakenByANewerPublicationLeavesItsWindowAlone) {
  NEED_PRIVATE_SCREEN();
  PrivateWindowEnv env{S.sh, nullptr, {}};
  IncomingWindow w(env, nullptr, [] { return uint64_t{1}; }, nullptr);
  auto first = w.publish(input("a"));
  ASSERT_TRUE(first);
  w.open_step(sh, first->key, first->value);
  w.release("a");                      // revision 2, its clear step would be posted
  auto second = w.publish(input("b"));  // revision 3
  ASSERT_TRUE(second);
  w.open_step(sh, second->key, second->value);
  w.clear_step(sh, 2);  // late: a newer publication came after it
  EXPECT_TRUE(w.ready("incoming")->is_object());
  ASSERT_TRUE(w.present("incoming", "3"));
  ASSERT_TRUE(pump_until([&] { return window_geometry(S.dpy, sh.window_xid("incoming")).mapped; }));
  w.reset();
  ASSERT_TRUE(pump_until([&] { return !window_geometry(S.dpy, sh.window_xid("incoming")).mapped; }));
}
