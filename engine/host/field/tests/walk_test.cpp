// The walk of the window in front over fixture trees: the limits with large trees, time-outs, the
// filtered view and the child-window fallback.
#include <gtest/gtest.h>

#include <string>

#include "field_testing.h"
#include "inspect_walk.h"

namespace kvx::host {
namespace {

using test::fixture_session;
using test::g_now;
using test::one_window;

struct Walked {
  int result;
  std::unique_ptr<InspectWalk> walk;
  std::string reply;
};

Walked walk_of(const std::string& tree, uint64_t window = 100) {
  auto s = fixture_session(tree);
  Walked w{0, std::unique_ptr<InspectWalk>(inspect_walk_new()), ""};
  InspectTransform t;
  t.screen_w = 1920, t.screen_h = 1080, t.pic_w = 1920, t.pic_h = 1080;
  inspect_walk_init(w.walk.get(), t, nullptr, g_now);
  w.result = uia_walk_front_window(s.get(), window, w.walk.get());
  std::string out(kInspectReplySize, '\0');
  out.resize(inspect_format_reply(w.walk.get(), "1", "ok", "p", "t", out.data(), out.size()));
  w.reply = out;
  return w;
}

TEST(InspectWalk, FiveHundredButtonsListThreeHundred) {
  auto w = walk_of(one_window(R"({"kind":"button","name":"Button {i}","rect":[10,10,90,40],"repeat":500})"));
  EXPECT_EQ(w.result, 0);
  EXPECT_EQ(w.walk->count, 300);
  EXPECT_TRUE(w.walk->limits & kLimitNodes);
  EXPECT_NE(w.reply.find("\t300\tnodes\t"), std::string::npos);
  EXPECT_NE(w.reply.find("\tButton 300\t"), std::string::npos);
  EXPECT_EQ(w.reply.find("\tButton 301\t"), std::string::npos);
  // The window's own element is where the walk starts: its children are the top level.
  EXPECT_EQ(w.reply.substr(w.reply.find('\n') + 1, 10), "0\tbutton\t-");
}

TEST(InspectWalk, DepthSizeAndTimeLimits) {
  std::string nested = R"({"kind":"group","name":"deepest","rect":[0,0,10,10]})";
  for (int i = 0; i < 39; ++i)
    nested = R"({"kind":"group","name":"g)" + std::to_string(i) + R"(","rect":[0,0,10,10],"children":[)" + nested + "]}";
  auto deep = walk_of(one_window(nested));
  EXPECT_EQ(deep.result, 0);
  EXPECT_TRUE(deep.walk->limits & kLimitDepth);
  EXPECT_EQ(deep.walk->count, 32);

  const std::string big(100, 'n');
  auto wide = walk_of(one_window(R"({"kind":"edit","name":")" + big + R"(","value":"v)" + big +
                                 R"(","rect":[0,0,10,10],"repeat":300})"));
  EXPECT_TRUE(wide.walk->limits & kLimitSize);
  EXPECT_LE(wide.walk->text_used, kInspectMaxText);
  EXPECT_LT(wide.walk->count, 300);
  EXPECT_LE(wide.reply.size(), size_t(kInspectMaxText + 512));

