#include "quil/desktop/engine/assistance.h"

#include <algorithm>
#include <future>
#include <system_error>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <korvex/engine.h>

#include "quil/account/assistance_calls.h"
#include "quil/account/assistance_receiver.h"
#include "quil/base/clock.h"
#include "quil/base/hex.h"
#include "quil/base/json/write.h"
#include "quil/base/random.h"
#include "quil/desktop/engine/access_policy.h"
#include "quil/desktop/engine/assistance_answer.h"
#include "quil/desktop/engine/host.h"
#include "quil/desktop/engine/run_awaited.h"
#include "quil/desktop/engine/service_assistance.h"
#include "quil/desktop/engine/views.h"
#include "quil/records/desktop/front_end.h"

namespace quil::desktop {
namespace {

using Expected = tl::expected<void, std::string>;

tl::unexpected<std::string> fail(std::string_view text) { return tl::unexpected(std::string(text)); }

void log_line(std::string_view text) { native_log_line("app", text); }

// Holds the Engine's assistance turn until the end of the scope (at the place taken earlier, if given).
class TurnHold {
public:
  explicit TurnHold(AssistanceTurn& t) : t_(t) { t_.lock(); }
  TurnHold(AssistanceTurn& t, uint64_t place) : t_(t) { t_.wait(place); }
  ~TurnHold() { t_.unlock(); }
  TurnHold(const TurnHold&) = delete;
  TurnHold& operator=(const TurnHold&) = delete;

private:
  AssistanceTurn& t_;
};

// Runs `fn` on a thread of its own, counted among the engine's tasks from before it starts until
// what it holds is gone (a waiter for the count then finds nothing of it left).
template <class F>
void spawn_task(const AssistanceAppPtr& app, F fn) {
  app->tasks->begin();
  std::thread([tasks = app->tasks, fn = std::move(fn)]() mutable {
    {
      F run = std::move(fn);
      run();
    }
    tasks->end();
  }).detach();
}

bool gate_is(host::AssistanceGate& g, host::GateState s) { return host::gate_state(g) == static_cast<uint8_t>(s); }

// ---- the account server through quil-account

class RealServer final : public AssistanceServer {
public:
  tl::expected<Receiver, std::string> receiver_signed(const std::array<uint8_t, 32>& nonce,
                                                      const std::array<uint8_t, 32>& host_key, std::string_view name,
                                                      const std::string& folder) override {
    auto base = config_api_base_url();
    if (!base) return fail("assistance-unavailable");
    auto st = account::assistance_receiver_sign(*base, kAppVersion, nonce, host_key, name, "windows", folder);
    if (!st) return tl::unexpected(st.error().kind);
    return std::make_shared<account::ReceiverAssistance>(std::move(*st));
  }
  tl::expected<Receiver, std::string> receiver_unsigned(const std::array<uint8_t, 32>& nonce,
                                                        const std::array<uint8_t, 32>& host_key, std::string_view name,
                                                        std::string_view platform) override {
    auto base = config_api_base_url();
    if (!base) return fail("assistance-unavailable");
    auto st = account::assistance_receiver_proof(*base, kAppVersion, nonce, host_key, name, platform);
    if (!st) return tl::unexpected(st.error().kind);
    return std::make_shared<account::ReceiverAssistance>(std::move(*st));
  }
  tl::expected<void, std::string> receiver_check(Receiver& receiver, const std::vector<uint8_t>& signature) override {
    auto checked = account::assistance_check_signed_record(std::move(*receiver), signature);
    if (!checked) return tl::unexpected(checked.error().kind);
    receiver = std::make_shared<account::ReceiverAssistance>(std::move(*checked));
    return {};
  }
  std::vector<uint8_t> statement(const Receiver& receiver) override { return receiver->statement; }
  std::array<uint8_t, 32> discovery_secret(const Receiver& receiver) override {
    std::array<uint8_t, 32> out{};
    std::copy_n(receiver->discovery_secret.data(), 32, out.begin());
    return out;
  }
  tl::expected<AssistanceCreated, std::string> create(const Receiver& receiver) override {
    auto c = run_awaited(account::assistance_api_create(receiver));
    if (!c) return tl::unexpected(c.error().kind);
    if (c->expires_at < 0) return fail("damaged");
    return AssistanceCreated{c->id, c->code, static_cast<uint64_t>(c->expires_at)};
  }
  tl::expected<std::vector<NetworkKey>, std::string> network_keys(const Receiver& receiver) override {
    auto k = run_awaited(account::account_network_keys_fetch(receiver->connection));
    if (!k) return tl::unexpected(k.error().kind);
    return std::vector<NetworkKey>(k->begin(), k->end());
  }
  void withdraw(const Receiver& receiver) override { (void)run_awaited(account::assistance_api_delete(receiver)); }
  std::optional<uint64_t> report_until(const Receiver& receiver) override {
    auto status = run_awaited(account::assistance_api_status(receiver));
    if (!status || !status->report_until || *status->report_until <= 1) return std::nullopt;
    return static_cast<uint64_t>(*status->report_until);
  }
};

// The local id: the nonce's 64 lower-case hex digits.
std::string local_id_of(const std::array<uint8_t, 32>& nonce) { return hex_encode(nonce.data(), nonce.size()); }

std::filesystem::path assistance_root(const App& app) { return app.data_dir / std::string(kTemporaryAssistanceFolder); }

// Key folders left behind by earlier stops that could not remove them: removed before a new start
// makes its own. What still cannot be removed is logged and left for the next start.
void assistance_leftovers_clean(const App& app) {
  std::error_code ec;
  const std::filesystem::path root = assistance_root(app);
  if (app.data_dir.empty() || !std::filesystem::is_directory(root, ec)) return;
  for (const auto& entry : std::filesystem::directory_iterator(root, ec)) {
    std::error_code rm;
    std::filesystem::remove_all(entry.path(), rm);
    if (rm) log_line("a remote-help key folder stays for the next start: " + rm.message());
  }
}

std::string gate_state_name(uint8_t s) {
  switch (static_cast<host::GateState>(s)) {
    case host::GateState::Open: return "inviting";
    case host::GateState::Claimed: return "claimed";
    case host::GateState::Ready: return "approved";
    case host::GateState::Admitted: return "active";
    case host::GateState::Closing: return "ending";
    case host::GateState::Ended: return "ended";
  }
  return "ended";
}

json::Value short_state(std::string_view s) {
  json::Value v(json::Object{});
  v.set("state", s);
  return v;
}

// The host status of the current assistance, when the host that runs it reports one.
std::optional<json::Value> assistance_host_status(AssistanceApp& app, const std::shared_ptr<AssistanceRecord>& r) {
  if (r->service_part) {
    if (!app.link) return std::nullopt;
    auto snapshot = app.link->status_snapshot();
    if (!snapshot) return std::nullopt;
    const json::Value* temporary = snapshot->find("temporary");
    const json::Value* id = snapshot->find("assistance_id");
    const json::Value* key = snapshot->find("host_key");
    if (!temporary || !temporary->is_bool() || !temporary->as_bool() || !id || !id->is_string() ||
        id->as_string() != r->id || !key || !key->is_string() ||
        key->as_string() != hex_encode(r->host_key.data(), r->host_key.size()))
      return std::nullopt;
    return app.link->host_status();
  }
  return app.engine.host.with([&](std::unique_ptr<RunningHost>& slot) -> std::optional<json::Value> {
    if (!slot || !slot->state || slot->state->assistance != r) return std::nullopt;
    records::HostStatus status = native_host_snapshot(*slot->state);
    status.assistance_id = r->id;  // the host serves this assistance
    return records::host_status_value(status);
  });
}

// Stops the in-process host that serves `r` (running, or kept among the retired hosts after a failed
// stop) and waits until the native host is gone.
Expected assistance_stop_native_host(Engine& engine, AssistanceRecord& r) {
  std::unique_ptr<RunningHost> taken = engine.host.with([&](std::unique_ptr<RunningHost>& slot) {
    std::unique_ptr<RunningHost> out;
    if (slot && slot->state && slot->state->assistance.get() == &r) out = std::move(slot);
    return out;
  });
  if (!taken)
    taken = engine.retired_hosts.with([&](std::vector<std::unique_ptr<RunningHost>>& list) {
      std::unique_ptr<RunningHost> out;
      auto it = std::find_if(list.begin(), list.end(),
                             [&](const auto& h) { return h->state && h->state->assistance.get() == &r; });
      if (it != list.end()) {
        out = std::move(*it);
        list.erase(it);
      }
      return out;
    });
  if (taken) {
    native_exit_reset(r);
    native_stop_running_host(engine, std::move(taken));
  }
  return native_exit_wait(r);
}

Expected end_identity(Account& account, Named<std::shared_ptr<TemporaryIdentityLease>>& slot) {
  return slot.with([&](std::shared_ptr<TemporaryIdentityLease>& lease) -> Expected {
    if (!lease) return {};
    if (auto ended = account_end_temporary_identity(account, *lease); !ended) return ended;
    lease.reset();
    return {};
  });
}

void emit_json(Engine& engine, std::string_view name, const json::Value& v) {
  engine.app.emit(name, json::compact_text(v));
}

// The background part of a stop: withdrawn at the account server, then its report window read.
void assistance_stop_tail(const AssistanceAppPtr& app, std::shared_ptr<AssistanceRecord> r) {
  if (!app->server || !r->receiver) return;
  spawn_task(app, [app, r] {
    app->server->withdraw(r->receiver);
    if (auto until = app->server->report_until(r->receiver)) r->report_deadline.store(*until);
  });
}

}  // namespace

std::shared_ptr<AssistanceServer> assistance_server_real() { return std::make_shared<RealServer>(); }

// ---- the state

tl::expected<void, std::string> assistance_ensure_current(Engine& engine, AssistanceRecord& r) {
  if (engine.assistance_stopping.load()) return fail(kAssistanceStale);
  if (assistance_owner_get(engine).get() != &r) return fail(kAssistanceStale);
  const uint8_t s = host::gate_state(r.gate);
  if (s == static_cast<uint8_t>(host::GateState::Closing) || s == static_cast<uint8_t>(host::GateState::Ended))
    return fail(kAssistanceStale);
  return {};
}

tl::expected<void, std::string> assistance_archive_current(Engine& engine) {
  std::shared_ptr<AssistanceRecord> current = assistance_owner_get(engine);
  if (!current) return {};
  // The report test takes the records' own locks: it runs on a copy, never under "assistance archive".
  // The turn keeps every other writer of the archive away meanwhile.
  auto kept = engine.assistance_archive.with([](auto& list) { return list; });
  std::erase_if(kept, [](const auto& r) { return !assistance_report_available(*r); });
  Expected outcome;
  if (assistance_report_available(*current) &&
      std::none_of(kept.begin(), kept.end(), [&](const auto& r) { return r->id == current->id; })) {
    if (kept.size() >= kAssistanceArchiveMax)
      outcome = fail("assistance-report-capacity");
    else
      kept.push_back(current);
  }
  engine.assistance_archive.with([&](auto& list) { list = std::move(kept); });
  return outcome;
}

bool assistance_request_matches_claim(AssistanceRecord& r, const PendingRequestEntry& request) {
  const uint64_t now_ms = wall_us() / 1000;
  return request.assistance_id == r.id && !request.is_agent && request.deadline_at > now_ms &&
         host::gate_matches_claimed(r.gate, request.viewer_key, request.helper_email, false, now_ms / 1000);
}

bool assistance_worker_session_probe(ServicePreparation& prep, bool checked) {
  const std::optional<uint64_t> started = prep.service_start.with([](auto& at) { return at; });
  const uint64_t now = mono_us();
  const bool stale = !started || (now > *started && (now - *started) / 1'000'000 >= kIndicatorFreshSeconds);
  std::shared_ptr<ServiceLease> lease = prep.service_lease.with([](auto& l) { return l; });
  if (!lease || !prep.link) return true;
  auto confirmed = service_assistance_confirm(*prep.link, *lease);
  if (!confirmed) return stale;
  if (*confirmed) {
    prep.session_seen.store(true);
    return false;
  }
  if (!checked) return false;
  return prep.session_seen.load() || stale;
}

tl::expected<std::filesystem::path, std::string> assistance_storage_check(const App& app, std::string_view name) {
  if (app.data_dir.empty() || name.empty() || name.find('/') != std::string_view::npos || name == "." || name == "..")
    return fail("assistance-storage-unavailable");
  std::filesystem::path dir = assistance_root(app) / std::string(name);
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec || !std::filesystem::is_directory(dir, ec)) return fail("assistance-storage-unavailable");
  return dir;
}

