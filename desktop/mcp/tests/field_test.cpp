#include "quil/agent/field.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quil::agent {
namespace {

TEST(ConfirmationWords, FnvAndOfferWords) {
  EXPECT_EQ(fnv1a32(""), 0x811c9dc5u);
  EXPECT_EQ(fnv1a32("a"), 0xe40c292cu);
  EXPECT_EQ(fnv1a32("foobar"), 0xbf9cf968u);
  EXPECT_EQ(text_confirmation_word("a"), "text e40c292c");
  // A hash with leading zero nibbles keeps all eight digits.
  EXPECT_EQ(text_confirmation_word("").size(), 13u);
  EXPECT_EQ(offer_confirmation_word(7), "offer 7");
}

TEST(DecimalNumbers, Table) {
  struct Case {
    const char* text;
    std::optional<uint64_t> want;
  };
  const Case cases[] = {{"5", 5},          {"+5", 5}, {"", {}},  {"+", {}},    {"-", {}}, {"-5", {}},
                        {"5x", {}},        {"++5", {}}, {" 5", {}}, {"18446744073709551615", UINT64_MAX},
                        {"18446744073709551616", {}}};
  for (const auto& c : cases) EXPECT_EQ(parse_decimal_u64(c.text), c.want) << c.text;
}

TEST(FieldReply, RecordsAndEscapes) {
  auto done = field_reply_parse("5\tedit\t-\t\t-\t-\tSearch\tabc");
  ASSERT_TRUE(done);
  EXPECT_EQ(done->first, 5u);
  const FieldReport& r = done->second;
  EXPECT_EQ(r.role, "edit");
  EXPECT_FALSE(r.password || r.readonly || r.multiline || r.cut || r.novalue);
  EXPECT_FALSE(r.selection);
  EXPECT_FALSE(r.length);
  EXPECT_FALSE(r.from);
  EXPECT_EQ(r.name, "Search");
  EXPECT_EQ(r.value, "abc");

  auto pw = field_reply_parse_fields("edit\tpassword\t3+0\t8\t0\tPIN\tsecret");
  ASSERT_TRUE(pw);
  EXPECT_FALSE(pw->value);
  EXPECT_FALSE(pw->selection);
  EXPECT_FALSE(pw->length);
  EXPECT_EQ(pw->from, 0u);

  auto flags = field_reply_parse_fields("doc\treadonly,multiline,bogus,cut\t2+3\t10\t4\tBody\tx\ty");
  ASSERT_TRUE(flags);
  EXPECT_TRUE(flags->readonly && flags->multiline && flags->cut);
  EXPECT_EQ(flags->selection, (std::pair<uint64_t, uint64_t>{2, 3}));
  EXPECT_EQ(flags->value, "x\ty");  // the seventh piece keeps further TABs

  auto novalue = field_reply_parse_fields("edit\tnovalue\t\t\t\tN\tv");
  ASSERT_TRUE(novalue);
  EXPECT_FALSE(novalue->value);

  struct Esc {
    const char* piece;
    const char* want;
  };
  const Esc escapes[] = {{"a\\tb", "a\tb"},     {"a\\qb", "a\\qb"}, {"a\\", "a\\"}, {"\\\\n", "\\n"},
                         {"l1\\nl2\\r", "l1\nl2\r"}, {"", ""}};
  for (const auto& e : escapes) {
    auto f = field_reply_parse_fields(std::string("edit\t-\t\t\t\tN\t") + e.piece);
    ASSERT_TRUE(f) << e.piece;
    EXPECT_EQ(f->value, e.want) << e.piece;
  }

  for (const char* bad : {"edit\t-\t\t\t\tN", "-5\tedit\t-\t\t\t\tN\tv", "+\tedit\t-\t\t\t\tN\tv", "edit", "5"})
    EXPECT_FALSE(field_reply_parse(bad) && field_reply_parse_fields(bad)) << bad;
  EXPECT_FALSE(field_reply_parse_fields("edit\t-\t\t\t\tN"));
  EXPECT_EQ(field_reply_parse("+5\tedit\t-\t\t\t\tN\tv")->first, 5u);
  for (const char* sel : {"3+", "x+2", "3", "+"}) {
    auto f = field_reply_parse_fields(std::string("edit\t-\t") + sel + "\t9\t\tN\tv");
    ASSERT_TRUE(f) << sel;
    EXPECT_FALSE(f->selection) << sel;
    EXPECT_EQ(f->length, 9u) << sel;
  }
}

TEST(FieldReply, Json) {
  auto r = field_reply_parse_fields("edit\tcut\t12+0\t40\t10\tSearch\tline\\none");
  ASSERT_TRUE(r);
  EXPECT_EQ(json::compact_text(act_field_to_json(*r)),
            R"({"cut":true,"from":10,"length":40,"multiline":false,"name":"Search","password":false,)"
            R"("readonly":false,"role":"edit","selection":[12,0],"value":"line\none"})");
  auto pw = field_reply_parse_fields("edit\tpassword\t3+0\t8\t0\tPIN\tsecret");
  EXPECT_EQ(json::compact_text(act_field_to_json(*pw)),
            R"({"cut":false,"from":0,"length":null,"multiline":false,"name":"PIN","password":true,)"
            R"("readonly":false,"role":"edit","selection":null,"value":null})");
}

// Runs the wait over a scripted host: `reply(t)` and `busy(t)` at each 10 ms round.
struct WaitRun {
  bool answer = false;
  uint64_t at_us = 0;
  std::vector<uint64_t> probes;
};
template <class Reply, class Busy>
WaitRun run_wait(const std::string& word, uint64_t limit_us, Reply reply, Busy busy, bool silence_confirms = true) {
  ViewReplyWait w;
  WaitRun out;
  for (uint64_t t = 0;; t += kViewReplyPollUs) {
    switch (view_reply_step(w, word, reply(t), busy(t), t, limit_us, silence_confirms)) {
      case ViewReplyStep::confirmed: out.answer = true; out.at_us = t; return out;
      case ViewReplyStep::failed: out.at_us = t; return out;
      case ViewReplyStep::probe: out.probes.push_back(t); break;
      case ViewReplyStep::wait: break;
    }
  }
}

TEST(ViewReplyWait, Rules) {
  const uint64_t limit = 3'000'000;
  auto none = [](uint64_t) { return std::optional<std::string>{}; };
  auto idle = [](uint64_t) { return false; };
  // Silence: no reply text ever and an idle channel confirms after 0.5 s, with "clip?" at 0.25 s.
  auto silent = run_wait("offer 7", limit, none, idle);
  EXPECT_TRUE(silent.answer);
  EXPECT_EQ(silent.at_us, 500'000u);
  EXPECT_EQ(silent.probes, (std::vector<uint64_t>{250'000}));
  // Where silence may not count (a paste follows), the same host is a failure at the limit, still probed.
  auto strict = run_wait("text 1a2b3c4d", limit, none, idle, false);
  EXPECT_FALSE(strict.answer);
  EXPECT_EQ(strict.at_us, limit);
  EXPECT_EQ(strict.probes.size(), 11u);
  auto strict_word = run_wait("text 1a2b3c4d", limit,
                              [](uint64_t t) { return t < 700'000 ? std::nullopt : std::optional<std::string>("text 1a2b3c4d"); },
                              idle, false);
  EXPECT_TRUE(strict_word.answer);
  EXPECT_EQ(strict_word.at_us, 700'000u);

  // A channel busy the whole time: false at the limit, no probe.
  auto busy = run_wait("offer 7", limit, none, [](uint64_t) { return true; });
  EXPECT_FALSE(busy.answer);
  EXPECT_EQ(busy.at_us, limit);
  EXPECT_TRUE(busy.probes.empty());

  // Another offer's failure is waited past; ours answers false at once.
  auto other = [](uint64_t t) { return std::optional<std::string>(t < 100'000 ? "offer 17 failed" : "offer 7 failed"); };
  auto failed = run_wait("offer 7", limit, other, idle);
  EXPECT_FALSE(failed.answer);
  EXPECT_EQ(failed.at_us, 100'000u);

  // An old confirmation stays: probes every 0.25 s after the idle time, confirmed when the word comes.
  auto old = [](uint64_t t) { return std::optional<std::string>(t < 800'000 ? "text 00000000" : "offer 7"); };
  auto late = run_wait("offer 7", limit, old, [](uint64_t t) { return t < 50'000; });
  EXPECT_TRUE(late.answer);
  EXPECT_EQ(late.at_us, 800'000u);
  EXPECT_EQ(late.probes, (std::vector<uint64_t>{300'000, 550'000}));
}

}  // namespace
}  // namespace quil::agent
