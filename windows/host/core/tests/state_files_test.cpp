#include "quil/host/state_files.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "quil/base/hex.h"
#include "worker_fixture.h"

namespace quil::host {
namespace {

using testing::WorkerFolders;

TEST(RendezvousArgs, CommandLineAndEnvironment) {
  struct Case {
    std::vector<std::string> args;
    std::optional<std::string> rv, rv_port;
    std::string host;
    uint16_t port;
  };
  const Case cases[] = {
      {{"p"}, {}, {}, kDefaultRendezvous, 0},
      {{"p", "--rv", "example:99999"}, {}, {}, "example:99999", 0},
      {{"p", "--rv", "example:+8080"}, {}, {}, "example", 8080},
      {{"p", "--rv", "example:"}, {}, {}, "example:", 0},
      {{"p", "--rv=host:0042"}, {}, {}, "host", 42},
      {{"p", "--rv=example:-1"}, {}, {}, "example:-1", 0},
      {{"p", "--rv=example:+"}, {}, {}, "example:+", 0},
      {{"p", "--rv="}, "env:1", {}, kDefaultRendezvous, 0},
      {{"p", "--rv"}, "env:7", {}, "env", 7},
      {{"p"}, "env:7", {}, "env", 7},
      {{"p"}, "", {}, kDefaultRendezvous, 0},
      {{"p", "--rv", "a:10", "--rv-port="}, {}, "5000", "a", 10},
      {{"p", "--rv", "a:10", "--rv-port", "abc"}, {}, "5000", "a", 10},
      {{"p", "--rv", "a:10"}, {}, "5000", "a", 5000},
      {{"p", "--rv", "a:10", "--rv-port", "65535"}, {}, {}, "a", 65535},
      {{"p", "--rv", "a:10", "--rv-port", "65536"}, {}, {}, "a", 10},
      {{"p", "--rv", "a:10", "--rv-port", " 8"}, {}, {}, "a", 10},
      {{"p", "--rv", "[::1]:9"}, {}, {}, "[::1]", 9},
  };
  for (const Case& c : cases) {
    RendezvousEndpoint ep = state_args_parse(c.args, c.rv, c.rv_port);
    EXPECT_EQ(ep, (RendezvousEndpoint{c.host, c.port})) << c.args.back();
  }
}

TEST(RendezvousArgs, OptionValuesAndAppVersion) {
  EXPECT_EQ(state_arg_value({"p", "--x", "--y"}, "--x"), "--y");
  EXPECT_EQ(state_arg_value({"p", "--x"}, "--x"), std::nullopt);
  EXPECT_EQ(state_arg_value({"p", "--X=1", "--x=2", "--x=3"}, "--x"), "2");
  EXPECT_EQ(state_arg_value({"p", "--xy=1"}, "--x"), std::nullopt);
  EXPECT_EQ(state_app_version({"p", "--app-version="}), "1.0.59");
  EXPECT_EQ(state_app_version({"p", "--app-version", "2.1"}), "2.1");
}

TEST(StateFiles, TemporaryNames) {
  EXPECT_EQ(state_temp_path("/d/pairs.json"), "/d/pairs.tmp");
  EXPECT_EQ(state_temp_path("/d/unattended.bin"), "/d/unattended.tmp");
  EXPECT_EQ(state_temp_path("/d/activated"), "/d/activated.tmp");
  EXPECT_EQ(state_temp_path("/d/.hidden"), "/d/.hidden.tmp");
  EXPECT_EQ(state_temp_path("/d/a.b.c"), "/d/a.b.tmp");
}

TEST(StateFiles, SettingsLoadAndSave) {
  WorkerFolders f;
  Settings missing = settings_load(f.state);
  EXPECT_TRUE(missing.accept_requests);
  EXPECT_TRUE(missing.allow_agents);
  EXPECT_TRUE(f.logged().empty());

  Settings s;
  s.accept_requests = true;
  settings_save(f.state, s);
  EXPECT_EQ(f.read("settings.json"), R"({"accept_requests":true,"known_viewers":[],"allow_agents":true})");
  s.accept_requests = true;
  s.address_mode = "fixed";
  s.allow_agents = false;
  s.known_viewers = {"a\"b\x01"};
  settings_save(f.state, s);
  EXPECT_EQ(f.read("settings.json"),
            R"({"accept_requests":true,"known_viewers":["a\"b\u0001"],"address_mode":"fixed","allow_agents":false})");
  EXPECT_FALSE(std::filesystem::exists(f.state / "settings.tmp"));
  Settings back = settings_load(f.state);
  EXPECT_EQ(back.address_mode, "fixed");
  EXPECT_EQ(back.known_viewers, s.known_viewers);
}

