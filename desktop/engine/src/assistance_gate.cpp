#include "quil/desktop/engine/assistance_gate.h"

#include <algorithm>

namespace quil::host {

namespace {

bool same_helper(const GateClaim& c, const std::array<uint8_t, 32>& viewer_key, std::string_view helper_email) {
  return c.viewer_key == viewer_key && c.helper_email == helper_email;
}

bool matches_in(AssistanceGate& g, GateState want, const std::array<uint8_t, 32>& viewer_key,
                std::string_view helper_email, bool is_agent, uint64_t now) {
  if (is_agent || g.closed.load()) return false;
  std::lock_guard lk(g.lock);
  return g.state == want && now < g.deadline && g.claim && same_helper(*g.claim, viewer_key, helper_email);
}

}  // namespace

uint8_t gate_state(AssistanceGate& g) {
  std::lock_guard lk(g.lock);
  return static_cast<uint8_t>(g.state);
}

std::optional<std::string> gate_claim(AssistanceGate& g, GateClaim claim, uint64_t now) {
  if (g.closed.load() || now >= g.deadline || claim.claim_id.empty() || claim.helper_email.empty())
    return "assistance-expired";
  std::lock_guard lk(g.lock);
  if (!g.claim) {
    if (g.state != GateState::Open) return "assistance-claimed";  // a close came in between
    g.claim = std::move(claim);
    g.state = GateState::Claimed;
    return std::nullopt;
  }
  const bool same = g.claim->claim_id == claim.claim_id && g.claim->viewer_key == claim.viewer_key &&
                    g.claim->helper_email == claim.helper_email;
  const bool holding =
      g.state == GateState::Claimed || g.state == GateState::Ready || g.state == GateState::Admitted;
  if (same && holding) return std::nullopt;
  return "assistance-claimed";
}

std::optional<std::string> gate_ready(AssistanceGate& g, const GateClaim& claim, uint64_t now) {
  std::lock_guard lk(g.lock);
  if (g.closed.load() || now >= g.deadline || !g.claim || g.claim->claim_id != claim.claim_id ||
      g.claim->viewer_key != claim.viewer_key || g.claim->helper_email != claim.helper_email ||
      g.state != GateState::Claimed)
    return "assistance-stale";
  g.state = GateState::Ready;
  return std::nullopt;
}

bool gate_matches_claimed(AssistanceGate& g, const std::array<uint8_t, 32>& viewer_key, std::string_view helper_email,
                          bool is_agent, uint64_t now) {
  return matches_in(g, GateState::Claimed, viewer_key, helper_email, is_agent, now);
}

bool gate_matches_ready(AssistanceGate& g, const std::array<uint8_t, 32>& viewer_key, std::string_view helper_email,
                        bool is_agent, uint64_t now) {
  return matches_in(g, GateState::Ready, viewer_key, helper_email, is_agent, now);
}

bool gate_admit(AssistanceGate& g, const std::array<uint8_t, 32>& viewer_key, std::string_view helper_email,
                uint64_t now) {
  std::lock_guard lk(g.lock);
  if (g.closed.load() || now >= g.deadline || g.state != GateState::Ready || !g.claim ||
      !same_helper(*g.claim, viewer_key, helper_email))
    return false;
  g.state = GateState::Admitted;
  return true;
}

void gate_close(AssistanceGate& g) {
  g.closed.store(true);
  std::lock_guard lk(g.lock);
  if (g.state != GateState::Ended) g.state = GateState::Closing;
}

void gate_end(AssistanceGate& g) {
  gate_close(g);
  std::lock_guard lk(g.lock);
  g.state = GateState::Ended;
}

bool gate_lease_eq(const Lease& a, const Lease& b) { return a == b; }

std::string gate_error_code(const std::optional<std::string>& error) {
  if (!error || error->size() > 127) return "assistance-stale";
  const bool plain = std::all_of(error->begin(), error->end(), [](char c) { return c == '-' || (c >= 'a' && c <= 'z'); });
  return plain ? *error : "assistance-stale";
}

tl::expected<LeaseFromReply, std::string> gate_lease_from_reply(const json::Value& data,
                                                                uint64_t connection_generation, bool owned,
                                                                std::optional<std::string> code, uint32_t own_pid) {
  const auto stale = tl::unexpected(std::string("assistance-stale"));
  static const json::Value null_value;
  const json::Value* lease_v = data.is_object() ? data.find("lease") : nullptr;
  auto lease = records::lease_from_json(lease_v ? *lease_v : null_value);
  if (!lease) return stale;
  const json::Value* prepared = data.is_object() ? data.find("prepared") : nullptr;
  if (!prepared || !prepared->is_bool()) return stale;
  const json::Value* ended = data.find("ended");
  if (!ended || !ended->is_bool()) return stale;
  const Lease& l = *lease;
  const bool zero_key = std::all_of(l.host_key.begin(), l.host_key.end(), [](uint8_t b) { return b == 0; });
  if (l.platform != "windows" || l.worker_boot.empty() || l.lease_id.empty() || l.pipe_generation == 0 ||
      l.name.size() > 4096 || (owned && l.client_pid != own_pid) || (prepared->as_bool() && zero_key))
    return stale;
  auto s = std::make_shared<ServiceLease>();
  s->lease = std::move(*lease);
  s->connection_generation = connection_generation;
  s->owned = owned;
  s->heartbeat.store(prepared->as_bool() && !ended->as_bool() && !code);
  return LeaseFromReply{std::move(code), std::move(s), ended->as_bool()};
}

}  // namespace quil::host
