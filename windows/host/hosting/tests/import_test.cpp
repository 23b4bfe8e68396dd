// The import of earlier host state from the console user's data folder into the state folder.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "hosting_fixture.h"
#include "quil/host/hosting/import.h"

namespace quil::host {
namespace {

namespace fs = std::filesystem;
using testing::Hosting;
using testing::WorkerFolders;

struct Import {
  WorkerFolders folders;
  quil::testing::TempDir data;
  fs::path source;
  Import() {
    source = data.path / "engine" / "host";
    fs::create_directories(source);
    const fs::path who = data.path / "console-user";
    std::ofstream(who) << ::getuid();
    ::setenv("QUIL_CONSOLE_USER_FILE", who.c_str(), 1);
  }
  ~Import() { ::unsetenv("QUIL_CONSOLE_USER_FILE"); }
  void put(const std::string& name, const std::string& bytes) { std::ofstream(source / name, std::ios::binary) << bytes; }
  ImportResult run() { return state_import_from(folders.state, data.path); }
  std::string last_log() { return folders.logged().empty() ? "" : folders.logged().back(); }
};

TEST(ImportEarlier, CopiesWhatIsMissingIdentityLast) {
  Import i;
  for (const char* n : {"id", "known_hosts", "settings.json", "pairs.json", "identity.key"}) i.put(n, std::string(n) + "!");
  i.folders.write("settings.json", "{}");
  EXPECT_EQ(i.run(), ImportResult::done);
  EXPECT_EQ(i.last_log(), "imported earlier host state from " + i.source.string() +
                              ": id, known_hosts, pairs.json, identity.key");
  EXPECT_EQ(i.folders.read("settings.json"), "{}");  // an existing file is never replaced
  EXPECT_EQ(i.folders.read("identity.key"), "identity.key!");
  EXPECT_FALSE(fs::exists(i.folders.state / "id.import"));
  // Once identity.key is there, nothing more is tried or logged.
  i.folders.clear_log();
  fs::remove(i.folders.state / "id");
  EXPECT_EQ(i.run(), ImportResult::done);
  EXPECT_TRUE(i.folders.logged().empty());
  EXPECT_FALSE(fs::exists(i.folders.state / "id"));
}

TEST(ImportEarlier, NothingThereIsANewIdentity) {
  Import i;
  fs::remove_all(i.data.path / "engine");
  EXPECT_EQ(i.run(), ImportResult::done);
  EXPECT_EQ(i.last_log(), "no earlier host state in " + i.source.string() + "; starting with a new identity");
  EXPECT_EQ(state_import_from(i.folders.state, std::nullopt), ImportResult::retry);
}

TEST(ImportEarlier, AFailedCopyIsRetriedWithWhatIsLeft) {
  Import i;
  i.put("id", "7\n");
  i.put("known_hosts", "");
  i.put("settings.json", "{}");
  fs::create_directory(i.source / "pairs.json");  // cannot be read as a file
  i.put("identity.key", std::string(32, 'k'));
  EXPECT_EQ(i.run(), ImportResult::retry);
  EXPECT_EQ(i.last_log(), "importing earlier host state from " + i.source.string() +
                              " failed (not a regular file); trying again");
  EXPECT_TRUE(fs::exists(i.folders.state / "settings.json"));
  EXPECT_FALSE(fs::exists(i.folders.state / "identity.key"));
  EXPECT_FALSE(fs::exists(i.folders.state / "pairs.json.import"));
  fs::remove(i.source / "pairs.json");
  i.put("pairs.json", "[]");
  EXPECT_EQ(i.run(), ImportResult::done);
  EXPECT_EQ(i.last_log(), "imported earlier host state from " + i.source.string() + ": pairs.json, identity.key");
}

TEST(ImportEarlier, LinksBigFilesAndStrangersAreFailures) {
  struct Case {
    const char* what;
    std::function<void(Import&)> plant;
    const char* error;
  };
  const std::vector<Case> cases{
      {"link to a file", [](Import& i) { fs::create_symlink("/etc/hostname", i.source / "known_hosts"); },
       "a link in the place of a file"},
      {"link to a folder",
       [](Import& i) {
         fs::remove_all(i.data.path / "engine");
         fs::create_directories(i.data.path / "elsewhere" / "host");
         fs::create_directory_symlink(i.data.path / "elsewhere", i.data.path / "engine");
       },
       "a link in the place of a folder"},
      {"too big", [](Import& i) { i.put("id", std::string(kImportFileLimit + 1, '1')); }, "larger than 1 MiB"},
      {"nobody to read as",
       [](Import& i) { std::ofstream(i.data.path / "console-user") << 4000123; },
       "cannot read as the console user"},
  };
  for (const auto& c : cases) {
    Import i;
    c.plant(i);
    EXPECT_EQ(i.run(), ImportResult::retry) << c.what;
    EXPECT_NE(i.last_log().find(std::string("failed (") + c.error + ")"), std::string::npos) << c.what << ": "
                                                                                             << i.last_log();
    EXPECT_FALSE(fs::exists(i.folders.state / "identity.key")) << c.what;
  }
}

TEST(ImportEarlier, ResumeTakesTheImportedStateAndStartsTheEngine) {
  Hosting h;
  h.w->imported.store(false);
  EXPECT_EQ(bridge_engine_start(*h.w).error(), "host-import-pending");
  h.folders.write("settings.json",
                  R"({"accept_requests":false,"known_viewers":["k9"],"address_mode":"fixed","allow_agents":false})");
  h.folders.write("pairs.json", R"([{"id":"p-k9","key":"k9","viewer_pk":"","secret":")" + std::string(64, 'a') +
                                    R"(","name":"n","device":"d","since":"s"}])");
  // Nobody at the console for the first try.
  const auto nobody = h.folders.root.path / "nobody";
  std::ofstream(nobody) << "";
  ::setenv("QUIL_CONSOLE_USER_FILE", nobody.c_str(), 1);
  ::unsetenv("QUIL_APP_DATA");
  int tries = 0;
  import_wait_run(*h.w, h.folders.state, [&] {
    // The second try finds identity.key (the first import finished meanwhile).
    if (++tries == 2) h.folders.write("identity.key", std::string(32, 'k'));
  });
  ::unsetenv("QUIL_CONSOLE_USER_FILE");
  EXPECT_EQ(tries, 2);
  EXPECT_TRUE(h.w->imported.load());
  EXPECT_FALSE(h.w->bridge.accept_requests);
  EXPECT_FALSE(h.w->bridge.address_rotating);
  EXPECT_TRUE(h.w->bridge.allow_agents);  // until the worker restarts
  EXPECT_EQ(h.w->bridge.pairs.size(), 1u);
  EXPECT_EQ(h.engine.calls, std::vector<std::string>{"start"});
  EXPECT_EQ(Hosting::kinds(h.events()), "status,status");
}

