// The firewall rule through the script host's stand-in, over its modelled rule store.
#include "quil/service/firewall.h"

#include <gtest/gtest.h>

#include "sandbox.h"

namespace quil::service {
namespace {

using test::Sandbox;

struct Firewall : ::testing::Test {
  Sandbox sb;
  std::filesystem::path store = sb.root / "firewall";
  void SetUp() override { std::filesystem::create_directories(store); }
  std::string persistent() { return test::read_file(store / "persistent"); }
  std::string active() { return test::read_file(store / "active"); }
  void put(const std::string& file, const std::string& text) { std::ofstream(store / file, std::ios::trunc) << text; }
};

const char* kOwnedPrivate =
    "Name=quilmar-app.host.private-lan.udp.v1\nDisplayName=Quilmar Host LAN UDP\n"
    "Description=Quilmar managed host LAN UDP rule v1\nGroup=Quilmar\nProgram=/opt/q/tervane-host\nService=Any\n"
    "Direction=Inbound\nProtocol=UDP\nProfile=Private\nLocalPort=Any\nRemotePort=Any\nLocalAddress=Any\n"
    "RemoteAddress=LocalSubnet\nInterfaceAlias=Any\nInterfaceType=Any\nEnabled=True\nAction=Allow\n"
    "EdgeTraversalPolicy=Block\n\n";

TEST_F(Firewall, EnsureIsIdempotentFollowsTheProgramAndRemoveClears) {
  ASSERT_EQ(update_host_firewall("Ensure", "/opt/q/tervane-host"), 0u);
  const std::string first = persistent();
  EXPECT_NE(first.find("Program=/opt/q/tervane-host\n"), std::string::npos);
  EXPECT_NE(first.find("Profile=Any\n"), std::string::npos);
  EXPECT_EQ(active(), first);
  // The same path again, also in other letter case, changes nothing.
  ASSERT_EQ(update_host_firewall("Ensure", "/opt/q/tervane-host"), 0u);
  ASSERT_EQ(update_host_firewall("Ensure", "/OPT/Q/tervane-host"), 0u);
  EXPECT_EQ(persistent(), first);
  // A moved product replaces the rule.
  ASSERT_EQ(update_host_firewall("Ensure", "/srv/q/tervane-host"), 0u);
  EXPECT_NE(persistent().find("Program=/srv/q/tervane-host\n"), std::string::npos);
  EXPECT_EQ(persistent().find("/opt/q"), std::string::npos);
  ASSERT_EQ(update_host_firewall("Remove", "/srv/q/tervane-host"), 0u);
  EXPECT_EQ(persistent(), "");
  ASSERT_EQ(update_host_firewall("Remove", "/srv/q/tervane-host"), 0u);
  EXPECT_TRUE(sb.log_text().empty()) << "success logs nothing";
}

TEST_F(Firewall, OwnedPrivateRuleIsReplacedForeignRulesAreLeftAlone) {
  put("persistent", kOwnedPrivate);
  put("active", kOwnedPrivate);
  ASSERT_EQ(update_host_firewall("Ensure", "/opt/q/tervane-host"), 0u);
  EXPECT_NE(persistent().find("Profile=Any\n"), std::string::npos);

  for (const char* change : {"Action=Block", "Description=someone else's"}) {
    std::string foreign = kOwnedPrivate;
    const std::string key = std::string(change).substr(0, std::string(change).find('=') + 1);
    const auto at = foreign.find(key);
    foreign.replace(at, foreign.find('\n', at) - at, change);
    put("persistent", foreign);
    put("active", foreign);
    EXPECT_EQ(update_host_firewall("Ensure", "/opt/q/tervane-host"), kInstallFailure) << change;
    EXPECT_EQ(update_host_firewall("Remove", "/opt/q/tervane-host"), kInstallFailure) << change;
    EXPECT_EQ(persistent(), foreign) << change;
  }
  EXPECT_TRUE(sb.wait_log(
      "firewall Remove failed (Some(1)):  Firewall rule identifier is occupied by a different security policy\n", 2));
}

TEST_F(Firewall, PolicyLagAndFailingWrites) {
  // Group policy on one profile stops Ensure and names it; Remove is not affected.
  put("profiles", "Public AllowInboundRules False\n");
  EXPECT_EQ(update_host_firewall("Ensure", "/opt/q/tervane-host"), kInstallFailure);
  EXPECT_TRUE(sb.wait_log("Administrative policy prevents the Public local inbound firewall rule\n"));
  EXPECT_EQ(update_host_firewall("Remove", "/opt/q/tervane-host"), 0u);
  std::filesystem::remove(store / "profiles");

  // An active store a few reads behind is waited for; one that never catches up is a failure, and
  // the persistent store is put back as it was.
  put("lag", "5\n");
  EXPECT_EQ(update_host_firewall("Ensure", "/opt/q/tervane-host"), 0u);
  put("lag", "40\n");
  const std::string before = persistent();
  EXPECT_EQ(update_host_firewall("Ensure", "/srv/q/tervane-host"), kInstallFailure);
  EXPECT_EQ(persistent(), before);
  EXPECT_TRUE(sb.wait_log("Firewall rule readback differs in PersistentStore or ActiveStore\n"));
  put("lag", "0\n");

  // A creation that fails is rolled back to the saved rule; a rollback that fails says both.
  put("fail.create", "1\n");
  EXPECT_EQ(update_host_firewall("Ensure", "/srv/q/tervane-host"), kInstallFailure);
  EXPECT_EQ(persistent(), before);
  put("fail.create", "always\n");
  EXPECT_EQ(update_host_firewall("Ensure", "/srv/q/tervane-host"), kInstallFailure);
  EXPECT_TRUE(sb.wait_log("Firewall operation failed: The rule could not be created in the policy store; rollback "
                          "failed: The rule could not be created in the policy store\n"));
}

TEST_F(Firewall, MissingScriptHostAndLossyOutput) {
  std::filesystem::remove_all(sb.root / "system");
  EXPECT_EQ(update_host_firewall("Ensure", "/opt/q/tervane-host"), 2u);
  EXPECT_TRUE(sb.wait_log("firewall Ensure: No such file or directory\n"));

  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain\n", "plain\n"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"a\xFF" "b", "a\xEF\xBF\xBD" "b"},
      {"\xC3", "\xEF\xBF\xBD"},
      {"\xE2\x82", "\xEF\xBF\xBD"},
      {"\xC0\xAF", "\xEF\xBF\xBD"},  // overlong
      {"\xED\xA0\x80", "\xEF\xBF\xBD"},  // surrogate
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
  };
  for (const auto& c : cases) EXPECT_EQ(utf8_lossy(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace quil::service