TEST(StateFiles, DamagedAndUnreadableSettingsTurnRequestsOff) {
  struct Case {
    std::string bytes;
    std::string log_start;
    bool moved_aside;
  };
  const Case cases[] = {
      {"", "settings damaged (", true},
      {R"({"accept_requests":tr)", "settings damaged (", true},
      {"{\"accept_requests\":true,\"known_viewers\":[\"\xff\"]}",
       "settings unreadable (stream did not contain valid UTF-8): requests off until switched on", true},
      {R"({"accept_requests":true,"known_viewers":[7]})", "settings damaged (", true},
  };
  for (const Case& c : cases) {
    WorkerFolders f;
    f.write("settings.json", c.bytes);
    Settings s = settings_load(f.state);
    EXPECT_FALSE(s.accept_requests);
    EXPECT_TRUE(s.allow_agents);
    auto log = f.logged();
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log[0].rfind(c.log_start, 0), 0u) << log[0];
    EXPECT_NE(log[0].find("): requests off until switched on"), std::string::npos);
    // A damaged file is kept aside, so the next save cannot destroy the only copy.
    EXPECT_EQ(std::filesystem::exists(f.state / "settings.json.damaged"), c.moved_aside);
    if (c.moved_aside) {
      EXPECT_EQ(f.read("settings.json.damaged"), c.bytes);
    }
  }
}

TEST(StateFiles, BlockedKeys) {
  WorkerFolders f;
  const std::string lower(64, 'a');
  const std::string upper(64, 'A');
  const std::string with_bad = "[\"ab\", \"" + upper + "\", 7, \"" + lower + "\" ]";
  f.write("blocked_keys.json", with_bad);
  auto keys = blocked_keys_load(f.state);
  ASSERT_EQ(keys.size(), 2u);  // "ab" and the number are bad entries; the keys around them stay blocked
  EXPECT_EQ(keys[0], keys[1]);
  // The file stays until the next save writes the good entries; a copy of it is kept first.
  EXPECT_EQ(f.read("blocked_keys.json"), with_bad);
  EXPECT_EQ(f.read("blocked_keys.json.damaged"), with_bad);
  blocked_keys_save(f.state, keys);
  EXPECT_EQ(f.read("blocked_keys.json"), "[\"" + lower + "\",\"" + lower + "\"]");
  blocked_keys_save(f.state, {});
  EXPECT_EQ(f.read("blocked_keys.json"), "[]");

  f.write("blocked_keys.json", R"({"k":"v"})");
  EXPECT_TRUE(blocked_keys_load(f.state).empty());
  EXPECT_TRUE(std::filesystem::exists(f.state / "blocked_keys.json.damaged"));

  // More than 1,024 keys: the first 1,024 are kept, never none.
  std::string many = "[";
  for (int i = 0; i < 1500; ++i) {
    char hex[65];
    snprintf(hex, sizeof hex, "%064x", i);
    many += std::string(i ? "," : "") + "\"" + hex + "\"";
  }
  f.write("blocked_keys.json", many + "]");
  keys = blocked_keys_load(f.state);
  ASSERT_EQ(keys.size(), 1024u);
  EXPECT_EQ(keys[1023][31], 0xff);
  EXPECT_EQ(keys[1023][30], 0x03);

  f.write("blocked_keys.json", "[\"\xfe\"]");
  f.clear_log();
  EXPECT_TRUE(blocked_keys_load(f.state).empty());
  EXPECT_EQ(f.logged().at(0), "blocked list unreadable (stream did not contain valid UTF-8)");
  EXPECT_FALSE(std::filesystem::exists(f.state / "blocked_keys.json"));
  EXPECT_EQ(f.read("blocked_keys.json.damaged"), "[\"\xfe\"]");
}

TEST(StateFiles, PairsLoad) {
  WorkerFolders f;
  EXPECT_TRUE(pairs_load(f.state).empty());
  f.write("pairs.json", "\xff");
  EXPECT_TRUE(pairs_load(f.state).empty());
  EXPECT_EQ(f.logged().at(0),
            "pairs unreadable (stream did not contain valid UTF-8): nobody comes back without \"Принять\"");
  EXPECT_FALSE(std::filesystem::exists(f.state / "pairs.json"));
  EXPECT_EQ(f.read("pairs.json.damaged"), "\xff");
  f.write("pairs.json", "[]");
  EXPECT_TRUE(pairs_load(f.state).empty());

  // One bad entry (no "since"; a secret that is no key) does not forget the others; the file stays
  // until the next save and a copy is kept first.
  const std::string good = R"({"id":"p1","key":"k1","viewer_pk":"v1","secret":")" + std::string(64, 'a') +
                           R"(","name":"Ann","device":"Laptop","since":"2026-01-02"})";
  const std::string no_since = R"({"id":"p2","key":"k2","viewer_pk":"v2","secret":")" + std::string(64, 'b') +
                               R"(","name":"Bob","device":"Phone"})";
  const std::string bad_secret = R"({"id":"p3","key":"k3","viewer_pk":"v3","secret":"zz","name":"C","device":"D","since":"x"})";
  const std::string text = "[" + no_since + "," + good + "," + bad_secret + "]";
  f.write("pairs.json", text);
  const PairList pairs = pairs_load(f.state);
  ASSERT_EQ(pairs.size(), 1u);
  EXPECT_EQ(pairs[0].id, "p1");
  EXPECT_EQ(f.read("pairs.json"), text);
  EXPECT_EQ(f.read("pairs.json.damaged"), text);
}