tl::expected<void, std::string> assistance_key_cleanup(const App& app, const std::filesystem::path& folder,
                                                       std::string_view local_id) {
  if (folder.empty()) return {};
  // Only ever the start's own folder under "temporary-assistance": never a path that leads elsewhere.
  if (app.data_dir.empty() || folder != assistance_root(app) / std::string(local_id))
    return fail("assistance-key-cleanup-failed");
  std::error_code ec;
  std::filesystem::remove_all(folder, ec);
  if (ec || std::filesystem::exists(folder, ec)) return fail("assistance-key-cleanup-failed");
  return {};
}

namespace {

// The key folder's removal as the stop and the failed start's clean-up do it: a folder that cannot be
// removed does not hold the assistance open (its keys serve no one once the host is gone); it is
// logged and the next start removes it.
void key_folder_release(AssistanceApp& app, const std::filesystem::path& folder, std::string_view local_id) {
  auto removed = app.remove_keys ? app.remove_keys(folder, local_id)
                                 : assistance_key_cleanup(app.engine.app, folder, local_id);
  if (!removed) log_line("the remote-help key folder could not be removed; the next start removes it");
}

}  // namespace

tl::expected<void, std::string> local_preparation_take(AssistanceApp& app) {
  std::shared_ptr<LocalPreparation> prep = app.engine.local_preparation.with([](auto& p) { return p; });
  if (!prep) return {};
  key_folder_release(app, prep->storage_folder, prep->local_id);
  if (auto ended = end_identity(app.account, prep->local_identity); !ended) return ended;
  app.engine.local_preparation.with([&](auto& p) {
    if (p == prep) p.reset();
  });
  return {};
}

