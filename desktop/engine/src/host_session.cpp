// The hosted session's bookkeeping: which request it answers, its permissions, the pair stored or
// revoked after "remember", a blocked account ended, and the viewer's "pair" and "address" messages.
#include <algorithm>
#include <cstring>

#include <korvex/engine.h>

#include "quil/base/hex.h"
#include "quil/base/json/lossy.h"
#include "quil/desktop/engine/access_policy.h"
#include "quil/desktop/engine/assistance_record.h"
#include "quil/desktop/engine/blocked.h"
#include "quil/desktop/engine/host.h"
#include "quil/desktop/engine/host_stores.h"
#include "quil/desktop/engine/incoming.h"

namespace quil::desktop {
namespace {

std::string field_up_to_nul(const char* text, size_t room) {
  return json::lossy_utf8(std::string_view(text, std::find(text, text + room, '\0') - text));
}

std::string_view request_data(const RequestInfo& i) {
  return std::string_view(reinterpret_cast<const char*>(i.extra_data), std::min<size_t>(i.extra_len, sizeof i.extra_data));
}

class EngineSessionCalls final : public NativeSessionCalls {
public:
  explicit EngineSessionCalls(HostEngine* h) : h_(h) {}
  bool request_info(RequestInfo& out) override { return host_request_info(h_, &out) == 0; }
  uint64_t current_id() override { return sess_current_id(host_endpoint(h_)); }
  bool pair_material(Key32& secret, Key32& viewer_key) override {
    return sess_pair_material(host_endpoint(h_), secret.data(), viewer_key.data()) == 0;
  }
  void send_control(const char* name, const char* value) override { sess_send_control(host_endpoint(h_), name, value); }
  void end_session() override { host_end_session(h_); }
  void allow_input_and_clipboard() override {
    host_set_input_allowed(h_, 1);
    host_set_clipboard_allowed(h_, 1);
  }

private:
  HostEngine* h_;
};

enum class PairOutcome { none, returning, store, revoke };

// A remote-help host's session is the helper's whom the person accepted: a verified ticket of a
// person (not an agent) whose key and name the gate lets from ready to admitted.
bool assistance_session_admitted(HostState& h, const std::optional<RequestInfo>& desc) {
  if (!desc) return false;
  std::optional<host::VerifiedTicket> ticket;
  {
    std::lock_guard lock(h.lock);
    if (auto verified = incoming_verify_request(h.main, *desc, native_unix_now())) ticket = *verified;
  }
  if (!ticket || ticket->agent) return false;
  return host::gate_admit(h.assistance->gate, request_viewer_key(*desc), ticket->name, native_unix_now());
}

void session_up(HostState& h, NativeSessionCalls* calls) {
  std::optional<RequestInfo> desc;
  if (calls) {
    RequestInfo info{};
    if (calls->request_info(info)) desc = info;
  }
  if (h.assistance && !assistance_session_admitted(h, desc)) {
    if (calls) calls->end_session();
    assistance_stop_by_host(*h.assistance);
    return;
  }
  const uint64_t session_id = calls ? calls->current_id() : 0;

  PairOutcome outcome = PairOutcome::none;
  std::string fingerprint;
  bool need_keys = false, settings_changed = false, rotating = false;
  std::optional<std::string> account;
  {
    std::lock_guard lock(h.lock);
    MainState& m = h.main;
    m.head_req.reset();
    m.session_request = desc;
    const bool keep = m.answered && desc && !desc->password_login && request_info_matches(m.answered->info, *desc);
    if (!keep) {
      m.permissions.reset();
      m.remember = 2;
      m.viewer_fingerprint.clear();
    }
    if (m.admitted && !m.admitted->second.empty() && desc && request_info_matches(m.admitted->first, *desc))
      m.permissions = m.admitted->second;
    m.admitted.reset();
    m.answered.reset();

    m.viewer_ticket.reset();
    if (desc) {
      if (std::string name = field_up_to_nul(desc->viewer_name, sizeof desc->viewer_name); !name.empty())
        m.viewer_device = std::move(name);
      auto verified = incoming_verify_request(m, *desc, native_unix_now());
      if (verified)
        m.viewer_ticket = *verified;
      else
        need_keys = verified.error() == host::TicketRefusal::unknown_key;
      TicketMaterial t;
      const std::string_view data = request_data(*desc);
      t.bytes.assign(data.begin(), data.end());
      std::copy(std::begin(desc->viewer_key), std::end(desc->viewer_key), t.viewer_pk.begin());
      t.address = desc->dialed;
      m.ticket_material = std::move(t);
      if (m.viewer_device.empty()) m.viewer_device = incoming_fingerprint(*desc);
    }
    fingerprint = std::exchange(m.viewer_fingerprint, std::string());
    const uint8_t remember = std::exchange(m.remember, uint8_t{2});

    if (m.permissions && m.rotating && !fingerprint.empty()) {
      if (remember == 1) {
        const bool back = desc && host::pairs_find_by_address(m.pairs, fingerprint, desc->dialed, native_unix_minutes_now());
        outcome = back ? PairOutcome::returning : PairOutcome::store;
      } else if (remember == 0 && host::pairs_contains_key(m.pairs, fingerprint)) {
        outcome = PairOutcome::revoke;
      }
    }
    if (m.permissions && !fingerprint.empty() &&
        std::find(m.known_viewers.begin(), m.known_viewers.end(), fingerprint) == m.known_viewers.end()) {
      m.known_viewers.push_back(fingerprint);
      settings_changed = true;
    }
    std::vector<std::string> perms =
        native_perms_link_clipboard_files(m.permissions ? std::move(*m.permissions) : native_all_perms());
    m.permissions.reset();

    json::Value s = json::Object{};
    s.set("viewer_name", m.viewer_ticket ? m.viewer_ticket->name : m.viewer_device);
    s.set("viewer_device", m.viewer_device);
    s.set("since", native_now_rfc3339());
    s.set("epoch", std::to_string(session_id));
    s.set("instance", h.instance);
    json::Array words;
    for (auto& p : perms) words.emplace_back(std::move(p));
    s.set("perms", std::move(words));
    s.set("agent", m.viewer_ticket && m.viewer_ticket->agent);
    m.session = std::move(s);
    rotating = m.reported_mode < 2 ? m.reported_mode == 1 : m.rotating;
    if (m.viewer_ticket) account = m.viewer_ticket->name;
  }

  if (need_keys && !h.ticket_fetch_running.exchange(true)) {
    if (h.app.services)
      h.app.services->fetch_ticket_keys(h);
    else
      h.ticket_fetch_running.store(false);
  }
  if (settings_changed) {
    if (auto saved = host_settings_save(h); !saved) native_log_line("app", "settings not saved: " + saved.error());
  }

  // A blocked account: the session ends at once, nothing else happens.
  if (desc) {
    const std::string key = incoming_fingerprint(*desc);
    bool blocked = false;
    {
      std::lock_guard lock(h.lock);
      std::optional<std::string_view> acc;
      if (account) acc = *account;
      blocked = host::blocked_matches(h.main.blocked, key, acc);
    }
    if (blocked) {
      native_log_line("app", "a blocked account came in with the password: the session ends");
      if (calls) calls->end_session();
      native_emit_host(h);
      return;
    }
  }

  // A session the permanent password let in, with or without an account: this computer's history
  // keeps who it was.
  if (desc && desc->password_login) {
    std::string who;
    {
      std::lock_guard lock(h.lock);
      who = h.main.viewer_ticket ? h.main.viewer_ticket->name : h.main.viewer_device;
    }
    // The session is up: the address it came from answered.
    host::SecurityNote note{"password_session", who, std::to_string(desc->viewer_id)};
    if (std::string from = field_up_to_nul(desc->address, sizeof desc->address); !from.empty()) note.from = std::move(from);
    if (std::string key = field_up_to_nul(desc->fingerprint, std::min<size_t>(16, sizeof desc->fingerprint)); !key.empty())
      note.key = std::move(key);
    h.app.emit("engine-security", host_security_event_json(note));
  }

  switch (outcome) {
    case PairOutcome::none:
      break;
    case PairOutcome::returning:
      native_log_line("app", "came back by its pair: the pair stays as it was");
      break;
    case PairOutcome::store: {
      Key32 secret{}, viewer_key{};
      if (!calls || !calls->pair_material(secret, viewer_key)) break;
      enum { skipped, refused, stored } result = skipped;
      {
        std::lock_guard lock(h.lock);
        MainState& m = h.main;
        // With an owner binding, the owner's key needs one of the 80 discovery places.
        const bool room = !m.owner_binding || host::pairs_contains_key(m.pairs, fingerprint) ||
                          host::pairs_discovery_keys(m.pairs).size() <= host::kMaxPairs - 2;
        if (room) {
          Pair p;
          p.id = "p-" + fingerprint;
          p.key = fingerprint;
          p.viewer_pk = hex_encode(viewer_key.data(), viewer_key.size());
          p.secret = hex_encode(secret.data(), secret.size());
          p.name = m.viewer_ticket ? m.viewer_ticket->name : m.viewer_device;
          p.device = m.viewer_device;
          p.since = native_now_rfc3339();
          result = host::pairs_upsert(m.pairs, std::move(p)) ? stored : refused;
        }
      }
      secure_zero(secret.data(), secret.size());
      if (result == refused)
        native_log_line("app", std::to_string(host::kMaxPairs) + ", computers are allowed back already: no more");
      if (result != stored) break;
      native_save_pairs(h);
      if (!native_apply_discovery_keys(h)) native_log_line("app", "discovery addressing could not be applied");
      if (calls) calls->send_control("pair", device_grants_host_name().c_str());
      break;
    }
    case PairOutcome::revoke: {
      bool removed = false;
      {
        std::lock_guard lock(h.lock);
        removed = host::pairs_remove_key(h.main.pairs, fingerprint);
      }
      if (!removed) break;
      native_save_pairs(h);
      if (!native_apply_discovery_keys(h)) native_log_line("app", "discovery addressing could not be applied");
      if (calls) calls->send_control("pair", "");
      break;
    }
  }
  if (calls) calls->send_control("address", rotating ? "rotating" : "fixed");
  native_emit_host(h);
}

void session_down(HostState& h, NativeSessionCalls* calls) {
  // The helper left: the remote-help session is over.
  if (h.assistance) assistance_stop_by_host(*h.assistance);
  {
    std::lock_guard lock(h.lock);
    MainState& m = h.main;
    m.head_req.reset();
    m.session_request.reset();
    m.admitted.reset();
    m.answered.reset();
    m.session.reset();
    m.permissions.reset();
    m.viewer_ticket.reset();
    m.ticket_material.reset();
    m.queue.clear();  // dropped without events: the engine ended them with the session
    m.viewer_device.clear();
    m.viewer_fingerprint.clear();
    m.remember = 2;
  }
  if (calls) calls->allow_input_and_clipboard();
  native_emit_host(h);
}

}  // namespace

bool request_info_matches(const RequestInfo& a, const RequestInfo& b) {
  return std::equal(std::begin(a.viewer_key), std::end(a.viewer_key), b.viewer_key) &&
         request_data(a) == request_data(b) && a.dialed == b.dialed &&
         std::equal(std::begin(a.code), std::end(a.code), b.code) && (a.password_login != 0) == (b.password_login != 0);
}

void native_session_changed(HostState& h, bool up, NativeSessionCalls* calls) {
  if (!h.live.load()) return;
  if (up)
    session_up(h, calls);
  else
    session_down(h, calls);
}

void native_on_session(void* user, int up) {
  if (!user) return;
  HostState& h = *static_cast<HostState*>(user);
  HostEngine* native = host_native(h);
  if (native) {
    EngineSessionCalls calls(native);
    native_session_changed(h, up != 0, &calls);
  } else {
    native_session_changed(h, up != 0, nullptr);
  }
}

bool incoming_update_viewer_info(HostState& h) {
  if (!h.live.load()) return false;
  std::vector<std::string> updates;
  bool described = false;
  {
    std::lock_guard lock(h.lock);
    MainState& m = h.main;
    const uint64_t now = native_unix_now();
    for (IncomingRequest& q : m.queue) {
      if (q.ticket) continue;
      auto v = incoming_verify_request(m, q.info, now);
      if (!v) continue;
      q.request.set("viewer_name", v->name);
      q.request.set("account_age_days", static_cast<uint64_t>(v->account_age_days));
      q.request.set("is_agent", v->agent);
      q.ticket = *v;
      json::Value e;
      e.set("type", "update");
      e.set("request", q.request);
      updates.push_back(json::to_text(e));
    }
    native_incoming_fill(m);
    if (m.session && !m.viewer_ticket && m.ticket_material) {
      const TicketMaterial& t = *m.ticket_material;
      auto v = native_verify_ticket(m, t.bytes, t.viewer_pk, t.address, now);
      if (v) {
        if (m.session->is_object()) m.session->set("viewer_name", v->name);
        m.viewer_ticket = *v;
      }
    }
    described = m.session.has_value();
  }
  for (const auto& e : updates) h.app.emit("engine-incoming", e);
  if (!updates.empty()) incoming_publish_head(h);
  return described;
}

bool incoming_refresh_locked(HostState& h) {
  std::lock_guard publication(h.publication);
  return incoming_update_viewer_info(h);
}

}  // namespace quil::desktop
