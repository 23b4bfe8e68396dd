#include "quil/host/assistance_bridge.h"

#include <cstring>

#include "korvex/engine.h"
#include "quil/base/clock.h"
#include "quil/base/hex.h"
#include "quil/host/assistance/admission.h"
#include "quil/host/hosting/texts.h"
#include "quil/host/worker_log.h"
#include "quil/host/worker_state.h"

namespace quil::host {

namespace {

std::optional<std::string> error_of(const tl::expected<void, std::string>& r) {
  if (r) return std::nullopt;
  return r.error();
}

// Hooks of a temporary state: what its engine callbacks ask of the assistance.
TemporaryHooks temporary_hooks_of(std::shared_ptr<AssistanceState> state) {
  TemporaryHooks h;
  h.admit_request = [state](const RequestInfo& r, const std::string& address) {
    return assistance_helper_verified(*state, r, address, wall_now_s(), mono_us());
  };
  h.incoming_members = [state](json::Value& event, const RequestInfo& r, const std::string& address) {
    auto id = assistance_current_id(*state);
    auto email = assistance_helper_email(*state);
    event.set("assistance_id", id ? json::Value(*id) : json::Value());
    event.set("helper_email", email ? json::Value(*email) : json::Value());
    event.set("helper_verified", assistance_helper_verified(*state, r, address, wall_now_s(), mono_us()));
  };
  h.session_admit = [state](const RequestInfo* r, const std::string& address) {
    if (r && assistance_admit_incoming(*state, *r, address, wall_now_s(), mono_us())) return true;
    assistance_close_gate(*state);
    return false;
  };
  h.session_down = [state] {
    const uint8_t g = assistance_gate_state_locked(*state);
    if (g == static_cast<uint8_t>(GateState::Ready) || g == static_cast<uint8_t>(GateState::Admitted))
      assistance_close_gate(*state);
  };
  return h;
}

class TemporaryWorker final : public TemporaryHost {
public:
  explicit TemporaryWorker(std::unique_ptr<WorkerState> w) : w_(std::move(w)) {}
  ~TemporaryWorker() override { (void)bridge_engine_stop_and_clear(*w_); }

  std::string worker_generation() const override { return w_->worker_generation; }

  std::optional<std::string> start_engine(const std::array<uint8_t, 32>& secret) override {
    AssistanceState& state = *w_->temporary_marker;
    if (state.ending.load()) return "assistance-cancelled";
    {
      std::lock_guard g(w_->bridge_lock);
      w_->bridge.extra_address_keys.assign(1, secret);
    }
    if (auto e = error_of(bridge_engine_start(*w_))) return e;
    std::optional<std::string> key;
    {
      std::lock_guard g(w_->host_key_lock);
      key = w_->host_key_hex;
    }
    if (key && *key == hex_encode(state.lease.host_key)) return std::nullopt;
    assistance_close_gate(state);
    return "assistance-identity-mismatch";
  }

  tl::expected<json::Value, std::string> install_claim(const Claim& claim) override {
    auto borrow = w_->engine_gate.borrow();
    if (!borrow) return tl::unexpected(std::string("host-unavailable"));
    AssistanceState& state = *w_->temporary_marker;
    return bridge_run_locked(*w_, borrow->engine(), [&](Endpoint*) -> tl::expected<json::Value, std::string> {
      if (auto e = assistance_claim_record(state, claim, wall_now_s(), mono_us())) return tl::unexpected(*e);
      json::Value v = json::Object{};
      v.set("installed", true);
      return v;
    });
  }

  tl::expected<json::Value, std::string> answer(const std::string& req, bool accept,
                                                const std::vector<std::string>& perms,
                                                const std::optional<Receipt>& receipt) override {
    AssistanceState& state = *w_->temporary_marker;
    if (accept) {
      if (!receipt) return tl::unexpected(std::string("assistance-admission-required"));
      auto admission = assistance_check_admission(state, *receipt, wall_now_s(), mono_us());
      if (!admission) return tl::unexpected(admission.error());
      {
        std::lock_guard g(w_->bridge_lock);
        if (!pending_find_by_req(w_->bridge, req)) return tl::unexpected(std::string("request-gone"));
      }
      // Ready before the answer: the session that the acceptance brings up is admitted only from there.
      if (auto e = assistance_gate_ready(state, *admission)) return tl::unexpected(*e);
    } else {
      std::lock_guard g(w_->bridge_lock);
      if (!pending_find_by_req(w_->bridge, req)) return tl::unexpected(std::string("request-gone"));
    }
    if (!w_->engine_gate.borrow()) {
      assistance_close_gate(state);
      return tl::unexpected(std::string("host-unavailable"));
    }
    const AnswerOutcome out = bridge_answer(*w_, req, accept, perms, std::nullopt, std::nullopt);
    if (!accept || out.code != KVX_OUTCOME_ACCEPTED) assistance_close_gate(state);
    json::Value v = json::Object{};
    v.set("req", req);
    v.set("code", static_cast<int64_t>(out.code));
    v.set("session_epoch", std::to_string(out.epoch));
    return v;
  }

