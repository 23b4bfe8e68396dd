// Typing, keys and layouts over a scripted host on the test clock: the method choice, a paste through
// the remote clipboard (and what happens when the clipboard never says it took the text), keys with
// the switch to English and back, the field read before and the check after typing, and the layout
// action's reads and switches.
#include <gtest/gtest.h>

#include "act_fixture.h"
#include "quil/agent/field.h"

namespace quil::agent {
namespace {

using testing::ActFixture;
using testing::kMs;
using Words = std::vector<std::string>;

using testing::results;
using testing::str;
using testing::first_result;
using testing::texts;

// A host that answers "field?" 20 ms later with the seven pieces `field_at(n)` gives for its n-th
// request (1-based; "" for no field), and "layout-set" with what `layout_answer` gives.
struct Typing : ActFixture, ::testing::Test {
  std::function<std::string(int)> field_at;
  std::vector<uint64_t> field_asked;  // when each "field?" came
  std::function<std::optional<std::string>(const std::string& target, const std::string& number)> layout_answer;

  Typing() {
    shot();
    host->on_control = [this](const std::string& name, const std::string& value) {
      if (name == "field?" && field_at) {
        field_asked.push_back(clock.mono_us());
        const int n = int(field_asked.size());
        at(20 * kMs, [this, value, n] { s->reports.on_field(value + "\t" + field_at(n), true); });
      }
      if (name == "layout-set" && layout_answer) {
        const size_t blank = value.find(' ');
        auto answer = layout_answer(value.substr(0, blank), value.substr(blank + 1));
        if (answer) at(50 * kMs, [this, a = *answer] { s->reports.on_layout(a, true); });
      }
    };
  }
  void fields(std::function<std::string(int)> f) {
    s->reports.on_field("edit\t-\t0+0\t0\t0\tName\t", false);  // the host reports fields
    field_at = std::move(f);
  }
  void front(const std::string& app) {
    std::lock_guard lock(s->info_m);
    s->front_window = std::pair{app, std::string("Window")};
  }
  size_t chars() const {
    size_t n = 0;
    for (const auto& i : host->inputs) n += i.e.kind == 4;
    return n;
  }
};

TEST_F(Typing, AutoPastesAbove2000CharactersWhenTheClipboardIsOn) {
  const std::string at_limit(2000, 'a'), above(2001, 'b');
  auto r = run_text(R"([{"action":"type","text":")" + at_limit + R"("}])");
  EXPECT_EQ(str(first_result(r), "method"), "unicode");
  EXPECT_EQ(chars(), 2000u);
  EXPECT_EQ(str(first_result(r), "unchecked"), "Quilmar on that computer is too old to tell its field");

  host->inputs.clear();
  host->peer = text_confirmation_word(above);
  r = run_text(R"([{"action":"type","text":")" + above + R"("}])");
  EXPECT_EQ(str(first_result(r), "method"), "paste");
  EXPECT_EQ(host->requests, (Words{above}));
  EXPECT_EQ(host->words(), (Words{"key+ 224", "key+ 25", "key- 25", "key- 224"}));

  // With the clipboard off a paste is typed instead, and says so.
  host->inputs.clear();
  s->clipboard_off = true;
  r = run_text(R"([{"action":"type","text":"xy","method":"paste"}])");
  EXPECT_EQ(str(first_result(r), "method"), "unicode");
  EXPECT_EQ(str(first_result(r), "note"), "the remote clipboard is off in this session: typed instead");
  EXPECT_EQ(host->words(), (Words{"char x", "char y"}));
}

TEST_F(Typing, PasteSplitsOffTrailingLineFeedsAsReturnsAndPutsTheClipboardBack) {
  host->clip_text = "the person's own";
  host->peer = text_confirmation_word("abc");
  auto r = run_text(R"([{"action":"type","text":"abc\n\n","method":"paste"}])");
  EXPECT_FALSE(r.find("isError")->as_bool()) << json::compact_text(r);
  EXPECT_EQ(str(first_result(r), "method"), "paste");
  EXPECT_EQ(host->words(),
            (Words{"key+ 224", "key+ 25", "key- 25", "key- 224", "key+ 40", "key- 40", "key+ 40", "key- 40"}));
  EXPECT_EQ(host->requests, (Words{"abc", "the person's own"}));

  // A CR LF pair is one Return; only line feeds send no clipboard text at all.
  host->inputs.clear();
  host->requests.clear();
  run_text(R"([{"action":"type","text":"abc\r\n","method":"paste"}])");
  EXPECT_EQ(host->words(), (Words{"key+ 224", "key+ 25", "key- 25", "key- 224", "key+ 40", "key- 40"}));
  host->inputs.clear();
  host->requests.clear();
  r = run_text(R"([{"action":"type","text":"\n\n\n","method":"paste"}])");
  EXPECT_EQ(str(first_result(r), "method"), "paste");
  EXPECT_TRUE(host->requests.empty());
  EXPECT_EQ(host->words(), (Words{"key+ 40", "key- 40", "key+ 40", "key- 40", "key+ 40", "key- 40"}));
}

// A host that never says its clipboard took the text: the paste chord would paste whatever the
// person had copied, so the text is typed instead and the person's clipboard is put back.
TEST_F(Typing, AClipboardThatNeverRepliesIsTypedByUnicode) {
  host->clip_text = "secret of the person";
  const uint64_t t0 = clock.mono_us();
  auto r = run_text(R"([{"action":"type","text":"hi","method":"paste"}])");
  EXPECT_FALSE(r.find("isError")->as_bool()) << json::compact_text(r);
  EXPECT_EQ(str(first_result(r), "method"), "unicode");
  EXPECT_EQ(str(first_result(r), "note"), "the text did not get into the remote clipboard: typed instead");
  EXPECT_EQ(host->words(), (Words{"char h", "char i"}));
  EXPECT_EQ(host->requests, (Words{"hi", "secret of the person"}));
  EXPECT_GE(host->inputs.front().at - t0, 3000 * kMs);
}

TEST_F(Typing, KeysRefuseWhatTheUsLayoutCannotTypeBeforeSendingAnything) {
  auto r = run_text(R"([{"action":"type","text":"caf\u00e9","method":"keys"}])");
  EXPECT_EQ(str(first_result(r), "code"), "bad_request");
  EXPECT_EQ(str(first_result(r), "error"), "'\xC3\xA9' cannot be typed as keys (ASCII only); use method unicode or paste");
  r = run_text(R"([{"action":"type","text":"a\rb","method":"keys"}])");
  EXPECT_EQ(str(first_result(r), "error"), "'\\r' cannot be typed as keys (ASCII only); use method unicode or paste");
  EXPECT_TRUE(host->inputs.empty());
  EXPECT_TRUE(host->controls.empty());
}

TEST_F(Typing, KeysSwitchToEnglishAndBackUnlessAViewerIsInFront) {
  s->reports.on_layout("ru en,ru", false);
  layout_answer = [](const std::string& target, const std::string& n) {
    return std::optional<std::string>(target + " en,ru " + n);
  };
  auto r = run_text(R"([{"action":"type","text":"Ab","method":"keys"}])");
  EXPECT_FALSE(r.find("isError")->as_bool()) << json::compact_text(r);
  EXPECT_EQ(str(first_result(r), "method"), "keys");
  EXPECT_EQ(host->words(), (Words{"key+ 225", "key+ 4", "key- 4", "key- 225", "key+ 5", "key- 5"}));
  ASSERT_EQ(host->controls.size(), 2u);
  EXPECT_TRUE(host->controls[0].starts_with("layout-set=en ")) << host->controls[0];
  EXPECT_EQ(host->controls[1], "layout-set=ru " + std::to_string(act_next_restore_number() - 1));

  // Inside a virtual machine the layout there is not this host's: keys go as they are.
  host->controls.clear();
  host->inputs.clear();
  front("vmware.exe");
  r = run_text(R"([{"action":"type","text":"a","method":"keys"}])");
  EXPECT_EQ(host->words(), (Words{"key+ 4", "key- 4"}));
  EXPECT_TRUE(host->controls.empty());
  EXPECT_EQ(str(first_result(r), "unchecked"),
            "a virtual machine or a remote desktop is in front: the field inside it is not known here");
}

TEST_F(Typing, KeysOnAHostWithoutLayoutReportsSendTheOlderLayoutMessage) {
  run_text(R"([{"action":"type","text":"a","method":"keys"}])");
  EXPECT_EQ(host->controls, (Words{"layout=en com.apple.keylayout.US"}));
  EXPECT_EQ(host->words(), (Words{"key+ 4", "key- 4"}));
}

TEST_F(Typing, ATerminalIsNotChecked) {
  fields([](int) { return std::string("edit\t-\t0+0\t0\t0\tName\t"); });
  front("WindowsTerminal.exe");
  auto r = run_text(R"([{"action":"type","text":"ls"}])");
  EXPECT_EQ(first_result(r).find("checked")->as_bool(), false);
  EXPECT_EQ(str(first_result(r), "unchecked"), "a terminal is in front: check its screen");
  // Neither before nor after the typing: only the call's closing line asks, once, after the input.
  ASSERT_EQ(field_asked.size(), 1u);
  EXPECT_GT(field_asked[0], host->inputs.back().at);
}

// The first batch of a session can come before the host's first field report: a report that comes
// a little later still makes the field known, and the host no old one.
TEST_F(Typing, AFieldReportThatComesJustAfterTheBatchStartsIsWaitedFor) {
  field_at = [](int n) { return std::string(n < 2 ? "edit\t-\t0+0\t0\t0\tName\t" : "edit\t-\t2+0\t2\t0\tName\thi"); };
  at(300 * kMs, [this] { s->reports.on_field("edit\t-\t0+0\t0\t0\tName\t", false); });
  auto r = run_text(R"([{"action":"type","text":"hi"}])");
  EXPECT_TRUE(first_result(r).find("checked")->as_bool()) << json::compact_text(first_result(r));
  EXPECT_EQ(first_result(r).find("unchecked"), nullptr) << json::compact_text(first_result(r));
  EXPECT_EQ(field_asked.size(), 2u);
}

TEST_F(Typing, AFieldThatCatchesUpLateIsChecked) {
  fields([](int n) {
    return std::string(n < 3 ? "edit\t-\t0+0\t0\t0\tName\t" : "edit\t-\t5+0\t5\t0\tName\thello");
  });
  auto r = run_text(R"([{"action":"type","text":"hello"}])");
  EXPECT_FALSE(r.find("isError")->as_bool()) << json::compact_text(r);
  EXPECT_TRUE(first_result(r).find("checked")->as_bool()) << json::compact_text(first_result(r));
  ASSERT_EQ(field_asked.size(), 3u);
  EXPECT_GE(field_asked[2] - field_asked[1], 300 * kMs);
  EXPECT_LT(field_asked[2] - field_asked[1], 400 * kMs);
  EXPECT_EQ(s->act.last_typed_field->value, "hello");
}

TEST_F(Typing, AFieldThatKeepsTheSameWrongTextIsAMismatchAfterOneRetry) {
  fields([](int n) {
    return std::string(n < 2 ? "edit\t-\t0+0\t0\t0\tName\t" : "edit\t-\t5+0\t5\t0\tName\thellp");
  });
  auto r = run_text(R"([{"action":"type","text":"hello"},{"action":"key","text":"Return"}])");
  EXPECT_TRUE(r.find("isError")->as_bool());
  EXPECT_EQ(str(first_result(r), "code"), "text_mismatch");
  EXPECT_TRUE(str(first_result(r), "error").starts_with("the field reads \"hellp\", not \"hello\"")) << str(first_result(r), "error");
  ASSERT_EQ(field_asked.size(), 3u);
  EXPECT_LT(field_asked[2] - field_asked[1], 400 * kMs);
  EXPECT_EQ(str(results(r).as_array()[1], "error"), kNotExecuted);
}

// The field a box check missed: reading otherwise says more, so text_mismatch takes its place.
TEST_F(Typing, AMismatchReplacesAPendingUnexpectedFocus) {
  fields([](int n) {
    return std::string(n < 2 ? "edit\t-\t0+0\t0\t0\tName\t" : "edit\t-\t3+0\t3\t0\tName\txyz");
  });
  auto r = run_text(R"([{"action":"type","text":"hello","expect_change_in":[100,100,200,200]}])");
  EXPECT_EQ(str(first_result(r), "code"), "text_mismatch") << json::compact_text(first_result(r));
  EXPECT_EQ(field_asked.size(), 3u);  // before, after, and once more while it still changed
}

// The closing "In front" line after input that no field reading has seen yet asks the host afresh;
// otherwise it shows the host's last report.
TEST_F(Typing, TheClosingLineReadsTheFieldAfreshAfterInput) {
  fields([](int n) {
    return std::string(n < 3 ? "edit\t-\t3+0\t3\t0\tName\tabc" : "edit\t-\t4+0\t4\t0\tName\tabcd");
  });
  front("gedit");
  const auto shown = [](const json::Value& r) {
    const json::Value* f = r.find("structuredContent")->find("front")->find("field");
    return f ? json::compact_text(*f->find("value")) : std::string("<none>");
  };
  auto r = run_text(R"([{"action":"key","text":"End"}])");
  ASSERT_EQ(field_asked.size(), 1u);
  EXPECT_GT(field_asked[0], host->inputs.back().at);
  EXPECT_EQ(shown(r), R"("abc")");
  EXPECT_NE(texts(r).back().find("\"abc\""), std::string::npos) << texts(r).back();
  // No input in this call: the kept report, nothing asked.
  s->reports.on_field("edit\t-\t0+0\t0\t0\tName\tkept", false);
  r = run_text(R"([{"action":"wait","duration":0}])");
  EXPECT_EQ(field_asked.size(), 1u);
  EXPECT_EQ(shown(r), R"("kept")");
  // Typing read the field after its input itself: the closing line does not ask again.
  r = run_text(R"([{"action":"type","text":"d","append":true}])");
  EXPECT_TRUE(first_result(r).find("checked")->as_bool()) << json::compact_text(first_result(r));
  EXPECT_EQ(field_asked.size(), 3u);
  // A host that does not answer in time: no field in the line.
  field_at = nullptr;
  r = run_text(R"([{"action":"key","text":"End"}])");
  EXPECT_EQ(shown(r), "<none>");
  // A remote desktop viewer in front: its field is not the one in focus, nothing is asked.
  front("mstsc.exe");
  fields([](int) { return std::string("edit\t-\t3+0\t3\t0\tName\tabc"); });
  r = run_text(R"([{"action":"key","text":"End"}])");
  EXPECT_EQ(field_asked.size(), 3u);
  EXPECT_EQ(shown(r), "<none>");
  // No window in front known: no line to show a field in, nothing asked.
  {
    std::lock_guard lock(s->info_m);
    s->front_window.reset();
  }
  r = run_text(R"([{"action":"key","text":"End"}])");
  EXPECT_EQ(field_asked.size(), 3u);
  EXPECT_TRUE(r.find("structuredContent")->find("front")->is_null());
}

TEST_F(Typing, TypingNextToUnselectedTextIsRefusedUnlessAppended) {
  fields([](int n) {
    return std::string(n < 3 ? "edit\t-\t3+0\t3\t0\tName\tabc" : "edit\t-\t4+0\t4\t0\tName\tabcd");
  });
  auto r = run_text(R"([{"action":"type","text":"d"}])");
  EXPECT_EQ(str(first_result(r), "code"), "field_not_empty");
  EXPECT_TRUE(host->inputs.empty());
  r = run_text(R"([{"action":"type","text":"d","append":true}])");
  EXPECT_FALSE(r.find("isError")->as_bool()) << json::compact_text(r);
  EXPECT_TRUE(first_result(r).find("checked")->as_bool());
}

TEST_F(Typing, KeyRepeatCopyAndHoldKeyOrder) {
  auto r = run_text(R"([{"action":"key","text":"ctrl+x","repeat":3}])");
  EXPECT_TRUE(first_result(r).find("copy")->as_bool());
  EXPECT_EQ(host->words().size(), 12u);
  host->inputs.clear();
  r = run_text(R"([{"action":"key","text":"Return"}])");
  EXPECT_FALSE(first_result(r).find("copy")->as_bool());
  EXPECT_EQ(host->words(), (Words{"key+ 40", "key- 40"}));
  host->inputs.clear();
  run_text(R"([{"action":"hold_key","text":"ctrl+shift+a","duration":0}])");
  EXPECT_EQ(host->words(), (Words{"key+ 224", "key+ 225", "key+ 4", "key- 4", "key- 225", "key- 224"}));
}

TEST_F(Typing, LayoutAction) {
  // A host that never reported a layout: too old, after 600 ms.
  uint64_t t0 = clock.mono_us();
  auto r = run_text(R"([{"action":"layout"}])");
  EXPECT_EQ(str(first_result(r), "code"), "host_outdated");
  EXPECT_EQ(clock.mono_us() - t0, 600 * kMs);

  s->reports.on_layout("ru en,ru", false);
  r = run_text(R"([{"action":"layout"}])");
  EXPECT_EQ(json::compact_text(*first_result(r).find("layouts")), R"(["en","ru"])");
  EXPECT_EQ(str(first_result(r), "layout"), "ru");

  struct Case {
    const char* language;
    std::optional<std::string> answer_now;  // none: no answer
    const char* code;
    const char* error;
  } cases[] = {
      {"EN-us", "en", "<none>", "<none>"},
      {"en", "ru", "layout_not_switched",
       "the keyboard layout there stayed ru: the window in front did not take en, nothing was typed. Click into "
       "the field you mean and try again, or type with method unicode"},
      {"en", "?", "layout_not_switched",
       "the keyboard layout there stayed unknown: the window in front did not take en, nothing was typed. Click "
       "into the field you mean and try again, or type with method unicode"},
      {"de", "de", "layout_unavailable", "that computer has no de keyboard layout, only en, ru: type with method unicode"},
      {"en", std::nullopt, "host_not_responding",
       "the remote computer did not answer about its keyboard layout: take a screenshot, then try again, or type "
       "with method unicode"},
  };
  for (const Case& c : cases) {
    host->controls.clear();
    layout_answer = [&](const std::string&, const std::string& n) {
      return c.answer_now ? std::optional<std::string>(*c.answer_now + " en,ru " + n) : std::nullopt;
    };
    t0 = clock.mono_us();
    r = run_text(std::string(R"([{"action":"layout","language":")") + c.language + "\"}]");
    EXPECT_EQ(str(first_result(r), "code"), c.code) << c.language;
    EXPECT_EQ(str(first_result(r), "error"), c.error) << c.language;
    if (std::string(c.code) == "layout_unavailable") {
      EXPECT_TRUE(host->controls.empty());
    } else if (std::string(c.code) == "host_not_responding") {
      EXPECT_GE(clock.mono_us() - t0, 4500 * kMs);
    }
    s->reports.on_layout("ru en,ru", false);
  }
  // The person taking control during the wait ends the switch at the next pass.
  layout_answer = nullptr;
  at(100 * kMs, [this] { reg.pause(s->id, reg.next_stamp()); });
  r = run_text(R"([{"action":"layout","language":"en"}])");
  EXPECT_EQ(str(first_result(r), "code"), "paused_by_human");
}

}  // namespace
}  // namespace quil::agent