// ---- what the front end reads

json::Value assistance_state_json(AssistanceRecord& r, const std::optional<json::Value>& host) {
  return r.guest_claim.with([&](std::optional<host::Claim>& claim) {
    json::Value v(json::Object{});
    const uint8_t state = host::gate_state(r.gate);
    v.set("id", r.id);
    v.set("state", gate_state_name(state));
    const uint8_t again = host::gate_state(r.gate);
    const bool shows_code = host && (again == static_cast<uint8_t>(host::GateState::Open) ||
                                     again == static_cast<uint8_t>(host::GateState::Claimed));
    v.set("code", shows_code ? json::Value(r.code) : json::Value());
    v.set("expires_at", r.expires_at);
    v.set("expired", r.expired.load());
    if (claim) {
      json::Value helper(json::Object{});
      helper.set("email", claim->helper_email);
      helper.set("device", claim->helper_device_name);
      v.set("helper", std::move(helper));
    } else {
      v.set("helper", json::Value());
    }
    v.set("host", host ? *host : json::Value());
    // The report test's own claim check, done here under the lock already held.
    const bool sent = r.report_sent.load();
    const uint64_t deadline = r.report_deadline.load();
    v.set("report_available", claim.has_value() && !sent && (deadline == 0 || wall_us() / 1'000'000 < deadline));
    const bool drafted = r.report_draft.with([](auto& d) { return d != nullptr; });
    v.set("report_pending", drafted && !sent);
    json::Value draft = r.report_input.with([&](std::optional<ReportInput>& in) {
      if (!in || sent) return json::Value();
      json::Value d(json::Object{});
      d.set("claimed", in->claimed ? json::Value(*in->claimed) : json::Value());
      d.set("details", in->details);
      return d;
    });
    v.set("report_sent", sent);
    v.set("report_draft", std::move(draft));
    return v;
  });
}

