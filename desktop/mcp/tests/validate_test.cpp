// The limits of a batch of actions, at their edges.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quil/agent/validate.h"

namespace json = quil::json;
using namespace quil::agent;

namespace {

// The validation message for a list of actions written as JSON, or "ok".
std::string check(const std::string& list) {
  auto v = json::parse(list);
  if (!v) return "parse: " + v.error().message();
  auto actions = json_vec_of_actions(*v);
  if (!actions) return "read: " + actions.error().message();
  return act_validate_actions(*actions).value_or("ok");
}

std::string one(const std::string& action) { return check("[" + action + "]"); }

std::string repeated(const std::string& action, size_t n) {
  std::string list = "[";
  for (size_t i = 0; i < n; ++i) list += (i ? "," : "") + action;
  return list + "]";
}

std::string text_of(size_t n, const std::string& unit) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s += unit;
  return s;
}

struct Case {
  std::string action;
  std::string result;
};

}  // namespace

TEST(ActValidate, ListSize) {
  EXPECT_EQ(check("[]"), "1 to 50 actions in one call, not 0");
  EXPECT_EQ(check(repeated(R"({"action":"cursor_position"})", 1)), "ok");
  EXPECT_EQ(check(repeated(R"({"action":"cursor_position"})", 50)), "ok");
  EXPECT_EQ(check(repeated(R"({"action":"cursor_position"})", 51)), "1 to 50 actions in one call, not 51");
  // The size is checked before any action.
  EXPECT_EQ(check(repeated(R"({"action":"key","text":"a","repeat":0})", 51)), "1 to 50 actions in one call, not 51");
}

TEST(ActValidate, FirstBrokenLimitWins) {
  EXPECT_EQ(check(R"([{"action":"wait","duration":1},{"action":"scroll","scroll_direction":"up","scroll_amount":0},)"
                  R"({"action":"wait","duration":1},{"action":"wait","duration":1},)"
                  R"({"action":"key","text":"a","repeat":500}])"),
            "action 2 (scroll): scroll_amount is 1..30");
  EXPECT_EQ(act_action_refusal(2, ActionKind::clipboard_write, "x"), "action 3 (clipboard_write): x");
}

