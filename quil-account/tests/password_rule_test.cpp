#include <gtest/gtest.h>

#include "quil/account/password_rule.h"

using quil::account::signup_is_weak_password;

namespace {
// 128 characters, many of them different.
std::string varied(size_t n) {
  std::string out;
  const std::string pool = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789!#$%";
  for (size_t i = 0; i < n; ++i) out += pool[i % pool.size()];
  return out;
}
}  // namespace

TEST(PasswordRule, Table) {
  struct {
    std::string password, context;
    bool weak;
    const char* why;
  } cases[] = {
      {"Xk9#mQ2!v", "", true, "9 characters"},
      {"Xk9#mQ2!vL", "", false, "10 different characters"},
      {varied(129), "", true, "129 characters"},
      {varied(128), "", false, "exactly 128"},
      {"\xd0\x96\xd1\x8b\xd0\xbb\xd0\xb8\xd0\xb9\xd0\xa9\xd1\x8e\xd0\xbd\xd0\xb0\xd1\x82", "", false,
       "10 Cyrillic letters (20 bytes)"},
      {"\xd0\x96\xd1\x8b\xd0\xbb\xd0\xb8\xd0\xb9\xd0\xa9\xd1\x8e\xd0\xbd\xd0\xb0", "", true, "9 Cyrillic letters"},
      {"qwertyuiop", "", true, "list entry"},
      {"QwErTyUiOp", "", true, "mixed-case list entry"},
      {"PASSWORD123", "", true, "upper-case list entry"},
      {"\xd0\x9f\xd0\x90\xd0\xa0\xd0\x9e\xd0\x9b\xd0\xac" "1234", "", true, "upper-case Cyrillic entry"},
      {"\xd0\x99\xd0\xa6\xd0\xa3\xd0\x9a\xd0\x95\xd0\x9d\xd0\x93\xd0\xa8\xd0\xa9\xd0\x97\xd0\xa5\xd0\xaa", "", true,
       "Russian top row in capitals"},
      {"xqwertyuiop", "", false, "list entry with a character in front"},
      {"qwertyuiop!", "", false, "list entry with a character behind"},
      {"Tr0ub4dor&jane", "jane@example.com", true, "contains the 4-letter local part"},
      {"Tr0ub4dor&JaNe", "jane@example.com", true, "local part in another case"},
      {"Tr0ub4dor&JaNe", "JANE@example.com", true, "context lower-cased too"},
      {"Tr0ub4dor&JaNe", "", false, "reset check has no context"},
      {"Tr0ub4dor&jo", "jo@example.com", false, "2-character local part is not tested"},
      {"Tr0ub4dor&joe1", "joe", true, "context without @ is used whole"},
      {"abababababab", "", true, "2 distinct letters"},
      {"aAbBaAbBaAbB", "", false, "2 letters in both cases count 4"},
      {"\xce\xa3\xce\xa3\xce\xa3\xce\xa3\xce\xa3\xce\xa3\xce\xa3\xce\xa3\xce\xa3\xce\xa3", "", true, "one letter repeated"},
      {"ODYSSEUS-&-", "\xce\x9f\xce\x94\xce\xa5\xce\xa3\xce\xa3\xce\x95\xce\xa5\xce\xa3@x", false, "Greek context, Latin password"},
      {"x\xce\xbf\xce\xb4\xcf\x85\xcf\x83\xcf\x83\xce\xb5\xcf\x85\xcf\x82!9",
       "\xce\x9f\xce\x94\xce\xa5\xce\xa3\xce\xa3\xce\x95\xce\xa5\xce\xa3@x", true, "final sigma: ODYSSEUS lowers to ...\xcf\x82"},
  };
  for (const auto& c : cases) EXPECT_EQ(signup_is_weak_password(c.password, c.context), c.weak) << c.why;
}

TEST(PasswordRule, BuiltInListIsWhatTheLengthRuleLetsThrough) {
  auto list = quil::account::signup_common_passwords();
  EXPECT_EQ(list.size(), 42u);
  for (std::string_view entry : list) {
    size_t chars = 0;
    for (char c : entry) chars += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    EXPECT_GE(chars, 10u) << entry;
    EXPECT_LE(chars, 13u) << entry;
    EXPECT_TRUE(signup_is_weak_password(entry, "")) << entry;
    EXPECT_FALSE(signup_is_weak_password(std::string(entry) + "~Q!", "")) << entry;
  }
}
