#include "quil/desktop/engine/host_stores.h"

#include <cstring>

#include <gtest/gtest.h>

#include "engine_fixture.h"
#include "quil/desktop/engine/blocked.h"

namespace quil::desktop {
namespace {

using test::EngineFixture;
using test::slurp;

std::string hex_key(size_t n) {
  char buf[65];
  snprintf(buf, sizeof buf, "%064zx", n);
  return buf;
}

Pair pair_of(size_t n) {
  return Pair{"p-k" + std::to_string(n), "k" + std::to_string(n), hex_key(1000 + n), hex_key(n + 1), "name", "dev",
              "2026-01-01T00:00:00Z"};
}

Block block_of(size_t n, std::optional<std::string> account = std::nullopt) {
  return Block{"b-k" + std::to_string(n), "k" + std::to_string(n), hex_key(n + 1), std::move(account), "dev",
               "2026-01-01T00:00:00Z", false};
}

template <class T>
std::string list_text(const std::vector<T>& list) {
  return json::to_text(list);
}

struct Stores : ::testing::Test {
  EngineFixture f;
  std::filesystem::path folder = *native_data_dir(f.app, "host");
  void write(const char* name, const std::string& text) { std::ofstream(folder / name, std::ios::binary) << text; }
};

TEST_F(Stores, PairsFileCases) {
  std::vector<Pair> three{pair_of(1), pair_of(2), pair_of(3)};
  Pair short_secret = pair_of(4);
  short_secret.secret.pop_back();  // 63 digits
  Pair later = pair_of(1);
  later.name = "later";
  std::vector<Pair> eighty_one;
  for (size_t i = 0; i < 81; ++i) eighty_one.push_back(pair_of(i));
  struct Case {
    const char* what;
    std::string text;
    size_t count;
    std::string first_name;
  } cases[] = {
      {"three", list_text(three), 3, "name"},
      {"63-digit secret dropped", list_text(std::vector<Pair>{pair_of(1), short_secret, pair_of(2)}), 2, "name"},
      {"repeated key: later content, earlier place", list_text(std::vector<Pair>{pair_of(1), pair_of(2), later}), 2,
       "later"},
      {"81 pairs: the first 80", list_text(eighty_one), 80, "name"},
      {"whitespace after", list_text(three) + " \r\n\t", 3, "name"},
  };
  for (const Case& c : cases) {
    write("pairs.json", c.text);
    auto pairs = native_load_pairs(folder);
    ASSERT_EQ(pairs.size(), c.count) << c.what;
    EXPECT_EQ(pairs[0].name, c.first_name) << c.what;
    EXPECT_EQ(pairs[0].key, "k" + std::to_string(c.what[0] == '8' ? 0 : 1)) << c.what;
  }
  std::filesystem::remove(folder / "pairs.json");
  EXPECT_TRUE(native_load_pairs(folder).empty());
  EXPECT_EQ(f.log().find("pairs"), std::string::npos) << "a missing file is not logged";
}

// A damaged file is set aside before anything can overwrite it, and the reason is logged.
TEST_F(Stores, DamagedFilesAreSetAsideAndLogged) {
  std::string no_since = json::to_text(pair_of(2));
  no_since = no_since.substr(0, no_since.find(",\"since\"")) + "}";
  const std::string texts[] = {list_text(std::vector<Pair>{pair_of(1)}) + " x",
                               "[" + json::to_text(pair_of(1)) + "," + no_since + "]", "{}", ""};
  for (const std::string& text : texts) {
    write("pairs.json", text);
    EXPECT_TRUE(native_load_pairs(folder).empty()) << text;
    EXPECT_FALSE(std::filesystem::exists(folder / "pairs.json")) << text;
    EXPECT_EQ(slurp(folder / "pairs.json.damaged"), text);
  }
  EXPECT_NE(f.log().find("pairs.json damaged ("), std::string::npos) << f.log();

  write("blocked.json", "[1]");
  EXPECT_TRUE(native_load_blocked(folder).empty());
  EXPECT_EQ(slurp(folder / "blocked.json.damaged"), "[1]");
  EXPECT_NE(f.log().find("blocked.json damaged ("), std::string::npos) << f.log();

  // The next save writes the list in memory; the damaged copy stays.
  HostState& h = f.host();
  host_with_main(h, [](MainState& m) { m.blocked = {block_of(1)}; });
  native_save_blocked(h);
  EXPECT_EQ(slurp(folder / "blocked.json"), list_text(std::vector<Block>{block_of(1)}));
  EXPECT_EQ(slurp(folder / "blocked.json.damaged"), "[1]");
}

TEST_F(Stores, UnreadableFilesLoadEmptyWithTheirLogLines) {
  std::filesystem::create_directory(folder / "pairs.json");
  std::filesystem::create_directory(folder / "blocked.json");
  EXPECT_TRUE(native_load_pairs(folder).empty());
  EXPECT_TRUE(native_load_blocked(folder).empty());
  const std::string log = f.log();
  EXPECT_NE(log.find("pairs unreadable ("), std::string::npos) << log;
  EXPECT_NE(log.find("): nobody comes back without «Принять»"), std::string::npos) << log;
  EXPECT_NE(log.find("blocked list unreadable ("), std::string::npos) << log;
}

TEST_F(Stores, BlockedFileCasesAndViews) {
  std::vector<Block> many;
  for (size_t i = 0; i < 1025; ++i) many.push_back(block_of(i));
  Block bad_key = block_of(5000);
  bad_key.viewer_pk = "abc";
  many.push_back(bad_key);
  write("blocked.json", list_text(many));
  auto blocked = native_load_blocked(folder);
  ASSERT_EQ(blocked.size(), 1024u);
  EXPECT_EQ(blocked.front().key, "k1");
  EXPECT_EQ(blocked.back().key, "k1024");

  write("blocked.json",
        R"([{"id":"b-a","key":"a","viewer_pk":")" + hex_key(1) +
            R"(","device":"d","since":"s"},{"id":"b-b","key":"b","viewer_pk":")" + hex_key(2) +
            R"(","account":null,"device":"d2","since":"s","reported":true},{"id":"b-c","key":"c","viewer_pk":")" +
            hex_key(3) + R"(","account":"Ann","device":"d3","since":"s"}])");
  blocked = native_load_blocked(folder);
  ASSERT_EQ(blocked.size(), 3u);
  EXPECT_FALSE(blocked[0].account);
  EXPECT_FALSE(blocked[0].reported);
  EXPECT_FALSE(blocked[1].account);
  EXPECT_EQ(blocked_list_view(blocked),
            (std::vector<BlockedViewer>{{"b-c", "Ann", "d3", "s", false},
                                        {"b-b", "d2", "d2", "s", true},
                                        {"b-a", "d", "d", "s", false}}));
  EXPECT_EQ(service_clone_text_list(blocked), (std::vector<std::string>{"a", "b", "c"}));
  // Account matching folds ASCII letters only.
  EXPECT_TRUE(host::blocked_matches(blocked, std::nullopt, std::string_view("aNN")));
  std::vector<Block> accented{block_of(1, "\xc3\x89mile")};  // "Émile"
  EXPECT_FALSE(host::blocked_matches(accented, std::nullopt, std::string_view("\xc3\xa9mile")));
  EXPECT_TRUE(host::blocked_matches(accented, std::nullopt, std::string_view("\xc3\x89MILE")));
  EXPECT_FALSE(host::blocked_matches(blocked, std::string_view(""), std::nullopt));

  EXPECT_EQ(pairs_returning_view({pair_of(1)}),
            (std::vector<ReturningViewer>{{"p-k1", "name", "dev", "2026-01-01T00:00:00Z"}}));
}

