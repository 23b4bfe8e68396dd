#include "quil/host/assistance/runtime.h"

#include <thread>
#include <variant>

#include "korvex/engine.h"
#include "quil/base/clock.h"
#include "quil/base/hex.h"
#include "quil/base/random.h"
#include "quil/desktop/engine/host_ticket.h"
#include "quil/host/assistance/admission.h"
#include "quil/platform/private_dir.h"

namespace quil::host {

namespace {

const std::string kStale = "assistance-stale";
const std::string kCancelled = "assistance-cancelled";
using Outcome = tl::expected<json::Value, std::string>;

json::Value bytes_json(std::span<const uint8_t> b) {
  json::Array a;
  a.reserve(b.size());
  for (uint8_t x : b) a.emplace_back(static_cast<uint64_t>(x));
  return json::Value(std::move(a));
}

uint64_t wall_seconds() { return wall_us() / 1'000'000; }

// Starts a detached thread; when none can be had, the work runs here and now.
void spawn(std::function<void()> fn) {
  try {
    std::thread(fn).detach();
  } catch (const std::system_error&) {
    fn();
  }
}

const Lease* lease_of(const Operation& op) {
  return std::visit(
      [](const auto& o) -> const Lease* {
        if constexpr (requires { o.lease; }) return &o.lease;
        else return nullptr;
      },
      op);
}

const char* operation_word(const Operation& op) {
  static constexpr const char* kWords[] = {"prepare", "sign",      "start",   "install_claim", "answer",
                                           "end",     "heartbeat", "recover", "probe"};
  return kWords[op.index()];
}

json::Value nonce_of(const Operation& op) {
  if (const auto* p = std::get_if<AssistancePrepare>(&op)) return bytes_json(p->authority_nonce);
  if (const auto* r = std::get_if<AssistanceRecover>(&op)) return bytes_json(r->authority_nonce);
  if (const Lease* l = lease_of(op)) return bytes_json(l->authority_nonce);
  return json::Value();
}

void refuse(const AssistanceRuntime& rt, const OperationLine& line, uint64_t gen, const std::string& error,
            const json::Value& data = json::Value()) {
  assistance_result_event(rt, line, gen, tl::unexpected(error), data);
}

// The liveness checks run before every command-thread operation.
bool session_live(AssistanceSession& s) {
  if (s.cancelled.load() || assistance_is_ended(s)) return false;
  const PipeAttachment& a = *s.attachment;
  if (!attachment_app_alive(a)) return false;
  if (auto state = s.state.get()) return assistance_indicator_check(*state, a);
  return assistance_indicator_shown(a, s.indicator_window);
}

bool app_present(const AssistanceRuntime& rt, const PipeAttachment& a) {
  return a.pipe_generation == rt.deps.current_generation() && attachment_app_alive(a);
}

Outcome op_prepare(AssistanceRuntime& rt, AssistanceSession& s, const AssistancePrepare& line) {
  if (s.prepared.load()) return assistance_snapshot(s);
  if (s.prepare_begun.exchange(true)) {
    std::lock_guard lk(s.prepare_error_lock);
    return tl::unexpected(s.prepare_error.value_or(kStale));
  }
  if (auto e = rt.deps.bridge->stop_for_assistance()) return tl::unexpected(*e);
  if (s.cancelled.load()) return tl::unexpected(kCancelled);
  std::error_code ec;
  fs::create_directories(s.folder, ec);
  if (ec || !fs::is_directory(s.folder)) return tl::unexpected(std::string("assistance-storage"));
  if (!files::protect_private_dir(s.folder)) return tl::unexpected(std::string("assistance-storage"));
  auto path = assistance_folder_path_text(s.folder);
  if (!path) return tl::unexpected(path.error());
  std::array<uint8_t, 32> key{};
  if (identity_public_key(path->c_str(), key.data()) != 0) return tl::unexpected(std::string("assistance-identity-unavailable"));
  auto permanent = rt.deps.bridge->host_identity();
  if (!permanent) return tl::unexpected(permanent.error());
  if (*permanent && **permanent == key) return tl::unexpected(std::string("assistance-identity-mismatch"));
  {
    std::lock_guard lk(s.lease_lock);
    s.lease.host_key = key;
  }
  if (s.cancelled.load()) return tl::unexpected(kCancelled);
  if (!s.state.fill(assistance_state_new(assistance_lease_get(s), line.indicator_hwnd, mono_us())))
    return tl::unexpected(std::string("assistance-active"));
  s.prepared.store(true);
  return assistance_snapshot(s);
}

Outcome op_sign(AssistanceSession& s, const AssistanceSign& line) {
  auto state = s.state.get();
  if (!state) return tl::unexpected(kStale);
  if (auto e = assistance_receiver_check(*state, line.message, mono_us())) return tl::unexpected(*e);
  auto path = assistance_folder_path_text(s.folder);
  if (!path) return tl::unexpected(path.error());
  std::array<uint8_t, 64> sig{};
  if (identity_sign(path->c_str(), line.message.data(), line.message.size(), sig.data()) != 0 || s.cancelled.load())
    return tl::unexpected(std::string("assistance-proof"));
  const Lease lease = assistance_lease_get(s);
  if (!assistance_public_key_decode(lease.host_key) ||
      !ed25519_verify_strict(sig, line.message, lease.host_key))
    return tl::unexpected(std::string("assistance-proof"));
  json::Value out = json::Object{};
  out.set("signature", bytes_json(sig));
  return out;
}

Outcome op_start(AssistanceRuntime& rt, AssistanceSession& s, const AssistanceStart& line) {
  auto state = s.state.get();
  if (!state) return tl::unexpected(kStale);
  if (auto e = assistance_start_record(*state, line.id, line.discovery_secret, line.expires_at, line.keys,
                                       wall_seconds(), mono_us()))
    return tl::unexpected(*e);
  auto temp = rt.deps.bridge->temporary_state_build(s.folder, state);
  if (!temp) return tl::unexpected(temp.error());
  std::shared_ptr<TemporaryHost> host = *temp;
  if (!s.temporary_host.fill(host)) return tl::unexpected(std::string("assistance-active"));
  if (auto e = host->start_engine(line.discovery_secret)) return tl::unexpected(*e);
  if (s.cancelled.load()) return tl::unexpected(kCancelled);
  json::Value out = json::Object{};
  out.set("started", true);
  out.set("worker_generation", host->worker_generation());
  return out;
}

Outcome run_operation(AssistanceRuntime& rt, AssistanceSession& s, const Operation& op) {
  if (const auto* p = std::get_if<AssistancePrepare>(&op)) return op_prepare(rt, s, *p);
  if (const auto* g = std::get_if<AssistanceSign>(&op)) return op_sign(s, *g);
  if (const auto* t = std::get_if<AssistanceStart>(&op)) return op_start(rt, s, *t);
  auto host = s.temporary_host.get();
  if (!host) return tl::unexpected(kStale);
  if (const auto* c = std::get_if<AssistanceInstallClaim>(&op)) return host->install_claim(c->claim);
  if (const auto* a = std::get_if<AssistanceAnswer>(&op)) return host->answer(a->req, a->accept, a->perms, a->receipt);
  return tl::unexpected(kStale);
}

void end_work_run(std::shared_ptr<AssistanceSession> s, RuntimeRef rt) {
  std::optional<std::string> error;
  if (auto host = s->temporary_host.get()) error = host->stop_and_clear();
  std::unique_lock op(s->operation_lock);
  if (!error) {
    if (auto host = s->temporary_host.get()) error = host->stop_and_clear();
    if (!error) {
      // A folder that will not go is left for the next start's clean-up: the permanent host must come
      // back all the same, or the computer stays unreachable and the app's commands are dropped.
      const auto removal =
          rt->deps.remove_folder ? rt->deps.remove_folder(s->folder) : assistance_folder_remove(s->folder);
      if (removal && rt->deps.log)
        rt->deps.log("the assistance folder could not be removed; the next start removes it");
      s->host_returning.store(true);
      error = rt->deps.bridge->resume_host();
      // A regular host that did not come back leaves the assistance holding the worker, as before.
      if (error) s->host_returning.store(false);
    }
  }
  if (!error) {
    if (auto state = s->state.get()) {
      assistance_close_gate(*state);
      std::lock_guard lk(state->lock);
      if (state->gate) gate_end(*state->gate);
    }
  }
  {
    std::lock_guard lk(s->end_lock);
    // Free for the next end before the outcome is told: an app that retries at once after a failed
    // end must start a new one, not be handed this failure again.
    s->end_started.store(false);
    s->end = error ? EndSlot::EndFailed : EndSlot::Ended;
    s->end_error = error.value_or("");
  }
  s->end_cv.notify_all();
}

// `deadline`: 15 s after the end line arrived.
void end_report_run(OperationLine line, std::shared_ptr<AssistanceSession> s, RuntimeRef rt, uint64_t gen,
                    uint64_t deadline) {
  Outcome result = json::Value();
  {
    std::unique_lock lk(s->end_lock);
    // The wait follows the clock seam: it looks at the clock at least every 100 ms of real time.
    while (s->end == EndSlot::NotEnded) {
      const uint64_t now = mono_us();
      if (now >= deadline) break;
      s->end_cv.wait_for(lk, std::chrono::microseconds(std::min<uint64_t>(deadline - now, kWatchPeriodUs)));
    }
    if (s->end == EndSlot::NotEnded) result = tl::unexpected(std::string("assistance-ending"));
    else if (s->end == EndSlot::EndFailed) result = tl::unexpected(s->end_error);
  }
  json::Value snap = assistance_snapshot(*s);
  if (result) result = snap;
  assistance_result_event(*rt, line, gen, result, snap);
}

}  // namespace

// ---- records and lookups -------------------------------------------------------------------------

json::Value assistance_snapshot(AssistanceSession& s) {
  json::Value v = json::Object{};
  v.set("lease", lease_to_json(assistance_lease_get(s)));
  v.set("prepared", s.prepared.load());
  v.set("ended", assistance_is_ended(s));
  return v;
}

bool assistance_is_ended(AssistanceSession& s) {
  std::lock_guard lk(s.end_lock);
  return s.end == EndSlot::Ended;
}

Lease assistance_lease_get(AssistanceSession& s) {
  std::lock_guard lk(s.lease_lock);
  return s.lease;
}

namespace {
bool names(AssistanceSession& s, const std::string& id, const std::array<uint8_t, 32>& nonce) {
  std::lock_guard lk(s.lease_lock);
  return s.lease.lease_id == id && s.lease.authority_nonce == nonce;
}
std::shared_ptr<AssistanceSession> find_locked(AssistanceRuntime& rt, const std::string& id,
                                               const std::array<uint8_t, 32>& nonce) {
  if (rt.current && names(*rt.current, id, nonce)) return rt.current;
  for (auto& h : rt.history)
    if (names(*h, id, nonce)) return h;
  return nullptr;
}
}  // namespace

std::shared_ptr<AssistanceSession> assistance_session_find(AssistanceRuntime& rt, const std::string& id,
                                                           const std::array<uint8_t, 32>& nonce) {
  std::lock_guard lk(rt.lock);
  return find_locked(rt, id, nonce);
}

tl::expected<std::shared_ptr<AssistanceSession>, std::string> assistance_check_lease(AssistanceRuntime& rt,
                                                                                    const Lease& presented,
                                                                                    uint64_t gen, bool for_end) {
  auto s = assistance_session_find(rt, presented.lease_id, presented.authority_nonce);
  if (!s) return tl::unexpected(kStale);
  const Lease held = assistance_lease_get(*s);
  if (!(held == presented)) return tl::unexpected(kStale);
  if (gen != held.pipe_generation && !(for_end && assistance_is_ended(*s))) return tl::unexpected(kStale);
  return s;
}

std::shared_ptr<AssistanceSession> assistance_session_new(const AssistanceRuntime& rt, const std::string& lease_id,
                                                          const std::array<uint8_t, 32>& nonce,
                                                          std::shared_ptr<PipeAttachment> attachment,
                                                          uint64_t indicator_window) {
  auto s = std::make_shared<AssistanceSession>();
  std::array<uint8_t, 32> name{};
  random_bytes(name.data(), name.size());
  s->folder = rt.storage / hex_encode(name);
  s->indicator_window = indicator_window;
  Lease& l = s->lease;
  l.worker_boot = rt.worker_boot;
  l.lease_id = lease_id;
  l.authority_nonce = nonce;
  l.pipe_generation = attachment->pipe_generation;
  l.client_pid = attachment->client_pid;
  l.console_session = attachment->console_session;
  l.name = rt.name;
  l.platform = "windows";
  s->attachment = std::move(attachment);
  return s;
}

void assistance_history_push(AssistanceRuntime& rt, std::shared_ptr<AssistanceSession> s) {
  rt.history.push_back(std::move(s));
  while (rt.history.size() > kAssistanceHistory) rt.history.pop_front();
}

tl::expected<std::string, std::string> assistance_folder_path_text(const fs::path& path) {
  std::string text = path.string();
  if (text.find('\0') != std::string::npos) return tl::unexpected(std::string("assistance-storage"));
  return text;
}

std::optional<std::string> assistance_folder_remove(const fs::path& path) {
  std::error_code ec;
  fs::remove_all(path, ec);
  if (ec && ec != std::errc::no_such_file_or_directory && ec != std::errc::not_a_directory)
    return "assistance-storage";
  return std::nullopt;
}

// ---- start-up, connections, routes ---------------------------------------------------------------

RuntimeRef assistance_prepare_storage(RuntimeDeps deps) {
  auto rt = std::make_shared<AssistanceRuntime>(std::move(deps));
  rt->storage = rt->deps.state_folder / kTemporaryFolder;
  rt->worker_boot = rt->deps.worker_generation;
  rt->name = rt->deps.computer_name;
  auto clean = [&]() -> bool {
    if (!files::protect_private_dir(rt->storage)) return false;
    std::error_code ec;
    for (fs::directory_iterator it(rt->storage, ec), end; !ec && it != end; it.increment(ec)) {
      const std::string n = it->path().filename().string();
      const bool fits = n.size() == 64 && n.find_first_not_of("0123456789abcdef") == std::string::npos;
      if (!fits) return false;
      if (assistance_folder_remove(it->path())) return false;
    }
    return !ec;
  };
  if (!clean()) rt->storage_error = "assistance-storage";
  return rt;
}

void assistance_runtime_attach(const RuntimeRef& rt, uint64_t gen, uint32_t client_pid, uint32_t client_session) {
  auto a = attachment_make(*rt->deps.presence, gen, client_pid, client_session);
  std::lock_guard lk(rt->lock);
  rt->attachment = std::move(a);
}

void assistance_runtime_detach(const RuntimeRef& rt, uint64_t gen) {
  std::shared_ptr<AssistanceSession> current;
  {
    std::lock_guard lk(rt->lock);
    if (rt->attachment && rt->attachment->pipe_generation == gen) rt->attachment.reset();
    current = rt->current;
  }
  if (current && assistance_lease_get(*current).pipe_generation == gen && !assistance_is_ended(*current))
    assistance_begin_end(rt, current);
}

bool assistance_runtime_routes(const RuntimeRef& rt) {
  std::lock_guard lk(rt->lock);
  return rt->current && rt->current->prepare_begun.load() && !rt->current->host_returning.load() &&
         !assistance_is_ended(*rt->current);
}

void assistance_runtime_hello(const RuntimeRef& rt, uint64_t gen) {
  std::lock_guard lk(rt->lock);
  std::shared_ptr<TemporaryHost> host = rt->current ? rt->current->temporary_host.get() : nullptr;
  if (host) host->hello(gen);
  else rt->deps.bridge->send_status(gen);
}

AssistanceRoute assistance_route_of(const OperationLine& line) {
  const Operation& op = line.operation;
  if (std::holds_alternative<AssistancePrepare>(op)) return AssistanceRoute::accept_then_queue;
  if (std::holds_alternative<AssistanceEnd>(op) || std::holds_alternative<AssistanceHeartbeat>(op) ||
      std::holds_alternative<AssistanceRecover>(op) || std::holds_alternative<AssistanceProbe>(op))
    return AssistanceRoute::pipe_thread;
  return AssistanceRoute::queue;
}

// ---- the answer ---------------------------------------------------------------------------------

void assistance_result_event(const AssistanceRuntime& rt, const OperationLine& line, uint64_t gen,
                             const tl::expected<json::Value, std::string>& result, const json::Value& data) {
  if (!line.command_id) return;
  json::Value e = json::Object{};
  e.set("t", "assistance_result");
  e.set("command_id", *line.command_id);
  e.set("connection_generation", line.connection_generation);
  e.set("operation", operation_word(line.operation));
  e.set("authority_nonce", nonce_of(line.operation));
  if (result) {
    e.set("data", *result);
  } else {
    e.set("data", data);
    e.set("error", result.error());
  }
  rt.deps.push(gen, json::compact_text(e) + "\n");
}

// ---- the pipe thread ----------------------------------------------------------------------------

bool assistance_runtime_accept(const RuntimeRef& rt, const OperationLine& line, uint64_t gen) {
  const auto* prepare = std::get_if<AssistancePrepare>(&line.operation);
  if (!prepare || !line.command_id) return true;
  if (assistance_session_find(*rt, *line.command_id, prepare->authority_nonce)) return true;
  std::unique_lock lk(rt->lock);
  if (!rt->attachment || rt->attachment->pipe_generation != gen) {
    lk.unlock();
    refuse(*rt, line, gen, "assistance-attachment");
    return false;
  }
  auto s = assistance_session_new(*rt, *line.command_id, prepare->authority_nonce, rt->attachment,
                                  prepare->indicator_hwnd);
  std::string refusal;
  if (rt->storage_error) refusal = *rt->storage_error;
  else if (!assistance_indicator_shown(*rt->attachment, prepare->indicator_hwnd)) refusal = "assistance-indicator";
  else if (!rt->current) {
    rt->current = std::move(s);
    return true;
  } else if (assistance_is_ended(*rt->current)) {
    assistance_history_push(*rt, std::move(rt->current));
    rt->current = std::move(s);
    return true;
  } else {
    refusal = "assistance-active";
  }
  s->cancelled.store(true);
  {
    std::lock_guard ek(s->end_lock);
    s->end = EndSlot::Ended;
  }
  assistance_history_push(*rt, s);
  lk.unlock();
  refuse(*rt, line, gen, refusal, assistance_snapshot(*s));
  return false;
}

void assistance_runtime_dispatch(const RuntimeRef& rt, const OperationLine& line, uint64_t gen) {
  const Operation& op = line.operation;
  if (const auto* end = std::get_if<AssistanceEnd>(&op)) {
    auto s = assistance_check_lease(*rt, end->lease, gen, /*for_end=*/true);
    if (!s) return refuse(*rt, line, gen, kStale);
    return assistance_end_command(rt, *s, line, gen);
  }
  if (const auto* hb = std::get_if<AssistanceHeartbeat>(&op)) {
    auto s = assistance_check_lease(*rt, hb->lease, gen, /*for_end=*/false);
    if (!s) return;
    if (!assistance_indicator_shown(*(*s)->attachment, hb->indicator_hwnd)) return assistance_begin_end(rt, *s);
    if (auto state = (*s)->state.get())
      if (assistance_heartbeat(*state, hb->lease, gen, hb->indicator_hwnd, mono_us())) assistance_begin_end(rt, *s);
    return;
  }
  if (const auto* rec = std::get_if<AssistanceRecover>(&op)) {
    if (auto s = assistance_session_find(*rt, rec->prepare_id, rec->authority_nonce))
      return assistance_end_command(rt, s, line, gen);
    std::unique_lock lk(rt->lock);
    if (!rt->attachment || rt->attachment->pipe_generation != gen) {
      lk.unlock();
      return refuse(*rt, line, gen, "assistance-attachment");
    }
    auto s = assistance_session_new(*rt, rec->prepare_id, rec->authority_nonce, rt->attachment, 0);
    s->cancelled.store(true);
    {
      std::lock_guard ek(s->end_lock);
      s->end = EndSlot::Ended;
    }
    assistance_history_push(*rt, s);
    lk.unlock();
    return assistance_result_event(*rt, line, gen, assistance_snapshot(*s), json::Value());
  }
  if (std::holds_alternative<AssistanceProbe>(op)) {
    std::shared_ptr<AssistanceSession> current;
    {
      std::lock_guard lk(rt->lock);
      current = rt->current;
    }
    json::Value out = json::Object{};
    out.set("worker_boot", rt->worker_boot);
    out.set("clean", !rt->storage_error.has_value());
    out.set("active", current && !assistance_is_ended(*current));
    out.set("current", current ? assistance_snapshot(*current) : json::Value());
    assistance_result_event(*rt, line, gen, out, json::Value());
  }
}

// ---- the command thread -------------------------------------------------------------------------

void assistance_runtime_execute(const RuntimeRef& rt, const OperationLine& line, uint64_t gen) {
  const Operation& op = line.operation;
  std::shared_ptr<AssistanceSession> s;
  if (const auto* p = std::get_if<AssistancePrepare>(&op)) {
    if (line.command_id) s = assistance_session_find(*rt, *line.command_id, p->authority_nonce);
  } else if (const Lease* lease = lease_of(op); lease && assistance_route_of(line) == AssistanceRoute::queue) {
    auto found = assistance_check_lease(*rt, *lease, gen, /*for_end=*/false);
    if (found) s = *found;
  } else {
    return;  // the pipe thread's lines never run here
  }
  if (!s) return refuse(*rt, line, gen, kStale);

  std::lock_guard op_lock(s->operation_lock);
  Outcome outcome = session_live(*s) ? run_operation(*rt, *s, op) : tl::unexpected(kCancelled);
  if (std::holds_alternative<AssistancePrepare>(op)) {
    if (!outcome) {
      std::lock_guard lk(s->prepare_error_lock);
      s->prepare_error = outcome.error();
    }
    std::lock_guard lk(s->prepare_deadline_lock);
    s->prepare_deadline_us = mono_us() + kPrepareSpanUs;
  }
  assistance_result_event(*rt, line, gen, outcome, assistance_snapshot(*s));
}

// ---- the watch and the end ----------------------------------------------------------------------

void assistance_watch_pass(const RuntimeRef& rt) {
  std::shared_ptr<AssistanceSession> s;
  {
    std::lock_guard lk(rt->lock);
    s = rt->current;
  }
  if (!s) return;
  {
    std::lock_guard lk(s->end_lock);
    if (s->end == EndSlot::Ended) return;
  }
  const PipeAttachment& a = *s->attachment;
  const uint64_t now = mono_us();
  bool well;
  if (auto state = s->state.get()) {
    well = assistance_heartbeat_check(*state, now) && assistance_indicator_check(*state, a) && app_present(*rt, a);
  } else {
    well = app_present(*rt, a) && assistance_indicator_shown(a, s->indicator_window);
    if (well) {
      std::lock_guard lk(s->prepare_deadline_lock);
      well = !s->prepare_deadline_us || now < *s->prepare_deadline_us;
    }
  }
  {
    std::lock_guard lk(s->end_lock);
    if (s->end == EndSlot::EndFailed) return;  // the watch never retries a failed end
  }
  if (!s->cancelled.load() && well) return;
  assistance_begin_end(rt, std::move(s));
}

void assistance_runtime_start_loop(const RuntimeRef& rt) {
  std::thread([rt] {
    for (;;) {
      std::this_thread::sleep_for(std::chrono::microseconds(kWatchPeriodUs));
      assistance_watch_pass(rt);
    }
  }).detach();
}

void assistance_begin_end(const RuntimeRef& rt, std::shared_ptr<AssistanceSession> s) {
  s->cancelled.store(true);
  if (auto state = s->state.get()) assistance_close_gate(*state);
  if (assistance_is_ended(*s)) return;
  if (s->end_started.exchange(true)) return;
  {
    std::lock_guard lk(s->end_lock);
    s->end = EndSlot::NotEnded;
    s->end_error.clear();
  }
  spawn([s, rt] { end_work_run(s, rt); });
}

void assistance_end_command(const RuntimeRef& rt, std::shared_ptr<AssistanceSession> s, const OperationLine& line,
                            uint64_t gen) {
  assistance_begin_end(rt, s);
  const uint64_t deadline = mono_us() + kEndReportWaitUs;
  spawn([line, s, rt, gen, deadline] { end_report_run(line, s, rt, gen, deadline); });
}

}  // namespace quil::host
