// Reading one action: each text either reads (shown as written back) or gives the exact refusal.
#include <gtest/gtest.h>

#include "quil/agent/action.h"

namespace json = quil::json;
using namespace quil::agent;

namespace {

std::string read(std::string_view text) {
  auto v = json::parse(text);
  if (!v) return "parse: " + v.error().message();
  auto a = action_deserialize(*v);
  return a ? json::to_text(*a) : a.error().message();
}

struct Case {
  const char* text;
  const char* result;
};

void check(std::initializer_list<Case> cases) {
  for (const auto& c : cases) EXPECT_EQ(read(c.text), c.result) << c.text;
}

}  // namespace

TEST(Action, ObjectForm) {
  check({
      {R"({"action":"left_click","ref":3})",
       R"({"action":"left_click","coordinate":null,"ref":3,"text":null,"expect_change_in":null,"action_summary":null})"},
      {R"({"action":"left_click"})",
       R"({"action":"left_click","coordinate":null,"ref":null,"text":null,"expect_change_in":null,"action_summary":null})"},
      {R"({"ref":3,"action":"double_click","coordinate":[640,400],"text":"ctrl","scroll_amount":2,"button":1})",
       R"({"action":"double_click","coordinate":[640,400],"ref":3,"text":"ctrl","expect_change_in":null,"action_summary":null})"},
      {R"({"action":"cursor_position","x":1,"y":[2]})", R"({"action":"cursor_position"})"},
      {R"({"action":"zoom","region":[0,0,10,10]})", R"({"action":"zoom","region":[0,0,10,10],"max_side":null})"},
      {R"({"action":"screenshot","max_side":null})", R"({"action":"screenshot","max_side":null})"},
      {R"({"action":"mouse_move","coordinate":[-5,7],"action_summary":"x"})",
       R"({"action":"mouse_move","coordinate":[-5,7]})"},
      {R"({"action":"wait","duration":2})", R"({"action":"wait","duration":2.0})"},
      {R"({"action":"scroll","scroll_direction":"down","scroll_amount":50})",
       R"({"action":"scroll","scroll_direction":"down","scroll_amount":50,"coordinate":null,"ref":null,"text":null})"},
      {R"({"action":"type","text":"hi","method":null})",
       R"({"action":"type","text":"hi","method":null,"window":null,"append":null,"expect_change_in":null,"action_summary":null})"},
      {R"({"action":"type","text":"hi","method":{"keys":{}}})",
       R"({"action":"type","text":"hi","method":"keys","window":null,"append":null,"expect_change_in":null,"action_summary":null})"},
      {R"({"action":"key","text":"ctrl+l","repeat":2,"allow_delete":true})",
       R"({"action":"key","text":"ctrl+l","repeat":2,"window":null,"allow_delete":true,"expect_change_in":null,"action_summary":null})"},
      {R"({"action":"hold_key","text":"shift","duration":0.5})",
       R"({"action":"hold_key","text":"shift","duration":0.5,"window":null,"allow_delete":null,"expect_change_in":null,"action_summary":null})"},
      {R"({"action":"wait_for","until":{"change":null},"timeout_ms":30001})",
       R"({"action":"wait_for","until":"change","timeout_ms":30001})"},
      {R"({"action":"clipboard_read","wait_ms":5,"save":false})",
       R"({"action":"clipboard_read","wait_ms":5,"max_side":null,"save":false})"},
      {R"({"action":"clipboard_write","file_paths":["a","b"]})",
       R"({"action":"clipboard_write","text":null,"image_path":null,"file_paths":["a","b"],"action_summary":null})"},
      {R"({"action":"layout","language":"en"})", R"({"action":"layout","language":"en","action_summary":null})"},
      {R"({"action":"inspect"})", R"({"action":"inspect","region":null})"},
      {R"({"action":"left_click_drag","start_coordinate":[1,2],"coordinate":[3,4]})",
       R"({"action":"left_click_drag","start_coordinate":[1,2],"coordinate":[3,4],"text":null,"action_summary":null})"},
      {R"({"action":"left_mouse_down"})", R"({"action":"left_mouse_down","action_summary":null})"},
  });
}

