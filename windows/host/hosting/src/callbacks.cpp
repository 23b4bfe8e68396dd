// The engine's status, admission and approve callbacks (engine threads, possibly under the engine's
// lock): they take the bridge lock only to read or change the bridge state and send after releasing it.
#include <cctype>
#include <cstring>

#include "quil/base/base64.h"
#include "quil/base/hex.h"
#include "quil/host/commands.h"
#include "quil/host/hosting/hosting.h"
#include "quil/host/hosting/texts.h"
#include "quil/host/worker_state.h"
#include "quil/records/host/session_events.h"

namespace quil::host {
namespace {

WorkerState* worker_of(void* user) { return static_cast<WorkerState*>(user); }

std::vector<std::string_view> words_of(std::string_view text) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    size_t start = i;
    while (i < text.size() && !std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    if (i > start) out.push_back(text.substr(start, i - start));
  }
  return out;
}

}  // namespace

bool returning_pair(const BridgeState& b, const RequestInfo& in, uint64_t now_s) {
  if (!b.address_rotating || in.dialed == 0 || in.password_login != 0) return false;
  const std::string key = worker_cstr_field_to_string(in.fingerprint, std::min<size_t>(16, sizeof in.fingerprint));
  const auto minute = static_cast<uint32_t>(std::min<uint64_t>(now_s / 60, 0xFFFFFFFFu));
  return pairs_is_returning(b.pairs, key, hex_encode(in.viewer_key, sizeof in.viewer_key), in.dialed, minute);
}

AddressReport parse_address_report(std::string_view text) {
  AddressReport r;
  const auto words = words_of(text);
  if (!words.empty()) {
    for (char c : words[0])
      if (c >= '0' && c <= '9') r.address.push_back(c);
    if (r.address.find_first_not_of('0') == std::string::npos) r.address.clear();
  }
  if (words.size() > 1) {
    if (auto n = plus_decimal_u64(words[1]); n && *n != 0) r.rotates_at_ms = *n;
  }
  return r;
}

void bridge_on_engine_status(void* user, uint32_t kind, const char* text_in) {
  WorkerState* w = worker_of(user);
  if (!w) return;
  const std::string text = worker_cstr_to_string(text_in);
  if (kind == KVX_HOST_EVENT_PAD_DRIVER) {
    json::Value n;
    n.set("t", "notice");
    n.set("what", "pad-installed");
    bridge_send_event(*w, n);
    return;
  }
  // What the app keeps in this computer's security history, and how a session ended, as the engine
  // words it (the session's status went out when it went down).
  if (kind == KVX_STATUS_REFUSED) {
    if (auto note = security_note_of_refusal(text)) bridge_send_event(*w, security_note_event(*note));
    return;
  }
  if (kind == KVX_STATUS_ENDED) {
    SessionEnd end;
    if (const std::string_view reason = engine_end_reason(text); !reason.empty()) end.reason = std::string(reason);
    bridge_send_event(*w, session_end_event(end));
    return;
  }
  if (kind != KVX_STATUS_REGISTERED && kind != KVX_STATUS_RV_LOST && kind != KVX_STATUS_ADDRESS &&
      kind != KVX_STATUS_RV_RTT)
    return;
  {
    std::lock_guard g(w->bridge_lock);
    BridgeState& b = w->bridge;
    if (kind == KVX_STATUS_REGISTERED) {
      b.engine_online = true;
      std::string digits;
      for (char c : text)
        if (c >= '0' && c <= '9') digits.push_back(c);
      if (!digits.empty()) b.permanent_id = digits;
    } else if (kind == KVX_STATUS_RV_LOST) {
      b.engine_online = false;
      b.rv_rtt_ms.reset();
    } else if (kind == KVX_STATUS_RV_RTT) {
      const std::optional<uint64_t> ms = plus_decimal_u64(text);
      b.rv_rtt_ms.reset();
      if (ms && *ms <= UINT32_MAX) b.rv_rtt_ms = static_cast<uint32_t>(*ms);
    } else {
      AddressReport r = parse_address_report(text);
      b.current_address = r.address;
      if (r.address.empty())
        b.reported_rotation = Rotation::unknown;
      else
        b.reported_rotation = r.rotates_at_ms ? Rotation::rotating : Rotation::fixed;
      b.address_rotates_at.reset();
      if (r.rotates_at_ms) b.address_rotates_at = utc_time_text(*r.rotates_at_ms / 1000 + (*r.rotates_at_ms % 1000 != 0));
    }
    if (b.engine_starting) {
      b.engine_report_held = true;
      return;
    }
  }
  bridge_send_status(*w);
}

int bridge_on_admission(void* user, const RequestInfo* request) {
  WorkerState* w = worker_of(user);
  if (!w || !request) return -1;
  if (w->temporary) {
    std::string address;
    {
      std::lock_guard g(w->bridge_lock);
      address = w->bridge.current_address;
    }
    const auto& admit = w->temporary_hooks.admit_request;
    return admit && admit(*request, address) ? 0 : -1;
  }
  return bridge_admission_check(*w, *request);
}

int bridge_incoming_event(void* user, const RequestEntry* record) {
  WorkerState* w = worker_of(user);
  if (!w || !record) return 0;
  const uint64_t now_us = clock_now_us();
  const uint64_t now_ms = wall_now_ms();
  const RequestInfo& in = record->info;
  const std::string key = worker_cstr_field_to_string(in.fingerprint, std::min<size_t>(16, sizeof in.fingerprint));
  std::optional<json::Value> head;
  {
    std::unique_lock g(w->bridge_lock);
    BridgeState& b = w->bridge;
    IncomingFacts facts;
    facts.worker_generation = w->worker_generation;
    facts.paired = !key.empty() && pairs_contains_key(b.pairs, key);
    if (key.empty())
      facts.first_contact = true;
    else if (std::find(b.known_viewers.begin(), b.known_viewers.end(), key) != b.known_viewers.end())
      facts.first_contact = false;
    else
      facts.first_contact = !facts.paired;
    json::Value event = incoming_event_build(*record, facts, now_us, now_ms);
    if (w->temporary) {
      event.set("temporary", true);
      event.set("remember_allowed", false);
      event.set("assistance_id", nullptr);
      event.set("helper_email", nullptr);
      event.set("helper_verified", false);
      if (w->temporary_hooks.incoming_members) w->temporary_hooks.incoming_members(event, in, b.current_address);
    }
    const bool was_empty = b.pending.empty();
    if (pending_push(b, PendingRequest{std::move(event), record->request_id})) {
      if (was_empty) bridge_publish_head(b);
      head = pending_head_event(b);
    }
  }
  if (head) {
    bridge_send_event(*w, *head);
    bridge_send_status(*w);
  }
  return -1;  // the engine keeps the request and tells the viewer to wait for the person
}

}  // namespace quil::host
