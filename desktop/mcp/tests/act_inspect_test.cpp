// Inspect over a scripted host on the test clock: the request with and without a region, the listing
// and its JSON with boxes in the screenshot's pixels, the host's statuses, the waits, and element
// numbers turned into clicks with the check that the screen did not change where the element was.
#include <gtest/gtest.h>

#include "act_fixture.h"

namespace quil::agent {
namespace {

using testing::ActFixture;
using testing::kMs;
using testing::results;
using testing::texts;
using testing::with_rect;
using Words = std::vector<std::string>;

using testing::str;
using testing::first_result;

// A host that answers "inspect?" 30 ms later with its number followed by `reply` (none: silence).
struct Inspecting : ActFixture, ::testing::Test {
  std::optional<std::string> reply;
  std::vector<std::string> asked;

  Inspecting() {
    s->reports.on_field("edit\t-\t0+0\t0\t0\tName\t", false);  // a host that knows inspect
    host->on_control = [this](const std::string& name, const std::string& value) {
      if (name != "inspect?") return;
      asked.push_back(value);
      if (reply) at(30 * kMs, [this, n = value.substr(0, value.find(' ')), r = *reply] { s->reports.on_tree(n + r); });
    };
  }
  // The action's own text after its outcome line.
  static std::string listing_text(const json::Value& r) {
    const auto t = texts(r);
    return t.size() > 1 ? t[1] : "<no listing>";
  }
};

const std::string kThree =
    "\tok\t1920x1080\t3\t-\tfirefox\tMy\\npage\n"
    "0\twindow\t-\t0,0,1920,1080\tMain\t\n"
    "1\tbutton\tfocused\t100,40,301,81\tSave\\tnow\t\n"
    "12\tedit\t-\t10,10,20,20\t\tsome \"text\"\n";

TEST_F(Inspecting, ListsElementsWithBoxesInTheScreenshotsPixels) {
  shot(960, 540);
  reply = kThree;
  auto r = run_text(R"([{"action":"inspect"}])");
  ASSERT_FALSE(r.find("isError")->as_bool()) << json::compact_text(r);
  EXPECT_EQ(listing_text(r),
            "3 elements of firefox \u00ABMy page\u00BB, boxes [x0,y0,x1,y1] in the latest screenshot's pixels:\n"
            "[1] window \u00ABMain\u00BB [0,0,960,540]\n"
            "  [2] button \u00ABSave now\u00BB (focused) [50,20,151,41]\n"
            "                [3] edit \"some \\\"text\\\"\" [5,5,10,10]\n"
            "Click one by number: {\"action\": \"left_click\", \"ref\": 3}. A number holds until the screen "
            "changes there.");
  const json::Value& rec = first_result(r);
  EXPECT_EQ(str(rec, "state"), "ok");
  EXPECT_EQ(rec.find("count")->as_u64(), 3u);
  EXPECT_EQ(json::compact_text(*rec.find("cut")), "[]");
  EXPECT_EQ(json::compact_text(rec.find("elements")->as_array()[1]),
            R"({"box":[50,20,151,41],"depth":1,"name":"Save\tnow","ref":2,"role":"button","state":["focused"]})");
  EXPECT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].find(' '), std::string::npos);
  // Nothing was sent as input, and no change is looked for.
  EXPECT_TRUE(host->inputs.empty());
}

