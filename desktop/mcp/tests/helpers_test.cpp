#include <gtest/gtest.h>

#include "quil/agent/helpers.h"

using namespace quil;
using namespace quil::agent;

TEST(Helpers, ComputerLinesAndRowsNameTheCallersSession) {
  const std::vector<CatalogEntry> pcs{{"pc-1", "Office", "windows"}, {"pc-2", "Lab", "macos"}};
  const CallerSessions mine{{"pc-2", "s-7"}};
  EXPECT_EQ(list_computers_lines(pcs, mine),
            (std::vector<std::string>{"Office (windows), id pc-1", "Lab (macos), id pc-2, your session s-7"}));
  auto rows = list_computers_rows(pcs, mine);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(json::compact_text(rows[0]), R"({"id":"pc-1","name":"Office","os":"windows","session":null})");
  EXPECT_EQ(json::compact_text(rows[1]), R"({"id":"pc-2","name":"Lab","os":"macos","session":"s-7"})");
  EXPECT_EQ(list_computers_lines(pcs, {})[1], "Lab (macos), id pc-2");
  // Two of one name, one of a system not known yet: told apart by the id, with no empty brackets.
  const std::vector<CatalogEntry> twins{{"v1", "vm", "linux"}, {"v2", "vm", ""}};
  EXPECT_EQ(list_computers_lines(twins, {}), (std::vector<std::string>{"vm (linux), id v1", "vm, id v2"}));
}

TEST(Helpers, KebabTurnsBlanksAndUnderscoresOnly) {
  std::string out = "x:";
  text_to_kebab_append("Claude_Code desktop-App É", out);
  EXPECT_EQ(out, "x:Claude-Code-desktop-App-É");
}

TEST(Helpers, Utf16Decoding) {
  struct Case {
    std::vector<uint16_t> units;
    std::string text;
  } cases[] = {
      {{0xD800, 0x0041}, "\uFFFD" "A"},
      {{0xDC00}, "\uFFFD"},
      {{0xD83D, 0xDE00}, "\U0001F600"},
      {{0x0041, 0x00E9, 0x0436}, "A\u00e9\u0436"},
      {{0xD83D}, "\uFFFD"},
      {{}, ""},
  };
  for (const auto& c : cases) {
    std::string out;
    utf16_to_string(c.units, out);
    EXPECT_EQ(out, c.text);
  }
}

TEST(Helpers, SafeNamesKeepTheLengthInCharacters) {
  struct Case {
    std::string_view in, out;
  } cases[] = {
      {"a:b|c", "a_b_c"},
      {"x\u0085y", "x_y"},
      {"caf\u00e9\u00a0!", "caf\u00e9\u00a0!"},
      {"\"*/<>?\\\x01\x7f", "_________"},
      {"Lab PC?", "Lab PC_"},
  };
  for (const auto& c : cases) {
    std::string out;
    files_safe_name(c.in, out);
    EXPECT_EQ(out, c.out) << c.in;
  }
}

TEST(Helpers, StateNamesAndHexKeys) {
  EXPECT_EQ(json::compact_text(transfer_state_name(TransferState::ready_to_paste)), "\"ready_to_paste\"");
  EXPECT_EQ(json::compact_text(transfer_state_name(TransferState::in_progress)), "\"in_progress\"");
  EXPECT_EQ(json::compact_text(transfer_state_name(TransferState::cancelled)), "\"cancelled\"");
  std::array<uint8_t, 32> zero{}, k{};
  k[0] = 0x00, k[1] = 0x0f, k[2] = 0xab;
  const std::vector<std::array<uint8_t, 32>> keys{zero, k};
  auto hex = keys_to_hex_strings(keys);
  EXPECT_EQ(hex[0], std::string(64, '0'));
  EXPECT_EQ(hex[1].substr(0, 6), "000fab");
}