TEST(Action, ShapeAndKindRefusals) {
  check({
      {R"("screenshot")", R"(invalid type: string "screenshot", expected internally tagged enum Action)"},
      {"null", "invalid type: unit value, expected internally tagged enum Action"},
      {"5", "invalid type: integer `5`, expected internally tagged enum Action"},
      {"{}", "missing field `action`"},
      {"[]", "missing field `action`"},
      {R"({"action":5})", "invalid type: integer `5`, expected variant identifier"},
      {R"({"action":"Screenshot"})",
       "unknown variant `Screenshot`, expected one of `screenshot`, `zoom`, `left_click`, `right_click`, "
       "`middle_click`, `double_click`, `triple_click`, `left_click_drag`, `mouse_move`, `left_mouse_down`, "
       "`left_mouse_up`, `cursor_position`, `scroll`, `type`, `key`, `hold_key`, `wait`, `wait_for`, "
       "`switch_display`, `clipboard_read`, `clipboard_write`, `layout`, `inspect`"},
      {R"({"action":"zoom"})", "missing field `region`"},
      {R"({"action":"scroll","scroll_direction":"down"})", "missing field `scroll_amount`"},
      {R"({"action":"scroll"})", "missing field `scroll_direction`"},
      {R"({"action":"hold_key","text":"a"})", "missing field `duration`"},
      {R"({"action":"switch_display"})", "missing field `display`"},
      {R"({"action":"type"})", "missing field `text`"},
  });
}

TEST(Action, ValueRefusals) {
  check({
      {R"({"action":"mouse_move","coordinate":[10.0,20]})", "invalid type: floating point `10.0`, expected i64"},
      {R"({"action":"mouse_move","coordinate":[10,2e1]})", "invalid type: floating point `20.0`, expected i64"},
      {R"({"action":"mouse_move","coordinate":[1,2,3]})", "invalid length 3, expected 2 elements in sequence"},
      {R"({"action":"mouse_move","coordinate":[1]})", "invalid length 1, expected an array of length 2"},
      {R"({"action":"mouse_move","coordinate":"x"})", R"(invalid type: string "x", expected an array of length 2)"},
      {R"({"action":"mouse_move","coordinate":null})", "invalid type: unit value, expected an array of length 2"},
      {R"({"action":"mouse_move","coordinate":[1,9223372036854775808]})",
       "invalid value: integer `9223372036854775808`, expected i64"},
      {R"({"action":"inspect","region":[0,0,1,1,1]})", "invalid length 5, expected 4 elements in sequence"},
      {R"({"action":"wait","duration":"2"})", R"(invalid type: string "2", expected f64)"},
      {R"({"action":"key","text":"a","repeat":-1})", "invalid value: integer `-1`, expected u32"},
      {R"({"action":"left_click","ref":-1})", "invalid value: integer `-1`, expected u32"},
      {R"({"action":"left_click","ref":4294967296})", "invalid value: integer `4294967296`, expected u32"},
      {R"({"action":"wait_for","until":"settled","timeout_ms":-1})", "invalid value: integer `-1`, expected u64"},
      {R"({"action":"clipboard_read","save":1})", "invalid type: integer `1`, expected a boolean"},
      {R"({"action":"clipboard_write","file_paths":["a",5]})", "invalid type: integer `5`, expected a string"},
      // Two bad members: the one whose key sorts first is named.
      {R"({"action":"type","text":5,"append":1})", "invalid type: integer `1`, expected a boolean"},
      {R"({"action":"left_click","text":5,"coordinate":"x"})",
       R"(invalid type: string "x", expected an array of length 2)"},
  });
}