// The elements' JSON is written as text in one pass: it must be what the JSON writer makes of the
// same objects (escapes, key order, numbers), with texts that need escaping, empty states and deep
// elements, with and without a screenshot.
TEST(InspectListing, ElementsJsonIsWhatTheWriterMakes) {
  const std::string reply =
      "5\tok\t1000x500\t4\t-\tapp\tT\n"
      "0\tbutton\ta,,b\t1,2,3,4\tq\"uote\\\\back\\tslash\t\n"
      "18446744073709551615\tedit\t-\t-10,-20,999,499\t\tcontrol \x01\x1f \x7f end\n"
      "3\ttext\tfocused\t0,0,1000,500\t\xc3\xa9t\xc3\xa9 \xe2\x80\x94 \xf0\x9f\x98\x80\\n2\t/\\\n"
      "1\t\t-\t5,5,6,6\t\t\n";
  auto parsed = tree_reply_parse(reply);
  ASSERT_TRUE(parsed);
  for (const auto& shot : {std::optional<PictureGeometry>{}, std::optional<PictureGeometry>{PictureGeometry{1000, 500, 500, 250}}}) {
    const InspectListing l = inspect_listing(*parsed, shot);
    auto back = json::parse(l.elements);
    ASSERT_TRUE(back) << l.elements;
    EXPECT_EQ(json::compact_text(*back), l.elements);
    ASSERT_EQ(back->as_array().size(), 4u);
    const json::Value& first = back->as_array()[0];
    EXPECT_EQ(first.find("name")->as_string(), "q\"uote\\back\tslash");
    EXPECT_EQ(json::compact_text(*first.find("state")), R"(["a","","b"])");
    EXPECT_EQ(back->as_array()[1].find("depth")->as_u64(), UINT64_MAX);
    EXPECT_EQ(back->as_array()[1].find("value")->as_string(), "control \x01\x1f \x7f end");
    EXPECT_EQ(back->as_array()[2].find("name")->as_string(), "\xc3\xa9t\xc3\xa9 \xe2\x80\x94 \xf0\x9f\x98\x80\n2");
    EXPECT_EQ(json::compact_text(back->as_array()[3]), shot ? R"({"box":[2,2,3,3],"depth":1,"ref":4,"role":""})"
                                                            : R"({"depth":1,"ref":4,"role":""})");
    // One line per element, line breaks in a name flattened.
    EXPECT_EQ(std::count(l.text.begin(), l.text.end(), '\n'), 4) << l.text;
  }
  // A host that calls its screen one pixel wide scales every box up to numbers of 19 and 20 digits: the
  // longest line and object there are.
  std::string wide = "6\tok\t1x1\t300\t-\tapp\tT\n";
  for (int i = 0; i < 300; ++i) wide += "99\tb\tx\t-2147483648,-2147483648,2147483647,2147483647\t\t\n";
  auto far = tree_reply_parse(wide);
  ASSERT_TRUE(far);
  const InspectListing l = inspect_listing(*far, PictureGeometry{1, 1, UINT32_MAX, UINT32_MAX});
  auto back = json::parse(l.elements);
  ASSERT_TRUE(back);
  EXPECT_EQ(json::compact_text(back->as_array()[299]),
            R"({"box":[-9223372034707292160,-9223372034707292160,9223372030412324865,9223372030412324865],)"
            R"("depth":99,"ref":300,"role":"b","state":["x"]})");
  EXPECT_EQ(l.text.substr(l.text.rfind("[300]")),
            "[300] b (x) [-9223372034707292160,-9223372034707292160,9223372030412324865,9223372030412324865]\n");
}

TEST_F(Inspecting, WithoutAScreenshotNoBoxes) {
  reply = "\ttimeout\t1920x1080\t1\ttime,bogus\tapp\tT\n0\tbutton\t-\t1,2,3,4\tOK\t\n";
  auto r = run_text(R"([{"action":"inspect"}])");
  EXPECT_EQ(listing_text(r),
            "1 elements of app \u00ABT\u00BB, boxes [x0,y0,x1,y1] in the latest screenshot's pixels; the app answered "
            "slowly: only part of them; only part (300 ms at most, a limit): pass region for a part of the screen:\n"
            "[1] button \u00ABOK\u00BB\n"
            "Click one by number: {\"action\": \"left_click\", \"ref\": 1}. A number holds until the screen changes "
            "there.");
  EXPECT_EQ(json::compact_text(first_result(r).find("elements")->as_array()[0]),
            R"({"depth":0,"name":"OK","ref":1,"role":"button"})");
  EXPECT_EQ(json::compact_text(*first_result(r).find("cut")), R"(["time","bogus"])");
}

