#include "quil/agent/sessions.h"

#include <algorithm>
#include <chrono>

#include "quil/agent/field.h"
#include "quil/base/clock.h"

namespace quil::agent {

AgentSession::AgentSession(SessionInit init, uint64_t stamp, uint64_t now_us)
    : id(std::move(init.id)),
      computer_id(std::move(init.computer_id)),
      computer_name(std::move(init.computer_name)),
      computer_os(std::move(init.computer_os)),
      apple(computer_os == "macos"),
      agent(init.owner_name),
      owner_name(std::move(init.owner_name)),
      owner_path(std::move(init.owner_path)),
      created_stamp(stamp),
      opened_by_agent(init.opened_by_agent),
      connection(init.connection),
      one_shot(init.one_shot),
      last_call_us(now_us) {
  act.apple = apple;
}

void AgentSession::touch(uint64_t now_us) {
  std::lock_guard lock(info_m);
  last_call_us = now_us;
}

bool AgentSession::wait_agent_state(const std::function<bool(const std::optional<std::string>&)>& done,
                                    uint64_t deadline_us) {
  std::unique_lock lock(info_m);
  // Short slices so that a wait on a test clock sees the clock move.
  while (!done(agent_state)) {
    const uint64_t now = mono_us();
    if (now >= deadline_us) return false;
    agent_state_cv.wait_for(lock, std::chrono::microseconds(std::min<uint64_t>(deadline_us - now, 20'000)));
  }
  return true;
}

SessionRegistry::SessionRegistry(std::shared_ptr<SessionViews> views, std::shared_ptr<SessionEvents> events,
                                 SessionHooks hooks, SessionTimings timings)
    : views_(std::move(views)), events_(std::move(events)), hooks_(std::move(hooks)), timings_(timings) {}

std::shared_ptr<AgentSession> SessionRegistry::create(SessionInit init) {
  return std::make_shared<AgentSession>(std::move(init), next_stamp(), mono_us());
}

void SessionRegistry::add(const std::shared_ptr<AgentSession>& s) {
  std::lock_guard lock(sessions_m_);
  sessions_[s->id] = s;
}

bool SessionRegistry::add_new(const std::shared_ptr<AgentSession>& s) {
  std::lock_guard lock(sessions_m_);
  return sessions_.emplace(s->id, s).second;
}

std::shared_ptr<AgentSession> SessionRegistry::find(const std::string& id) const {
  std::lock_guard lock(sessions_m_);
  auto it = sessions_.find(id);
  return it == sessions_.end() ? nullptr : it->second;
}

std::vector<std::shared_ptr<AgentSession>> SessionRegistry::all() const {
  std::lock_guard lock(sessions_m_);
  std::vector<std::shared_ptr<AgentSession>> out;
  out.reserve(sessions_.size());
  for (const auto& [id, s] : sessions_) out.push_back(s);
  return out;
}

size_t SessionRegistry::count() const {
  std::lock_guard lock(sessions_m_);
  return sessions_.size();
}

bool SessionRegistry::has_session(const AgentSession& s) const {
  std::lock_guard lock(sessions_m_);
  auto it = sessions_.find(s.id);
  return it != sessions_.end() && it->second.get() == &s;
}

void SessionRegistry::remove_if_same(const AgentSession& s) {
  std::lock_guard lock(sessions_m_);
  auto it = sessions_.find(s.id);
  if (it != sessions_.end() && it->second.get() == &s) sessions_.erase(it);
}

std::shared_ptr<AgentSession> SessionRegistry::caller_session(const std::string& id, const std::string& name,
                                                              const std::string& path, uint64_t connection,
                                                              bool one_shot) {
  auto s = find(id);
  if (!s || s->owner_name != name || s->owner_path != path) return nullptr;
  std::lock_guard lock(s->info_m);
  s->connection = connection;
  s->one_shot = one_shot;
  return s;
}

json::Value SessionRegistry::session_refusal(const std::string& id) {
  if (auto reason = end_reason(id))
    return tool_error_result(ToolErrorCode::session_closed,
                             "that session ended: " + *reason + "; call open_session again");
  return tool_error_result(ToolErrorCode::session_closed, "no such session of yours: open_session first");
}

void SessionRegistry::note_end(const std::string& id, const std::string& reason) {
  const uint64_t now = mono_us();
  std::lock_guard lock(reasons_m_);
  std::erase_if(reasons_, [&](const auto& e) { return now - e.second.second >= timings_.end_reason_keep_us; });
  reasons_[id] = {reason, now};
}

std::optional<std::string> SessionRegistry::end_reason(const std::string& id) {
  std::lock_guard lock(reasons_m_);
  auto it = reasons_.find(id);
  if (it == reasons_.end()) return std::nullopt;
  return it->second.first;
}

void SessionRegistry::clear_view(AgentSession& s) {
  if (!views_) return;
  views_->set_agent_marks(s.id, false, false);
  views_->set_view_state(s.id, 0);
  views_->send_control(s.id, "agent", "");
}

void SessionRegistry::finish(AgentSession& s, bool release, const std::string& word) {
  std::lock_guard hold(s.state_m);
  if (!has_session(s)) return;
  s.closed = true;
  s.ready = false;
  if (views_) views_->set_view_state(s.id, 0);
  if (hooks_.cancel_transfers) hooks_.cancel_transfers(s.id);
  if (views_) {
    views_->set_agent_marks(s.id, false, false);
    views_->send_control(s.id, "agent", "");
  }
  if (events_) {
    if (release && s.opened_by_agent) {
      if (word == "idle") events_->session_state(s.id, std::nullopt, "idle");
      events_->close_tab(s.id);
    } else {
      events_->session_state(s.id, std::nullopt, word);
    }
  }
  remove_if_same(s);
}

void SessionRegistry::end_tab_session(AgentSession& s, bool only_if_newer, uint64_t stamp) {
  std::lock_guard hold(s.state_m);
  if (!has_session(s)) return;
  if (only_if_newer && s.created_stamp >= stamp) return;
  // The host ends the session right after its stop: the record stays so that the agent, whether or
  // not a call of it was running then, hears that the person stopped it and asks the user.
  if (s.closed) {
    if (hooks_.cancel_transfers) hooks_.cancel_transfers(s.id);
    return;
  }
  s.closed = true;
  s.ready = false;
  note_end(s.id, std::string(kEndTabGone));
  if (hooks_.cancel_transfers) hooks_.cancel_transfers(s.id);
  remove_if_same(s);
}

bool SessionRegistry::stopped_by_host(const AgentSession& s) const { return s.closed && has_session(s); }

void SessionRegistry::end_stopped(AgentSession& s) {
  note_end(s.id, std::string(kEndStoppedByHost));
  finish(s, false, "stopped");
}

void SessionRegistry::on_tab_closed(const std::string& id) {
  if (auto s = find(id)) end_tab_session(*s, false, 0);
}

void SessionRegistry::sweep() {
  const uint64_t now = mono_us();
  std::map<uint64_t, uint64_t> lost;
  {
    std::lock_guard lock(conn_m_);
    lost = lost_;
  }
  for (const auto& s : all()) {
    uint64_t connection, last_call;
    bool one_shot;
    {
      std::lock_guard lock(s->info_m);
      connection = s->connection;
      last_call = s->last_call_us;
      one_shot = s->one_shot;
    }
    bool paused_by_user;
    {
      std::lock_guard lock(s->state_m);
      paused_by_user = s->hold.hold == Hold::paused_by_user;
    }
    // Whole seconds, as the limits are stated.
    const uint64_t silent_us = now > last_call ? (now - last_call) / 1'000'000 * 1'000'000 : 0;
    bool idle = false;
    if (!paused_by_user && silent_us >= timings_.idle_us)
      idle = !(hooks_.has_running_transfer && hooks_.has_running_transfer(s->id));
    const bool quiet = s->opened_by_agent && idle;
    bool gone = false;
    if (one_shot) {
      gone = idle;
    } else if (auto it = lost.find(connection); it != lost.end()) {
      gone = now >= it->second && now - it->second >= timings_.bridge_gone_us;
    }
    if (!gone && !quiet) continue;
    note_end(s->id, std::string(one_shot || quiet ? kEndIdle : kEndBridgeGone));
    finish(*s, true, quiet ? "idle" : "released");
  }
  std::lock_guard lock(conn_m_);
  std::erase_if(lost_, [&](const auto& e) { return now >= e.second && now - e.second >= timings_.lost_keep_us; });
}

void SessionRegistry::end_all(const std::string& reason) {
  for (const auto& s : all()) {
    note_end(s->id, reason);
    finish(*s, true, "released");
  }
}

void SessionRegistry::pause(const std::string& id, uint64_t stamp) {
  auto s = find(id);
  if (!s) return;
  std::lock_guard hold(s->state_m);
  if (s->closed || stamp <= s->created_stamp || stamp <= s->control_stamp || !has_session(*s)) return;
  s->control_stamp = stamp;
  if (s->hold.hold == Hold::paused_by_user) return;
  s->hold = HoldState{Hold::paused_by_user, 0};
  clear_view(*s);
  if (events_) events_->session_state(s->id, s->agent, "paused");
}

void SessionRegistry::resume(const std::string& id) {
  auto s = find(id);
  if (!s) return;
  std::lock_guard hold(s->state_m);
  if (s->closed || !has_session(*s)) return;
  // Host reports queued before the resume carry older stamps and are ignored.
  s->control_stamp = next_stamp();
  s->hold = HoldState{Hold::active, 0};
  s->touch(mono_us());
  if (views_) {
    views_->send_control(s->id, "agent", s->agent);
    views_->set_agent_marks(s->id, true, true);
  }
  publish_view_state(*s, s->hold.hold);
  if (events_) events_->session_state(s->id, s->agent, "active");
}

void SessionRegistry::publish_view_state(AgentSession& s, Hold hold) {
  if (!views_ || !has_session(s)) return;
  bool blocked;
  {
    std::lock_guard lock(s.info_m);
    blocked = s.blocked_app.has_value();
  }
  const bool may_act = s.ready && hold == Hold::active && !s.closed && !blocked;
  views_->set_view_state(s.id, may_act ? 1 : 0);
}

void SessionRegistry::host_agent_state(AgentSession& s, const std::string& text, uint64_t stamp) {
  {
    std::lock_guard lock(s.info_m);
    s.agent_state = text;
  }
  s.agent_state_cv.notify_all();
  const size_t space = text.find(' ');
  const std::string word = text.substr(0, space);
  const std::string rest = space == std::string::npos ? std::string() : text.substr(space + 1);

  std::lock_guard hold(s.state_m);
  if (s.closed || !has_session(s)) return;
  if (word == "ok") {
    {
      std::lock_guard lock(s.info_m);
      s.blocked_app.reset();
    }
    publish_view_state(s, s.hold.hold);
  } else if (word == "paused") {
    if (stamp <= s.control_stamp || s.hold.hold == Hold::paused_by_user) return;
    auto ms = parse_decimal_u64(rest);
    // A huge pause is kept as long as the clock can express, not wrapped around.
    const uint64_t pause_ms = ms ? std::min<uint64_t>(*ms, UINT64_MAX / 4000) : 5000;
    s.hold = HoldState{Hold::paused_by_host, mono_us() + pause_ms * 1000};
    if (views_) views_->set_agent_marks(s.id, true, false);
    publish_view_state(s, s.hold.hold);
    if (events_) events_->session_state(s.id, s.agent, "paused_by_host");
  } else if (word == "resumed") {
    if (stamp <= s.control_stamp || s.hold.hold != Hold::paused_by_host) return;
    s.hold = HoldState{Hold::active, 0};
    if (views_) views_->set_agent_marks(s.id, true, true);
    publish_view_state(s, s.hold.hold);
    if (events_) events_->session_state(s.id, s.agent, "active");
  } else if (word == "blocked") {
    {
      std::lock_guard lock(s.info_m);
      s.blocked_app = rest;
    }
    publish_view_state(s, s.hold.hold);
  } else if (word == "stopped" || word == "disabled") {
    s.closed = true;
    s.ready = false;
    if (views_) views_->set_view_state(s.id, 0);
    if (events_) events_->session_state(s.id, s.agent, "stopped");
  }
}

void SessionRegistry::connection_started(uint64_t id) {
  std::lock_guard lock(conn_m_);
  lost_.erase(id);
}

void SessionRegistry::client_seen(uint64_t id) {
  const uint64_t now = mono_us();
  std::lock_guard lock(conn_m_);
  lost_[id] = now;
}

std::optional<uint64_t> SessionRegistry::lost_at(uint64_t id) const {
  std::lock_guard lock(conn_m_);
  auto it = lost_.find(id);
  if (it == lost_.end()) return std::nullopt;
  return it->second;
}

SessionRegistry::OpenJoin SessionRegistry::open_request_join(const std::string& computer_id,
                                                             const std::string& client_name,
                                                             const std::string& client_path) {
  std::lock_guard lock(open_m_);
  for (const auto& [id, r] : open_) {
    if (r->computer_id != computer_id) continue;
    if (r->client_name == client_name && r->client_path == client_path) return OpenJoin{r, false, false};
    return OpenJoin{nullptr, false, true};
  }
  auto r = std::make_shared<OpenRequest>(next_request(), computer_id, client_name, client_path);
  open_[r->id] = r;
  return OpenJoin{r, true, false};
}

void SessionRegistry::open_result(uint64_t request, OpenResult result) {
  std::lock_guard lock(open_m_);
  auto it = open_.find(request);
  if (it == open_.end()) return;
  const bool waiting = std::holds_alternative<open_result::Waiting>(result);
  it->second->store(std::move(result));
  if (!waiting) open_.erase(it);
}

size_t SessionRegistry::open_requests() const {
  std::lock_guard lock(open_m_);
  return open_.size();
}

json::Value open_failure_result(std::string_view code, std::string_view name) {
  const std::string n(name);
  if (code == "busy") return tool_error_result(ToolErrorCode::busy, n + " is busy with another session");
  if (code == "timeout") return tool_error_result(ToolErrorCode::consent_timeout, "nobody accepted within 2 minutes");
  if (code == "offline") return tool_error_result(ToolErrorCode::offline, n + " is not online");
  if (code == "rejected" || code == "declined")
    return tool_error_result(ToolErrorCode::consent_denied, "the person at " + n + " declined");
  if (code == "not_found" || code == "pair_gone")
    return tool_error_result(ToolErrorCode::not_found, "Quilmar cannot find " + n + " now");
  if (code == "auth_wrong" || code == "auth_required")
    return tool_error_result(ToolErrorCode::bad_request,
                             n + " needs a password the user has not saved in Quilmar; ask the user to connect once "
                                 "and save it");
  if (code == "signed_out") return tool_error_result(ToolErrorCode::signed_out, "the user is signed out of Quilmar");
  if (code == "agent_disabled")
    return tool_error_result(ToolErrorCode::agent_disabled, "the person at " + n + " does not let AI agents in");
  return tool_error_result(ToolErrorCode::offline,
                           "the connection to " + n + " failed (" + std::string(code) + ")");
}

}  // namespace quil::agent
