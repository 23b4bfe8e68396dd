// The window in front, viewer names, transfer words, the device-grant checks and computer names.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quil/agent/shared.h"

namespace json = quil::json;
using namespace quil::agent;

TEST(AgentShared, FrontWindowText) {
  const std::string note =
      " (a virtual machine or a remote desktop: which window inside it has the focus is not known, `window` checks "
      "only this one; check where typing lands with expect_change_in)";
  EXPECT_EQ(front_window_text("mstsc.exe", "Remote"), "mstsc.exe \u00ABRemote\u00BB" + note);
  EXPECT_EQ(front_window_text("notepad.exe", "a.txt"), "notepad.exe \u00ABa.txt\u00BB");
  EXPECT_EQ(front_window_text("explorer.exe", ""), "explorer.exe \u00AB\u00BB");
  std::string out = "In front: ";
  front_window_text("com.carriez.rustdesk", "x", out);
  EXPECT_EQ(out, "In front: com.carriez.rustdesk \u00ABx\u00BB" + note);
}

TEST(AgentShared, ViewerApplications) {
  for (const char* yes : {"mstsc.exe", "MSTSC.EXE", "VirtualBoxVM.exe", "com.apple.ScreenSharing", "tv.parsec.www",
                          "MobaXterm_Personal.exe", "AnyDesk.exe", "com.parallels.winapp.notepad",
                          "com.lemonmojo.RoyalTSX.App", "quilmar-app.desktop.dev", "tervane-desktop.exe"})
    EXPECT_TRUE(act_viewer_app_exact(yes)) << yes;
  for (const char* no : {"mstsc2.exe", "explorer.exe", "", "notmstsc.exe", "com.parallels.winapp", "quilmar-app"})
    EXPECT_FALSE(act_viewer_app_exact(no)) << no;
}

TEST(AgentShared, TransferStateWords) {
  EXPECT_EQ(transfer_state_label(TransferState::ready_to_paste), "ReadyToPaste");
  EXPECT_EQ(transfer_state_label(TransferState::in_progress), "InProgress");
  EXPECT_EQ(transfer_state_label(TransferState::done), "Done");
  EXPECT_EQ(transfer_state_label(TransferState::failed), "Failed");
  EXPECT_EQ(transfer_state_label(TransferState::cancelled), "Cancelled");
}

TEST(AgentShared, GrantChecks) {
  auto arr = [](const char* text) { return json::parse(text)->as_array(); };
  EXPECT_FALSE(perms_first_unknown(arr(R"(["view","input"])")));
  EXPECT_FALSE(perms_first_unknown(arr(R"(["clipboard","files","view","input"])")));
  EXPECT_FALSE(perms_first_unknown(arr("[]")));
  EXPECT_TRUE(perms_first_unknown(arr(R"(["view","View"])")));
  EXPECT_TRUE(perms_first_unknown(arr(R"(["view",1])")));
  EXPECT_TRUE(perms_first_unknown(arr(R"(["audio"])")));

  const std::string_view names[] = {"a", "b"};
  auto obj = [](const std::string& a_value) { return *json::parse(R"({"b":"x","a":)" + a_value + "}"); };
  EXPECT_FALSE(json_fields_short_strings(obj('"' + std::string(4096, 'y') + '"'), names));
  EXPECT_TRUE(json_fields_short_strings(obj('"' + std::string(4097, 'y') + '"'), names));
  EXPECT_TRUE(json_fields_short_strings(obj("5"), names));
  EXPECT_TRUE(json_fields_short_strings(*json::parse(R"({"a":"x"})"), names));
  // Bytes are counted, not characters: 2048 two-byte letters are 4096 bytes.
  std::string cyr;
  for (int i = 0; i < 2048; ++i) cyr += "\u0436";
  EXPECT_FALSE(json_fields_short_strings(obj('"' + cyr + '"'), names));
  EXPECT_TRUE(json_fields_short_strings(obj('"' + cyr + "a\""), names));

  EXPECT_FALSE(json_items_find_by_id({}, "x"));
  EXPECT_TRUE(json_items_find_by_id(arr(R"([{"id":1},{"name":"x"},{"id":"x"}])"), "x"));
  EXPECT_FALSE(json_items_find_by_id(arr(R"([{"id":"X"},"x",{"id":["x"]}])"), "x"));
}

TEST(AgentShared, ComputerNames) {
  EXPECT_EQ(computer_name_fold("  Office \t PC\n"), "office pc");
  EXPECT_EQ(computer_name_fold("\u0401\u043B\u043A\u0430"), "\u0435\u043B\u043A\u0430");         // Ёлка -> елка
  EXPECT_EQ(computer_name_fold("\u0451\u2003\u0401"), "\u0435 \u0435");                         // em space splits
  EXPECT_EQ(computer_name_fold("\u039F\u0394\u039F\u03A3"), "\u03BF\u03B4\u03BF\u03C2");         // final sigma
  EXPECT_EQ(computer_name_fold(""), "");
  EXPECT_EQ(computer_name_fold(" \t "), "");

  const std::string arg = "office pc";
  const std::string folded = computer_name_fold(arg);
  EXPECT_TRUE(computer_matches("c1", "Office  PC", arg, folded));
  EXPECT_TRUE(computer_matches("office pc", "Home", arg, folded));
  EXPECT_FALSE(computer_matches("Office PC", "Home", arg, folded));  // ids compare exactly
  EXPECT_FALSE(computer_matches("c1", "Office PC 2", arg, folded));
}