// The example in the hint is an element of the listing: the third, or the last of a shorter listing.
TEST_F(Inspecting, TheHintsExampleIsAListedElement) {
  shot(960, 540);
  for (const auto& [count, ref] : {std::pair{1, 1}, {2, 2}, {3, 3}, {5, 3}}) {
    reply = "\tok\t1920x1080\t" + std::to_string(count) + "\t-\tapp\tT\n";
    for (int i = 0; i < count; ++i) reply->append("0\tbutton\t-\t1,2,3,4\tB" + std::to_string(i) + "\t\n");
    const std::string text = listing_text(run_text(R"([{"action":"inspect"}])"));
    EXPECT_NE(text.find("\"ref\": " + std::to_string(ref) + "}"), std::string::npos) << text;
    EXPECT_NE(text.find("[" + std::to_string(ref) + "] button"), std::string::npos) << text;
  }
}

TEST_F(Inspecting, RegionIsSentInScreenPixels) {
  auto r = run_text(R"([{"action":"inspect","region":[0,40,800,640]}])");
  EXPECT_EQ(str(first_result(r), "error"), "take a screenshot first: region is its pixels");
  EXPECT_TRUE(asked.empty());
  shot();
  reply = "\tnone\t1920x1080\t0\t-\t\t\n";
  run_text(R"([{"action":"inspect","region":[0,40,800,640]},{"action":"inspect","region":[10,10,10,20]}])");
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(asked[0].substr(asked[0].find(' ')), " 0,40,800,640");
  EXPECT_EQ(asked[1].substr(asked[1].find(' ')), " 10,10,11,20");
  r = run_text(R"([{"action":"inspect","region":[0,0,5000,10]}])");
  EXPECT_EQ(str(first_result(r), "code"), "bad_request");
}

TEST_F(Inspecting, StatusesOfTheHost) {
  struct Case {
    const char* reply;
    const char* code;  // "<none>": a success
    const char* text;  // the success's text, or the refusal's message
  } cases[] = {
      {"\tok\t10x10\t0\t-\tapp\tT\n", "<none>",
       "No elements in app \u00ABT\u00BB: a virtual machine, a remote desktop, a game or a canvas draws its own. Use "
       "the screenshot and zoom."},
      {"\tempty\t10x10\t1\t-\tapp\tT\n0\tbutton\t-\t1,2,3,4\tOK\t\n", "<none>",
       "No elements in app \u00ABT\u00BB: a virtual machine, a remote desktop, a game or a canvas draws its own. Use "
       "the screenshot and zoom."},
      {"\tnone\t10x10\t0\t-\t\t\n", "<none>", "No window is in front there: take a screenshot."},
      {"\tdenied\t10x10\t0\t-\t\t\n", "<none>",
       "Quilmar there may not read the elements (no Accessibility permission on that Mac, or UI Automation did not "
       "start on Windows): use the screenshot and zoom, or ask the user to allow it there."},
      {"\ttimeout\t10x10\t0\t-\tapp\tT\n", "<none>",
       "app \u00ABT\u00BB did not answer in time (it may hang): use the screenshot and zoom."},
      {"\tpaused\t10x10\t0\t-\t\t\n", "paused_by_human",
       "the person at the remote computer is using it right now; try again in a few seconds."},
      {"\tblocked\t10x10\t0\t-\tbank.exe\t\n", "blocked_app",
       "bank.exe is in front and agents may not use it; ask the user to switch away from it."},
      {"\tlater\t10x10\t0\t-\t\t\n", "host_not_responding",
       "the remote computer does not take you as its agent right now: try again"},
  };
  for (const Case& c : cases) {
    reply = c.reply;
    auto r = run_text(R"([{"action":"inspect"}])");
    EXPECT_EQ(str(first_result(r), "code"), c.code) << c.reply;
    if (std::string(c.code) == "<none>") {
      EXPECT_EQ(listing_text(r), c.text) << c.reply;
      EXPECT_EQ(json::compact_text(*first_result(r).find("elements")), "[]");
      EXPECT_FALSE(first_result(r).find("count"));
    } else {
      EXPECT_EQ(str(first_result(r), "error"), c.text) << c.reply;
    }
    // No numbering is left behind by any of these.
    auto click = run_text(R"([{"action":"left_click","ref":1}])");
    EXPECT_EQ(str(first_result(click), "error"), "no element numbers yet: inspect first");
  }
}