json::Value assistance_status_snapshot(AssistanceApp& app) {
  Engine& e = app.engine;
  if (e.local_preparation.with([](auto& p) { return p != nullptr; })) return short_state("ending");
  if (std::shared_ptr<AssistanceRecord> r = assistance_owner_get(e))
    return assistance_state_json(*r, assistance_host_status(app, r));
  if (e.service_preparation.with([](auto& p) { return p != nullptr; })) return short_state("ending");
  return short_state("idle");
}

// ---- the session pill

tl::expected<void, std::string> assistance_indicator_touch(AssistanceApp& app, std::string_view window,
                                                           std::string_view id) {
  if (window != "pill" || !app.windows || !app.windows->window_visible("pill"))
    return fail("assistance-indicator-unavailable");
  std::shared_ptr<AssistanceRecord> r = assistance_owner_get(app.engine);
  if (!r) return fail("assistance-not-found");
  const uint8_t s = host::gate_state(r->gate);
  if (r->id != id || s == static_cast<uint8_t>(host::GateState::Closing) ||
      s == static_cast<uint8_t>(host::GateState::Ended))
    return fail(kAssistanceStale);
  assistance_indicator_lease_renew(*r);
  if (!r->service_part) return {};
  // The worker watches the same pill: it hears of each confirmation with the pill's window.
  return assistance_indicator_renew(app, *r->service_part);
}

bool assistance_indicator_current(AssistanceApp& app, const std::optional<std::string>& id, bool ended_mode) {
  std::shared_ptr<AssistanceRecord> r = assistance_owner_get(app.engine);
  if (!r) return !id.has_value();
  const bool ended = gate_is(r->gate, host::GateState::Ended);
  if (!id) return ended;
  const bool serves = app.engine.host.with([&](std::unique_ptr<RunningHost>& slot) {
    return !slot || !slot->state || slot->state->assistance == r;
  });
  if (r->id != *id || !serves) return false;
  if (ended_mode) return ended;
  return !ended && !gate_is(r->gate, host::GateState::Closing);
}

bool assistance_watchdog_check(const AssistanceAppPtr& app, const std::shared_ptr<AssistanceRecord>& r) {
  const uint8_t s = host::gate_state(r->gate);
  if (s == static_cast<uint8_t>(host::GateState::Closing) || s == static_cast<uint8_t>(host::GateState::Ended))
    return false;
  if (s == static_cast<uint8_t>(host::GateState::Admitted) && !assistance_indicator_lease_fresh(*r)) {
    assistance_spawn_stop(app, r);
    return false;
  }
  return true;
}

void assistance_indicator_watchdog(AssistanceAppPtr app, std::shared_ptr<AssistanceRecord> r) {
  while (!app->tasks->pause_ms(kWatchdogPeriodMs) && assistance_watchdog_check(app, r)) {
  }
}

// ---- spawned tasks