  std::optional<std::string> stop_and_clear() override { return error_of(bridge_engine_stop_and_clear(*w_)); }

  void hello(uint64_t pipe_generation) override {
    bridge_handle_command(*w_, R"({"t":"hello"})", pipe_generation, /*is_admin=*/false);
  }

private:
  std::unique_ptr<WorkerState> w_;
};

class RegularBridge final : public AssistanceBridge {
public:
  explicit RegularBridge(WorkerState& w) : w_(w) {}
  std::optional<std::string> stop_for_assistance() override { return bridge_engine_stop_for_assistance(w_); }
  tl::expected<std::optional<std::array<uint8_t, 32>>, std::string> host_identity() override {
    return bridge_assistance_host_identity(w_);
  }
  tl::expected<std::shared_ptr<TemporaryHost>, std::string> temporary_state_build(
      const fs::path& folder, std::shared_ptr<AssistanceState> state) override {
    WorkerConfig c;
    c.state_folder = folder;
    c.rendezvous = RendezvousEndpoint{w_.rendezvous_host, w_.rendezvous_port};
    c.computer_name = w_.computer_name;
    c.app_version = w_.app_version;
    c.settings.accept_requests = true;  // the helper's request must reach the app
    c.settings.address_mode = "rotating";
    c.activated = true;
    c.imported = true;
    auto t = worker_state_make(std::move(c), w_.outbox);
    t->temporary = true;
    t->regular_grants_enabled = false;
    t->temporary_hooks = temporary_hooks_of(state);
    t->temporary_marker = std::move(state);
    return std::make_shared<TemporaryWorker>(std::move(t));
  }
  std::optional<std::string> resume_host() override { return bridge_assistance_resume_host(w_); }
  void send_status(uint64_t) override { bridge_send_status(w_); }

private:
  WorkerState& w_;
};

}  // namespace

std::optional<std::string> bridge_engine_stop_for_assistance(WorkerState& w) {
  if (!w.imported.load()) return "host-import-pending";
  if (w.assistance_in_force.exchange(true)) return "assistance-active";
  return error_of(bridge_engine_stop(w, /*only_if_idle=*/true));
}

tl::expected<std::optional<std::array<uint8_t, 32>>, std::string> bridge_assistance_host_identity(WorkerState& w) {
  {
    std::lock_guard g(w.host_key_lock);
    std::array<uint8_t, 32> k{};
    if (w.host_key_hex && hex_decode_into(*w.host_key_hex, k)) return k;
  }
  const std::string dir = w.state_folder.string();
  if (dir.find('\0') != std::string::npos) return tl::unexpected(std::string("assistance-storage"));
  std::array<uint8_t, 32> k{};
  const int r = identity_peek_public_key(dir.c_str(), k.data());
  if (r == 0) return k;
  if (r == 1) return std::optional<std::array<uint8_t, 32>>{};
  return tl::unexpected(std::string("assistance-identity-unavailable"));
}

std::optional<std::string> bridge_assistance_resume_host(WorkerState& w) {
  w.assistance_in_force.store(false);
  bool activated;
  {
    std::lock_guard g(w.bridge_lock);
    activated = w.bridge.activated;
  }
  if (activated && w.imported.load())
    if (auto e = error_of(bridge_engine_start(w))) return e;
  bridge_send_status(w);
  return std::nullopt;
}

std::unique_ptr<AssistanceBridge> assistance_bridge_of(WorkerState& regular) {
  return std::make_unique<RegularBridge>(regular);
}

void bridge_attach_assistance_runtime(WorkerState& w, AppPresence& presence) {
  if (w.assistance_runtime || w.temporary) return;
  bridge_assistance_runtime_install(w, presence);
  assistance_runtime_start_loop(w.assistance_runtime);
}

void bridge_assistance_runtime_install(WorkerState& w, AppPresence& presence) {
  w.assistance_bridge = assistance_bridge_of(w);
  RuntimeDeps d;
  d.state_folder = w.state_folder;
  d.worker_generation = w.worker_generation;
  d.computer_name = w.computer_name;
  d.bridge = w.assistance_bridge.get();
  d.presence = &presence;
  d.push = [&w](uint64_t gen, std::string line) { w.outbox.push(gen, std::move(line)); };
  d.current_generation = [&w] { return w.outbox.current_generation(); };
  d.log = [](const std::string& text) { main_log(text); };
  w.assistance_runtime = assistance_prepare_storage(std::move(d));
}

}  // namespace quil::host
