#include <algorithm>
#include <thread>

#include "quil/base/clock.h"
#include "quil/base/json/lossy.h"
#include "quil/base/secure.h"
#include "quil/desktop/engine/native.h"
#include "quil/desktop/engine/view_monitors.h"
#include "quil/desktop/engine/view_session.h"

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace quil::desktop {

namespace {

void emit_control(const ViewContext& c, std::string_view key, std::string_view value) {
  json::Value v = json::Object{};
  v.set("id", c.view_id);
  v.set("key", key);
  v.set("value", value);
  c.app.emit("engine-session-control", json::compact_text(v));
}

// A state message on the view's channel, with the attempt and the time since the view started; kept
// as the view's last for a page that follows the view later.
void view_state_send(ViewContext& c, json::Value v) {
  const uint64_t now = mono_us();
  v.set("attempt", 1);
  v.set("t_mono_ms", (now - c.start_us) / 1000);
  std::lock_guard l(c.state_lock);
  if (c.on_state) c.on_state(v);
  c.last_state = std::move(v);
  c.last_state_us = now;
}

// A connection that ends before it was up is told in the window; the log keeps it too, with the
// engine's own words: what was dialled, the reason the window gives, and why.
void view_failure_log(const ViewContext& c, const json::Value& state, std::string_view text) {
  const json::Value* s = state.find("state");
  if (!s || !s->is_string() || s->as_string() != "failed") return;
  const json::Value* detail = state.find("detail");
  const json::Value* reason = detail ? detail->find("reason") : nullptr;
  std::string line = "view " + c.view_id + ": the connection";
  if (!c.address.empty()) line += " to " + c.address;
  line += " failed: ";
  line += reason && reason->is_string() ? reason->as_string() : std::string("unknown");
  if (!text.empty()) line += " (" + std::string(text) + ")";
  native_log_line("app", line);
}

}  // namespace

bool control_key_for_agent(std::string_view key) {
  static constexpr std::string_view agent_keys[] = {"tree",       "size",       "front",       "field",
                                                    "transfer",   "clipboard",  "layout-now",  "field-done",
                                                    "agent-state", "layout-done", "local-input"};
  return std::find(std::begin(agent_keys), std::end(agent_keys), key) != std::end(agent_keys);
}

bool control_key_held(std::string_view key) {
  static constexpr std::string_view held[] = {"input", "displays", "address", "cursor", "size", "version", "os", "device"};
  return std::find(std::begin(held), std::end(held), key) != std::end(held);
}

StatsSample stats_sample_of(const SessionStats& s) {
  return StatsSample{s.rtt_ms, s.received_kbps, s.loss, s.frames_shown, s.via_relay != 0};
}

// ---- the viewer's callbacks

void native_on_view_status(void* user, int32_t kind, const char* text) {
  auto* c = static_cast<ViewContext*>(user);
  if (!c) return;
  const std::string t = json::lossy_utf8(text ? text : "");
  ViewEventFlags flags{c->connected.load(), c->password_given, c->pair, c->candidate.load(), c->password_probe};
  ViewEventOutcome o = view_event_to_state(flags, kind, t, c->view_id);
  using K = ViewEventOutcome::Kind;
  switch (o.kind) {
    case K::nothing: return;
    case K::send:
      view_failure_log(*c, o.state, t);
      view_state_send(*c, std::move(o.state));
      return;
    case K::connected:
      if (c->connected.exchange(true)) return;
      {
        std::lock_guard l(c->password_lock);
        c->password.reset();
      }
      {
        std::lock_guard l(c->report_lock);
        if (!c->report.connected_at) {
          c->report.connected_at = mono_us();
          c->report.relayed_at_connect = o.relay;
        }
      }
      view_state_send(*c, std::move(o.state));
      return;
    case K::redial:
      c->candidate.store(o.candidate);
      native_log_line("app", "pair address answered by another computer, next candidate " +
                                 std::to_string(int(o.candidate)));
      if (c->redial) c->redial(o.candidate);
      return;
    case K::ended: {
      if (c->ended.exchange(true)) return;
      native_report_send(*c);
      native_view_signal_end(*c);
      if (c->app.view_events) c->app.view_events(c->view_id, "session-ended", "");
      json::Value v = json::Object{};
      v.set("id", c->view_id);
      if (const std::string reason = session_end_reason(t); !reason.empty()) v.set("reason", reason);
      c->app.emit("engine-session-ended", json::compact_text(v));
      return;
    }
  }
}

void native_on_view_event(void* user, const char* kind, const char* payload) {
  auto* c = static_cast<ViewContext*>(user);
  if (!c) return;
  const std::string key = json::lossy_utf8(kind ? kind : "");
  const std::string value = json::lossy_utf8(payload ? payload : "");
  if (key == "pair") {
    // A remote-help view's host is not one to remember; and the offer never reaches the agent side.
    if (c->remote_help) return;
    if (value.empty()) {
      emit_control(*c, "pair", "");
      return;
    }
    ViewerEngine* v = c->handle.load();
    uint8_t pair_key[32], peer_key[32];
    if (!v || sess_pair_material(view_endpoint(v), pair_key, peer_key) != 0) return;
    const std::string offer = pairing_offer_json(value, pair_key, peer_key);
    secure_zero(pair_key, sizeof pair_key);
    emit_control(*c, "pair", offer);
    return;
  }
  if (key == "size") {
    std::lock_guard l(c->report_lock);
    if (!c->report.first_picture_at) c->report.first_picture_at = mono_us();
  }
  if (control_key_held(key)) {
    std::lock_guard l(c->report_lock);
    auto it = std::find_if(c->held_state.begin(), c->held_state.end(), [&](const auto& kv) { return kv.first == key; });
    if (it == c->held_state.end())
      c->held_state.emplace_back(key, value);
    else
      it->second = value;
  }
  if (control_key_known(key)) emit_control(*c, key, value);
  if (control_key_for_agent(key) && c->app.view_events) c->app.view_events(c->view_id, key, value);
}

// ---- the end of a view

void native_view_signal_end(ViewContext& c) {
  std::function<void()> fire;
  std::function<void(bool)> agent;  // let go of outside the lock: the lane's agent sender goes with it
  {
    std::lock_guard l(c.close_signal_lock);
    fire = std::exchange(c.close_signal, nullptr);
    agent = std::exchange(c.lane_agent, nullptr);
  }
  if (fire) fire();
  c.open.store(false);
}

void native_report_send(ViewContext& c) {
  std::optional<SessionReport> r;
  {
    std::lock_guard l(c.report_lock);
    r = report_finish(c.report, mono_us());
  }
  if (r && c.report_upload) c.report_upload(std::move(*r));
}

void native_view_close_report(NativeView& n) {
  if (!n.context) return;
  ViewContext& c = *n.context;
  native_view_signal_end(c);
  bool last_sample = false;
  {
    std::lock_guard l(c.report_lock);
    last_sample = c.report.connected_at && !c.report.ended_at;
  }
  if (last_sample && n.view) {
    SessionStats st{};
    view_stats(n.view, &st);
    const StatsSample s = stats_sample_of(st);
    std::lock_guard l(c.report_lock);
    report_add_sample(c.report, mono_us(), s);
  }
  native_report_send(c);
}

// ---- the monitor

bool native_view_monitor_pass(Engine& e, std::string_view view_id) {
  return e.views.with([&](auto& live) {
    if (live.empty()) return false;
    auto it = live.find(view_id);
    if (it == live.end()) return false;
    NativeView& n = *it->second;
    if (!n.view || !n.context) return true;
    SessionStats st{};
    view_stats(n.view, &st);
    const StatsSample s = stats_sample_of(st);
    std::lock_guard l(n.context->report_lock);
    report_add_sample(n.context->report, mono_us(), s);
    return true;
  });
}

void native_spawn_view_monitor(Engine& e, std::string view_id) {
  std::shared_ptr<ViewMonitors> monitors = e.monitors;
  if (!monitors || !monitors->enter()) return;
  std::thread([&e, monitors, id = std::move(view_id)] {
    while (!monitors->pause(std::chrono::seconds(1)) && native_view_monitor_pass(e, id)) {
    }
    monitors->leave();
  }).detach();
}

// ---- background tasks

asio::awaitable<void> task_sleep_real(std::chrono::milliseconds d) {
  asio::any_io_executor ex = co_await asio::this_coro::executor;
  asio::steady_timer t(ex, d);
  co_await t.async_wait(asio::use_awaitable);
}

asio::awaitable<void> session_report_task(std::shared_ptr<ConnectAccount> account, SessionReport report,
                                          TaskSleep sleep) {
  if (!account) co_return;
  tl::expected<void, std::string> sent = co_await account->report(report.session_id, report.body);
  if (!sent && sent.error() == kReportSignedOut) co_return;
  if (!sent && sent.error() == "network") {
    co_await sleep(std::chrono::duration_cast<std::chrono::milliseconds>(kReportRetryWait));
    sent = co_await account->report(report.session_id, report.body);
  }
  native_log_line("app", report_log_line(report, sent));
}

asio::awaitable<void> connect_admission_task(Engine& e, std::shared_ptr<ConnectAccount> account,
                                             std::string view_id, uint8_t candidate, TaskSleep sleep) {
  if (!account || !account->signed_in()) co_return;
  struct Found {
    const ViewContext* context = nullptr;
    ViewerEngine* view = nullptr;
    std::array<uint8_t, 32> pair_key{}, host_key{}, dev_pk{};
    bool agent = false;
    AttemptPtr owner;
  };
  std::optional<Found> found = e.views.with([&](auto& live) -> std::optional<Found> {
    auto it = live.find(view_id);
    if (it == live.end() || !it->second->context || !it->second->view) return std::nullopt;
    const ViewContext& c = *it->second->context;
    if (!c.pair) return std::nullopt;
    Found f;
    f.context = &c;
    f.view = it->second->view;
    if (view_public_key(f.view, f.dev_pk.data()) != 0) return std::nullopt;
    f.pair_key = c.pair_key;
    f.host_key = c.host_key;
    f.agent = c.agent;
    f.owner = c.owner;
    return f;
  });
  if (!found) co_return;
  const uint64_t address =
      address_derive(found->pair_key, host::kPairAddressKind, native_unix_minutes_now(), candidate);
  secure_zero(found->pair_key.data(), found->pair_key.size());
  tl::expected<account::Ticket, std::string> ticket =
      co_await account->admit(std::to_string(address), found->dev_pk, found->agent);

  std::string failure;
  if (!ticket) {
    failure = ticket.error();
  } else {
    ConnectRequest request{};
    request.address = address;
    request.request_data = ticket->net_ticket.data();
    request.request_len = ticket->net_ticket.size();
    if (ticket->host_ticket) {
      request.extra_data = ticket->host_ticket->data();
      request.extra_len = ticket->host_ticket->size();
    }
    request.host_key = found->host_key.data();
    const uint64_t deadline = mono_us() + std::chrono::microseconds(kRedialBusyLimit).count();
    for (;;) {
      AttemptStep proof = [&]() -> tl::expected<bool, std::string> {
        return e.views.with([&](auto& live) -> tl::expected<bool, std::string> {
          auto it = live.find(view_id);
          if (it == live.end() || it->second->context.get() != found->context)
            return tl::unexpected(std::string("view-closed"));
          ViewContext& c = *it->second->context;
          std::array<uint8_t, 32> key{};
          if (view_public_key(it->second->view, key.data()) != 0 || key != found->dev_pk)
            return tl::unexpected(std::string("native-proof"));
          {
            std::lock_guard l(c.report_lock);
            report_note_session_id(c.report, ticket->session_id);
          }
          // The password as the engine keeps it: none when it holds a NUL.
          std::string password;
          {
            std::lock_guard l(c.password_lock);
            if (c.password && !c.password->empty() && c.password->view().find('\0') == std::string_view::npos)
              password.assign(c.password->view());
          }
          request.password = password.empty() ? nullptr : password.c_str();
          request.password_probe = c.password_probe && password.empty() ? 1 : 0;
          const int rc = view_connect(it->second->view, &request);
          secure_zero(password.data(), password.size());
          request.password = nullptr;
          if (rc == 0) return true;
          if (rc == -2) return false;
          return tl::unexpected(std::string("network"));
        });
      };
      AttemptStep guarded = [&] { return account->register_view(proof); };
      tl::expected<bool, std::string> r = found->owner ? attempt_guard_native_proof(*found->owner, guarded) : guarded();
      if (!r) {
        failure = r.error();
        break;
      }
      if (*r) break;
      const uint64_t now = mono_us();
      if (now >= deadline) {
        failure = "renderer-busy-timeout";
        break;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::microseconds(deadline - now));
      co_await sleep(std::max(std::chrono::milliseconds(1), std::min(std::chrono::milliseconds(10), left)));
    }
  }
  if (failure.empty()) co_return;
  native_log_line("app", "pair re-dial at candidate " + std::to_string(int(candidate)) + " failed: " + failure);
  e.views.with([&](auto& live) {
    auto it = live.find(view_id);
    if (it == live.end() || it->second->context.get() != found->context) return;
    view_state_send(*it->second->context, outcome_state_json("service"));
  });
}

// ---- a finished remote-help session's key folder

tl::expected<void, std::string> native_assistance_key_cleanup(const std::filesystem::path& temporary_assistance,
                                                              const std::filesystem::path& key_folder,
                                                              std::string_view key_id) {
  namespace fs = std::filesystem;
  const auto failed = [] { return tl::unexpected(std::string("assistance-key-cleanup-failed")); };
  if (key_id.size() != 64) return failed();
  for (char ch : key_id)
    if (!((ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f'))) return failed();
  if (key_folder != temporary_assistance / std::string(key_id)) return failed();
  // Links are never followed: a key folder that is a link, or that lies behind one, is refused.
  for (const fs::path& p : {temporary_assistance, key_folder}) {
    std::error_code ec;
    const fs::file_status st = fs::symlink_status(p, ec);
    if (st.type() == fs::file_type::not_found) return {};
    if (ec || st.type() != fs::file_type::directory) return failed();
  }
  std::error_code ec;
  fs::remove_all(key_folder, ec);
  if (ec) return failed();
  return {};
}

}  // namespace quil::desktop