TEST_F(Stores, SetBlocksSavesDropsPairsAndEmitsOnlyOnChange) {
  HostState& h = f.host();
  host_with_main(h, [](MainState& m) {
    m.pairs = {pair_of(1), pair_of(2)};
    m.blocked = {block_of(7)};
  });
  // Equal after normalising (the bad entry goes): nothing saved, nothing emitted.
  Block bad = block_of(9);
  bad.viewer_pk = "abc";
  native_set_blocks(h, {block_of(7), bad});
  EXPECT_TRUE(f.recorder->events.empty());
  EXPECT_FALSE(std::filesystem::exists(folder / "blocked.json"));

  // Blocking a paired viewer removes its pair and rewrites pairs.json.
  native_set_blocks(h, {block_of(7), block_of(2)});
  EXPECT_EQ(slurp(folder / "blocked.json"), list_text(std::vector<Block>{block_of(7), block_of(2)}));
  EXPECT_EQ(slurp(folder / "pairs.json"), list_text(std::vector<Pair>{pair_of(1)}));
  ASSERT_EQ(f.recorder->events.size(), 1u);
  EXPECT_EQ(f.recorder->events[0], (std::pair<std::string, std::string>{"engine-blocked", "null"}));
  EXPECT_FALSE(f.recorder->emitted_under_lock);
  // No native host: discovery keys cannot be applied, which is logged.
  EXPECT_NE(f.log().find("discovery addressing could not be applied"), std::string::npos);

  native_add_block(h, block_of(1));
  EXPECT_EQ(slurp(folder / "pairs.json"), "[]");
  EXPECT_EQ(host_with_main(h, [](MainState& m) { return m.blocked.back().key; }), "k1");
  EXPECT_EQ(f.recorder->events.size(), 2u);
}

