// The in-process queue wired to the native engine: its three callbacks (arrival, departure,
// admission), the publication of the head, the shown step and the person's answer.
//
// Lock order: the `Engine`'s "host lock", the engine's own lock (the callbacks are called under it),
// "incoming publication", the main lock. Events and the shell's calls happen with the main lock
// released and "incoming publication" held, so the front end hears of one host's queue in order.
#include <algorithm>
#include <optional>
#include <thread>
#include <utility>

#include <korvex/engine.h>

#include "quil/base/clock.h"
#include "quil/base/hex.h"
#include "quil/desktop/engine/assistance_record.h"
#include "quil/desktop/engine/blocked.h"
#include "quil/desktop/engine/host.h"
#include "quil/desktop/engine/grants.h"
#include "quil/desktop/engine/host_stores.h"
#include "quil/desktop/engine/incoming.h"

namespace quil::desktop {
namespace {

using Events = std::vector<std::pair<std::string, std::string>>;

// Runs `f` under the main lock and hands back the events it queued (to be emitted by the caller).
template <class F>
auto with_main_events(HostState& h, Events& out, F&& f) {
  std::lock_guard lock(h.lock);
  struct Take {
    MainState& m;
    Events& out;
    ~Take() {
      for (auto& e : m.events) out.push_back(std::move(e));
      m.events.clear();
    }
  } take{h.main, out};
  return f(h.main);
}

void emit_all(HostState& h, const Events& events) {
  for (const auto& [name, json] : events) h.app.emit(name, json);
}

uint64_t now_wall_ms() { return wall_ms(); }

}  // namespace

int incoming_publish_request(void* user, const RequestEntry* r) {
  if (!user || !r) return 0;
  HostState& h = *static_cast<HostState*>(user);
  if (!h.incoming_enabled.load()) return 0;
  std::lock_guard publication(h.publication);
  if (!h.incoming_enabled.load()) return 0;
  const bool focused = h.app.incoming && h.app.incoming->main_window_focused();
  bool unknown_key = false, fresh = false;
  Events events;
  const int rc = with_main_events(h, events, [&](MainState& m) {
    auto verified = incoming_verify_request(m, r->info, native_unix_now());
    std::optional<host::VerifiedTicket> ticket;
    if (verified)
      ticket = *verified;
    else
      unknown_key = verified.error() == host::TicketRefusal::unknown_key;
    fresh = std::none_of(m.queue.begin(), m.queue.end(),
                         [&](const IncomingRequest& q) { return q.number == r->request_id; });
    return incoming_queue_arrival(m, {h.instance, ticket, h.assistance != nullptr, focused}, *r, clock_now_us(),
                                  now_wall_ms());
  });
  if (rc != -1) return rc;
  emit_all(h, events);
  if (fresh && h.app.incoming) h.app.incoming->play_chime();
  incoming_publish_head(h);
  if (unknown_key && !h.ticket_fetch_running.exchange(true)) {
    if (h.app.services)
      h.app.services->fetch_ticket_keys(h);
    else
      h.ticket_fetch_running.store(false);
  }
  return -1;
}

void incoming_publish_head(HostState& h) {
  if (!h.incoming_enabled.load()) return;
  const bool shell = h.app.incoming != nullptr;
  std::optional<json::Value> payload;
  bool window = false;
  {
    std::lock_guard lock(h.lock);
    const MainState& m = h.main;
    if (m.queue.empty()) return;
    const IncomingRequest& head = m.queue.front();
    window = head.window;
    if (window && !shell) return;  // no request window to show it in
    json::Value p = json::Object{};
    if (window) {
      p.set("request", head.request);
      p.set("rotating", m.rotating);
      const json::Value* received = head.request.find("received_at");
      p.set("received_at", received ? *received : json::Value(uint64_t{0}));
      p.set("deadline_at", head.deadline_at ? json::Value(*head.deadline_at) : json::Value());
      p.set("queued", static_cast<uint64_t>(m.queue.size() - 1));
    } else {
      p.set("type", "update");
      p.set("request", head.request);
    }
    payload = std::move(p);
  }
  if (window) {
    if (h.app.incoming) h.app.incoming->incoming_window_schedule_show(std::move(*payload));
    return;
  }
  if (h.app.incoming) {
    if (auto built = h.app.incoming->incoming_payload_from_request(*payload->find("request")))
      payload->set("request", std::move(*built));
  }
  h.app.emit("engine-incoming", json::to_text(*payload));
}

void incoming_on_gone(void* user, uint64_t number, uint32_t outcome) {
  if (!user) return;
  HostState& h = *static_cast<HostState*>(user);
  if (!h.incoming_enabled.load()) return;
  {
    std::lock_guard publication(h.publication);
    if (h.incoming_enabled.load()) {
      Events events;
      const std::string req =
          with_main_events(h, events, [&](MainState& m) { return incoming_queue_gone(m, h.instance, number, outcome); });
      if (h.app.incoming) h.app.incoming->incoming_window_release(req);
      emit_all(h, events);
      incoming_publish_head(h);
    }
  }
  if (h.incoming_enabled.load() && incoming_refresh_locked(h) && h.incoming_enabled.load()) native_emit_host(h);
}

void incoming_clear_queue(HostState& h) {
  std::lock_guard publication(h.publication);
  h.incoming_enabled.store(false);
  Events events;
  const std::vector<std::string> reqs = with_main_events(h, events, [](MainState& m) { return incoming_queue_clear(m); });
  for (size_t i = 0; i < reqs.size(); ++i) {
    if (h.app.incoming) h.app.incoming->incoming_window_release(reqs[i]);
    if (i < events.size()) h.app.emit(events[i].first, events[i].second);
  }
  for (size_t i = reqs.size(); i < events.size(); ++i) h.app.emit(events[i].first, events[i].second);
}

int incoming_admission(void* user, const RequestInfo* info) {
  if (!user || !info) return -1;
  HostState& h = *static_cast<HostState*>(user);
  if (!h.incoming_enabled.load()) return -1;
  if (!host_native(h)) return -1;
  std::vector<std::string> perms;
  {
    std::lock_guard lock(h.lock);
    MainState& m = h.main;
    if (m.admitted) m.admitted->second.clear();
    auto verified = incoming_verify_request(m, *info, native_unix_now());
    const std::string fingerprint = incoming_fingerprint(*info);
    std::optional<std::string_view> account;
    if (verified) account = verified->name;
    if (host::blocked_matches(m.blocked, fingerprint, account)) return -1;
    // A remote-help host lets only the claimed helper knock, with a verified ticket and not by
    // password; the person is then asked through the arrival callback.
    if (h.assistance) {
      if (info->password_login || !verified) return -1;
      return gate_matches_claimed_now(h.assistance->gate, *info, *verified) ? 0 : -1;
    }
    // A viewer dialling one of its pair's addresses comes back without a new answer, with every
    // permission (the engine leaves the pair check to this callback).
    if (!info->password_login && info->dialed != 0 && m.rotating &&
        host::pairs_is_returning(m.pairs, fingerprint, hex_encode(info->viewer_key, sizeof info->viewer_key),
                                 info->dialed, native_unix_minutes_now())) {
      perms = native_all_perms();
    } else {
      if (info->password_login || !verified || verified->agent) return 0;
    if (!m.owner_binding || !m.grants) return 0;
    const std::optional<std::string> host_key = h.host_key();
    if (!host_key) return 0;
    const std::string viewer = hex_encode(info->viewer_key, sizeof info->viewer_key);
    auto rights = host::grants_enabled_rights(*m.grants, m.owner_binding->account_id, *host_key, viewer);
    if (!rights) return 0;
    perms.emplace_back("view");
    if (rights->input) perms.emplace_back("input");
    if (rights->clipboard) perms.emplace_back("clipboard");
    if (rights->files) perms.emplace_back("files");
    perms = native_perms_link_clipboard_files(std::move(perms));
    }
  }
  HostEngine* native = host_native(h);
  if (!native || !h.incoming_enabled.load()) return -1;
  {
    std::lock_guard lock(h.lock);
    h.main.admitted = std::make_pair(*info, perms);
  }
  host_set_input_allowed(native, perms_has_input(perms) ? 1 : 0);
  host_set_clipboard_allowed(native, perms_has_clipboard(perms) ? 1 : 0);
  return 1;
}

// ---- Commands

namespace {

struct ShownStep {
  HostState* h;
  Endpoint* ep;
  std::string req, revision;
  tl::expected<void, std::string> result = tl::unexpected(std::string("request-gone"));
};

void incoming_shown_locked(void* arg) {
  ShownStep& s = *static_cast<ShownStep*>(arg);
  HostState& h = *s.h;
  if (!h.incoming_enabled.load()) return;
  if (!h.app.incoming || !h.app.incoming->incoming_is_presented(s.req, s.revision)) return;
  const IncomingShownCheck check = host_with_main(h, [&](MainState& m) { return incoming_shown_check(m, s.req); });
  if (check.what == IncomingShownCheck::gone) return;
  if (check.what == IncomingShownCheck::done) {
    s.result = {};
    return;
  }
  RequestEntry entry{};
  if (ep_accept_head_request(s.ep, check.number, &entry) < 0) return;
  const uint64_t deadline_at = incoming_wall_deadline(entry.deadline_us, clock_now_us(), now_wall_ms());
  std::lock_guard publication(h.publication);
  Events events;
  const bool ok = with_main_events(h, events,
                                   [&](MainState& m) { return incoming_queue_shown(m, s.req, check.number, deadline_at); });
  emit_all(h, events);
  if (!ok) return;
  incoming_publish_head(h);
  s.result = {};
}

struct AnswerStep {
  HostState* h;
  HostEngine* native;
  uint64_t number = 0;
  RequestInfo info{};
  const HelperAdmission* admission = nullptr;
  bool accept = false, input = false, clipboard = false;
  int32_t code = KVX_OUTCOME_WITHDRAWN;
  RequestOutcome reply{};
  // The block that goes with a refusal, put into effect in the same hold of the engine's lock.
  std::optional<Block> block;
};

// The helper of a remote-help host comes in only with the account server's admission for this very
// request, while the pill is alive, and by moving the gate from claimed to ready for that claim.
// Under the engine's lock: no request can change between these checks and the answer.
bool helper_admissible(AnswerStep& s) {
  AssistanceRecord& r = *s.h->assistance;
  if (!s.admission || !assistance_indicator_lease_fresh(r)) return false;
  if (s.admission->claim.viewer_key != request_viewer_key(s.info)) return false;
  if (host::gate_ready(r.gate, s.admission->claim, s.admission->approved_at)) return false;
  std::optional<host::VerifiedTicket> ticket;
  {
    std::lock_guard lock(s.h->lock);
    if (auto verified = incoming_verify_request(s.h->main, s.info, native_unix_now())) ticket = *verified;
  }
  return gate_matches_ready_now(r.gate, s.info, ticket);
}

void incoming_answer_locked(void* arg) {
  AnswerStep& s = *static_cast<AnswerStep*>(arg);
  if (!s.h->incoming_enabled.load()) return;
  if (s.h->assistance && s.accept && !helper_admissible(s)) return;
  s.code = host_answer_request(s.native, s.number, s.accept ? 1 : 0, s.input ? 1 : 0, s.clipboard ? 1 : 0,
                               s.clipboard ? 1 : 0, &s.reply);
  // The viewer hears its refusal as soon as the lock is let go and may ask again at once: the engine
  // has its key by then, so it turns the new tries away itself and reports them for the security
  // log. The app's list alone would refuse them too, but unheard (the disk may keep the rest long).
  if (s.block && incoming_answer_result(s.code, s.reply, s.number, s.accept)) native_block_now(*s.h, *s.block);
}

}  // namespace

bool incoming_leave_main_window(Engine& engine) {
  return engine.host.with([&](std::unique_ptr<RunningHost>& slot) {
    if (!slot || !slot->native || !slot->state) return false;
    HostState& h = *slot->state;
    if (!h.app.incoming) return false;
    std::lock_guard publication(h.publication);
    if (!h.incoming_enabled.load()) return false;
    {
      std::lock_guard lock(h.lock);
      std::vector<IncomingRequest>& queue = h.main.queue;
      if (queue.empty() || queue.front().window) return false;
      for (IncomingRequest& q : queue) q.window = true;
    }
    incoming_publish_head(h);
    return true;
  });
}

bool incoming_announce_to_main(HostState& h) {
  std::lock_guard publication(h.publication);
  if (!h.incoming_enabled.load()) return false;
  std::vector<json::Value> waiting;
  {
    std::lock_guard lock(h.lock);
    for (const IncomingRequest& q : h.main.queue)
      if (!q.window) waiting.push_back(q.request);
  }
  for (json::Value& request : waiting) {
    if (h.app.incoming)
      if (auto built = h.app.incoming->incoming_payload_from_request(request)) request = std::move(*built);
    json::Value event = json::Object{};
    event.set("type", "incoming");
    event.set("request", std::move(request));
    event.set("window", false);
    h.app.emit("engine-incoming", json::to_text(event));
  }
  return !waiting.empty();
}

bool incoming_main_listens(Engine& engine) {
  return engine.host.with([&](std::unique_ptr<RunningHost>& slot) {
    return slot && slot->native && slot->state && incoming_announce_to_main(*slot->state);
  });
}

tl::expected<void, std::string> incoming_mark_shown(Engine& engine, std::string_view req, std::string_view revision) {
  return engine.host.with([&](std::unique_ptr<RunningHost>& slot) -> tl::expected<void, std::string> {
    if (!slot || !slot->native) return tl::unexpected(std::string("host-unavailable"));
    ShownStep step{slot->state, host_endpoint(slot->native), std::string(req), std::string(revision)};
    (void)ep_with_lock(step.ep, incoming_shown_locked, &step);
    return step.result;
  });
}

tl::expected<void, std::string> incoming_answer_native(Engine& engine, std::string_view req, bool accept,
                                                       std::vector<std::string> perms, uint8_t remember,
                                                       std::optional<AnswerBlock> block,
                                                       const HelperAdmission* admission) {
  return engine.host.with([&](std::unique_ptr<RunningHost>& slot) -> tl::expected<void, std::string> {
    if (!slot || !slot->native) return tl::unexpected(std::string("host-unavailable"));
    HostState& h = *slot->state;
    perms = native_perms_link_clipboard_files(std::move(perms));
    std::optional<BlockRecord> block_entry;
    AnswerStep step{&h, slot->native};
    step.accept = accept;
    step.admission = admission;
    step.input = perms_has_input(perms);
    step.clipboard = perms_has_clipboard(perms);
    {
      std::lock_guard lock(h.lock);
      MainState& m = h.main;
      if (m.queue.empty() || m.queue.front().req != req) return tl::unexpected(std::string("request-stale"));
      const IncomingRequest& head = m.queue.front();
      step.number = head.number;
      step.info = head.info;
      if (accept) {
        m.answered = head;
        m.permissions = perms;
        m.remember = remember;
      } else if (block) {
        block_entry = incoming_block_record(m);
        if (block_entry) step.block = block_entry->block;
      }
    }
    (void)ep_with_lock(host_endpoint(slot->native), incoming_answer_locked, &step);
    auto result = incoming_answer_result(step.code, step.reply, step.number, accept);
    if (result) {
      // The block is saved off this thread: the answer does not wait for the disk.
      if (block_entry)
        std::thread([&h, key = block_entry->block.key]() { native_block_kept(h, key); }).detach();
      return result;
    }
    std::lock_guard lock(h.lock);
    MainState& m = h.main;
    if (m.answered && m.answered->number == step.number) {
      m.answered.reset();
      m.permissions.reset();
      m.remember = 2;
    }
    return result;
  });
}

}  // namespace quil::desktop
