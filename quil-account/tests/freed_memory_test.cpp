// No copy of a recovery code is left behind in memory given back to the heap (freed_watch.h searches
// every block given back). It is its own test program so that no other test runs under the watch's
// allocation functions.
#include <gtest/gtest.h>

#include "quil/base/base64.h"

#include <string>

#include "quil/account/opaque.h"
#include "quil/account/password_rule.h"
#include "quil/account/recovery.h"
#include "quil/base/bytes.h"
#include "quil/base/testing/freed_watch.h"

using quil::testing::freed_blocks_holding;

using namespace quil;
using namespace quil::account;

TEST(FreedMemory, TheSearchSeesWhatIsFreedUnwiped) {
  // Without this the tests below could pass because the search never ran (another operator delete).
  const std::string secret = "0123456789abcdefghijklmnopqrstuvwxyz";
  EXPECT_EQ(freed_blocks_holding(secret.substr(0, 16), [&] { std::string copy = secret; }), 1);
  EXPECT_EQ(freed_blocks_holding(secret.substr(0, 16),
                                 [&] {
                                   std::string copy = secret;
                                   secure_zero(copy.data(), copy.size());
                                 }),
            0);
}

TEST(FreedMemory, RecoveryCodeIsNotLeftInFreedBlocks) {
  MemorySecretStore store;
  const std::string service = "https://accounts.example", account = "acct-3";
  Key32 book = crypto_random_32();
  RecoverySecret secret = crypto_random_16();
  {
    Pending p;
    p.key = crypto_recovery_code_text(secret);
    p.wrapped_key = crypto_recovery_seal(secret, book);
    ASSERT_TRUE(recovery_handoff_seal(store, service, account, book, p));
  }
  // The first 16 characters: more than a short string holds in place, so any copy of them is on the heap.
  const std::string code = crypto_recovery_code_text(secret);
  const std::string watch = code.substr(0, 16);

  auto make_text = [&] {
    std::string text = crypto_recovery_code_text(secret);
    secure_zero(text.data(), text.size());
  };
  Pending kept;
  kept.key = code;
  kept.wrapped_key = {1, 2, 3};
  auto write_text = [&] { SecretBytes text = pending_to_json(kept); };
  bool opened_right = false;
  auto open_handoff = [&] {
    auto opened = recovery_handoff_open(store, service, account, book);
    opened_right = opened && *opened && (*opened)->key == code;
  };
  EXPECT_EQ(freed_blocks_holding(watch, make_text), 0);
  EXPECT_EQ(freed_blocks_holding(watch, write_text), 0);
  EXPECT_EQ(freed_blocks_holding(watch, open_handoff), 0);
  EXPECT_TRUE(opened_right);
}

TEST(FreedMemory, PasswordRuleLeavesNoCopyOfThePassword) {
  const std::string password = "Zq7!vR8#Lm2$Kp";  // 14 characters; not weak
  // The rule works on the password's code points: watch for the first eight as 32-bit values.
  std::string watch;
  for (char c : password.substr(0, 8)) watch += std::string{c, '\0', '\0', '\0'};
  bool weak = true;
  EXPECT_EQ(freed_blocks_holding(watch, [&] { weak = signup_is_weak_password(password, "someone@example.com"); }), 0);
  EXPECT_FALSE(weak);
}

TEST(FreedMemory, OpaqueStartLeavesNoHashOfThePassword) {
  // The password's hash to the group is as good as the password for a dictionary search: watch for the
  // uniform bytes it is mapped from.
  const std::string password = "a password to hash";
  std::string dst = "HashToGroup-OPRFV1-";
  dst += '\0';
  dst += "-ristretto255-SHA512";
  const auto uniform = opaque::expand_message_xmd(as_bytes(password), as_bytes(dst), 64);
  const std::string watch(uniform.begin(), uniform.begin() + 32);
  EXPECT_EQ(freed_blocks_holding(watch, [&] { EXPECT_TRUE(opaque_registration_start(password)); }), 0);
  EXPECT_EQ(freed_blocks_holding(watch, [&] { EXPECT_TRUE(opaque_login_start(password)); }), 0);
}

TEST(FreedMemory, FailedBase64DecodeLeavesNoDecodedBytes) {
  // A stored device-keys entry damaged at its end: the decoder has produced most of the secret
  // before it meets the bad symbol.
  std::string secret(48, '\0');
  for (size_t i = 0; i < secret.size(); ++i) secret[i] = static_cast<char>(0xA0 + i);
  std::string text = quil::base64_encode(secret);
  text.back() = '*';
  const std::string watch = secret.substr(0, 24);
  EXPECT_EQ(freed_blocks_holding(watch, [&] { EXPECT_FALSE(quil::base64_decode(text)); }), 0);
}