namespace {

// What a stop without an expected assistance does before it queues: a start under way gives up at
// its next check point, and no helper is admitted while the stop waits.
void stop_mark(Engine& e) {
  e.assistance_stopping.store(true);
  if (auto current = assistance_owner_get(e)) host::gate_close(current->gate);
}

tl::expected<void, std::string> stop_at(const AssistanceAppPtr& app, std::shared_ptr<AssistanceRecord> expected,
                                        bool expiry, uint64_t place);

// A stop run on a task of its own. Its place in the turn is taken here, when the stop is asked for:
// a thread that gets going late neither lets a later start or stop go first nor marks a later start
// as stopping. `then` gets the stop's outcome.
void spawn_stop_queued(const AssistanceAppPtr& app, std::shared_ptr<AssistanceRecord> expected, bool expiry,
                       std::function<void(bool)> then = nullptr) {
  const uint64_t place = app->engine.assistance_turn.reserve();
  spawn_task(app, [app, expected = std::move(expected), expiry, place, then = std::move(then)]() mutable {
    const bool stopped = stop_at(app, std::move(expected), expiry, place).has_value();
    if (then) then(stopped);
  });
}

}  // namespace

void assistance_spawn_stop(const AssistanceAppPtr& app, std::shared_ptr<AssistanceRecord> r) {
  spawn_stop_queued(app, std::move(r), false);
}

void assistance_spawn_expire_stop(const AssistanceAppPtr& app, std::shared_ptr<AssistanceRecord> r) {
  spawn_stop_queued(app, std::move(r), true);
}

void assistance_spawn_followers(const AssistanceAppPtr& app, std::shared_ptr<AssistanceRecord> r) {
  // Refused only while the engine ends: the assistance then has no watchdog to outlive it.
  (void)app->tasks->follow([app, r] { assistance_indicator_watchdog(app, r); });
  if (app->claim_follower) app->claim_follower(app, r);
}

// ---- the stop

json::Value assistance_stopped_host_status(std::string_view assistance_id) {
  records::HostStatus s;
  s.assistance_id = std::string(assistance_id);
  s.address = "";
  s.address_mode = records::AddressMode::rotating;
  s.online = false;
  s.incoming_mode = records::IncomingMode::on_request;
  s.accept_requests = false;
  s.allow_agents = false;
  s.permissions.screen_recording = true;
  s.permissions.accessibility = true;
  return records::host_status_value(s);
}

tl::expected<void, std::string> assistance_stop_run(const AssistanceAppPtr& app,
                                                    std::shared_ptr<AssistanceRecord> expected, bool expiry) {
  if (!expected) stop_mark(app->engine);
  return stop_at(app, std::move(expected), expiry, app->engine.assistance_turn.reserve());
}

namespace {

tl::expected<void, std::string> stop_at(const AssistanceAppPtr& app, std::shared_ptr<AssistanceRecord> expected,
                                        bool expiry, uint64_t place) {
  Engine& e = app->engine;
  TurnHold turn(e.assistance_turn, place);
  if (!expected) {
    if (auto taken = local_preparation_take(*app); !taken) return taken;
    std::shared_ptr<ServicePreparation> prep = e.service_preparation.with([](auto& p) { return p; });
    if (prep)
      if (auto ended = assistance_lease_end(&e, &app->account, *prep); !ended) return ended;
  }
  std::shared_ptr<AssistanceRecord> r = assistance_owner_get(e);
  if (!r) {
    if (e.close_requested.load() && app->windows) app->windows->main_window_hide();
    return {};
  }
  if (expected && expected != r) return {};

  const auto state = static_cast<host::GateState>(host::gate_state(r->gate));
  bool announce_only = state == host::GateState::Ended;
  if (expiry && state == host::GateState::Admitted) return {};
  if (expiry && (state == host::GateState::Open || state == host::GateState::Claimed ||
                 state == host::GateState::Ready))
    r->expired.store(true);

  if (!announce_only) {
    host::gate_close(r->gate);
    if (r->service_part) {
      if (auto ended = assistance_lease_end(&e, &app->account, *r->service_part); !ended) return ended;
      host::gate_end(r->gate);
    } else {
      if (auto stopped = assistance_stop_native_host(e, *r); !stopped) return stopped;
    }
    key_folder_release(*app, r->storage_folder, r->local_id);
    if (auto ended = end_identity(app->account, r->identity_lease); !ended) return ended;
    host::gate_end(r->gate);
  }

  if (app->windows) {
    app->windows->session_pill_hide(r->id);
    if (r->close_requested.load() || e.close_requested.load()) app->windows->main_window_hide();
  }
  emit_json(e, "engine-host", assistance_stopped_host_status(r->id));
  assistance_stop_tail(app, r);
  emit_json(e, "assistance-state", assistance_state_json(*r, std::nullopt));
  // The computer's own host, stopped for the assistance, comes back now that it is over.
  if (!announce_only && r->resume_own_host.exchange(false)) {
    if (auto resumed = native_host_start(e); !resumed) log_line("the host did not resume: " + resumed.error());
  }
  return {};
}

}  // namespace

