// The updater commands against the account server stand-in over HTTPS: the configuration gate, the
// installation id, checks, downloads with their retries (on a recording wait, no real sleeping),
// progress, the signature refusal and the install into a temporary program folder.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <fstream>
#include <sstream>

#include "quil/account_server/app_desk.h"
#include "quil/account_server/server.h"
#include "quil/base/clock.h"
#include "quil/desktop/updates/updates.h"

namespace quil::desktop {
namespace {

namespace fs = std::filesystem;
using account_server::AppDesk;

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

template <typename T>
T run(asio::awaitable<T> a) {
  asio::io_context io;
  auto f = asio::co_spawn(io, std::move(a), asio::use_future);
  io.run();
  return f.get();
}

struct TempDir {
  fs::path path;
  TempDir() {
    char t[] = "/tmp/quil-updates-XXXXXX";
    path = mkdtemp(t);
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

class UpdatesTest : public ::testing::Test {
protected:
  void SetUp() override {
    account_server::ServerOptions o;
    o.ca_file = dir.path / "ca.pem";
    auto s = account_server::AccountServer::start(o);
    ASSERT_TRUE(s) << s.error();
    server = std::move(*s);
    env.app_id = std::string(kOfficialAppId);
    env.pubkey = server->app().pubkey();
    env.api_base = server->base_url();
    env.version = "1.0.59";
    env.data_dir = dir.path / "data";
    env.program_dir = dir.path / "app" / "bin";
    fs::create_directories(env.program_dir);
    std::ofstream(env.program_dir / "tervane-desktop") << "old";
    env.ca_file = (dir.path / "ca.pem").string();
    env.wait = [this](std::chrono::milliseconds d) -> asio::awaitable<void> {
      waits.push_back(d.count());
      clock.advance_ms(static_cast<uint64_t>(d.count()));
      co_return;
    };
    env.restart = [this] { ++restarts; };
  }

  void publish(const std::string& version, json::Value extra = json::Object{}) {
    AppDesk::Release r;
    r.version = version;
    r.package = AppDesk::tar_of("tervane-desktop", "new " + version);
    r.extra = std::move(extra);
    server->app().publish(std::move(r));
  }

  UpdatesResult check(const std::string& channel = "beta") { return run(updater_check(u, env, channel)); }
  UpdatesResult download() {
    progress.clear();
    return run(updater_download(u, env, [this](json::Value p) { progress.push_back(std::move(p)); }));
  }

  TempDir dir;
  TestClock clock;
  ScopedClock scoped{clock};
  std::unique_ptr<account_server::AccountServer> server;
  UpdatesEnv env;
  Updates u;
  std::vector<int64_t> waits;
  std::vector<json::Value> progress;
  int restarts = 0;
};

TEST_F(UpdatesTest, GateRefusesAnUnofficialIdentifierAMissingKeyOrAddress) {
  struct Case {
    std::string app_id;
    std::optional<std::string> pubkey;
    std::optional<std::string> base;
  };
  const std::string key = server->app().pubkey(), base = server->base_url();
  for (const Case& c : std::vector<Case>{{"quilmar-app.Desktop", key, base},
                                         {"quilmar-app.desktop.agent", key, base},
                                         {"quilmar-app.desktop", std::nullopt, base},
                                         {"quilmar-app.desktop", "  \n", base},
                                         {"quilmar-app.desktop", key, std::nullopt}}) {
    env.app_id = c.app_id;
    env.pubkey = c.pubkey;
    env.api_base = c.base;
    EXPECT_FALSE(updates_configured(env)) << c.app_id;
    EXPECT_EQ(check().error(), "the updater is not configured");
  }
  EXPECT_EQ(server->count("/v1/app/update/linux/x86_64/1.0.59"), 0u);
}

TEST_F(UpdatesTest, KeyComesFromThePluginSettingsOfTheAppConfigurationOnly) {
  // The environment variable that once named the key is nobody's any more.
  ::setenv("TERVANE_UPDATER_PUBKEY", server->app().pubkey().c_str(), 1);
  const fs::path config = dir.path / "app-config.json";
  ::setenv("QUIL_APP_CONFIG", config.c_str(), 1);
  struct Case {
    std::optional<std::string> file;  // none: no file
    std::optional<std::string> key;
  };
  const std::string key = server->app().pubkey();
  const std::vector<Case> cases{
      {std::nullopt, std::nullopt},
      {"not json", std::nullopt},
      {R"({"plugins":[]})", std::nullopt},
      {R"({"updater":{"pubkey":"k"}})", std::nullopt},
      {R"({"plugins":{"updater":{"pubkey":42}}})", std::nullopt},
      {R"({"plugins":{"updater":{"pubkey":" )" + key + R"( "}}})", key},
  };
  for (const Case& c : cases) {
    fs::remove(config);
    if (c.file) std::ofstream(config) << *c.file;
    UpdatesEnv e = updates_env_default(std::string(kOfficialAppId), "1.0.59", dir.path / "data", nullptr);
    EXPECT_EQ(e.pubkey, c.key) << c.file.value_or("no file");
    EXPECT_EQ(updates_configured(e), c.key.has_value());
  }
  ::unsetenv("QUIL_APP_CONFIG");
  ::unsetenv("TERVANE_UPDATER_PUBKEY");
}

TEST_F(UpdatesTest, ChannelMustBeExactAndAWrongOneMakesNoInstallId) {
  for (const char* ch : {"Beta", "STABLE", "", "nightly"}) EXPECT_EQ(check(ch).error(), "unknown channel") << ch;
  EXPECT_FALSE(fs::exists(env.data_dir / "install-id"));
}

TEST_F(UpdatesTest, InstallIdIsKeptWhenWellFormedAndReplacedOtherwise) {
  fs::create_directories(env.data_dir);
  const fs::path f = env.data_dir / "install-id";
  const std::string good = "0123456789abcdef0123456789ABCDEF";
  std::ofstream(f) << good << "\n";
  EXPECT_EQ(updates_install_id(env.data_dir).value(), good);  // capitals stay capitals
  EXPECT_EQ(slurp(f), good + "\n");                             // not rewritten
  for (const std::string& bad : std::vector<std::string>{good.substr(1), "0123456789abcdef0123456789abcdeg", ""}) {
    std::ofstream(f, std::ios::trunc) << bad;
    auto id = updates_install_id(env.data_dir).value();
    EXPECT_EQ(id.size(), 32u);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
    EXPECT_EQ(slurp(f), id);
  }
  fs::remove(f);
  auto fresh = updates_install_id(env.data_dir / "made" / "here").value();
  EXPECT_EQ(slurp(env.data_dir / "made" / "here" / "install-id"), fresh);
}

TEST_F(UpdatesTest, CheckAsksTheEndpointAndKeepsWhatItFound) {
  EXPECT_TRUE(check().value().is_null());  // 204
  EXPECT_EQ(run(updater_download(u, env, nullptr)).error(), "nothing to download");

  json::Value extra = json::Object{};
  extra.set("size_bytes", 1234);
  extra.set("mandatory", true);
  extra.set("notes_url", "https://quilmar.app/notes/1.0.60");
  publish("1.0.60", extra);
  auto info = check("stable").value();
  EXPECT_EQ(json::compact_text(info),
            R"({"mandatory":true,"notes_url":"https://quilmar.app/notes/1.0.60","size_bytes":1234,"version":"1.0.60"})");
  const std::string id = slurp(env.data_dir / "install-id");
  EXPECT_EQ(server->app().last_check(), "/v1/app/update/linux/x86_64/1.0.59?channel=stable&install=" + id);

  // Members of the wrong type read as their defaults.
  json::Value odd = json::Object{};
  odd.set("size_bytes", -5);
  odd.set("mandatory", "yes");
  odd.set("notes_url", 7);
  publish("1.0.61", odd);
  EXPECT_EQ(json::compact_text(check().value()),
            R"({"mandatory":false,"notes_url":"","size_bytes":0,"version":"1.0.61"})");

  // Not newer than the running version: no update, and the slot empties.
  publish("1.0.59");
  EXPECT_TRUE(check().value().is_null());
  EXPECT_FALSE(u.pending_update);
}

TEST_F(UpdatesTest, UnreadableManifestLeavesBothSlotsAsTheyWere) {
  publish("1.0.60");
  ASSERT_TRUE(check());
  ASSERT_TRUE(download());
  for (const char* text : {"{", "[]", R"({"version":"1.0.62"})", R"({"version":"x.y","url":"u","signature":"s"})"}) {
    server->app().set_manifest_text(std::string(text));
    EXPECT_FALSE(check()) << text;
    ASSERT_TRUE(u.pending_update);
    EXPECT_EQ(u.pending_update->version, "1.0.60");
    EXPECT_TRUE(u.ready_update);
  }
  server->app().set_manifest_text(std::string("{"));
  EXPECT_EQ(check().error(), "Could not fetch a valid release JSON from the remote");
}

TEST_F(UpdatesTest, PlainHttpAddressIsRefusedByTheUpdater) {
  env.api_base = "http://127.0.0.1:" + std::to_string(server->port());
  auto r = check();
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("https"), std::string::npos) << r.error();
}

TEST_F(UpdatesTest, DownloadRetriesAfterTwo503sAndReportsTheWholeSize) {
  publish("1.0.60");
  ASSERT_TRUE(check());
  server->app().package_faults(2, false);
  ASSERT_TRUE(download()) << download().error();
  EXPECT_EQ(waits, (std::vector<int64_t>{1000, 2000}));
  ASSERT_FALSE(progress.empty());
  const size_t size = AppDesk::tar_of("tervane-desktop", "new 1.0.60").size();
  EXPECT_EQ(progress.back().find("received")->as_u64(), size);
  EXPECT_EQ(progress.back().find("total")->as_u64(), size);
  ASSERT_TRUE(u.ready_update);
  EXPECT_TRUE(u.pending_update);  // kept
}

TEST_F(UpdatesTest, DownloadGivesUpAfterNineAttemptsWithTheLastStatus) {
  publish("1.0.60");
  ASSERT_TRUE(check());
  server->app().package_faults(100, false);
  EXPECT_EQ(download().error(), "Download request failed with status: 503");
  EXPECT_EQ(waits, (std::vector<int64_t>{1000, 2000, 4000, 8000, 15000, 15000, 15000, 15000}));
  EXPECT_EQ(server->app().package_requests(), 9u);
  EXPECT_FALSE(u.ready_update);
}

TEST_F(UpdatesTest, DownloadWithoutLengthReportsTotalZero) {
  AppDesk::Release r;
  r.version = "1.0.60";
  r.package = AppDesk::tar_of("tervane-desktop", std::string(3 << 20, 'q'));
  server->app().publish(r);
  ASSERT_TRUE(check());
  server->app().package_faults(0, true);
  ASSERT_TRUE(download());
  ASSERT_FALSE(progress.empty());
  for (const auto& p : progress) EXPECT_EQ(p.find("total")->as_u64(), 0u);
  EXPECT_EQ(u.ready_update->package, r.package);
}

TEST_F(UpdatesTest, BadSignatureFailsAtOnceWithoutRetry) {
  for (bool wrong_version : {false, true}) {
    AppDesk::Release r;
    r.version = "1.0.60";
    r.package = AppDesk::tar_of("tervane-desktop", "new");
    if (wrong_version)
      r.signed_version = "1.0.58";  // an older release's package under a newer name
    else
      r.bad_signature = true;
    server->app().publish(r);
    ASSERT_TRUE(check());
    const uint64_t before = server->app().package_requests();
    auto d = download();
    ASSERT_FALSE(d);
    EXPECT_NE(d.error().find(wrong_version ? "version" : "signature"), std::string::npos) << d.error();
    EXPECT_EQ(server->app().package_requests(), before + 1);
    EXPECT_TRUE(waits.empty());
    EXPECT_FALSE(u.ready_update);
  }
}

TEST_F(UpdatesTest, InstallSwapsTheProgramFolderAndRestartsOnce) {
  EXPECT_EQ(run(updater_install(u, env)).error(), "nothing to install");
  publish("1.0.60");
  ASSERT_TRUE(check());
  ASSERT_TRUE(download());
  ASSERT_TRUE(run(updater_install(u, env)));
  EXPECT_EQ(slurp(env.program_dir / "tervane-desktop"), "new 1.0.60");
  EXPECT_EQ(slurp(env.program_dir.parent_path() / "bin.old" / "tervane-desktop"), "old");
  EXPECT_EQ(restarts, 1);
  EXPECT_EQ(run(updater_install(u, env)).error(), "nothing to install");
}

TEST_F(UpdatesTest, PackageWithAPathOutsideItsFolderIsNotInstalled) {
  for (const char* name : {"../escape", "/etc/escape", "a/../../escape"}) {
    AppDesk::Release r;
    r.version = "1.0.60";
    r.package = AppDesk::tar_of(name, "x");
    server->app().publish(r);
    ASSERT_TRUE(check());
    ASSERT_TRUE(download());
    auto i = run(updater_install(u, env));
    ASSERT_FALSE(i) << name;
    EXPECT_EQ(slurp(env.program_dir / "tervane-desktop"), "old");
    EXPECT_FALSE(fs::exists(env.program_dir.parent_path() / "escape"));
    EXPECT_FALSE(u.ready_update);  // gone: downloaded again before the next install
  }
  EXPECT_EQ(restarts, 0);
}

TEST(ProgressGate, FirstEveryHundredMillisecondsAndTheCompletingChunk) {
  ProgressGate g;
  struct Step {
    uint64_t received, total, at_us;
    bool pass;
  };
  for (const Step& s : std::vector<Step>{{10, 100, 0, true},
                                         {20, 100, 50'000, false},
                                         {30, 100, 99'999, false},
                                         {40, 100, 100'000, true},
                                         {100, 100, 100'001, true},  // completes a known size
                                         {110, 0, 100'002, false}})
    EXPECT_EQ(g.pass(s.received, s.total, s.at_us), s.pass) << s.received;
}

TEST(Versions, DottedNumbersCompareByPart) {
  EXPECT_EQ(updater::compare_versions("1.0.10", "1.0.9"), 1);
  EXPECT_EQ(updater::compare_versions("1.0", "1.0.0"), 0);
  EXPECT_EQ(updater::compare_versions("0.9.99", "1.0.0"), -1);
  EXPECT_FALSE(updater::compare_versions("1.0-beta", "1.0"));
  EXPECT_FALSE(updater::compare_versions("1..0", "1.0"));
}

TEST(Minisign, ChecksKeyDataAndTrustedComment) {
  auto k = updater::minisign_keygen();
  auto other = updater::minisign_keygen();
  const std::string sig = updater::minisign_sign(k, "package", "timestamp:1\tversion:2.0.0");
  EXPECT_TRUE(updater::minisign_verify(k.pubkey, "package", sig, std::string_view("2.0.0")));
  EXPECT_FALSE(updater::minisign_verify(k.pubkey, "packagf", sig, std::string_view("2.0.0")));
  EXPECT_FALSE(updater::minisign_verify(other.pubkey, "package", sig, std::string_view("2.0.0")));
  EXPECT_FALSE(updater::minisign_verify(k.pubkey, "package", sig, std::string_view("2.0")));
  EXPECT_FALSE(updater::minisign_verify(k.pubkey, "package", "not base64!", std::nullopt));
  EXPECT_FALSE(updater::minisign_verify("", "package", sig, std::nullopt));
}

}  // namespace
}  // namespace quil::desktop
