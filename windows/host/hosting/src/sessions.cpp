// Viewer sessions: what the worker records when the engine's session comes up or ends, the pair
// decision that follows the person's answer, and the AI agent's name.
#include <algorithm>
#include <cstring>

#include "quil/base/base64.h"
#include "quil/base/hex.h"
#include "quil/host/hosting/hosting.h"
#include "quil/host/hosting/texts.h"
#include "quil/host/worker_log.h"
#include "quil/host/worker_state.h"
#include "quil/records/host/session_events.h"

namespace quil::host {
namespace {

enum class PairDecision { none, keep, store, forget };

const std::vector<std::string> kDefaultPerms{"view", "input", "clipboard"};

std::string dialed_text(uint64_t dialed) { return dialed == 0 ? std::string() : std::to_string(dialed); }

bool text_member_is(const json::Value& event, std::string_view name, std::string_view want) {
  const json::Value* v = event.find(name);
  return v && v->is_string() && v->as_string() == want;
}

uint32_t minute_now() {
  const uint64_t m = wall_now_s() / 60;
  return m > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<uint32_t>(m);
}

bool same_viewer(const RequestInfo& a, const RequestInfo& b) {
  const auto clamp = [](uint32_t n) { return std::min<uint32_t>(n, 256); };
  return std::memcmp(a.viewer_key, b.viewer_key, 32) == 0 && clamp(a.extra_len) == clamp(b.extra_len) &&
         std::memcmp(a.extra_data, b.extra_data, clamp(a.extra_len)) == 0 && a.dialed == b.dialed &&
         std::strncmp(a.code, b.code, sizeof a.code) == 0 && a.password_login == b.password_login;
}

void session_down(WorkerState& w) {
  {
    std::lock_guard g(w.bridge_lock);
    bridge_session_forget(w.bridge);
  }
  // A device grant's limits last exactly one session.
  if (auto borrow = w.engine_gate.borrow()) {
    w.engine_ops->set_input_allowed(borrow->engine(), 1);
    w.engine_ops->set_clipboard_allowed(borrow->engine(), 1);
  }
  bridge_send_status(w);
}

void store_pair(WorkerState& w) {
  auto borrow = w.engine_gate.borrow();
  if (!borrow) return;
  uint8_t pair_key[32], peer_key[32];
  if (w.engine_ops->pair_material(w.engine_ops->endpoint(borrow->engine()), pair_key, peer_key) != 0) return;
  bool stored = false;
  {
    std::lock_guard g(w.bridge_lock);
    BridgeState& b = w.bridge;
    Pair p;
    p.key = b.session_info ? worker_cstr_field_to_string(b.session_info->fingerprint,
                                                         std::min<size_t>(16, sizeof b.session_info->fingerprint))
                           : std::string();
    p.id = "p-" + p.key;
    p.viewer_pk = hex_encode(peer_key, 32);
    p.secret = hex_encode(pair_key, 32);
    p.device = b.head_viewer_device;
    p.name = b.answer_viewer_name ? *b.answer_viewer_name : p.device;
    p.since = utc_time_text(wall_now_s());
    size_t address_keys = 0;
    for (const Pair& q : b.pairs)
      if (pairs_parse_key_hex(q.secret)) ++address_keys;
    const bool room = pairs_contains_key(b.pairs, p.key) || address_keys < kMaxPairs;
    if (room && pairs_upsert(b.pairs, std::move(p))) {
      bridge_pairs_changed(b);
      ++b.unsaved_pair_changes;
      stored = true;
    }
  }
  secure_zero(pair_key, sizeof pair_key);
  if (stored) {
    bridge_pairs_save(w);
    bridge_send_control(w, "pair", w.app_version);
  } else {
    main_log(std::to_string(kMaxPairs) + ", computers are allowed back already: no more");
  }
}

}  // namespace

void bridge_session_forget(BridgeState& b) {
  b.session_info.reset();
  b.auto_grant.reset();
  b.session.reset();
  b.answer_event.reset();
  b.answer_perms.reset();
  b.answer_viewer_name.reset();
  b.answer_remember.reset();
  b.head_viewer_device.clear();
  b.head_key.clear();
}

bool answer_matches_session(const json::Value& event, const RequestInfo& in) {
  if (in.password_login != 0) return false;
  return text_member_is(event, "sas", worker_cstr_field_to_string(in.code, sizeof in.code)) &&
         text_member_is(event, "viewer_pk", base64_encode(std::span<const uint8_t>(in.viewer_key, 32))) &&
         text_member_is(event, "ticket", request_data_base64(in.extra_data, in.extra_len)) &&
         text_member_is(event, "dialed", dialed_text(in.dialed));
}

void bridge_on_session(void* user, int up) {
  auto* wp = static_cast<WorkerState*>(user);
  if (!wp) return;
  WorkerState& w = *wp;
  const EngineOps& ops = *w.engine_ops;
  std::optional<RequestInfo> info_new;
  if (up) {
    if (auto borrow = w.engine_gate.borrow()) {
      RequestInfo info{};
      if (ops.request_info(borrow->engine(), &info) == 0) info_new = info;
    }
  }
  if (w.temporary) {
    if (up) {
      std::string address;
      {
        std::lock_guard g(w.bridge_lock);
        address = w.bridge.current_address;
      }
      const auto& admit = w.temporary_hooks.session_admit;
      if (!info_new || !admit || !admit(&*info_new, address)) {
        if (HostEngine* e = w.engine_handle.load()) ops.end_session(e);
        return;
      }
    } else if (w.temporary_hooks.session_down) {
      w.temporary_hooks.session_down();
    }
  }
  uint64_t epoch = 0;
  if (up) {
    if (HostEngine* e = w.engine_handle.load()) epoch = ops.current_session(ops.endpoint(e));
  }
  std::unique_lock g(w.bridge_lock);
  BridgeState& b = w.bridge;
  b.session_up = up != 0;
  if (!up) {
    g.unlock();
    session_down(w);
    return;
  }
  // Every queued request is over: the viewers are told "busy", in queue order. The engine brings
  // an accepted request's session up inside the answer, before it reports the request's outcome;
  // that request ends as its outcome says ("cancelled"), not as one pushed aside by the session.
  const json::Value* answered = b.answer_event ? b.answer_event->find("req") : nullptr;
  for (const auto& p : b.pending) {
    b.pending_floor = std::max(b.pending_floor, p.id);
    if (const json::Value* r = p.event.find("req"); r && r->is_string()) {
      json::Value gone;
      gone.set("t", "incoming_gone");
      gone.set("req", r->as_string());
      gone.set("reason", answered && *answered == *r ? "cancelled" : "busy");
      bridge_send_event(w, gone);
    }
  }
  b.pending.clear();
  b.head_req.reset();
  b.head_event.reset();
  b.session_info = info_new;
  std::optional<AutoGrant> grant = std::move(b.auto_grant);
  b.auto_grant.reset();
  if (grant && b.session_info && same_viewer(grant->info, *b.session_info)) {
    b.answer_perms = grant->perms;
    b.answer_viewer_name = grant->name;
    b.answer_remember.reset();
    b.head_key.clear();
  } else if (!b.session_info || !b.answer_event || !answer_matches_session(*b.answer_event, *b.session_info)) {
    b.answer_perms.reset();
    b.answer_remember.reset();
    b.answer_viewer_name.reset();
    b.head_key.clear();
  }
  b.answer_event.reset();
  std::string ticket, viewer_pk, dialed;
  std::optional<SecurityNote> password_note;
  if (b.session_info) {
    const RequestInfo& in = *b.session_info;
    std::string name = worker_cstr_field_to_string(in.viewer_name, sizeof in.viewer_name);
    if (!name.empty()) b.head_viewer_device = name;
    if (b.head_viewer_device.empty())
      b.head_viewer_device = worker_cstr_field_to_string(in.fingerprint, std::min<size_t>(16, sizeof in.fingerprint));
    ticket = request_data_base64(in.extra_data, in.extra_len);
    viewer_pk = base64_encode(std::span<const uint8_t>(in.viewer_key, 32));
    dialed = dialed_text(in.dialed);
    // A session the permanent password let in: the app's security history keeps who it was.
    if (in.password_login != 0) {
      password_note = SecurityNote{"password_session", std::nullopt, std::nullopt};
      if (!b.head_viewer_device.empty()) password_note->subject = b.head_viewer_device;
      if (in.viewer_id != 0) password_note->address = std::to_string(in.viewer_id);
      // The session is up: the address it came from answered.
      if (std::string from = worker_cstr_field_to_string(in.address, sizeof in.address); !from.empty())
        password_note->from = std::move(from);
      if (std::string key = worker_cstr_field_to_string(in.fingerprint, std::min<size_t>(16, sizeof in.fingerprint));
          !key.empty())
        password_note->key = std::move(key);
    }
  }
  const std::string key = std::exchange(b.head_key, std::string());
  const std::optional<bool> remember = std::exchange(b.answer_remember, std::nullopt);
  PairDecision decision = PairDecision::none;
  if (b.answer_perms && b.address_rotating && !key.empty()) {
    const bool by_pair = b.session_info && pairs_find_by_address(b.pairs, key, b.session_info->dialed, minute_now());
    if (remember == true)
      decision = by_pair ? PairDecision::keep : PairDecision::store;
    else if (remember == false)
      decision = pairs_contains_key(b.pairs, key) ? PairDecision::forget : PairDecision::none;
  }
  bool save_settings = false;
  if (b.answer_perms && !key.empty() &&
      std::find(b.known_viewers.begin(), b.known_viewers.end(), key) == b.known_viewers.end()) {
    b.known_viewers.push_back(key);
    save_settings = true;
  }
  const std::vector<std::string> perms = b.answer_perms ? *b.answer_perms : kDefaultPerms;
  b.answer_perms.reset();
  json::Value s;
  s.set("viewer_name", b.answer_viewer_name ? json::Value(*b.answer_viewer_name) : json::Value());
  s.set("viewer_device", b.head_viewer_device);
  s.set("since", utc_time_text(wall_now_s()));
  s.set("epoch", std::to_string(epoch));
  {
    std::lock_guard i(w.instance_lock);
    s.set("instance", w.endpoint_instance);
  }
  json::Array perm_values;
  for (const auto& p : perms) perm_values.emplace_back(p);
  s.set("perms", std::move(perm_values));
  s.set("control", std::find(perms.begin(), perms.end(), "input") != perms.end());
  s.set("agent", false);
  s.set("ticket", ticket);
  s.set("viewer_pk", viewer_pk);
  s.set("dialed", dialed);
  b.session = std::move(s);
  const bool rotating_shown =
      b.reported_rotation == Rotation::unknown ? b.address_rotating : b.reported_rotation == Rotation::rotating;
  g.unlock();

  if (save_settings) bridge_settings_save(w);
  switch (decision) {
    case PairDecision::keep:
      main_log("came back by its pair: the pair stays as it was");
      break;
    case PairDecision::store:
      if (!w.temporary) store_pair(w);
      break;
    case PairDecision::forget: {
      bool changed;
      {
        std::lock_guard g2(w.bridge_lock);
        changed = pairs_remove_key(w.bridge.pairs, key);
        if (changed) {
          bridge_pairs_changed(w.bridge);
          ++w.bridge.unsaved_pair_changes;
        }
      }
      if (changed) {
        bridge_pairs_save(w);
        bridge_send_control(w, "pair", "");
      }
      break;
    }
    case PairDecision::none:
      break;
  }
  bridge_send_control(w, "address", rotating_shown ? "rotating" : "fixed");
  bridge_send_status(w);
  if (password_note) bridge_send_event(w, security_note_event(*password_note));
}

int bridge_on_agent_name(void* user, const char* name) {
  auto* w = static_cast<WorkerState*>(user);
  if (!w) return 0;
  const std::string text = worker_cstr_to_string(name);
  {
    std::lock_guard g(w->bridge_lock);
    if (w->bridge.session) w->bridge.session->set("agent_name", text);
  }
  bridge_send_status(*w);
  return 0;
}

}  // namespace quil::host