tl::expected<void, std::string> assistance_end(const AssistanceAppPtr& app, std::string_view window) {
  if (window != "main") return fail("assistance-window-refused");
  return assistance_stop_run(app, nullptr, false);
}

void assistance_close_and_stop(const AssistanceAppPtr& app) {
  stop_mark(app->engine);
  spawn_stop_queued(app, nullptr, false);
}

bool assistance_end_on_main_close(const AssistanceAppPtr& app) {
  if (!assistance_in_progress(app->engine)) return false;
  app->engine.close_requested.store(true);
  if (auto current = assistance_owner_get(app->engine)) current->close_requested.store(true);
  assistance_close_and_stop(app);
  return true;
}

bool assistance_stop_before_exit(const AssistanceAppPtr& app) {
  if (!assistance_in_progress(app->engine)) return false;
  assistance_close_and_stop(app);
  spawn_stop_queued(app, nullptr, false, [app](bool stopped) {
    if (stopped && app->exit_app) app->exit_app();
  });
  return true;
}

// ---- the start

namespace {

// Publishes the assistance and fetches the network keys its host checks tickets with; without the
// keys the assistance just published is withdrawn again.
tl::expected<std::pair<AssistanceCreated, std::vector<NetworkKey>>, std::string> assistance_publish(
    AssistanceApp& app, const AssistanceServer::Receiver& receiver) {
  auto created = app.server->create(receiver);
  if (!created) return tl::unexpected(created.error());
  auto keys = app.server->network_keys(receiver);
  if (!keys) {
    app.server->withdraw(receiver);
    return tl::unexpected(keys.error());
  }
  return std::pair{std::move(*created), std::move(*keys)};
}

// The assistance host's settings, whatever this computer's own are: rotating, asks, no agents.
host::Settings assistance_host_settings() {
  host::Settings s;
  s.known_viewers = {};
  s.address_mode = "rotating";
  s.accept_requests = true;
  s.allow_agents = false;
  return s;
}

// Starts the in-process host for `r` on the main thread and waits for its answer.
Expected assistance_host_start(const AssistanceAppPtr& app, const std::shared_ptr<AssistanceRecord>& r) {
  auto answer = std::make_shared<std::promise<Expected>>();
  std::future<Expected> reply = answer->get_future();
  auto job = [app, r, answer] {
    Engine& e = app->engine;
    if (e.assistance_stopping.load()) {
      answer->set_value(fail("assistance-cancelled"));
      return;
    }
    answer->set_value(e.host.with([&](std::unique_ptr<RunningHost>& slot) -> Expected {
      if (slot) return fail("assistance-start-failed");  // another host came up meanwhile
      auto started = native_start_host(e, slot, r->storage_folder, assistance_host_settings(), std::nullopt, r);
      if (!started) return tl::unexpected(started.error());
      return {};
    }));
  };
  if (app->run_on_main) {
    if (auto posted = app->run_on_main(std::move(job)); !posted) return fail("assistance-start-failed");
  } else {
    job();
  }
  try {
    return reply.get();
  } catch (const std::future_error&) {
    return fail("assistance-start-failed");  // the main thread dropped the job unrun
  }
}

// The local way, from the storage folder to the running host. `prep_ref` is the start's own reference
// to its preparation; it is dropped once the record is installed.
tl::expected<json::Value, std::string> start_local_way(const AssistanceAppPtr& app, const std::array<uint8_t, 32>& nonce,
                                                       const std::string& local_id,
                                                       std::shared_ptr<TemporaryIdentityLease>& identity,
                                                       std::shared_ptr<LocalPreparation>& prep_ref) {
  Engine& e = app->engine;
  assistance_leftovers_clean(e.app);
  auto folder = assistance_storage_check(e.app, local_id);
  if (!folder) return tl::unexpected(folder.error());
  prep_ref = std::make_shared<LocalPreparation>();
  prep_ref->storage_folder = *folder;
  prep_ref->local_id = local_id;
  prep_ref->local_identity.with([&](auto& slot) { slot = std::move(identity); });
  e.local_preparation.with([&](auto& p) { p = prep_ref; });

  auto folder_text = native_path_cstring(*folder);
  if (!folder_text) return tl::unexpected(folder_text.error());
  std::array<uint8_t, 32> host_key{};
  if (identity_public_key(folder_text->c_str(), host_key.data()) != 0) return fail("assistance-identity-unavailable");
  if (!app->server) return fail("assistance-unavailable");
  auto receiver = app->server->receiver_signed(nonce, host_key, device_grants_host_name(), *folder_text);
  if (!receiver) return tl::unexpected(receiver.error());
  if (e.assistance_stopping.load()) return fail("assistance-cancelled");  // before publication

  auto published = assistance_publish(*app, *receiver);
  if (!published) return tl::unexpected(published.error());
  auto& [created, keys] = *published;
  auto r = std::make_shared<AssistanceRecord>(local_id, *receiver, host_key, created, *folder, keys);
  r->discovery_key = app->server->discovery_secret(*receiver);
  if (e.assistance_stopping.load()) {  // after publication
    app->server->withdraw(*receiver);
    return fail("assistance-cancelled");
  }

  // Installed: the identity moves into the record, the record becomes current, the preparation goes.
  prep_ref->local_identity.with([&](auto& from) { r->identity_lease.with([&](auto& to) { to = std::move(from); }); });
  e.assistance_owner.with([&](auto& owner) { owner = r; });
  e.local_preparation.with([&](auto& p) {
    if (p == prep_ref) p.reset();
  });
  prep_ref.reset();

  if (auto closed = assistance_views_close_all(e); !closed) return tl::unexpected(closed.error());
  // The computer's own host makes way; it comes back when the assistance is over.
  std::unique_ptr<RunningHost> own = e.host.with([](std::unique_ptr<RunningHost>& slot) { return std::move(slot); });
  if (own) {
    r->resume_own_host.store(own->state && !own->state->assistance);
    native_stop_running_host(e, std::move(own));
  }
  r->stop_hook.with([&](std::function<void()>& hook) {
    hook = [flow = std::weak_ptr<AssistanceApp>(app), record = std::weak_ptr<AssistanceRecord>(r)] {
      AssistanceAppPtr a = flow.lock();
      std::shared_ptr<AssistanceRecord> stopped = record.lock();
      if (a && stopped) assistance_spawn_stop(a, std::move(stopped));
    };
  });
  // A failed host start leaves an installed record: the start's clean-up spawns its stop.
  if (auto started = assistance_host_start(app, r); !started) return tl::unexpected(started.error());
  json::Value status = assistance_status_snapshot(*app);
  assistance_spawn_followers(app, r);
  return status;
}

// The reply's "signature": exactly 64 numbers 0..255.
std::optional<std::vector<uint8_t>> signature_of(const json::Value& data) {
  const json::Value* sig = data.find("signature");
  if (!sig || !sig->is_array() || sig->as_array().size() != 64) return std::nullopt;
  std::vector<uint8_t> out;
  for (const json::Value& b : sig->as_array()) {
    if (!b.is_u64() || b.as_u64() > 255) return std::nullopt;
    out.push_back(static_cast<uint8_t>(b.as_u64()));
  }
  return out;
}

}  // namespace

