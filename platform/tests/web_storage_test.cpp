// The agent edition's page entries leave the storage it shared with the main edition: files laid out
// and written as the web view does (one SQLite file per origin, write-ahead log, UTF-16 values), one of
// them held open by a second connection as a running web view holds it.
#include "quil/platform/web_storage.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <fstream>
#include <map>
#include <string>

#include "temp_dir.h"

namespace quil::web_storage {
namespace {

namespace fs = std::filesystem;
using Entries = std::map<std::string, std::string>;
constexpr const char* kOrigin = "quil_app_0.localstorage";

sqlite3* open_db(const fs::path& file) {
  sqlite3* db = nullptr;
  EXPECT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
  return db;
}

void exec(sqlite3* db, const std::string& sql) { ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sql; }

// The web view's table, its values as UTF-16.
void write_storage(const fs::path& file, const Entries& entries) {
  fs::create_directories(file.parent_path());
  sqlite3* db = open_db(file);
  exec(db, "PRAGMA journal_mode=WAL");
  exec(db, "CREATE TABLE IF NOT EXISTS ItemTable (key TEXT UNIQUE ON CONFLICT REPLACE, value BLOB NOT NULL ON CONFLICT FAIL)");
  for (const auto& [k, v] : entries) {
    sqlite3_stmt* st = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, "INSERT INTO ItemTable VALUES (?, ?)", -1, &st, nullptr), SQLITE_OK);
    std::u16string wide(v.begin(), v.end());
    sqlite3_bind_text(st, 1, k.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_blob(st, 2, wide.data(), static_cast<int>(wide.size() * 2), SQLITE_TRANSIENT);
    EXPECT_EQ(sqlite3_step(st), SQLITE_DONE);
    sqlite3_finalize(st);
  }
  sqlite3_close(db);
}

Entries read_storage(const fs::path& file) {
  Entries out;
  if (!fs::exists(file)) return out;
  sqlite3* db = open_db(file);
  sqlite3_stmt* st = nullptr;
  EXPECT_EQ(sqlite3_prepare_v2(db, "SELECT key, value FROM ItemTable", -1, &st, nullptr), SQLITE_OK);
  while (sqlite3_step(st) == SQLITE_ROW) {
    const auto* v = static_cast<const char16_t*>(sqlite3_column_blob(st, 1));
    const std::u16string wide(v, static_cast<size_t>(sqlite3_column_bytes(st, 1)) / 2);
    out[reinterpret_cast<const char*>(sqlite3_column_text(st, 0))] = std::string(wide.begin(), wide.end());
  }
  sqlite3_finalize(st);
  sqlite3_close(db);
  return out;
}

struct Storages : ::testing::Test {
  quil::testing::TempDir t;
  fs::path main = t.path / "tervane-desktop", agent = t.path / "quilmar-app.agent";
  fs::path main_file = main / "localstorage" / kOrigin, agent_file = agent / "localstorage" / kOrigin;
  tl::expected<size_t, std::string> move() { return move_entries(main, agent, "tervane.agent."); }
};

TEST_F(Storages, TheAgentEntriesMoveOnceAndStayOutOfTheMainStorage) {
  const Entries shared = {{"tervane.agent.admin-password", R"({"salt":"c2FsdA=="})"},
                          {"tervane.agent.admin-tries", R"({"count":3})"},
                          {"tervane.locale", R"("ru")"},
                          {"tervane.agentless", "1"}};
  write_storage(main_file, shared);
  // The main edition's web view runs meanwhile, with the file open.
  sqlite3* running = open_db(main_file);
  exec(running, "SELECT count(*) FROM ItemTable");

  ASSERT_EQ(move(), 2u);
  EXPECT_EQ(read_storage(agent_file), shared) << "the agent edition keeps what it used";
  EXPECT_EQ(read_storage(main_file), (Entries{{"tervane.locale", R"("ru")"}, {"tervane.agentless", "1"}}));
  EXPECT_FALSE(fs::exists(agent / "localstorage" / (std::string(kOrigin) + ".moving")));
  EXPECT_EQ(fs::status(agent / "localstorage").permissions() & fs::perms::all, fs::perms::owner_all);

  // Once: the agent edition's own storage is never overwritten again; entries of its kind that turn
  // up in the main storage later (an older copy of the program ran) leave it.
  write_storage(agent_file, {{"tervane.agent.admin-tries", R"({"count":0})"}});
  write_storage(main_file, {{"tervane.agent.admin-password", "stale"}});
  ASSERT_EQ(move(), 1u);
  EXPECT_EQ(read_storage(agent_file).at("tervane.agent.admin-tries"), R"({"count":0})");
  EXPECT_EQ(read_storage(agent_file).at("tervane.agent.admin-password"), R"({"salt":"c2FsdA=="})");
  EXPECT_EQ(read_storage(main_file).count("tervane.agent.admin-password"), 0u);
  EXPECT_EQ(move(), 0u);
  sqlite3_close(running);
}

TEST_F(Storages, NothingToMoveMakesNothing) {
  EXPECT_EQ(move(), 0u) << "no main storage";
  write_storage(main_file, {{"tervane.locale", R"("en")"}});
  // Not storage files of an origin: another name, and a file that is no database.
  std::ofstream(main / "localstorage" / "other.localstorage") << "not a database";
  write_storage(main / "localstorage" / "quil_app_0.localstorage-old", {{"tervane.agent.admin-tries", "1"}});
  EXPECT_EQ(move(), 0u);
  EXPECT_FALSE(fs::exists(agent)) << "the agent edition's web view makes its own storage";
  EXPECT_EQ(read_storage(main_file), (Entries{{"tervane.locale", R"("en")"}}));
}

TEST_F(Storages, AFailedCopyLeavesTheEntriesWhereTheyAre) {
  write_storage(main_file, {{"tervane.agent.admin-password", "v"}});
  fs::create_directories(agent);
  std::ofstream(agent / "localstorage") << "a file where the folder goes";
  auto moved = move();
  ASSERT_FALSE(moved);
  EXPECT_NE(moved.error().find("localstorage"), std::string::npos) << moved.error();
  EXPECT_EQ(read_storage(main_file), (Entries{{"tervane.agent.admin-password", "v"}}));
  // Tried again on the next start, once the way is clear.
  fs::remove(agent / "localstorage");
  EXPECT_EQ(move(), 1u);
  EXPECT_EQ(read_storage(agent_file), (Entries{{"tervane.agent.admin-password", "v"}}));
}

// A move that failed left the entries in the main storage, and the agent edition's web view then made
// its own storage: the next move merges them in (what the agent edition wrote since stays) rather than
// dropping them. A storage the entries cannot go to keeps them where they are.
TEST_F(Storages, AnAgentStorageMadeMeanwhileGetsTheEntriesMergedIn) {
  write_storage(main_file, {{"tervane.agent.admin-password", R"({"salt":"c2FsdA=="})"},
                            {"tervane.agent.admin-tries", R"({"count":3})"},
                            {"tervane.locale", R"("ru")"}});
  write_storage(agent_file, {{"tervane.agent.admin-tries", R"({"count":0})"}, {"tervane.locale", R"("de")"}});
  ASSERT_EQ(move(), 2u);
  EXPECT_EQ(read_storage(agent_file), (Entries{{"tervane.agent.admin-password", R"({"salt":"c2FsdA=="})"},
                                               {"tervane.agent.admin-tries", R"({"count":0})"},
                                               {"tervane.locale", R"("de")"}}));
  EXPECT_EQ(read_storage(main_file), (Entries{{"tervane.locale", R"("ru")"}}));

  write_storage(main_file, {{"tervane.agent.admin-password", "v"}});
  fs::remove(agent_file);
  std::ofstream(agent_file) << "not a database, but in the way";
  auto moved = move();
  ASSERT_FALSE(moved);
  EXPECT_NE(moved.error().find(kOrigin), std::string::npos) << moved.error();
  EXPECT_EQ(read_storage(main_file).count("tervane.agent.admin-password"), 1u);
}

// A symbolic link planted where the agent edition's storage file goes (or where the main edition's
// would be) is not followed: the file it points at is left as it was, and so are the entries.
TEST_F(Storages, ALinkInPlaceOfAStorageFileIsNotFollowed) {
  const fs::path victim = t.path / "victim.localstorage";
  write_storage(victim, {{"victim.key", "kept"}});
  write_storage(main_file, {{"tervane.agent.admin-password", "v"}});
  fs::create_directories(agent_file.parent_path());
  fs::create_symlink(victim, agent_file);
  auto moved = move();
  ASSERT_FALSE(moved);
  EXPECT_NE(moved.error().find(kOrigin), std::string::npos) << moved.error();
  EXPECT_EQ(read_storage(victim), (Entries{{"victim.key", "kept"}}));
  EXPECT_EQ(read_storage(main_file), (Entries{{"tervane.agent.admin-password", "v"}}));
  // A link among the main edition's files is passed over.
  fs::remove(agent_file);
  fs::remove(main_file);
  write_storage(victim, {{"tervane.agent.admin-tries", "3"}});
  fs::create_symlink(victim, main_file);
  EXPECT_EQ(move(), 0u);
  EXPECT_EQ(read_storage(victim).count("tervane.agent.admin-tries"), 1u);
  EXPECT_FALSE(fs::exists(agent_file));
}

}  // namespace
}  // namespace quil::web_storage
