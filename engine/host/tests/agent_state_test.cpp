#include "agent_state.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace kvx::host {
namespace {

using Msgs = std::vector<std::pair<std::string, std::string>>;
Msgs of(const AgentMessages& m, const char* only = nullptr) {
  Msgs out;
  for (int i = 0; i < m.count; ++i)
    if (!only || !std::strcmp(only, m.entries[i].name)) out.emplace_back(m.entries[i].name, m.entries[i].value);
  return out;
}

constexpr uint64_t ms = 1000;

struct Agent : ::testing::Test {
  AgentState s;
  void SetUp() override { agent_state_init(s, 1); }
  Msgs drive(const char* name) {
    AgentMessages m{};
    agent_state_set_agent(s, name, &m);
    return of(m);
  }
};

TEST(CutAndClean, Table) {
  struct Case {
    const char* in;
    uint64_t limit;
    const char* out;
  } cases[] = {
      {"abc", 5, "abc"},
      {"abcdef", 3, "abc"},
      {"a\tb\nc", 10, "a b c"},
      {"ab\xc3\xa9", 3, "ab"},              // é would be split: backs off to its lead byte
      {"ab\xc3\xa9", 4, "ab\xc3\xa9"},
      {"\xf0\x9f\x98\x80x", 3, ""},          // a 4-byte sequence cut inside
      {nullptr, 4, ""},
  };
  for (auto& c : cases) {
    char out[64];
    cut_and_clean(out, c.limit, c.in);
    EXPECT_STREQ(out, c.out) << (c.in ? c.in : "null");
  }
}

TEST_F(Agent, AnnouncedWhileForbiddenIsOneDisabled) {
  agent_state_set_enabled(s, 0);
  AgentMessages m{};
  EXPECT_EQ(agent_state_set_agent(s, "Claude", &m), 0);
  EXPECT_EQ(of(m), (Msgs{{"agent-state", "disabled"}}));
  EXPECT_FALSE(agent_state_active(s));
}

TEST_F(Agent, NameIsCutAtACharacterAndCleaned) {
  std::string name = "a\tb" + std::string(45, 'x') + "\xc3\xa9" + std::string(10, 'y');  // é at bytes 48..49
  AgentMessages m{};
  EXPECT_EQ(agent_state_set_agent(s, name.c_str(), &m), 1);
  EXPECT_EQ(std::string(s.agent), "a b" + std::string(45, 'x'));
  EXPECT_EQ(of(m), (Msgs{{"agent-state", "ok"}}));
  // The same name again: "ok" again, no change.
  AgentMessages again{};
  EXPECT_EQ(agent_state_set_agent(s, name.c_str(), &again), 0);
  EXPECT_EQ(of(again).size(), 1u);
}

TEST_F(Agent, PausesOnceAndResumesFiveSecondsAfterTheLastInput) {
  drive("A");
  Msgs all;
  for (uint64_t t : {1000 * ms, 2000 * ms, 3000 * ms}) {
    AgentMessages m{};
    agent_state_pause(s, t, &m);
    for (auto& e : of(m)) all.push_back(e);
  }
  EXPECT_EQ(all, (Msgs{{"agent-state", "paused 5000"}}));
  EXPECT_FALSE(agent_state_input_allowed(s, 7999 * ms, 0));
  EXPECT_TRUE(agent_state_input_allowed(s, 7999 * ms, 1)) << "releases always go";
  EXPECT_STREQ(agent_state_refusal(s, 7999 * ms), "paused");
  AgentMessages early{};
  agent_state_tick(s, 7999 * ms, &early);
  EXPECT_TRUE(of(early, "agent-state").empty());
  AgentMessages m{};
  agent_state_tick(s, 8000 * ms, &m);
  EXPECT_EQ(of(m, "agent-state"), (Msgs{{"agent-state", "resumed"}}));
  EXPECT_TRUE(agent_state_input_allowed(s, 8000 * ms, 0));
}

TEST_F(Agent, FrontIsPacedTo250ms) {
  drive("A");
  AgentMessages m{};
  agent_state_set_front(s, "editor", "one", 1000 * ms, &m);  // first: at once
  agent_state_set_front(s, "editor", "two", 1100 * ms, &m);  // held back
  agent_state_set_front(s, "editor", "three", 1200 * ms, &m);
  AgentMessages later{};
  agent_state_set_front(s, "editor", "three", 1250 * ms, &later);
  Msgs got = of(m);
  for (auto& e : of(later)) got.push_back(e);
  Msgs fronts;
  for (auto& e : got)
    if (e.first == "front") fronts.push_back(e);
  EXPECT_EQ(fronts, (Msgs{{"front", "editor\tone"}, {"front", "editor\tthree"}}));
}

TEST_F(Agent, BlockedProgramAndBackToOk) {
  drive("A");
  AgentMessages m{};
  agent_state_set_front(s, "KeePassXC.exe", "Vault", 1000 * ms, &m);
  EXPECT_EQ(of(m)[0], (std::pair<std::string, std::string>{"agent-state", "blocked KeePassXC.exe"}));
  FieldInfo f;
  f.present = 1;
  std::strcpy(f.value, "secret");
  char line[1000];
  agent_field_line(s, &f, 1000 * ms, line);
  EXPECT_STREQ(line, "");
  EXPECT_STREQ(agent_state_refusal(s, 1000 * ms), "blocked");
  AgentMessages m2{};
  agent_state_set_front(s, "editor", "x", 2000 * ms, &m2);
  EXPECT_EQ(of(m2)[0], (std::pair<std::string, std::string>{"agent-state", "ok"}));
}

TEST(BlockedList, Table) {
  struct Case {
    const char* name;
    int blocked;
  } cases[] = {{"keepass.exe", 1}, {"KeePass.EXE", 1}, {"seahorse", 1}, {"quilmar-ubuntu-lab.desktop", 1},
               {"keepass", 0},     {"", 0},            {"firefox", 0},  {"keepass.exe ", 0}};
  for (auto& c : cases) EXPECT_EQ(agent_program_blocked(c.name), c.blocked) << c.name;
  EXPECT_EQ(agent_program_blocked(nullptr), 0);
}

TEST_F(Agent, LayoutMessages) {
  drive("A");
  AgentMessages m{};
  agent_state_layout_update(s, "en", "en ru", 1000 * ms, &m);
  EXPECT_EQ(of(m, "layout-now"), (Msgs{{"layout-now", "en en,ru"}}));
  AgentMessages same{};
  agent_state_layout_update(s, "en", "en,ru", 2000 * ms, &same);
  EXPECT_TRUE(of(same, "layout-now").empty()) << "nothing changed";
  AgentMessages d{};
  agent_state_layout_done(s, "", "en,ru", "req-1", 1100 * ms, &d);
  EXPECT_EQ(of(d), (Msgs{{"layout-done", "? en,ru req-1"}}));
  AgentMessages z{};
  agent_state_layout_done(s, "en", "en", nullptr, 1200 * ms, &z);
  EXPECT_EQ(of(z), (Msgs{{"layout-done", "en en 0"}}));
}

TEST_F(Agent, AtMostSixMessages) {
  AgentMessages m{};
  for (int i = 0; i < 8; ++i) agent_messages_add(&m, "n", "v");
  EXPECT_EQ(m.count, 6);
  agent_messages_add(nullptr, "n", "v");  // a null list takes nothing and breaks nothing
}

TEST(StopCombo, NeedsCtrlShiftAltOfEitherSide) {
  EXPECT_TRUE(agent_stop_combo(0x01 | 0x02 | 0x04, 20));
  EXPECT_TRUE(agent_stop_combo(0x10 | 0x20 | 0x40, 20));
  EXPECT_FALSE(agent_stop_combo(0x01 | 0x02, 20));
  EXPECT_FALSE(agent_stop_combo(0x07, 21));
}

// Field lines: {what, field, the line}.
struct FieldCase {
  const char* what;
  FieldInfo field;
  std::string line;
};

FieldInfo field(const char* kind, const char* name, uint32_t flags, int caret, int sel, int len, int offset,
                const std::string& value) {
  FieldInfo f;
  f.present = 1;
  std::strcpy(f.kind, kind);
  std::strcpy(f.name, name);
  f.flags = flags;
  f.caret = caret;
  f.selection = sel;
  f.length = len;
  f.offset = offset;
  std::memcpy(f.value, value.data(), value.size());
  return f;
}

TEST_F(Agent, FieldLines) {
  drive("A");
  std::string thousand;
  for (int i = 0; i < 1000; ++i) thousand += static_cast<char>('a' + i % 26);
  std::vector<FieldCase> cases = {
      {"password", field("edit", "Password", kFieldPassword, 3, 0, 8, 0, "hunter22"),
       "edit\tpassword\t-\t-\t0\tPassword\t"},
      {"escapes", field("edit", "n", 0, 0, 0, 3, 0, "a\tb"), "edit\t-\t0+0\t3\t0\tn\ta\\tb"},
      {"kind empty, spaces", field("", "n", kFieldMultiLine, 1, 0, 1, 0, "x"), "custom\tmultiline\t1+0\t1\t0\tn\tx"},
      {"broken byte", field("edit", "n", 0, -1, -1, -1, 0, "a\x80" "b"), "edit\t-\t-\t-\t0\tn\ta?b"},
      {"unknown offset", field("edit", "n", 0, 0, 0, 1, -1, "x"), "edit\tcut\t0+0\t1\t-\tn\tx"},
      {"caret at 900 of 1000", field("document", "d", 0, 900, 0, 1000, 0, thousand),
       "document\tcut\t900+0\t1000\t500\td\t" + thousand.substr(500)},
      {"longer than the value", field("edit", "n", 0, 0, 0, 5, 0, "abc"), "edit\tcut\t0+0\t5\t0\tn\tabc"},
      {"no value", field("edit", "n", kFieldNoValue, 0, 0, 0, 0, ""), "edit\tnovalue\t-\t-\t0\tn\t"},
  };
  for (auto& c : cases) {
    char line[1000];
    agent_field_line(s, &c.field, 0, line);
    EXPECT_EQ(std::string(line), c.line) << c.what;
  }
  FieldInfo absent;
  char line[1000];
  agent_field_line(s, &absent, 0, line);
  EXPECT_STREQ(line, "");
}

TEST_F(Agent, FieldDoneWithoutAnAgentIsTheIdAlone) {
  AgentMessages m{};
  agent_state_field_done(s, nullptr, "r7", 0, &m);
  EXPECT_EQ(of(m), (Msgs{{"field-done", "r7\t"}}));
}

TEST_F(Agent, DriveStartRepeatsFrontLayoutAndField) {
  AgentMessages pre{};
  agent_state_set_front(s, "KeePass.exe", "t", 1000 * ms, &pre);
  EXPECT_EQ(pre.count, 0) << "nothing without an agent";
  Msgs m = drive("A");
  EXPECT_EQ(m, (Msgs{{"agent-state", "ok"}, {"agent-state", "blocked KeePass.exe"}}));
  AgentMessages t{};
  agent_state_tick(s, 1000 * ms, &t);
  EXPECT_EQ(of(t)[0].first, "front");
}

}  // namespace
}  // namespace kvx::host