  const uint64_t before = g_now;
  auto slow = walk_of(one_window(R"({"kind":"button","name":"B{i}","rect":[0,0,10,10],"repeat":400,"cost_us":1000})"));
  EXPECT_TRUE(slow.walk->limits & kLimitTime);
  EXPECT_GT(slow.walk->count, 100);
  EXPECT_LT(slow.walk->count, 200);
  EXPECT_LT(g_now - before, 400'000u);
}

TEST(InspectWalk, ATimeOutKeepsWhatWasFound) {
  auto w = walk_of(one_window(R"({"kind":"button","name":"First","rect":[0,0,10,10]},
                                 {"kind":"list","name":"Stuck","rect":[0,0,10,10],"hang":["children"]},
                                 {"kind":"button","name":"Last","rect":[0,0,10,10]})"));
  EXPECT_EQ(w.result, 1);
  EXPECT_NE(w.reply.find("\tFirst\t"), std::string::npos);
  EXPECT_NE(w.reply.find("\tStuck\t"), std::string::npos);
  EXPECT_NE(w.reply.find("\tLast\t"), std::string::npos);
  EXPECT_EQ(walk_of(one_window(""), 999).result, -1);  // no such window: the walk cannot start
}

TEST(InspectWalk, ViewLeavesOutHiddenAndDisabledAndLiftsChildrenOfOthers) {
  auto w = walk_of(one_window(R"(
      {"kind":"button","name":"Hidden","rect":[0,0,10,10],"offscreen":true,
       "children":[{"kind":"button","name":"UnderHidden","rect":[0,0,10,10],"offscreen":true}]},
      {"kind":"button","name":"Off","rect":[0,0,10,10],"enabled":false},
      {"kind":"pane","control":false,"rect":[0,0,10,10],
       "children":[{"kind":"button","name":"Lifted","rect":[0,0,10,10]}]},
      {"kind":"custom","rect":[0,0,10,10],"children":[{"kind":"checkbox","name":"Tick","toggle":1,"rect":[0,0,10,10]}]},
      {"kind":"edit","name":"Secret","password":"unreadable","value":"x","rect":[0,0,10,10]},
      {"name":"Untyped","unreadable":["type"],"rect":[0,0,10,10]},
      {"kind":"treeitem","name":"Node","expand":0,"selected":true,"rect":[0,0,10,10]})"));
  EXPECT_EQ(w.result, 0);
  EXPECT_EQ(w.reply.find("Hidden"), std::string::npos);
  EXPECT_EQ(w.reply.find("\tOff\t"), std::string::npos);
  // The pane is outside the control view: its button stands in its place.
  EXPECT_NE(w.reply.find("0\tbutton\t-\t0,0,10,10\tLifted\t\n"), std::string::npos);
  // A bare custom element is walked but not listed: its child takes its level.
  EXPECT_NE(w.reply.find("0\tcheckbox\tchecked\t0,0,10,10\tTick\t\n"), std::string::npos);
  EXPECT_NE(w.reply.find("0\tedit\tpassword\t0,0,10,10\tSecret\t\n"), std::string::npos);
  EXPECT_NE(w.reply.find("0\tcustom\t-\t0,0,10,10\tUntyped\t\n"), std::string::npos);
  EXPECT_NE(w.reply.find("0\ttreeitem\tselected,collapsed\t0,0,10,10\tNode\t\n"), std::string::npos);
}

TEST(InspectWalk, ChildWindowsStandInForAnEmptyTree) {
  auto w = walk_of(R"({"windows":[{"id":100,"pid":7,"class":"#32770",
      "element":{"kind":"window","name":"Old dialog","rect":[0,0,400,300]},
      "child_windows":[
        {"id":101,"class":"Button","element":{"kind":"button","name":"OK","rect":[10,10,80,30]}},
        {"id":102,"class":"Button","visible":false,"element":{"kind":"button","name":"Ghost","rect":[10,10,80,30]}},
        {"id":103,"class":"Button","element":{"kind":"button","name":"Greyed","enabled":false,"rect":[10,10,80,30]}},
        {"id":104,"class":"Edit","style":32,"element":{"kind":"edit","name":"PIN","value":"1234","rect":[10,40,80,60]}}]}]})");
  EXPECT_EQ(w.result, 0);
  EXPECT_NE(w.reply.find("0\tbutton\t-\t10,10,80,30\tOK\t\n"), std::string::npos);
  EXPECT_EQ(w.reply.find("Ghost"), std::string::npos);
  EXPECT_EQ(w.reply.find("Greyed"), std::string::npos);
  // An edit window with the password style: no value.
  EXPECT_NE(w.reply.find("0\tedit\tpassword\t10,40,80,60\tPIN\t\n"), std::string::npos);
}

}  // namespace
}  // namespace kvx::host