struct OldHost : ActFixture, ::testing::Test {};

TEST_F(OldHost, InspectOnAHostThatNeverReportedAFieldIsRefusedAfter600Ms) {
  const uint64_t t0 = clock.mono_us();
  auto r = run_text(R"([{"action":"inspect"}])");
  EXPECT_EQ(str(first_result(r), "code"), "host_outdated");
  EXPECT_EQ(clock.mono_us() - t0, 600 * kMs);
}

TEST_F(Inspecting, WaitsForTheAnswer) {
  // A host that reports fields but does not answer: 2.5 s.
  const uint64_t t0 = clock.mono_us();
  auto r = run_text(R"([{"action":"inspect"}])");
  EXPECT_EQ(str(first_result(r), "code"), "host_not_responding");
  EXPECT_GE(clock.mono_us() - t0, 2500 * kMs);
  EXPECT_LT(clock.mono_us() - t0, 2600 * kMs);
  // A malformed answer is dropped and waited past the same way.
  reply = "\tok\t1920x1080\t1\t-\tapp\tT\n0\tbutton\t-\t1,2,3\tOK\t\n";
  r = run_text(R"([{"action":"inspect"}])");
  EXPECT_EQ(str(first_result(r), "code"), "host_not_responding");
}

TEST_F(Inspecting, ElementNumbersBecomeClicksUntilTheScreenChangesThere) {
  shot(960, 540);
  reply = kThree;
  run_text(R"([{"action":"inspect"}])");
  for (const char* ref : {"0", "4"}) {
    auto r = run_text(std::string(R"([{"action":"left_click","ref":)") + ref + "}]");
    EXPECT_EQ(str(first_result(r), "error"),
              std::string("no element ") + ref + ": the last inspect numbered 1..3; inspect again");
  }
  EXPECT_TRUE(host->inputs.empty());
  auto r = run_text(R"([{"action":"left_click","ref":2}])");
  EXPECT_FALSE(r.find("isError")->as_bool()) << json::compact_text(r);
  EXPECT_EQ(host->words(), (Words{"move 200,60", "down 1", "up 1"}));

  // Something else is drawn where the button was: the number is out of date.
  host->inputs.clear();
  const uint64_t now = clock.mono_us();
  host->scene = with_rect(host->scene, 90, 30, 320, 100, 10, [now](uint64_t t) { return t >= now; });
  r = run_text(R"([{"action":"scroll","ref":2,"scroll_direction":"down","scroll_amount":1}])");
  EXPECT_EQ(str(first_result(r), "code"), "stale_ref");
  EXPECT_EQ(str(first_result(r), "error"),
            "element 2 is out of date: the screen changed where it was (button \u00ABSave now\u00BB). Nothing was "
            "sent: inspect again");
  // Elsewhere the numbers still hold: the window's box changed in a small part only.
  r = run_text(R"([{"action":"left_click","ref":1}])");
  EXPECT_FALSE(r.find("isError")->as_bool()) << json::compact_text(r);
  EXPECT_EQ(host->words(), (Words{"move 960,540", "down 1", "up 1"}));
  host->inputs.clear();
  {
    std::lock_guard lock(s->info_m);
    s->screen_size = std::pair{1280u, 720u};
  }
  r = run_text(R"([{"action":"left_click","ref":3}])");
  EXPECT_EQ(str(first_result(r), "error"),
            "element 3 is out of date: the screen size changed since inspect. Nothing was sent: inspect again");
  EXPECT_TRUE(host->inputs.empty());
}

}  // namespace
}  // namespace quil::agent
