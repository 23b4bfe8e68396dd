#include "quil/host/worker_state.h"

#include <variant>

#include "quil/base/hex.h"
#include "quil/base/random.h"
#include "quil/host/commands.h"
#include "quil/records/host/assistance_wire.h"
#include "quil/host/worker_log.h"

namespace quil::host {
namespace {

template <class... F>
struct Overload : F... {
  using F::operator()...;
};
template <class... F>
Overload(F...) -> Overload<F...>;

json::Value reply_head(std::string_view t, const ReplyAddress& to) {
  json::Value v;
  v.set("t", t);
  v.set("command_id", to.command_id);
  v.set("connection_generation", to.connection_generation);
  return v;
}

void send_reply(WorkerState& w, uint64_t pipe_generation, const json::Value& reply) {
  w.outbox.push(pipe_generation, json::compact_text(reply) + "\n");
}

void password_unavailable(WorkerState& w, uint64_t gen, const std::optional<ReplyAddress>& to, std::string_view error) {
  if (!to) return;
  json::Value r = reply_head("password_result", *to);
  bool enabled;
  {
    std::lock_guard g(w.bridge_lock);
    enabled = w.bridge.permanent_password.has_value();
  }
  r.set("enabled", enabled);
  r.set("error", error);
  send_reply(w, gen, r);
}

void grants_result(WorkerState& w, uint64_t gen, const ReplyAddress& to, const std::string& account,
                   std::string_view operation, const tl::expected<json::Value, std::string>& snapshot) {
  json::Value r = reply_head("device_grants_result", to);
  r.set("account_id", account);
  r.set("operation", operation);
  if (snapshot) {
    r.set("snapshot", *snapshot);
  } else {
    r.set("snapshot", nullptr);
    r.set("error", snapshot.error());
  }
  send_reply(w, gen, r);
}

void run_command(WorkerState& w, HostCommand& c, std::string_view line, uint64_t gen, bool is_admin) {
  std::visit(
      Overload{
          [&](cmd::Unparsable&) {},
          [&](cmd::Hello&) {
            auto v = worker_json_parse_value(line);
            bridge_app_presence(w, gen, v && hello_shows_requests(*v));
            bridge_send_status(w);
            std::optional<json::Value> head;
            {
              std::lock_guard g(w.bridge_lock);
              head = pending_head_event(w.bridge);
            }
            if (head) bridge_send_event(w, *head);
          },
          [&](cmd::Activate&) { bridge_activate(w); },
          [&](cmd::EndSession&) { bridge_end_session(w); },
          [&](cmd::SetAccept& c2) { bridge_set_accept(w, c2.on); },
          [&](cmd::SetAllowAgents& c2) { bridge_set_allow_agents(w, c2.on); },
          [&](cmd::SetAddressMode& c2) { bridge_set_address_mode(w, c2.rotating); },
          [&](cmd::SetBlocked& c2) { bridge_set_blocked(w, std::move(c2.keys)); },
          [&](cmd::RevokeReturning& c2) { bridge_revoke_returning(w, c2.id); },
          [&](cmd::EndSessionIfCurrent& c2) { bridge_end_session_if_current(w, c2.instance, c2.epoch); },
          [&](cmd::Answer& c2) {
            const AnswerOutcome o = bridge_answer(w, c2.req, c2.accept, c2.perms, c2.remember, c2.viewer_name);
            if (c2.reply)
              send_reply(w, gen, answer_result_event(c2.reply->command_id, c2.reply->connection_generation, c2.req, o));
          },
          [&](cmd::SetUnattended& c2) {
            if (!is_admin) return password_unavailable(w, gen, c2.reply, "admin-required");
            const PasswordResult r = bridge_password_apply(w, std::optional<SecretBytes>(std::move(c2.password)));
            if (c2.reply) send_reply(w, gen, bridge_password_result_event(w, *c2.reply, r));
          },
          [&](cmd::ClearUnattended& c2) {
            if (!is_admin) return password_unavailable(w, gen, c2.reply, "admin-required");
            const PasswordResult r = bridge_password_apply(w, std::nullopt);
            if (c2.reply) send_reply(w, gen, bridge_password_result_event(w, *c2.reply, r));
          },
          [&](cmd::RequestShown& c2) {
            auto shown = bridge_request_shown(w, c2.req, c2.worker_generation, gen, c2.received_us);
            json::Value r = reply_head("request_shown_result", c2.reply);
            r.set("worker_generation", w.worker_generation);
            r.set("req", c2.req);
            r.set("received_us", c2.received_us);
            if (shown) {
              bridge_send_event(w, *shown);
              const json::Value* deadline = shown->find("deadline_at");
              r.set("deadline_at", deadline ? *deadline : json::Value());
              r.set("error", nullptr);
            } else {
              r.set("deadline_at", nullptr);
              r.set("error", shown.error());
            }
            send_reply(w, gen, r);
          },
          [&](cmd::DeviceGrants& c2) {
            grants_result(w, gen, c2.reply, c2.expected_account, "get", bridge_device_grants_get(w, c2.expected_account));
          },
          [&](cmd::SetDeviceGrant& c2) {
            grants_result(w, gen, c2.reply, c2.expected_account, "set", bridge_set_device_grant(w, c2));
          },
          [&](cmd::OwnerBinding& c2) {
            json::Value r = reply_head("owner_binding_result", c2.reply);
            r.set("account_id", c2.account_id);
            auto answer = bridge_owner_binding(w, c2.account_id, c2.access_floors);
            if (answer && answer->binding) {
              r.set("binding", json::to_value(*answer->binding));
            } else {
              r.set("binding", nullptr);
              if (!answer) r.set("error", answer.error());
            }
            send_reply(w, gen, r);
          },
          [&](cmd::SetTicketKeys& c2) { bridge_set_ticket_keys(w, c2.keys); },
          [&](cmd::SetAccountBlocks& c2) { bridge_set_account_blocks(w, c2.expected_account, c2.entries); },
      },
      c);
}

}  // namespace

WorkerState& worker_state_build(WorkerConfig config, Outbox& outbox) {
  return *worker_state_make(std::move(config), outbox).release();  // lives for the whole process
}

std::unique_ptr<WorkerState> worker_state_make(WorkerConfig config, Outbox& outbox) {
  auto w = std::make_unique<WorkerState>(outbox);
  uint8_t gen[16];
  random_bytes(gen, sizeof gen);
  w->worker_generation = hex_encode(gen, sizeof gen);
  w->state_folder = std::move(config.state_folder);
  w->rendezvous_host = std::move(config.rendezvous.host);
  w->rendezvous_port = config.rendezvous.port;
  w->computer_name = std::move(config.computer_name);
  w->app_version = std::move(config.app_version);
  w->agent = config.agent;
  w->imported.store(config.imported);
  BridgeState& b = w->bridge;
  b.permanent_id = state_read_permanent_id(w->state_folder);
  b.accept_requests = config.settings.accept_requests;
  b.allow_agents = config.settings.allow_agents;
  b.activated = config.activated;
  b.address_mode_set = config.settings.address_mode.has_value();
  b.address_rotating = settings_address_rotating(config.settings, config.agent);
  b.known_viewers = std::move(config.settings.known_viewers);
  b.pairs = std::move(config.pairs);
  bridge_pairs_changed(b);
  b.account_blocked_keys = std::move(config.blocked_keys);
  b.permanent_password = std::move(config.permanent_password);
  access_bridge_load(*w);
  return w;
}

bool settings_address_rotating(const Settings& s, bool agent) {
  const auto& mode = s.address_mode;
  if (mode && *mode == "rotating") return true;
  if (mode && *mode == "fixed") return false;
  return !agent;  // no mode chosen (or an unknown word): the start-up default
}

bool hello_shows_requests(const json::Value& line) {
  const json::Value* v = line.find("request_shown_v1");
  return v && v->is_bool() && v->as_bool();
}

void bridge_handle_command(WorkerState& w, std::string_view line, uint64_t pipe_generation, bool is_admin) {
  // One parse serves both readers. Whatever the line held is wiped before it goes back to the heap
  // (the command parser wipes the password out of what it consumes).
  auto parsed = worker_json_parse_value(line);
  HostCommand c = cmd::Unparsable{};
  if (parsed) {
    // Assistance operations go to the runtime; a state without one (a temporary state) drops them.
    if (auto op = assistance_wire_parse_value(*parsed)) {
      worker_json_wipe(*parsed);
      if (w.assistance_runtime) assistance_runtime_execute(w.assistance_runtime, *op, pipe_generation);
      return;
    }
    c = bridge_parse_command_value(std::move(*parsed));
  }
  if (std::holds_alternative<cmd::Unparsable>(c)) {
    main_log_limited(w.unparsable_log, unparsable_command_log(line.size()), "unparsable commands");
    return;
  }
  // While a temporary assistance holds the worker, the runtime takes the app's commands.
  if (w.assistance_runtime && assistance_runtime_routes(w.assistance_runtime)) {
    if (std::holds_alternative<cmd::Hello>(c)) {
      assistance_runtime_hello(w.assistance_runtime, pipe_generation);
    } else if (auto* a = std::get_if<cmd::Answer>(&c); a && a->reply) {
      send_reply(w, pipe_generation,
                 answer_result_event(a->reply->command_id, a->reply->connection_generation, a->req,
                                     AnswerOutcome{KVX_OUTCOME_FAILED, 0, 0}));
    }
    return;
  }
  run_command(w, c, line, pipe_generation, is_admin);
}

void bridge_set_accept(WorkerState& w, bool on) {
  {
    std::lock_guard g(w.bridge_lock);
    w.bridge.accept_requests = on;
  }
  bridge_settings_save(w);
  bridge_engine_settings_push(w);
  bridge_send_status(w);
}

void bridge_set_allow_agents(WorkerState& w, bool on) {
  {
    std::lock_guard g(w.bridge_lock);
    w.bridge.allow_agents = on;
  }
  bridge_settings_save(w);
  bridge_engine_settings_push(w);
  bridge_send_status(w);
}

void bridge_set_address_mode(WorkerState& w, bool rotating) {
  {
    std::lock_guard g(w.bridge_lock);
    w.bridge.address_rotating = rotating;
    w.bridge.address_mode_set = true;
    w.bridge.reported_rotation = Rotation::unknown;
  }
  bridge_settings_save(w);
  (void)bridge_push_address_keys(w);
  bridge_send_status(w);
}

void bridge_set_blocked(WorkerState& w, std::vector<Key32> keys) {
  if (keys.size() > kMaxBlockedKeys) keys.resize(kMaxBlockedKeys);
  blocked_keys_save(w.state_folder, keys);
  {
    std::lock_guard g(w.bridge_lock);
    w.bridge.account_blocked_keys = std::move(keys);
  }
  bridge_push_blocked_keys(w);
}

void bridge_revoke_returning(WorkerState& w, std::string_view id) {
  {
    std::lock_guard g(w.bridge_lock);
    auto& pairs = w.bridge.pairs;
    auto it = std::find_if(pairs.begin(), pairs.end(), [&](const Pair& p) { return p.id == id; });
    if (it == pairs.end()) return;
    pairs.erase(it);
    bridge_pairs_changed(w.bridge);
    ++w.bridge.unsaved_pair_changes;
  }
  bridge_pairs_save(w);
  bridge_send_status(w);
}

void bridge_send_line(WorkerState& w, std::string line) {
  uint64_t gen = w.outbox.current_generation();
  if (gen == 0) return;
  line.push_back('\n');
  if (w.outbox.push(gen, std::move(line)) == PushResult::FullNewly)
    main_log("the app is not reading its events; dropping them until it does");
}

void bridge_send_event(WorkerState& w, const json::Value& event) {
  if (w.outbox.current_generation() == 0) return;
  bridge_send_line(w, json::compact_text(event));
}

std::string bridge_status_text(WorkerState& w) {
  const bool unattended = bridge_engine_has_password(w) == 1;  // borrowed before the bridge lock
  const bool regular = !w.temporary;
  std::optional<std::string> assistance_id;
  if (w.temporary_marker) assistance_id = assistance_current_id(*w.temporary_marker);
  auto text_or_null = [](json::Writer& j, const std::optional<std::string>& v) {
    if (v)
      j.string(*v);
    else
      j.null();
  };

  std::string out;
  json::Writer j(out);
  std::lock_guard g(w.bridge_lock);
  const BridgeState& b = w.bridge;
  const std::string pending = pending_events_text(b);
  out.reserve(pending.size() + b.returning_text.size() + 1024);
  // Members in key order, as a written object has them.
  j.begin_object();
  j.key("accept_requests");
  j.boolean(b.accept_requests);
  j.key("activated");
  j.boolean(b.activated);
  j.key("address");
  j.string(b.current_address);
  const bool rotating =
      b.reported_rotation == Rotation::unknown ? b.address_rotating : b.reported_rotation == Rotation::rotating;
  j.key("address_mode");
  j.string(rotating ? "rotating" : "fixed");
  j.key("address_rotates_at");
  text_or_null(j, rotating ? b.address_rotates_at : std::nullopt);
  j.key("allow_agents");
  j.boolean(b.allow_agents);
  j.key("assistance_id");
  text_or_null(j, assistance_id);
  j.key("capabilities");
  j.begin_object();
  j.key("access_facts_v1");
  j.boolean(regular);
  j.key("answer_result_v1");
  j.boolean(true);
  // A regular worker that serves assistance (its runtime is set before its pipe serves) says so too.
  j.key("assistance_v1");
  j.boolean(w.temporary || w.assistance_runtime != nullptr);
  j.key("device_grants_v1");
  j.boolean(regular);
  j.key("owner_binding_v1");
  j.boolean(regular);
  j.key("password_result_v1");
  j.boolean(regular);
  j.key("pending_capacity");
  j.u64(kPendingQueueCapacity);
  j.key("queue_v1");
  j.boolean(true);
  j.key("request_shown_v1");
  j.boolean(regular);
  j.end_object();
  j.key("host_key");
  {
    std::lock_guard k(w.host_key_lock);
    text_or_null(j, w.host_key_hex);
  }
  j.key("online");
  j.boolean(b.engine_online);
  j.key("pending_requests");
  j.raw(pending);
  j.key("permanent_id");
  text_or_null(j, b.permanent_id.empty() ? std::nullopt : std::optional<std::string>(b.permanent_id));
  j.key("returning");
  j.raw(b.returning_text);
  if (b.engine_online && b.rv_rtt_ms) {
    j.key("rtt_ms");
    j.u64(*b.rv_rtt_ms);
  }
  j.key("session");
  j.value(b.session ? *b.session : json::Value());
  j.key("t");
  j.string("status");
  j.key("temporary");
  j.boolean(w.temporary);
  j.key("unattended");
  j.boolean(unattended);
  j.key("worker_generation");
  j.string(w.worker_generation);
  j.end_object();
  return out;
}

json::Value bridge_status_event(WorkerState& w) {
  auto v = json::parse(bridge_status_text(w));
  return v ? std::move(*v) : json::Value();
}

json::Value bridge_returning_value(const PairList& pairs) {
  json::Array returning;
  returning.reserve(pairs.size());
  for (const Pair& p : pairs) {
    json::Value r;
    r.set("device", p.device);
    r.set("id", p.id);
    r.set("name", p.name);
    r.set("since", p.since);
    returning.push_back(std::move(r));
  }
  return returning;
}

void bridge_pairs_changed(BridgeState& b) { b.returning_text = json::compact_text(bridge_returning_value(b.pairs)); }

void bridge_send_status(WorkerState& w) {
  if (w.outbox.current_generation() == 0) return;  // nobody to tell: not worth writing
  bridge_send_line(w, bridge_status_text(w));
}

void bridge_settings_save(WorkerState& w) {
  if (w.temporary) return;
  Settings s;
  {
    std::lock_guard g(w.bridge_lock);
    s.accept_requests = w.bridge.accept_requests;
    s.known_viewers = w.bridge.known_viewers;
    if (w.bridge.address_mode_set) s.address_mode = w.bridge.address_rotating ? "rotating" : "fixed";
    s.allow_agents = w.bridge.allow_agents;
  }
  settings_save(w.state_folder, s);
}

void bridge_pairs_save(WorkerState& w) {
  if (w.temporary) return;
  std::string text;
  {
    std::lock_guard g(w.bridge_lock);
    text = pairs_to_json_text(w.bridge.pairs);
  }
  const bool saved = state_write_atomic(w.state_folder / "pairs.json", text).has_value();
  const bool pushed = !bridge_push_address_keys(w).has_value();
  {
    std::lock_guard g(w.bridge_lock);
    if (w.bridge.unsaved_pair_changes > 0) --w.bridge.unsaved_pair_changes;
    w.bridge.access_metadata_unknown = !saved || !pushed;
    w.bridge.policy_dirty = true;
  }
  if (!saved || !pushed) main_log("pair policy not saved/applied; access metadata unknown");
  bridge_pair_policy_start(w);
}

}  // namespace quil::host