TEST(ActValidate, LimitsOfEachKind) {
  const std::string box = "expect_change_in is x0, y0, x1, y1 with x0 < x1 and y0 < y1";
  const Case cases[] = {
      {R"({"action":"screenshot","max_side":512})", "ok"},
      {R"({"action":"screenshot","max_side":2560})", "ok"},
      {R"({"action":"screenshot","max_side":511})", "action 1 (screenshot): max_side is 512..2560"},
      {R"({"action":"zoom","region":[5,5,0,0],"max_side":2561})", "action 1 (zoom): max_side is 512..2560"},
      {R"({"action":"zoom","region":[5,5,0,0]})", "ok"},
      {R"({"action":"left_click","expect_change_in":[0,0,1,1]})", "ok"},
      {R"({"action":"left_click","expect_change_in":[10,10,10,20]})", "action 1 (left_click): " + box},
      {R"({"action":"right_click","expect_change_in":[-1,0,5,5]})", "action 1 (right_click): " + box},
      {R"({"action":"middle_click","expect_change_in":[0,9,5,9]})", "action 1 (middle_click): " + box},
      {R"({"action":"double_click","coordinate":[1,2],"ref":3})", "action 1 (double_click): coordinate or ref, not both"},
      {R"({"action":"triple_click","coordinate":[1,2],"ref":3,"expect_change_in":[5,0,1,1]})",
       "action 1 (triple_click): " + box},
      {R"({"action":"left_click","coordinate":[-4,-9],"ref":0})", "action 1 (left_click): coordinate or ref, not both"},
      {R"({"action":"left_click","coordinate":[-4,-9]})", "ok"},
      {R"({"action":"scroll","scroll_direction":"up","scroll_amount":30})", "ok"},
      {R"({"action":"scroll","scroll_direction":"up","scroll_amount":31,"coordinate":[1,1],"ref":1})",
       "action 1 (scroll): scroll_amount is 1..30"},
      {R"({"action":"scroll","scroll_direction":"up","scroll_amount":1,"coordinate":[1,1],"ref":1})",
       "action 1 (scroll): coordinate or ref, not both"},
      {R"({"action":"type","text":")" + text_of(4000, "a") + R"("})", "ok"},
      {R"({"action":"type","text":")" + text_of(4000, "\u0436") + R"("})", "ok"},
      {R"({"action":"type","text":")" + text_of(4001, "a") + R"("})", "action 1 (type): at most 4000 characters a call"},
      {R"({"action":"type","text":")" + text_of(4001, "a") + R"(","expect_change_in":[0,0,0,0]})",
       "action 1 (type): " + box},
      {R"({"action":"key","text":"a","repeat":1})", "ok"},
      {R"({"action":"key","text":"a","repeat":100})", "ok"},
      {R"({"action":"key","text":"a","repeat":0})", "action 1 (key): repeat is 1..100"},
      {R"({"action":"key","text":"a","repeat":101})", "action 1 (key): repeat is 1..100"},
      {R"({"action":"hold_key","text":"a","duration":0})", "ok"},
      {R"({"action":"hold_key","text":"a","duration":10})", "ok"},
      {R"({"action":"hold_key","text":"a","duration":10.5})", "action 1 (hold_key): at most 10 s"},
      {R"({"action":"hold_key","text":"a","duration":-1})", "action 1 (hold_key): at most 10 s"},
      {R"({"action":"hold_key","text":"a","duration":1,"expect_change_in":[0,0,1,0]})", "action 1 (hold_key): " + box},
      {R"({"action":"wait","duration":30})", "ok"},
      {R"({"action":"wait","duration":30.001})", "action 1 (wait): at most 30 s"},
      {R"({"action":"wait","duration":-0.5})", "action 1 (wait): at most 30 s"},
      {R"({"action":"wait_for","until":"settled"})", "ok"},
      {R"({"action":"wait_for","until":"settled","timeout_ms":30000})", "ok"},
      {R"({"action":"wait_for","until":"change","timeout_ms":30001})", "action 1 (wait_for): timeout_ms at most 30000"},
      {R"({"action":"clipboard_read","max_side":511,"wait_ms":99999})", "action 1 (clipboard_read): max_side is 512..2560"},
      {R"({"action":"clipboard_read","wait_ms":3000})", "ok"},
      {R"({"action":"clipboard_read","wait_ms":3001})", "action 1 (clipboard_read): wait_ms at most 3000"},
      {R"({"action":"clipboard_write"})", "action 1 (clipboard_write): exactly one of text, image_path, file_paths"},
      {R"({"action":"clipboard_write","text":"a","image_path":"b"})",
       "action 1 (clipboard_write): exactly one of text, image_path, file_paths"},
      {R"({"action":"clipboard_write","image_path":"b","file_paths":["c"]})",
       "action 1 (clipboard_write): exactly one of text, image_path, file_paths"},
      {R"({"action":"clipboard_write","file_paths":[]})", "action 1 (clipboard_write): 1 to 100 file_paths"},
      {R"({"action":"clipboard_write","file_paths":[)" + text_of(100, R"("p",)") + R"("p"]})",
       "action 1 (clipboard_write): 1 to 100 file_paths"},
      {R"({"action":"clipboard_write","file_paths":[)" + text_of(99, R"("p",)") + R"("p"]})", "ok"},
      {R"({"action":"clipboard_write","text":")" + text_of(1048576, "a") + R"("})", "ok"},
      {R"({"action":"clipboard_write","text":")" + text_of(1048577, "a") + R"("})",
       "action 1 (clipboard_write): text at most 1 MB"},
      {R"({"action":"layout"})", "ok"},
      {R"({"action":"layout","language":"english"})",
       "action 1 (layout): language is a language code like en, ru or de"},
      {R"({"action":"left_click_drag","start_coordinate":[-1,-1],"coordinate":[-9,9]})", "ok"},
      {R"({"action":"switch_display","display":9})", "ok"},
      {R"({"action":"inspect","region":[9,9,0,0]})", "ok"},
  };
  for (const auto& c : cases) EXPECT_EQ(one(c.action), c.result) << c.action.substr(0, 120);
}

TEST(ActValidate, LanguageCodes) {
  for (const char* ok : {"en", "RU", "de-DE", "eng", "en US", "pt_BR"}) EXPECT_TRUE(layout_language_code(ok)) << ok;
  EXPECT_EQ(layout_language_code("de-DE").value(), "de");
  EXPECT_EQ(layout_language_code("RU").value(), "ru");
  for (const char* bad : {"e", "engl", "", " en", "-en", "\u0440\u0443", "e1", "english"})
    EXPECT_FALSE(layout_language_code(bad)) << bad;
}
