#include "quil/desktop/engine/assistance_gate.h"

#include <gtest/gtest.h>

namespace quil::host {
namespace {

constexpr uint64_t kDeadline = 1000;

GateClaim claim_a() { return {"c-a", "ann@example.org", std::array<uint8_t, 32>{1}}; }
GateClaim claim_b() { return {"c-b", "bob@example.org", std::array<uint8_t, 32>{2}}; }
uint8_t st(GateState s) { return static_cast<uint8_t>(s); }

TEST(AssistanceGate, FreshGateRefusesEverythingButAClaim) {
  AssistanceGate g(kDeadline);
  EXPECT_EQ(gate_state(g), st(GateState::Open));
  EXPECT_EQ(gate_ready(g, claim_a(), 1), "assistance-stale");
  EXPECT_FALSE(gate_admit(g, claim_a().viewer_key, claim_a().helper_email, 1));
  EXPECT_FALSE(gate_matches_claimed(g, claim_a().viewer_key, claim_a().helper_email, false, 1));
  EXPECT_FALSE(gate_matches_ready(g, claim_a().viewer_key, claim_a().helper_email, false, 1));
}

TEST(AssistanceGate, WholeRoadOnceAndOnlyForTheClaimedHelper) {
  AssistanceGate g(kDeadline);
  EXPECT_EQ(gate_claim(g, claim_a(), 1), std::nullopt);
  EXPECT_EQ(gate_claim(g, claim_a(), 2), std::nullopt);  // the same claim again
  EXPECT_EQ(gate_claim(g, claim_b(), 2), "assistance-claimed");
  const auto& a = claim_a();
  EXPECT_TRUE(gate_matches_claimed(g, a.viewer_key, a.helper_email, false, 3));
  EXPECT_FALSE(gate_matches_claimed(g, a.viewer_key, a.helper_email, /*is_agent=*/true, 3));
  EXPECT_FALSE(gate_matches_claimed(g, claim_b().viewer_key, a.helper_email, false, 3));
  EXPECT_FALSE(gate_matches_claimed(g, a.viewer_key, "ann@example.org ", false, 3));
  EXPECT_EQ(gate_ready(g, claim_b(), 4), "assistance-stale");
  EXPECT_EQ(gate_ready(g, a, 4), std::nullopt);
  EXPECT_EQ(gate_ready(g, a, 4), "assistance-stale");  // no longer Claimed
  EXPECT_TRUE(gate_matches_ready(g, a.viewer_key, a.helper_email, false, 5));
  EXPECT_TRUE(gate_admit(g, a.viewer_key, a.helper_email, 5));
  EXPECT_FALSE(gate_admit(g, a.viewer_key, a.helper_email, 5));
  EXPECT_EQ(gate_state(g), st(GateState::Admitted));
  EXPECT_EQ(gate_claim(g, claim_a(), 6), std::nullopt);  // still the stored claim
  gate_end(g);
  gate_close(g);
  EXPECT_EQ(gate_state(g), st(GateState::Ended));
}

TEST(AssistanceGate, DeadlineAndCloseAreSeenFirst) {
  AssistanceGate g(kDeadline);
  EXPECT_EQ(gate_claim(g, claim_a(), kDeadline), "assistance-expired");
  EXPECT_EQ(gate_claim(g, GateClaim{"", "x", {}}, 1), "assistance-expired");
  EXPECT_EQ(gate_claim(g, GateClaim{"c", "", {}}, 1), "assistance-expired");
  EXPECT_EQ(gate_claim(g, claim_a(), kDeadline - 1), std::nullopt);
  EXPECT_FALSE(gate_matches_claimed(g, claim_a().viewer_key, claim_a().helper_email, false, kDeadline));

  AssistanceGate closed(kDeadline);
  gate_close(closed);
  EXPECT_EQ(gate_claim(closed, claim_a(), 1), "assistance-expired");
  EXPECT_EQ(gate_state(closed), st(GateState::Closing));
}

TEST(AssistanceGate, ErrorCodes) {
  const std::string k128(128, 'a');
  const std::pair<std::optional<std::string>, std::string> cases[] = {
      {"assistance-proof", "assistance-proof"}, {"Assistance", "assistance-stale"}, {"a b", "assistance-stale"},
      {"a_b", "assistance-stale"},              {"a1", "assistance-stale"},         {k128, "assistance-stale"},
      {std::nullopt, "assistance-stale"},       {"", ""},                           {std::string(127, 'z'), std::string(127, 'z')}};
  for (const auto& [in, out] : cases) EXPECT_EQ(gate_error_code(in), out) << (in ? *in : "(none)");
}

json::Value reply_data(const Lease& l, json::Value prepared, bool ended) {
  json::Value d = json::Object{};
  d.set("lease", lease_to_json(l));
  d.set("prepared", std::move(prepared));
  d.set("ended", ended);
  return d;
}

Lease good_lease() {
  Lease l;
  l.worker_boot = "b";
  l.lease_id = "c-1";
  l.authority_nonce[0] = 9;
  l.pipe_generation = 3;
  l.client_pid = 77;
  l.console_session = 1;
  l.host_key[5] = 1;
  l.name = "PC";
  l.platform = "windows";
  return l;
}

TEST(AssistanceGate, LeaseFromReply) {
  auto ok = gate_lease_from_reply(reply_data(good_lease(), true, false), 4, true, std::nullopt, 77);
  ASSERT_TRUE(ok);
  EXPECT_TRUE(ok->lease->heartbeat.load());
  EXPECT_FALSE(ok->ended);
  EXPECT_TRUE(gate_lease_eq(ok->lease->lease, good_lease()));
  auto with_code = gate_lease_from_reply(reply_data(good_lease(), true, false), 4, true, "assistance-indicator", 77);
  ASSERT_TRUE(with_code);
  EXPECT_FALSE(with_code->lease->heartbeat.load());
  EXPECT_EQ(with_code->code, "assistance-indicator");

  struct Case {
    const char* what;
    void (*change)(Lease&);
    json::Value prepared;
  };
  const Case bad[] = {
      {"platform", [](Lease& l) { l.platform = "Windows"; }, true},
      {"lease id", [](Lease& l) { l.lease_id.clear(); }, true},
      {"generation", [](Lease& l) { l.pipe_generation = 0; }, true},
      {"name", [](Lease& l) { l.name.assign(4097, 'n'); }, true},
      {"zero host key", [](Lease& l) { l.host_key = {}; }, true},
      {"other pid", [](Lease& l) { l.client_pid = 78; }, true},
      {"prepared as text", [](Lease&) {}, "true"},
  };
  for (const auto& c : bad) {
    Lease l = good_lease();
    c.change(l);
    EXPECT_EQ(gate_lease_from_reply(reply_data(l, c.prepared, false), 4, true, std::nullopt, 77).error(),
              "assistance-stale")
        << c.what;
  }
  Lease other = good_lease();
  other.console_session = 2;
  EXPECT_FALSE(gate_lease_eq(other, good_lease()));
}

}  // namespace
}  // namespace quil::host
