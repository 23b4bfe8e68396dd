// The blocked-list commands' bodies on the in-process route: the running host's list, or the host
// folder's blocked.json when no host runs in this process.
#include "quil/desktop/engine/host_route.h"

#include <gtest/gtest.h>

#include "engine_fixture.h"
#include "quil/desktop/engine/blocked.h"

namespace quil::desktop {
namespace {

using test::EngineFixture;
using test::slurp;

Block block(std::string key, std::optional<std::string> account = std::nullopt, std::string pk = "") {
  if (pk.empty()) pk = std::string(64, 'a');
  return Block{"b-" + key, key, pk, std::move(account), "device " + key, "2026-12-01T10:00:00Z", false};
}

std::string hex64(unsigned n) {
  char buf[65];
  std::snprintf(buf, sizeof buf, "%064x", n);
  return buf;
}

std::vector<std::string> keys(const std::vector<Block>& list) {
  std::vector<std::string> out;
  for (const Block& b : list) out.push_back(b.key);
  return out;
}

struct BlockedCommands : ::testing::Test {
  EngineFixture f;
  Engine engine{f.app};
  std::vector<std::string> owners_checked;
  BookOwnerCheck ok = [this](std::string_view owner) -> tl::expected<std::string, std::string> {
    owners_checked.emplace_back(owner);
    return std::string("acct-1");
  };
  std::filesystem::path file() { return f.app.data_dir / "engine" / "host" / "blocked.json"; }
  size_t blocked_events() {
    std::lock_guard l(f.recorder->m);
    return size_t(std::count_if(f.recorder->events.begin(), f.recorder->events.end(),
                                [](auto& e) { return e.first == "engine-blocked"; }));
  }
  HostState& run_host() {
    HostState& h = f.host();
    engine.host.with([&](auto& slot) {
      slot = std::make_unique<RunningHost>();
      slot->state = &h;
    });
    return h;
  }
};

TEST_F(BlockedCommands, WithoutAHostTheFileHoldsTheNormalisedList) {
  const std::optional<std::string> owner = "inst-1-7";
  // Refusals change nothing.
  EXPECT_EQ(host_set_blocks(engine, std::nullopt, {block("k1")}, ok).error(), "unauthorized");
  EXPECT_EQ(host_set_blocks(engine, owner, {block("k1")}, [](std::string_view) -> tl::expected<std::string, std::string> {
              return tl::unexpected(std::string("busy"));
            }).error(),
            "busy");
  EXPECT_EQ(host_blocks_export(engine, std::nullopt, ok).error(), "unauthorized");
  EXPECT_FALSE(std::filesystem::exists(file()));
  // Listing and unblocking need a running host.
  EXPECT_EQ(host_blocked_view(engine).error(), "the host is not started");
  EXPECT_EQ(host_unblock(engine, "b-k1").error(), "the host is not started");

  // 1030 good entries with distinct keys, a later entry with the key of the first kept one, and two
  // bad viewer keys: the last 1024 stay, the repeated key moves to the end, the bad ones go.
  std::vector<Block> entries;
  for (unsigned i = 0; i < 1030; ++i) entries.push_back(block("k" + std::to_string(i), std::nullopt, hex64(i + 1)));
  entries.push_back(block("k10", "acct-9", hex64(99'999)));
  entries.push_back(block("short", std::nullopt, std::string(63, 'a')));
  entries.push_back(block("nothex", std::nullopt, std::string(63, 'a') + "g"));
  ASSERT_TRUE(host_set_blocks(engine, owner, entries, ok));
  ASSERT_TRUE(std::filesystem::exists(file()));
  auto exported = host_blocks_export(engine, owner, ok);
  ASSERT_TRUE(exported) << exported.error();
  ASSERT_EQ(exported->size(), 1024u);
  EXPECT_EQ(exported->front().key, "k6");  // k0..k5 made room
  EXPECT_EQ(exported->back().key, "k10");
  EXPECT_EQ(exported->back().account, std::optional<std::string>("acct-9"));
  EXPECT_EQ(std::count_if(exported->begin(), exported->end(), [](const Block& b) { return b.key == "k10"; }), 1);
  EXPECT_EQ(owners_checked, (std::vector<std::string>{"inst-1-7", "inst-1-7"}));
  EXPECT_EQ(blocked_events(), 0u) << "no host: no event";

  // A damaged file reads as an empty list.
  std::ofstream(file()) << "[";
  EXPECT_EQ(host_blocks_export(engine, owner, ok)->size(), 0u);
}

TEST_F(BlockedCommands, RunningHostListsNewestFirstAndExportsInStoredOrder) {
  run_host();
  const std::optional<std::string> owner = "inst-1-7";
  EXPECT_EQ(host_blocked_view(engine)->size(), 0u);
  EXPECT_EQ(host_blocks_export(engine, owner, ok)->size(), 0u);
  ASSERT_TRUE(host_set_blocks(engine, owner, {block("A", "acct-a"), block("B")}, ok));
  EXPECT_EQ(blocked_events(), 1u);
  auto shown = host_blocked_view(engine);
  ASSERT_TRUE(shown);
  ASSERT_EQ(shown->size(), 2u);
  EXPECT_EQ((*shown)[0], (BlockedViewer{"b-B", "device B", "device B", "2026-12-01T10:00:00Z", false}));
  EXPECT_EQ((*shown)[1], (BlockedViewer{"b-A", "acct-a", "device A", "2026-12-01T10:00:00Z", false}));
  EXPECT_EQ(keys(*host_blocks_export(engine, owner, ok)), (std::vector<std::string>{"A", "B"}));
  const std::string saved = slurp(file());
  EXPECT_EQ(keys(host::blocked_from_text(saved)), (std::vector<std::string>{"A", "B"}));

  // The same list again changes nothing and says nothing.
  ASSERT_TRUE(host_set_blocks(engine, owner, {block("A", "acct-a"), block("B")}, ok));
  EXPECT_EQ(blocked_events(), 1u);
  // An unknown id: nothing changes, the file is not written.
  std::filesystem::remove(file());
  EXPECT_TRUE(host_unblock(engine, "b-nobody"));
  EXPECT_FALSE(std::filesystem::exists(file()));
  EXPECT_EQ(host_blocked_view(engine)->size(), 2u);
  // A known one goes, and the file follows.
  EXPECT_TRUE(host_unblock(engine, "b-A"));
  EXPECT_EQ(keys(*host_blocks_export(engine, owner, ok)), std::vector<std::string>{"B"});
  EXPECT_EQ(keys(host::blocked_from_text(slurp(file()))), std::vector<std::string>{"B"});

  // During a remote-help session every command refuses.
  engine.assistance_starting = true;
  EXPECT_EQ(host_blocked_view(engine).error(), "temporary_identity_busy");
  EXPECT_EQ(host_set_blocks(engine, owner, {}, ok).error(), "temporary_identity_busy");
  EXPECT_EQ(host_blocks_export(engine, owner, ok).error(), "temporary_identity_busy");
  engine.assistance_starting = false;
}

}  // namespace
}  // namespace quil::desktop
