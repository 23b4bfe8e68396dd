// The credential stores' rules over a memory store with injected faults.
#include <gtest/gtest.h>

#include "quil/account/device_identity.h"
#include "quil/desktop/account/stores.h"

namespace quil::desktop {
namespace {

using account::MemorySecretStore;

KeystoreOps over(MemorySecretStore& m) {
  return {[&m](std::string_view e) { return m.read(e); },
          [&m](std::string_view e, std::string_view v) { return m.write(e, v); },
          [&m](std::string_view e) { return m.remove_checked(e); }};
}

const std::string kKeys = account::device_new_identity().stored_text();

TEST(AccountStoreLoad, StartUpCases) {
  {
    MemorySecretStore m;
    ASSERT_TRUE(m.write("device-keys", kKeys));
    const size_t before = m.calls();
    auto r = account_store_load_identity(over(m));
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, nullptr);
    EXPECT_EQ(m.calls(), before + 1);  // "device-keys" is not read without a token
  }
  {
    MemorySecretStore m;
    ASSERT_TRUE(m.write("account-refresh-token", "rt"));
    auto r = account_store_load_identity(over(m));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "stored account has no device identity");
  }
  {
    MemorySecretStore m;
    m.fail_reads("keyring gone");
    auto r = account_store_load_identity(over(m));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "keyring gone");
  }
  {
    MemorySecretStore m;
    ASSERT_TRUE(m.write("account-refresh-token", "rt"));
    ASSERT_TRUE(m.write("device-keys", kKeys));
    auto r = account_store_load_identity(over(m));
    ASSERT_TRUE(r);
    ASSERT_NE(*r, nullptr);
    EXPECT_EQ((*r)->read("device-keys").value(), kKeys);
  }
}

TEST(AccountStoreDecode, IdentityTexts) {
  const std::string b63 = std::string(84, 'A');  // 63 bytes
  const std::string b65 = std::string(87, 'A') + "=";
  struct Case {
    std::string text;
    bool ok;
  } cases[] = {{kKeys, true}, {b63, false}, {b65, false}, {kKeys.substr(0, 86), false}, {"", false},
               {kKeys.substr(0, 85) + "B==", false}};  // non-zero unused bits
  for (const auto& c : cases) EXPECT_EQ(account_store_decode(c.text).has_value(), c.ok) << c.text;
}

TEST(AccountSecretStoreRules, TokenWithoutIdentityFailsForGood) {
  MemorySecretStore m;
  ASSERT_TRUE(m.write("account-refresh-token", "rt"));
  AccountSecretStore s(over(m));
  auto r = s.read("device-keys");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "stored account has no device identity");
  const size_t calls = m.calls();
  EXPECT_EQ(s.write("address-book-version", "3").error(), "stored account has no device identity");
  EXPECT_EQ(s.read("account-refresh-owner").error(), "stored account has no device identity");
  EXPECT_EQ(s.read_opt("account-refresh-owner"), std::nullopt);
  s.remove("account-refresh-owner");
  EXPECT_EQ(m.calls(), calls);  // the OS store was not asked again
}

TEST(AccountSecretStoreRules, FirstFailureIsRemembered) {
  MemorySecretStore m;
  AccountSecretStore s(over(m));
  s.remove("never-there");  // absent: no failure
  ASSERT_TRUE(s.write("a", "1"));
  EXPECT_EQ(s.read("a").value(), "1");
  EXPECT_EQ(s.read("device-keys").value(), std::nullopt);  // no token: absent, a new identity may be made
  m.fail_writes("write refused");
  EXPECT_EQ(s.write("b", "2").error(), "write refused");
  m.fail_writes(std::nullopt);
  const size_t calls = m.calls();
  EXPECT_EQ(s.read("a").error(), "write refused");
  EXPECT_EQ(s.read_opt("a"), std::nullopt);
  EXPECT_EQ(s.write("c", "3").error(), "write refused");
  EXPECT_EQ(m.calls(), calls);

  MemorySecretStore m2;
  ASSERT_TRUE(m2.write("device-keys", "not base64!"));
  AccountSecretStore s2(over(m2));
  EXPECT_EQ(s2.read("device-keys").error(), "stored device identity is invalid");
  EXPECT_EQ(s2.read("x").error(), "stored device identity is invalid");

  MemorySecretStore m3;
  m3.fail_removes("remove refused");
  AccountSecretStore s3(over(m3));
  s3.remove("x");  // not reported, but remembered
  EXPECT_EQ(s3.read("x").error(), "remove refused");
}

TEST(AccountSecretStoreRules, AHolderThatStopsLeavesTheStateUnavailable) {
  MemorySecretStore m;
  KeystoreOps ops = over(m);
  bool explode = true;
  ops.get = [&](std::string_view e) -> tl::expected<std::optional<std::string>, std::string> {
    if (explode) throw std::runtime_error("stopped");
    return m.read(e);
  };
  AccountSecretStore s(ops);
  EXPECT_EQ(s.read("a").error(), "credential storage state unavailable");
  explode = false;
  EXPECT_EQ(s.read("a").error(), "credential storage state unavailable");
  EXPECT_EQ(s.write("a", "1").error(), "credential storage state unavailable");
}

TEST(PinnedIdentityStoreRules, IdentityFromMemoryOnly) {
  MemorySecretStore m;
  ASSERT_TRUE(m.write("device-keys", kKeys));
  PinnedIdentityStore s(kKeys, over(m));
  EXPECT_EQ(s.write("device-keys", "other").error(), "an existing device identity cannot be replaced");
  s.remove("device-keys");
  EXPECT_EQ(m.peek("device-keys"), kKeys);
  m.fail_reads("keyring locked");
  const size_t calls = m.calls();
  EXPECT_EQ(s.read("device-keys").value(), kKeys);
  EXPECT_EQ(s.read_opt("device-keys"), kKeys);
  EXPECT_EQ(m.calls(), calls);
  // Other entries go to the inner store, which remembers its failure.
  EXPECT_EQ(s.read("account-refresh-owner").error(), "keyring locked");
  m.fail_reads(std::nullopt);
  EXPECT_EQ(s.write("x", "1").error(), "keyring locked");
  EXPECT_EQ(s.read("device-keys").value(), kKeys);
}

TEST(PlainSecretStoreRules, NothingRemembered) {
  MemorySecretStore m;
  PlainSecretStore s(over(m));
  ASSERT_TRUE(s.write("host-unattended-password", "pw"));
  m.fail_reads("locked");
  EXPECT_EQ(s.read_opt("host-unattended-password"), std::nullopt);
  EXPECT_EQ(s.read("host-unattended-password").error(), "locked");
  m.fail_reads(std::nullopt);
  EXPECT_EQ(s.read_opt("host-unattended-password"), "pw");
  m.fail_removes("refused");
  s.remove("host-unattended-password");  // failure ignored
  EXPECT_TRUE(s.write("y", "1"));
}

}  // namespace
}  // namespace quil::desktop