TEST_F(Stores, SaveFailureIsLoggedAndMemoryKept) {
  HostState& h = f.host();
  host_with_main(h, [](MainState& m) { m.pairs = {pair_of(1)}; });
  std::filesystem::create_directory(folder / "pairs.json.tmp");
  native_save_pairs(h);
  EXPECT_NE(f.log().find("pairs not saved: "), std::string::npos);
  EXPECT_EQ(host_with_main(h, [](MainState& m) { return m.pairs.size(); }), 1u);
}

TEST_F(Stores, EventsQueuedUnderTheMainLockAreEmittedAfterIt) {
  HostState& h = f.host();
  host_with_main(h, [](MainState& m) {
    m.queue_event("engine-host", "{}");
    m.queue_event("engine-access-policy", "{\"revision\":1}");
  });
  ASSERT_EQ(f.recorder->events.size(), 2u);
  EXPECT_EQ(f.recorder->events[1].first, "engine-access-policy");
  EXPECT_FALSE(f.recorder->emitted_under_lock);
}

TEST_F(Stores, SettingsFileCases) {
  struct Case {
    const char* what;
    std::optional<std::string> text;  // none: no file
    bool accept, agents;
    std::vector<std::string> viewers;
    std::optional<std::string> mode;
    const char* log;  // expected log line start, or null
  } cases[] = {
      {"no file", std::nullopt, true, true, {}, std::nullopt, nullptr},
      {"only accept false", R"({"accept_requests":false})", false, true, {}, std::nullopt, nullptr},
      {"unknown member", R"({"x":1,"accept_requests":true,"known_viewers":["v"]})", true, true, {"v"}, std::nullopt,
       nullptr},
      {"array form", R"( [true,["a","b"],"rotating",false])", true, false, {"a", "b"}, "rotating", nullptr},
      {"null mode", R"({"accept_requests":true,"address_mode":null})", true, true, {}, std::nullopt, nullptr},
      {"other mode kept", R"({"accept_requests":true,"address_mode":"weekly"})", true, true, {}, "weekly", nullptr},
      {"no accept_requests", R"({"allow_agents":false})", false, true, {}, std::nullopt, "settings damaged ("},
      {"repeated member", R"({"accept_requests":true,"accept_requests":true})", false, true, {}, std::nullopt,
       "settings damaged ("},
      {"wrong type", R"({"accept_requests":1})", false, true, {}, std::nullopt, "settings damaged ("},
      {"trailing text", R"({"accept_requests":true} x)", false, true, {}, std::nullopt, "settings damaged ("},
  };
  for (const Case& c : cases) {
    std::filesystem::remove(folder / "settings.json");
    if (c.text) write("settings.json", *c.text);
    const size_t before = f.log().size();
    host::Settings s = host_settings_load(folder);
    EXPECT_EQ(s.accept_requests, c.accept) << c.what;
    EXPECT_EQ(s.allow_agents, c.agents) << c.what;
    EXPECT_EQ(s.known_viewers, c.viewers) << c.what;
    EXPECT_EQ(s.address_mode, c.mode) << c.what;
    const std::string logged = f.log().substr(before);
    if (c.log) {
      EXPECT_NE(logged.find(c.log), std::string::npos) << c.what;
      EXPECT_NE(logged.find("): requests off until switched on"), std::string::npos) << c.what;
    } else {
      EXPECT_TRUE(logged.empty()) << c.what << ": " << logged;
    }
  }
  std::filesystem::remove(folder / "settings.json");
  std::filesystem::create_directory(folder / "settings.json");
  EXPECT_FALSE(host_settings_load(folder).accept_requests);
  EXPECT_NE(f.log().find("settings unreadable ("), std::string::npos);
}

