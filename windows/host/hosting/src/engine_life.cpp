// The engine's life in the worker: start, stop (with quarantine), activate and the settings push.
#include <cstdlib>
#include <system_error>
#include <thread>
#include <utility>

#include "quil/base/hex.h"
#include "quil/base/random.h"
#include "quil/host/hosting/hosting.h"
#include "quil/host/state_files.h"
#include "quil/host/worker_log.h"
#include "quil/host/worker_state.h"

namespace quil::host {
namespace {

// A configuration text with its closing zero byte; none when it holds a zero byte of its own.
std::unique_ptr<SecretBytes> engine_text(std::string_view s) {
  if (s.find('\0') != std::string_view::npos) return nullptr;
  auto t = std::make_unique<SecretBytes>(s.data(), s.size());
  const uint8_t zero = 0;
  t->append(&zero, 1);
  return t;
}

const char* text_of(const SecretBytes& t) { return reinterpret_cast<const char*>(t.data()); }

// Wipes and frees the texts an engine was started with (the engine has been destroyed, or never ran).
void kept_texts_free(WorkerState& w) {
  std::lock_guard g(w.kept_texts_lock);
  w.kept_engine_texts.clear();  // SecretBytes wipes itself whole
}

// Holds the engine's status reports for the length of a start (see HostingBridge::engine_starting).
// A start that ends without sending its own status sends one here when a report came meanwhile.
class ReportsHeld {
public:
  explicit ReportsHeld(WorkerState& w) : w_(w) {
    std::lock_guard g(w_.bridge_lock);
    w_.bridge.engine_starting = true;
    w_.bridge.engine_report_held = false;
  }
  ReportsHeld(const ReportsHeld&) = delete;
  ReportsHeld& operator=(const ReportsHeld&) = delete;
  ~ReportsHeld() {
    if (!released_ && release()) bridge_send_status(w_);
  }
  // Lets reports through again; true when one was held. A status built after this shows what it said.
  bool release() {
    released_ = true;
    std::lock_guard g(w_.bridge_lock);
    w_.bridge.engine_starting = false;
    return std::exchange(w_.bridge.engine_report_held, false);
  }

private:
  WorkerState& w_;
  bool released_ = false;
};

}  // namespace

std::optional<SecretBytes> bridge_password_text(const std::optional<SecretBytes>& password) {
  if (!password) return std::nullopt;
  const auto v = password->view();
  if (v.find('\0') != std::string_view::npos) return std::nullopt;
  SecretBytes t(v.data(), v.size());
  const uint8_t zero = 0;
  t.append(&zero, 1);
  return t;
}

tl::expected<void, std::string> bridge_engine_start(WorkerState& w) {
  std::lock_guard life(w.lifecycle_lock);
  const EngineOps& ops = *w.engine_ops;
  if (w.assistance_in_force.load()) return tl::unexpected(std::string("assistance-active"));
  if (w.engine_handle.load()) return {};
  if (w.engine_gate.engine()) return tl::unexpected(std::string("host-quarantined"));
  if (!w.imported.load()) {
    main_log("engine start deferred: earlier host state not imported yet");
    return tl::unexpected(std::string("host-import-pending"));
  }
  std::vector<std::unique_ptr<SecretBytes>> texts;
  for (std::string_view s : {std::string_view(w.rendezvous_host), std::string_view(w.state_folder.native()),
                             std::string_view(w.computer_name), std::string_view(w.app_version)}) {
    auto t = engine_text(s);
    if (!t) {
      main_log("engine not started: a config string had an interior NUL");
      return tl::unexpected(std::string("host-config-invalid"));
    }
    texts.push_back(std::move(t));
  }
  bool accept, agents;
  std::optional<SecretBytes> password;
  {
    std::lock_guard g(w.bridge_lock);
    accept = w.bridge.accept_requests;
    agents = w.bridge.allow_agents;
    password = bridge_password_text(w.bridge.permanent_password);
  }
  if (password) texts.push_back(std::make_unique<SecretBytes>(std::move(*password)));

  HostConfig cfg{};
  cfg.rv_host = text_of(*texts[0]);
  cfg.rv_port = w.rendezvous_port;
  cfg.data_dir = text_of(*texts[1]);
  cfg.computer_name = text_of(*texts[2]);
  cfg.app_version = text_of(*texts[3]);
  cfg.password = texts.size() > 4 ? text_of(*texts[4]) : nullptr;
  cfg.accept_requests = accept ? 1 : 0;
  cfg.max_width = 1920;
  cfg.user = &w;
  cfg.on_event = bridge_on_engine_status;
  cfg.on_approve = nullptr;
  cfg.on_session = bridge_on_session;
  cfg.on_agent_name = bridge_on_agent_name;
  EngineCallbacks cbs{};
  cbs.size = sizeof(EngineCallbacks);
  cbs.slots = static_cast<uint32_t>(kPendingQueueCapacity);
  cbs.user = &w;
  cbs.approve = bridge_incoming_event;
  cbs.outcome = bridge_incoming_gone;

  uint8_t instance[16];
  random_bytes(instance, sizeof instance);
  {
    std::lock_guard g(w.instance_lock);
    w.endpoint_instance = hex_encode(instance, sizeof instance);
  }

  HostEngine* half = nullptr;
  ReportsHeld reports(w);
  HostEngine* engine = ops.start(&cfg, &cbs, bridge_on_admission, &w, &half);
  if (!engine) {
    main_log("the host engine did not start (state " + w.state_folder.string() + ")");
    if (!half) return tl::unexpected(std::string("host-start-failed"));  // the texts are wiped as they go
    {
      std::lock_guard g(w.kept_texts_lock);
      for (auto& t : texts) w.kept_engine_texts.push_back(std::move(t));
    }
    if (auto in = w.engine_gate.install(half); !in) return tl::unexpected(in.error());
    w.engine_gate.stop_accepting();
    return tl::unexpected(std::string("host-quarantined"));
  }
  ops.set_agent_allowed(engine, agents ? 1 : 0);
  {
    std::lock_guard g(w.kept_texts_lock);
    for (auto& t : texts) w.kept_engine_texts.push_back(std::move(t));
  }
  w.engine_handle.store(engine);
  // The gate was empty (a quarantine refused the start above), so it takes the new engine.
  if (auto in = w.engine_gate.install(engine); !in) return tl::unexpected(in.error());
  if (uint64_t shown = w.shown_generation.load(); shown != 0) bridge_app_presence(w, shown, true);
  std::optional<std::string> key;
  if (auto b = w.engine_gate.borrow()) {
    uint8_t pk[32];
    if (ops.public_key(ops.endpoint(b->engine()), pk) == 0) key = hex_encode(pk, sizeof pk);
  }
  {
    std::lock_guard g(w.host_key_lock);
    w.host_key_hex = key;
  }
  if (w.regular_grants_enabled) {
    std::lock_guard g(w.bridge_lock);
    if (w.bridge.activated) bridge_owner_bindings_reload(w, w.bridge, key);
  }
  bridge_push_address_keys_quiet(w);
  bridge_push_blocked_keys(w);
  if (!w.temporary) {
    std::lock_guard g(w.bridge_lock);
    w.bridge.policy_dirty = true;
  }
  reports.release();
  bridge_send_status(w);
  main_log("host engine started (rv " + w.rendezvous_host + ":" + std::to_string(w.rendezvous_port) + ")");
  return {};
}

tl::expected<void, std::string> bridge_engine_stop(WorkerState& w, bool only_if_idle) {
  std::lock_guard life(w.lifecycle_lock);
  const EngineOps& ops = *w.engine_ops;
  HostEngine* engine = w.engine_gate.stop_accepting();
  if (!engine) return {};
  const int threads = ops.stop_threads(engine, only_if_idle ? 1 : 0);
  if (threads == 1 && only_if_idle) {
    w.engine_gate.resume_accepting();
    return tl::unexpected(std::string("assistance-busy"));
  }
  if (threads != 0) return tl::unexpected(std::string("host-quarantined"));
  w.engine_handle.store(nullptr);
  w.engine_gate.wait_for_borrowers();
  if (ops.stop(engine) != 0) return tl::unexpected(std::string("host-quarantined"));
  w.engine_gate.clear();
  kept_texts_free(w);
  {
    std::lock_guard g(w.bridge_lock);
    w.bridge.engine_online = false;
    w.bridge.rv_rtt_ms.reset();
    w.bridge.current_address.clear();
    // The engine's stop ends a session without reporting it: forget it here, or the next engine
    // would find the queue closed for a session that no longer exists.
    w.bridge.session_up = false;
    bridge_session_forget(w.bridge);
    // Request ids are counted per engine, from 1: the next engine's must not meet this one's floor
    // (its requests were all ended by the stop, each raising the floor).
    w.bridge.pending_floor = 0;
  }
  return {};
}

tl::expected<void, std::string> bridge_engine_stop_and_clear(WorkerState& w) {
  if (auto r = bridge_engine_stop(w, false); !r) return r;
  std::lock_guard g(w.bridge_lock);
  for (auto& k : w.bridge.extra_address_keys) secure_zero(k.data(), k.size());
  w.bridge.extra_address_keys.clear();
  return {};
}

void bridge_activate(WorkerState& w) {
  if (w.temporary || w.assistance_in_force.load()) return;
  if (auto m = state_write_activated(w.state_folder); !m) main_log("activation marker not written: " + m.error().text);
  {
    std::lock_guard g(w.bridge_lock);
    w.bridge.activated = true;
  }
  (void)bridge_engine_start(w);
  bridge_send_status(w);
}

void bridge_engine_settings_run(WorkerState& w) {
  std::lock_guard s(w.settings_lock);
  auto b = w.engine_gate.borrow();
  if (!b) return;  // the next start hands both values over
  bool accept, agents;
  {
    std::lock_guard g(w.bridge_lock);
    accept = w.bridge.accept_requests;
    agents = w.bridge.allow_agents;
  }
  w.engine_ops->set_accept_requests(b->engine(), accept ? 1 : 0);
  w.engine_ops->set_agent_allowed(b->engine(), agents ? 1 : 0);
}

void bridge_engine_settings_push(WorkerState& w) {
  // No engine, no push: the values are already in the bridge state, where the next start reads them.
  if (!w.engine_gate.engine()) return;
  try {
    std::thread([&w] { bridge_engine_settings_run(w); }).detach();
  } catch (const std::system_error&) {
    main_log("failed to spawn thread");
    std::abort();
  }
}

int bridge_engine_has_password(WorkerState& w) {
  auto b = w.engine_gate.borrow();
  if (!b) return -1;
  return w.engine_ops->has_password(w.engine_ops->endpoint(b->engine()));
}

std::optional<std::string> bridge_push_address_keys(WorkerState& w) {
  auto b = w.engine_gate.borrow();
  if (!b) return std::string("owner-binding-unavailable");
  Endpoint* ep = w.engine_ops->endpoint(b->engine());
  std::optional<std::string> list_error;
  auto collect = [&](std::vector<Key32>& keys, bool& rotating) {
    std::lock_guard g(w.bridge_lock);
    keys.clear();
    list_error.reset();
    auto list = bridge_address_key_list(w.bridge);
    if (list) keys = std::move(*list);
    else list_error = list.error();
    rotating = w.bridge.address_rotating;
  };
  auto wipe = [](std::vector<Key32>& keys) {
    for (auto& k : keys) secure_zero(k.data(), k.size());
    keys.clear();
  };
  std::vector<Key32> keys, again;
  bool rotating = false, rotating_again = false;
  collect(keys, rotating);
  for (;;) {
    if (list_error) {
      wipe(keys);
      return list_error;
    }
    if (keys.size() > kMaxPairs) {
      wipe(keys);
      return std::string("owner-binding-alias-capacity");
    }
    const int rc = w.engine_ops->set_address_keys(ep, rotating ? 1 : 0,
                                                   keys.empty() ? nullptr : keys.front().data(),
                                                   static_cast<int>(keys.size()));
    if (rc != 0) {
      wipe(keys);
      return std::string("owner-binding-apply-failed");
    }
    collect(again, rotating_again);
    const bool same = again == keys && rotating_again == rotating;
    wipe(keys);
    keys.swap(again);
    rotating = rotating_again;
    if (same) {
      wipe(keys);
      return std::nullopt;
    }
  }
}

void bridge_push_address_keys_quiet(WorkerState& w) { (void)bridge_push_address_keys(w); }

void bridge_push_blocked_keys(WorkerState& w) {
  auto b = w.engine_gate.borrow();
  if (!b) return;
  std::vector<Key32> keys;
  {
    std::lock_guard g(w.bridge_lock);
    keys = w.bridge.account_blocked_keys;
  }
  if (keys.size() > kMaxBlockedKeys) keys.resize(kMaxBlockedKeys);
  (void)w.engine_ops->set_blocked_keys(w.engine_ops->endpoint(b->engine()),
                                       keys.empty() ? nullptr : keys.front().data(), static_cast<int>(keys.size()));
}

void bridge_end_session(WorkerState& w) {
  if (auto b = w.engine_gate.borrow()) w.engine_ops->end_session(b->engine());
}

void bridge_end_session_if_current(WorkerState& w, std::string_view instance, uint64_t epoch) {
  auto b = w.engine_gate.borrow();
  if (!b) return;
  std::string current;
  {
    std::lock_guard g(w.instance_lock);
    current = w.endpoint_instance;
  }
  if (!instance.empty() && instance == current && epoch != 0)
    (void)w.engine_ops->end_session_if_current(w.engine_ops->endpoint(b->engine()), epoch);
}

void bridge_send_control(WorkerState& w, std::string_view name, std::string_view value) {
  if (name.find('\0') != std::string_view::npos || value.find('\0') != std::string_view::npos) return;
  auto b = w.engine_gate.borrow();
  if (!b) return;
  const std::string n(name), v(value);
  w.engine_ops->send_control(w.engine_ops->endpoint(b->engine()), n.c_str(), v.c_str());
}

}  // namespace quil::host