// At a sign-in screen an activated computer's engine starts at once, with nobody to import from; one
// not activated yet waits for the person who will activate it.
TEST(ImportEarlier, NobodySignedInStartsAnActivatedEngineWithoutWaiting) {
  Import i;
  std::ofstream(i.data.path / "console-user", std::ios::trunc) << "";
  ::setenv("QUIL_APP_DATA", i.data.path.c_str(), 1);
  i.put("identity.key", "theirs");
  EXPECT_EQ(state_import_earlier(i.folders.state), ImportResult::retry);
  i.folders.write("activated", "activated\n");
  i.folders.clear_log();
  EXPECT_EQ(state_import_earlier(i.folders.state), ImportResult::done);
  EXPECT_EQ(i.last_log(), "nobody at the console to import earlier host state from; starting without it");
  EXPECT_FALSE(fs::exists(i.folders.state / "identity.key"));
  // Somebody signed in: their state is imported as ever.
  std::ofstream(i.data.path / "console-user", std::ios::trunc) << ::getuid();
  EXPECT_EQ(state_import_earlier(i.folders.state), ImportResult::done);
  EXPECT_EQ(i.folders.read("identity.key"), "theirs");
  ::unsetenv("QUIL_APP_DATA");
}

}  // namespace
}  // namespace quil::host