TEST(StateFiles, PermanentIdDigits) {
  const std::pair<std::string, std::string> cases[] = {
      {"0000", ""}, {" \n", ""}, {" 12-34\r\n", "1234"}, {"0042", "0042"}};
  for (const auto& [bytes, id] : cases) {
    WorkerFolders f;
    f.write("id", bytes);
    EXPECT_EQ(state_read_permanent_id(f.state), id) << bytes;
  }
  WorkerFolders f;
  EXPECT_EQ(state_read_permanent_id(f.state), "");
}

TEST(StateFiles, PermanentPasswordSealedUnderTheMachineKey) {
  WorkerFolders f;
  EXPECT_FALSE(unattended_load(f.state));
  EXPECT_TRUE(f.logged().empty());
  ASSERT_TRUE(unattended_save(f.state, "correct horse"));
  EXPECT_EQ(f.read("unattended.bin").find("correct horse"), std::string::npos);
  auto back = unattended_load(f.state);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->view(), "correct horse");
  struct stat st {};
  ASSERT_EQ(::stat((f.root.path / "machine.key").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  std::string blob = f.read("unattended.bin");
  blob[blob.size() / 2] ^= 1;
  f.write("unattended.bin", blob);
  EXPECT_FALSE(unattended_load(f.state));
  const auto log = f.logged();
  EXPECT_NE(std::find(log.begin(), log.end(), "CryptUnprotectData failed; permanent password unreadable"),
            log.end());
  // The blob stays for the next start, and a copy survives a new password set over it.
  EXPECT_EQ(f.read("unattended.bin"), blob);
  EXPECT_EQ(f.read("unattended.bin.damaged"), blob);

  // Another machine's key opens nothing.
  ASSERT_TRUE(unattended_save(f.state, "pw"));
  std::filesystem::remove(f.root.path / "machine.key");
  ASSERT_TRUE(unattended_save(f.state / "..", "other"));  // makes a new key
  EXPECT_FALSE(unattended_load(f.state));

  ASSERT_TRUE(unattended_remove(f.state));
  ASSERT_TRUE(unattended_remove(f.state));
  EXPECT_FALSE(std::filesystem::exists(f.state / "unattended.bin"));
}

TEST(StateFiles, FolderIsClosedAndNeverALink) {
  WorkerFolders f;
  std::filesystem::remove_all(f.state);
  ::mkdir(f.state.c_str(), 0777);
  ::chmod(f.state.c_str(), 0755);
  auto dir = state_folder_open();
  ASSERT_TRUE(dir);
  struct stat st {};
  ASSERT_EQ(::stat(dir->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  std::filesystem::remove_all(f.state);
  std::filesystem::create_directory(f.root.path / "elsewhere");
  std::filesystem::create_directory_symlink(f.root.path / "elsewhere", f.state);
  EXPECT_FALSE(state_folder_open());
  EXPECT_EQ(f.logged().back().rfind("host folder ACL not applied (error ", 0), 0u) << f.logged().back();
}

TEST(StateFiles, AtomicWriteLeavesTheOldFileOnFailure) {
  WorkerFolders f;
  f.write("settings.json", "old");
  // A folder in the place of the temporary file makes the write fail before the rename.
  std::filesystem::create_directory(f.state / "settings.tmp");
  EXPECT_FALSE(state_write_atomic(f.state / "settings.json", "new"));
  EXPECT_EQ(f.read("settings.json"), "old");
  std::filesystem::remove(f.state / "settings.tmp");
  f.write("settings.tmp", "left by a crash");
  ASSERT_TRUE(state_write_atomic(f.state / "settings.json", "new"));
  EXPECT_EQ(f.read("settings.json"), "new");
  EXPECT_FALSE(std::filesystem::exists(f.state / "settings.tmp"));
}

}  // namespace
}  // namespace quil::host