tl::expected<json::Value, std::string> assistance_start_service(const AssistanceAppPtr& app,
                                                                const std::shared_ptr<ServicePreparation>& prep,
                                                                std::string_view local_id, uint64_t indicator_hwnd) {
  Engine& e = app->engine;
  ServiceLink& link = *prep->link;
  {
    std::lock_guard p(link.preparation_lock);
    if (link.assistance_sessions.size() >= kAssistancePreparationsMax ||
        link.assistance_sessions.count(prep->authority_nonce))
      return fail("assistance-active");
  }
  // Prepare: the worker leases itself to this start and watches the main window meanwhile.
  auto prepared = assistance_service_prepare(link, prep->authority_nonce, indicator_hwnd);
  if (!prepared) return tl::unexpected(prepared.error());
  std::shared_ptr<ServiceLease> lease = *prepared;
  if (lease->heartbeat.load()) service_assistance_spawn(link, lease);
  prep->service_lease.with([&](auto& slot) { slot = lease; });
  if (e.assistance_stopping.load()) return fail("assistance-cancelled");
  if (!app->server) return fail("assistance-unavailable");
  auto receiver = app->server->receiver_unsigned(lease->lease.authority_nonce, lease->lease.host_key,
                                                 lease->lease.name, lease->lease.platform);
  if (!receiver) return tl::unexpected(receiver.error());

  // Sign: the worker signs the receiver statement with the host identity that will serve.
  if (!lease->owned || !link.is_current(lease->connection_generation)) return fail(kAssistanceStale);
  const std::vector<uint8_t> statement = app->server->statement(*receiver);
  if (statement.empty() || statement.size() > 4096) return fail("assistance-proof");
  auto signed_reply = assistance_result(assistance_service_call(link, assistance_op_sign(lease->lease, statement)));
  if (!signed_reply) return tl::unexpected(signed_reply.error());
  auto signature = signature_of(*signed_reply);
  if (!signature) return fail("assistance-proof");
  if (auto checked = app->server->receiver_check(*receiver, *signature); !checked)
    return tl::unexpected(checked.error());

  auto published = assistance_publish(*app, *receiver);
  if (!published) return tl::unexpected(published.error());
  const auto& [created, keys] = *published;
  auto r = std::make_shared<AssistanceRecord>(std::string(local_id), *receiver, lease->lease.host_key, created,
                                              std::filesystem::path(), keys);
  r->service_part = prep;
  e.assistance_owner.with([&](auto& owner) { owner = r; });
  if (auto current = assistance_ensure_current(e, *r); !current) return tl::unexpected(current.error());

  // Start.
  if (!lease->owned || !link.is_current(lease->connection_generation)) return fail(kAssistanceStale);
  auto started = assistance_result(assistance_service_call(
      link, assistance_op_start(lease->lease, created.id, app->server->discovery_secret(*receiver),
                                created.expires_at, keys)));
  if (!started) return tl::unexpected(started.error());
  const json::Value* ok = started->find("started");
  const json::Value* generation = started->find("worker_generation");
  if (!ok || !ok->is_bool() || !ok->as_bool() || !generation || !generation->is_string() ||
      generation->as_string().empty() || generation->as_string().size() > 128)
    return fail(kAssistanceStale);
  {
    std::lock_guard l(lease->id_lock);
    lease->assistance_id = created.id;
  }
  {
    std::lock_guard l(lease->generation_lock);
    lease->worker_generation = generation->as_string();
  }
  const uint64_t now = mono_us();
  prep->service_start.with([&](auto& at) { at = now; });
  if (auto current = assistance_ensure_current(e, *r); !current) return tl::unexpected(current.error());
  e.service_preparation.with([&](auto& p) {
    if (p == prep) p.reset();
  });
  assistance_spawn_followers(app, r);
  return assistance_status_snapshot(*app);
}