TEST(Action, NamedValues) {
  check({
      {R"({"action":"scroll","scroll_direction":"Down","scroll_amount":1})",
       "unknown variant `Down`, expected one of `up`, `down`, `left`, `right`"},
      {R"({"action":"scroll","scroll_direction":{"down":null},"scroll_amount":1})",
       R"({"action":"scroll","scroll_direction":"down","scroll_amount":1,"coordinate":null,"ref":null,"text":null})"},
      {R"({"action":"scroll","scroll_direction":{"down":{}},"scroll_amount":1})",
       R"({"action":"scroll","scroll_direction":"down","scroll_amount":1,"coordinate":null,"ref":null,"text":null})"},
      {R"({"action":"scroll","scroll_direction":{"down":1},"scroll_amount":1})",
       "invalid type: integer `1`, expected unit"},
      {R"({"action":"scroll","scroll_direction":{"down":null,"up":null},"scroll_amount":1})",
       "invalid value: map, expected map with a single key"},
      {R"({"action":"scroll","scroll_direction":null,"scroll_amount":1})",
       "invalid type: unit value, expected string or map"},
      {R"({"action":"scroll","scroll_direction":[],"scroll_amount":1})",
       "invalid type: sequence, expected string or map"},
      {R"({"action":"wait_for","until":"changed"})", "unknown variant `changed`, expected `settled` or `change`"},
      {R"({"action":"type","text":"x","method":"Paste"})",
       "unknown variant `Paste`, expected one of `auto`, `unicode`, `keys`, `paste`"},
      {R"({"action":"switch_display","display":0})",
       R"({"action":"switch_display","display":0,"action_summary":null})"},
      {R"({"action":"switch_display","display":"all"})",
       R"({"action":"switch_display","display":"all","action_summary":null})"},
      {R"({"action":"switch_display","display":"2"})",
       R"({"action":"switch_display","display":"all","action_summary":null})"},
      {R"({"action":"switch_display","display":4294967295})",
       R"({"action":"switch_display","display":4294967295,"action_summary":null})"},
  });
  for (const char* bad : {"-1", "1.5", "true", "null", "[0]", "{}", "4294967296"})
    EXPECT_EQ(read(std::string(R"({"action":"switch_display","display":)") + bad + "}"),
              "data did not match any variant of untagged enum DisplaySel")
        << bad;
}

TEST(Action, ArrayForm) {
  check({
      {R"(["zoom",[0,0,10,10],null])", R"({"action":"zoom","region":[0,0,10,10],"max_side":null})"},
      {R"(["zoom",[0,0,10,10]])", "invalid length 1, expected struct variant Action::Zoom with 2 elements"},
      {R"(["zoom",[0,0,10,10],null,1])", "invalid length 3, expected 2 elements in sequence"},
      {R"(["wait"])", "invalid length 0, expected struct variant Action::Wait with 1 element"},
      {R"(["wait",1,2])", "invalid length 2, expected 1 element in sequence"},
      {R"(["cursor_position"])", R"({"action":"cursor_position"})"},
      {R"(["cursor_position",1])", "invalid length 1, expected 0 elements in sequence"},
      {R"(["left_click",[1,2],null,null,null,null])",
       R"({"action":"left_click","coordinate":[1,2],"ref":null,"text":null,"expect_change_in":null,"action_summary":null})"},
      {R"(["left_click",[1,2]])", "invalid length 1, expected struct Click with 5 elements"},
      {R"(["left_click",null,null,null,null,null,null])", "invalid length 6, expected 5 elements in sequence"},
      {R"(["Zoom"])", "unknown variant `Zoom`, expected one of `screenshot`, `zoom`, `left_click`, `right_click`, "
                      "`middle_click`, `double_click`, `triple_click`, `left_click_drag`, `mouse_move`, "
                      "`left_mouse_down`, `left_mouse_up`, `cursor_position`, `scroll`, `type`, `key`, `hold_key`, "
                      "`wait`, `wait_for`, `switch_display`, `clipboard_read`, `clipboard_write`, `layout`, `inspect`"},
  });
}

TEST(Action, KindsAndLists) {
  EXPECT_EQ(action_variant_id("inspect").value(), ActionKind::inspect);
  EXPECT_EQ(action_variant_id("screenshot").value(), ActionKind::screenshot);
  EXPECT_FALSE(action_variant_id("Inspect"));
  EXPECT_EQ(action_kind_name(ActionKind::left_click_drag), "left_click_drag");

  auto clicks = json_vec_of_actions(*json::parse(R"([{"action":"triple_click","ref":7},{"action":"wait","duration":1}])"));
  ASSERT_TRUE(clicks);
  ASSERT_EQ(clicks->size(), 2u);
  EXPECT_EQ(action_kind((*clicks)[0]), ActionKind::triple_click);
  ASSERT_NE(action_click((*clicks)[0]), nullptr);
  EXPECT_EQ(action_click((*clicks)[0])->ref, 7u);
  EXPECT_EQ(action_click((*clicks)[1]), nullptr);

  auto bad = json_vec_of_actions(*json::parse(R"([{"action":"wait","duration":1},{"action":"zoom"},7])"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "missing field `region`");
  EXPECT_EQ(json_vec_of_actions(*json::parse(R"("x")")).error().message(),
            R"(invalid type: string "x", expected a sequence)");
  EXPECT_EQ(json_vec_of_actions(*json::parse("[]"))->size(), 0u);
}