TEST_F(Stores, SettingsSaveWritesNothingWithoutANativeHost) {
  HostState& h = f.host();
  EXPECT_TRUE(host_settings_save(h));
  EXPECT_FALSE(std::filesystem::exists(folder / "settings.json"));
}

TEST_F(Stores, IncomingFillAndBlockRecord) {
  HostState& h = f.host();
  IncomingRequest r;
  r.req = "r1";
  r.request = json::Value(std::string("head"));
  std::strcpy(r.info.viewer_name, "Ann's PC");
  std::memcpy(r.info.fingerprint, "abcd-ef01-2345\0\0\0\0", 19);
  r.info.viewer_key[0] = 0xAB;
  r.info.extra_len = 1000;  // counted as 256
  r.info.dialed = 123456789;
  r.ticket = host::VerifiedTicket{"Ann", 30, false};
  host_with_main(h, [&](MainState& m) {
    EXPECT_FALSE(incoming_block_record(m));
    m.queue.push_back(r);
    native_incoming_fill(m);
    EXPECT_EQ(m.head_req, "r1");
    EXPECT_EQ(m.viewer_device, "Ann's PC");
    EXPECT_EQ(m.viewer_fingerprint, "abcd-ef01-2345");
    ASSERT_TRUE(m.ticket_material);
    EXPECT_EQ(m.ticket_material->bytes.size(), 256u);
    auto rec = incoming_block_record(m);
    ASSERT_TRUE(rec);
    EXPECT_EQ(rec->block.id, "b-abcd-ef01-2345");
    EXPECT_EQ(rec->block.account, "Ann");
    EXPECT_EQ(rec->block.viewer_pk.substr(0, 4), "ab00");

    // Queue emptied with an answered request: the viewer fields stay.
    m.answered = r;
    m.queue.clear();
    native_incoming_fill(m);
    EXPECT_FALSE(m.head_req);
    EXPECT_EQ(m.viewer_device, "Ann's PC");
    // Without one: cleared.
    m.answered.reset();
    native_incoming_fill(m);
    EXPECT_TRUE(m.viewer_device.empty());
    EXPECT_FALSE(m.ticket_material);
    EXPECT_FALSE(m.viewer_ticket);
  });
}

TEST(RunningHost, AnswersByTheHostSlotAndTheAssistance) {
  EngineFixture f;
  Engine engine(f.app);
  EXPECT_EQ(native_running_host(engine).error(), "the host is not started");
  HostState& h = f.host();
  engine.host.with([&](auto& slot) {
    slot = std::make_unique<RunningHost>();
    slot->state = &h;
  });
  EXPECT_EQ(*native_running_host(engine), &h);
  engine.assistance_starting = true;
  EXPECT_EQ(native_running_host(engine).error(), "temporary_identity_busy");
}

}  // namespace
}  // namespace quil::desktop
