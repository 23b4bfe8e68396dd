// Remote help through the host worker: lines, the call, heartbeats, checks, recovery and the lease end.
#include "quil/desktop/engine/service_assistance.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "quil/base/clock.h"
#include "quil/base/json/read.h"

namespace quil::desktop {

namespace {

tl::unexpected<std::string> stale() { return tl::unexpected(std::string(kAssistanceStale)); }

json::Value bytes_value(std::span<const uint8_t> bytes) {
  json::Array a;
  a.reserve(bytes.size());
  for (uint8_t b : bytes) a.emplace_back(static_cast<uint64_t>(b));
  return json::Value(std::move(a));
}

AssistanceOp op_of(std::string_view t, std::string_view reply, std::optional<Nonce> nonce) {
  json::Value line = json::Object{};
  line.set("t", t);
  return AssistanceOp{std::move(line), std::string(reply), nonce};
}

AssistanceOp op_with_lease(std::string_view t, std::string_view reply, const Lease& lease) {
  AssistanceOp op = op_of(t, reply, lease.authority_nonce);
  op.line.set("lease", records::lease_to_json(lease));
  return op;
}

const json::Value* member(const json::Value& v, std::string_view key) {
  return v.is_object() ? v.find(key) : nullptr;
}

bool is_true(const json::Value* v) { return v && v->is_bool() && v->as_bool(); }
bool is_flag(const json::Value* v) { return v && v->is_bool(); }
bool is_text(const json::Value* v) { return v && v->is_string(); }

// An array of `n` numbers 0..255.
bool is_bytes(const json::Value* v, size_t n) {
  if (!v || !v->is_array() || v->as_array().size() != n) return false;
  return std::all_of(v->as_array().begin(), v->as_array().end(),
                     [](const json::Value& b) { return b.is_u64() && b.as_u64() <= 255; });
}

std::optional<Lease> lease_in(const json::Value& data) {
  const json::Value* l = member(data, "lease");
  if (!l) return std::nullopt;
  auto lease = records::lease_from_json(*l);
  if (!lease) return std::nullopt;
  return std::move(*lease);
}

// Whether `data` has the shape the desktop reads for the reply of `operation`.
bool data_shaped(std::string_view operation, const json::Value& d) {
  if (!d.is_object()) return false;
  if (operation == "sign") return is_bytes(member(d, "signature"), 64);
  if (operation == "start") {
    const json::Value* g = member(d, "worker_generation");
    return is_true(member(d, "started")) && is_text(g) && !g->as_string().empty() && g->as_string().size() <= 128;
  }
  if (operation == "install_claim") return is_true(member(d, "installed"));
  if (operation == "answer") {
    const json::Value* code = member(d, "code");
    return is_text(member(d, "req")) && code && (code->is_u64() || code->is_i64()) &&
           is_text(member(d, "session_epoch"));
  }
  if (operation == "end") return lease_in(d) && is_true(member(d, "ended"));
  if (operation == "recover") return lease_in(d) && is_flag(member(d, "ended"));
  if (operation == "probe") {
    const json::Value* current = member(d, "current");
    return is_text(member(d, "worker_boot")) && current && (current->is_null() || current->is_object()) &&
           is_flag(member(d, "clean")) && is_flag(member(d, "active"));
  }
  return false;
}

uint32_t own_pid() { return static_cast<uint32_t>(::getpid()); }

}  // namespace

void wait_by_clock(uint64_t ms) { wait_by_clock_until(mono_us() + ms * 1000); }

void wait_by_clock_until(uint64_t end_us) {
  while (mono_us() < end_us) std::this_thread::sleep_for(std::chrono::milliseconds(2));
}

// ---- Lines

json::Value install_claim_to_json(const host::Claim& claim) { return json::to_value(claim); }
json::Value admission_envelope_to_json(const host::Receipt& receipt) { return json::to_value(receipt); }

AssistanceOp assistance_op_probe() { return op_of("assistance_probe", "probe", std::nullopt); }

AssistanceOp assistance_op_prepare(const Nonce& authority_nonce, uint64_t indicator_hwnd) {
  AssistanceOp op = op_of("assistance_prepare", "prepare", authority_nonce);
  op.line.set("authority_nonce", bytes_value(authority_nonce));
  op.line.set("indicator_hwnd", indicator_hwnd);
  return op;
}

AssistanceOp assistance_op_sign(const Lease& lease, const std::vector<uint8_t>& message) {
  AssistanceOp op = op_with_lease("assistance_sign", "sign", lease);
  op.line.set("message", bytes_value(message));
  return op;
}

AssistanceOp assistance_op_start(const Lease& lease, std::string_view id, const Nonce& discovery_secret,
                                 uint64_t expires_at, const std::vector<host::TicketKey>& keys) {
  AssistanceOp op = op_with_lease("assistance_start", "start", lease);
  op.line.set("id", id);
  op.line.set("discovery_secret", bytes_value(discovery_secret));
  op.line.set("expires_at", expires_at);
  json::Array entries;
  for (const auto& [kid, pk] : keys) entries.emplace_back(json::Array{bytes_value(kid), bytes_value(pk)});
  op.line.set("keys", json::Value(std::move(entries)));
  return op;
}

AssistanceOp assistance_op_install_claim(const Lease& lease, const host::Claim& claim) {
  AssistanceOp op = op_with_lease("assistance_install_claim", "install_claim", lease);
  op.line.set("claim", install_claim_to_json(claim));
  return op;
}

AssistanceOp assistance_op_answer(const Lease& lease, std::string_view req, bool accept,
                                  const std::vector<std::string>& perms, const std::optional<host::Receipt>& receipt) {
  AssistanceOp op = op_with_lease("assistance_answer", "answer", lease);
  op.line.set("req", req);
  op.line.set("accept", accept);
  json::Array p;
  for (const auto& s : perms) p.emplace_back(s);
  op.line.set("perms", json::Value(std::move(p)));
  op.line.set("receipt", receipt ? admission_envelope_to_json(*receipt) : json::Value());
  return op;
}

AssistanceOp assistance_op_end(const Lease& lease) { return op_with_lease("assistance_end", "end", lease); }

AssistanceOp assistance_op_recover(std::string_view prepare_id, const Nonce& authority_nonce) {
  AssistanceOp op = op_of("assistance_recover", "recover", authority_nonce);
  op.line.set("prepare_id", prepare_id);
  op.line.set("authority_nonce", bytes_value(authority_nonce));
  return op;
}

std::string assistance_heartbeat_line(const Lease& lease, uint64_t indicator_hwnd) {
  json::Value line = json::Object{};
  line.set("t", "assistance_heartbeat");
  line.set("lease", records::lease_to_json(lease));
  line.set("indicator_hwnd", indicator_hwnd);
  return link_line_from_json(line);
}

// ---- Replies

tl::expected<json::Value, std::string> assistance_result(const tl::expected<AssistanceReply, std::string>& reply) {
  if (!reply) return tl::unexpected(reply.error());
  if (reply->error) return tl::unexpected(host::gate_error_code(reply->error));
  if (!reply->data || !data_shaped(reply->operation, *reply->data))
    return tl::unexpected(std::string(reply->operation == "sign" ? "assistance-proof" : kAssistanceStale));
  return *reply->data;
}

// ---- The call

tl::expected<AssistanceReply, std::string> assistance_service_call(ServiceLink& link, AssistanceOp op,
                                                                   std::optional<std::string> command_id) {
  return link.assistance_call(std::move(op.line), op.reply_operation, op.reply_nonce, std::move(command_id));
}

tl::expected<std::shared_ptr<ServiceLease>, std::string> assistance_service_prepare(ServiceLink& link,
                                                                                   const Nonce& authority_nonce,
                                                                                   uint64_t indicator_hwnd) {
  const std::string id = link_command_id();
  {
    std::lock_guard p(link.preparation_lock);
    link.assistance_sessions[authority_nonce] = AssistancePreparation{id, std::nullopt};
  }
  auto reply = assistance_service_call(link, assistance_op_prepare(authority_nonce, indicator_hwnd), id);
  if (!reply) return tl::unexpected(reply.error());
  if (!reply->data) return tl::unexpected(host::gate_error_code(reply->error));
  std::optional<std::string> code;
  if (reply->error) code = host::gate_error_code(reply->error);
  // The data is read first, even beside an error, so that the lease it describes is kept.
  auto read = host::gate_lease_from_reply(*reply->data, reply->connection_generation, true, code, own_pid());
  if (!read) return tl::unexpected(read.error());
  const Lease& lease = read->lease->lease;
  if (lease.authority_nonce != authority_nonce || lease.lease_id != id) return stale();
  {
    std::lock_guard p(link.preparation_lock);
    auto it = link.assistance_sessions.find(authority_nonce);
    if (it != link.assistance_sessions.end() && it->second.prepare_id == id) it->second.lease = lease;
  }
  if (code) return tl::unexpected(*code);
  if (read->ended) return stale();
  read->lease->indicator.store(indicator_hwnd);
  return read->lease;
}

// ---- Heartbeats

tl::expected<void, std::string> service_assistance_heartbeat(ServiceLink& link, const ServiceLease& lease) {
  if (!lease.owned) return stale();
  return link.send_line_on(lease.connection_generation, assistance_heartbeat_line(lease.lease, lease.indicator.load()));
}

void service_assistance_watch(ServiceLink& link, std::weak_ptr<ServiceLease> weak) {
  for (;;) {
    // The period counts from before the beat is written. Read after the write, the clock may already
    // have moved on in answer to that beat (a test clock moved by whoever received it), and the move is
    // lost: under a clock that moves no more, the task would wait for ever.
    const uint64_t next = mono_us() + kHeartbeatPeriodMs * 1000;
    {
      std::shared_ptr<ServiceLease> lease = weak.lock();
      if (!lease || !lease->heartbeat.load() || !link.is_current(lease->connection_generation)) return;
      if (!service_assistance_heartbeat(link, *lease)) return;
    }  // the lease is not kept alive across the wait
    wait_by_clock_until(next);
  }
}

void service_assistance_spawn(ServiceLink& link, const std::shared_ptr<ServiceLease>& lease) {
  std::weak_ptr<ServiceLease> weak = lease;
  std::thread([&link, weak] { service_assistance_watch(link, weak); }).detach();
}

// ---- Checks

bool service_assistance_capable(ServiceLink& link) { return link.offers("assistance_v1"); }

tl::expected<void, std::string> service_assistance_supported(ServiceLink& link) {
  const uint64_t start = mono_us();
  for (;;) {
    if (service_assistance_capable(link)) return {};
    // A status that came without the capability is the answer; only its absence is waited out, up to
    // four whole seconds.
    const ServiceLink::StatusView v = link.status_view();
    const bool held = v.snapshot && link.current_generation() == v.generation;
    if (held || (mono_us() - start) / 1'000'000 > 4)
      return tl::unexpected(std::string("assistance-service-unsupported"));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

tl::expected<bool, std::string> service_assistance_confirm(ServiceLink& link, ServiceLease& lease) {
  if (!lease.owned || !link.is_current(lease.connection_generation)) return stale();
  std::optional<std::string> id, generation;
  {
    std::lock_guard l(lease.id_lock);
    id = lease.assistance_id;
  }
  if (!id) return stale();
  {
    std::lock_guard l(lease.generation_lock);
    generation = lease.worker_generation;
  }
  if (!generation) return stale();
  const ServiceLink::StatusView view = link.status_view();
  if (!view.snapshot || view.generation != lease.connection_generation) return stale();
  const json::Value& s = *view.snapshot;
  const json::Value* a = member(s, "assistance_id");
  const json::Value* g = member(s, "worker_generation");
  if (!is_true(member(s, "temporary")) || !is_text(a) || a->as_string() != *id || !is_text(g) ||
      g->as_string() != *generation)
    return stale();
  if (!lease.session_expected) return false;
  const json::Value* session = member(s, "session");
  return session && session->is_object();
}

namespace {

bool announced_is(const ServiceLink::StatusView& view, std::string_view req) {
  const json::Value* announced_req = view.announced ? member(*view.announced, "req") : nullptr;
  return is_text(announced_req) && announced_req->as_string() == req;
}

bool pending_first_is(const ServiceLink::StatusView& view, std::string_view req) {
  const json::Value* pending = view.snapshot ? member(*view.snapshot, "pending_requests") : nullptr;
  if (!pending || !pending->is_array() || pending->as_array().empty()) return false;
  const json::Value* first = member(pending->as_array().front(), "req");
  return is_text(first) && first->as_string() == req;
}

}  // namespace

tl::expected<PendingRequestEntry, std::string> service_pending_request_get(ServiceLink& link, std::string_view req) {
  ServiceLink::StatusView view = link.status_view();
  // The worker sends a request's "incoming" line and then the status that queues it: read between the
  // two (the request window can show and be answered before the link has read the next line), the
  // request is announced but not yet pending. That status is waited for, 2 s at most.
  for (const uint64_t start = mono_us(); announced_is(view, req) && !pending_first_is(view, req) &&
                                         mono_us() - start < 2'000'000;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    view = link.status_view();
  }
  if (!announced_is(view, req)) return tl::unexpected(std::string("request-gone"));
  const json::Value& a = *view.announced;
  if (!pending_first_is(view, req)) return stale();
  if (!is_true(member(a, "temporary")) || !is_true(member(a, "helper_verified"))) return stale();
  auto identity = link_viewer_identity(a);
  if (!identity) return stale();
  // The link keeps no verified ticket name of its own for a request: the worker's helper e-mail it is.
  const json::Value* email = member(a, "helper_email");
  if (!is_text(email)) return stale();
  const json::Value* wg = member(a, "worker_generation");
  const json::Value* received = member(a, "received_at");
  const json::Value* deadline = member(a, "deadline_at");
  const json::Value* id = member(a, "assistance_id");
  if (!is_text(wg) || !received || !received->is_u64() || !deadline || !deadline->is_u64() || !is_text(id))
    return stale();
  PendingRequestEntry e;
  e.req = std::string(req);
  e.worker_generation = wg->as_string();
  e.helper_email = email->as_string();
  e.assistance_id = id->as_string();
  e.connection_generation = view.generation;
  e.received_at = received->as_u64();
  e.deadline_at = deadline->as_u64();
  e.viewer_key = identity->viewer_pk;
  return e;
}

// ---- Probe and recovery

tl::expected<RecoveredLease, std::string> assistance_probe_recover(ServiceLink& link, const Nonce& nonce) {
  AssistancePreparation entry;
  {
    std::lock_guard p(link.preparation_lock);
    auto it = link.assistance_sessions.find(nonce);
    if (it == link.assistance_sessions.end()) return stale();
    entry = it->second;
  }
  auto forget = [&] {
    std::lock_guard p(link.preparation_lock);
    link.assistance_sessions.erase(nonce);
  };

  auto recovered = assistance_result(assistance_service_call(link, assistance_op_recover(entry.prepare_id, nonce)));
  if (!recovered) return tl::unexpected(recovered.error());
  const std::optional<Lease> reported = lease_in(*recovered);
  if (!reported || !is_true(member(*recovered, "ended")) || reported->authority_nonce != nonce ||
      reported->lease_id != entry.prepare_id)
    return stale();
  if (!entry.lease || host::gate_lease_eq(*entry.lease, *reported)) {
    forget();
    return RecoveredLease{*reported, std::nullopt};
  }

  // The worker's ended lease is not the one remembered: only a new run of the worker, with nothing
  // left over and nothing active, proves that the remembered one is over too.
  auto probe = assistance_service_call(link, assistance_op_probe());
  auto probed = assistance_result(probe);
  if (!probed) return tl::unexpected(probed.error());
  const std::string boot = member(*probed, "worker_boot")->as_string();
  if (const json::Value* current = member(*probed, "current"); current && !current->is_null()) {
    auto read = host::gate_lease_from_reply(*current, probe->connection_generation, false, std::nullopt, 0);
    if (!read) return stale();
    const Lease& l = read->lease->lease;
    std::lock_guard p(link.preparation_lock);
    link.assistance_sessions.try_emplace(l.authority_nonce, AssistancePreparation{l.lease_id, l});
  }
  if (boot == entry.lease->worker_boot || boot != reported->worker_boot || !is_true(member(*probed, "clean")) ||
      member(*probed, "active")->as_bool())
    return stale();
  forget();
  return RecoveredLease{*entry.lease, boot};
}

// ---- The lease end

tl::expected<void, std::string> assistance_lease_end(Engine* engine, Account* account, ServicePreparation& prep) {
  if (prep.ended.load()) return {};
  ServiceLink& link = *prep.link;
  std::shared_ptr<ServiceLease> held = prep.service_lease.with([](auto& l) { return l; });

  std::optional<Lease> confirmed;
  if (held) {
    held->heartbeat.store(false);  // the heartbeat task stops at its next pass
    auto ended = assistance_result(assistance_service_call(link, assistance_op_end(held->lease)));
    if (ended) {
      // The shape check already read "lease" and "ended": true.
      std::optional<Lease> l = lease_in(*ended);
      if (l && host::gate_lease_eq(*l, held->lease)) {
        std::lock_guard p(link.preparation_lock);
        link.assistance_sessions.erase(l->authority_nonce);
        confirmed = std::move(l);
      }
    }
    // An unconfirmed end is not reported: recovery decides.
  }
  if (!confirmed) {
    auto recovered = assistance_probe_recover(link, prep.authority_nonce);
    if (!recovered) return tl::unexpected(recovered.error());
    confirmed = std::move(recovered->lease);
  }
  if (confirmed->authority_nonce != prep.authority_nonce || (held && !host::gate_lease_eq(*confirmed, held->lease)))
    return stale();

  auto identity_ended = prep.service_identity.with([&](std::optional<TemporaryIdentityLease>& slot)
                                                       -> tl::expected<void, std::string> {
    if (!slot) return {};
    if (!account) return tl::unexpected(std::string(kTemporaryIdentityStale));
    if (auto r = account_end_temporary_identity(*account, *slot); !r) return r;
    slot.reset();
    return {};
  });
  if (!identity_ended) return identity_ended;

  if (engine)
    engine->service_preparation.with([&](std::shared_ptr<ServicePreparation>& slot) {
      if (slot.get() == &prep) slot.reset();
    });
  prep.ended.store(true);
  link.set_assistance_hold(false);
  return {};
}

}  // namespace quil::desktop
