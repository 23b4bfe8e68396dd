// The gamepad driver installer: the pinned identity, the signature and the installer's own run.
#include "quil/service/pad_install.h"

#include <sodium.h>

#include <gtest/gtest.h>

#include "sandbox.h"

namespace quil::service {
namespace {

using test::Sandbox;

struct PadInstall : ::testing::Test {
  Sandbox sb;
  PadInstallSettings s;
  std::filesystem::path installer = sb.product / "vigembus-setup.exe";

  void SetUp() override {
    std::filesystem::copy_file(QUIL_PAD_SETUP, installer);
    std::filesystem::create_directories(sb.root / "trust");
    ASSERT_EQ(sign_tool({"keygen", (sb.root / "key").string(), (sb.root / "trust" / "vendor").string()}), 0);
    ASSERT_EQ(sign_tool({"sign", (sb.root / "key").string(), installer.string()}), 0);
    s.folder = sb.product;
    s.trust_dir = sb.root / "trust";
    pin();
    unsetenv("QUIL_PAD_SETUP_EXIT");
    unsetenv("QUIL_PAD_SETUP_SLEEP_MS");
  }
  static int sign_tool(const std::vector<std::string>& args) {
    std::string cmd = QUIL_SIGN;
    for (const auto& a : args) cmd += " '" + a + "'";
    return std::system(cmd.c_str());
  }
  void pin() {
    const std::string bytes = test::read_file(installer);
    s.pinned_size = bytes.size();
    crypto_hash_sha256(s.pinned_sha256.data(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  }
  std::string digest_of_file() {
    const std::string bytes = test::read_file(installer);
    std::array<uint8_t, 32> d{};
    crypto_hash_sha256(d.data(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    std::string hex;
    char b[3];
    for (uint8_t x : d) std::snprintf(b, sizeof b, "%02x", x), hex += b;
    return hex;
  }
  std::string run() { return pad_result_line(install_pad_driver(s)); }
};

TEST_F(PadInstall, ExitCodesOfThePinnedSignedInstaller) {
  EXPECT_EQ(run(), "the gamepad's driver: the installer ended with 0");
  EXPECT_TRUE(std::filesystem::exists(sb.root / "gamepad-bus" / "vigembus"));
  setenv("QUIL_PAD_SETUP_EXIT", "3010", 1);
  EXPECT_EQ(run(), "the gamepad's driver: the installer ended with 3010");
  setenv("QUIL_PAD_SETUP_EXIT", "1", 1);
  EXPECT_EQ(run(), "the gamepad's driver: the installer ended with 1 (not installed)");
  EXPECT_TRUE(sb.wait_log("the gamepad's driver: the installer runs", 3));
}

TEST_F(PadInstall, SizeDigestAndSignatureAreCheckedBeforeAnythingRuns) {
  std::string bytes = test::read_file(installer);
  bytes[bytes.size() / 2] ^= 1;
  std::ofstream(installer, std::ios::binary | std::ios::trunc) << bytes;
  EXPECT_EQ(run(), "the gamepad's driver: not the installer pinned: its SHA-256 differs (" + digest_of_file() + ")");
  std::ofstream(installer, std::ios::binary | std::ios::app) << "x";
  EXPECT_EQ(run(), "the gamepad's driver: not the installer pinned: its size differs (" + digest_of_file() + ")");

  // A file that matches its pins but whose signature is missing or made by an unknown key.
  pin();
  EXPECT_EQ(run(), "the gamepad's driver: not run: its signature");  // the old signature covers other bytes
  std::filesystem::remove(installer.string() + ".sig");
  EXPECT_EQ(run(), "the gamepad's driver: not run: its signature");
  ASSERT_EQ(sign_tool({"keygen", (sb.root / "other").string(), (sb.root / "other.pub").string()}), 0);
  ASSERT_EQ(sign_tool({"sign", (sb.root / "other").string(), installer.string()}), 0);
  EXPECT_EQ(run(), "the gamepad's driver: not run: its signature");
  std::filesystem::remove(sb.root / "trust" / "vendor");
  EXPECT_EQ(run(), "the gamepad's driver: not run: its signature");
  const std::string log = sb.log_text();
  EXPECT_NE(log.find("its signature does not hold (0x80096010)"), std::string::npos);
  EXPECT_NE(log.find("its signature does not hold (0x800b0100)"), std::string::npos);
  EXPECT_NE(log.find("its signature does not hold (0x800b0109)"), std::string::npos);
  EXPECT_EQ(log.find("the installer runs"), std::string::npos);

  std::filesystem::remove(installer);
  EXPECT_EQ(run(), "the gamepad's driver: no installer at " + installer.string() + ": No such file or directory");
}

TEST_F(PadInstall, AHangingInstallerIsKilledAndRequestsDoNotOverlap) {
  setenv("QUIL_PAD_SETUP_SLEEP_MS", "60000", 1);
  s.timeout_ms = 300;
  EXPECT_EQ(run(), "the gamepad's driver: the installer did not end in ten minutes");

  s.timeout_ms = 20000;
  setenv("QUIL_PAD_SETUP_SLEEP_MS", "500", 1);
  ASSERT_TRUE(request_pad_install_with(s));
  EXPECT_FALSE(request_pad_install_with(s));
  EXPECT_TRUE(sb.wait_log("the gamepad's driver: asked again while it installs"));
  ASSERT_TRUE(sb.wait_log("the gamepad's driver: the installer ended with 0"));
  for (int i = 0; i < 500 && pad_installing(); ++i) ::usleep(10000);
  EXPECT_FALSE(pad_installing());
}

}  // namespace
}  // namespace quil::service