tl::expected<json::Value, std::string> assistance_start_local(const AssistanceAppPtr& app) {
  Engine& e = app->engine;
  TurnHold turn(e.assistance_turn);
  if (assistance_in_progress(e)) return fail("assistance-busy");
  e.assistance_starting.store(true);
  e.assistance_stopping.store(false);
  e.close_requested.store(false);
  struct Starting {
    Engine& e;
    ~Starting() { e.assistance_starting.store(false); }
  } starting{e};
  if (auto archived = assistance_archive_current(e); !archived) return tl::unexpected(archived.error());

  std::array<uint8_t, 32> nonce{};
  random_bytes(nonce.data(), nonce.size());
  const std::string local_id = local_id_of(nonce);
  auto begun = account_begin_temporary_identity(app->account, local_id);
  if (!begun) return tl::unexpected(begun.error());
  auto identity = std::make_shared<TemporaryIdentityLease>(std::move(*begun));

  tl::expected<json::Value, std::string> result;
  std::shared_ptr<LocalPreparation> prep_ref;
  if (app->link) {
    result = [&]() -> tl::expected<json::Value, std::string> {
      if (auto supported = service_assistance_supported(*app->link); !supported)
        return tl::unexpected(std::move(supported.error()));
      std::optional<uint64_t> hwnd;
      if (app->windows && app->windows->window_visible("main")) hwnd = app->windows->window_handle("main");
      if (!hwnd) return fail("assistance-indicator-unavailable");
      if (auto closed = assistance_views_close_all(e); !closed) return tl::unexpected(closed.error());
      auto prep = std::make_shared<ServicePreparation>();
      prep->link = app->link;
      prep->authority_nonce = nonce;
      prep->service_identity.with([&](auto& slot) { slot = std::move(*identity); });
      identity.reset();
      app->link->set_assistance_hold(true);
      e.service_preparation.with([&](auto& p) { p = prep; });
      auto started = assistance_start_service(app, prep, local_id, *hwnd);
      if (started) return started;
      if (assistance_lease_end(&e, &app->account, *prep)) {
        std::shared_ptr<AssistanceRecord> current = assistance_owner_get(e);
        if (current && current->service_part == prep) {
          host::gate_end(current->gate);
          spawn_task(app, [app, current] { app->server->withdraw(current->receiver); });
        }
      }
      return started;
    }();
  } else {
    result = start_local_way(app, nonce, local_id, identity, prep_ref);
  }

  // Clean-up: whatever the start still holds goes back.
  if (prep_ref) {
    if (auto taken = local_preparation_take(*app); !taken) result = tl::unexpected(taken.error());
  }
  if (identity) {
    if (auto ended = account_end_temporary_identity(app->account, *identity); !ended)
      result = tl::unexpected(ended.error());
  }
  if (!result) {
    std::shared_ptr<AssistanceRecord> current = assistance_owner_get(e);
    if (current && current->local_id == local_id && !gate_is(current->gate, host::GateState::Ended))
      assistance_spawn_stop(app, current);
  }
  return result;
}

}  // namespace quil::desktop
