#pragma once
// The agent session registry: every agent session with its hold state (active, paused by the user,
// paused by the host), the reasons why sessions ended (kept an hour, so a later call on the same id
// is told why), the open requests that wait for the front end, and the record of lost pipe
// connections that the 2-minute rule needs.
//
//   SessionRegistry reg(views, events, hooks);           // timings default to the product's
//   auto s = reg.create(SessionInit{"s-1", "pc-1", "Office", "windows", "Claude Code", "/usr/bin/claude", 3});
//   reg.add(s);
//   reg.sweep();                        // every 5 s: idle (600 s), bridge gone (120 s), lost records (240 s)
//   reg.finish(s, true, "released");    // the agent closed it
//
// Locks: each session's hold lock (`AgentSession::state_m`) is taken before the registry's sessions
// lock and before the end-reasons lock; every other lock is held only for its own map operation.
// `SessionViews` and `SessionEvents` are called while a session's hold lock is held, so their
// implementations must not call back into the registry. Time is read through the clock seam
// (quil/base/clock.h); every limit lives in `SessionTimings`, so tests shrink them or move a clock.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quil/agent/reports.h"
#include "quil/agent/result.h"
#include "quil/records/agent/front_end.h"

namespace quil::agent {

struct SessionTimings {
  uint64_t idle_us = 600'000'000;              // no call for this long: idle
  uint64_t bridge_gone_us = 120'000'000;       // the bridge connection gone for this long
  uint64_t lost_keep_us = 240'000'000;         // a lost-connection record is dropped after this
  uint64_t end_reason_keep_us = 3'600'000'000;  // an end reason is kept at least this long
  uint64_t sweep_every_us = 5'000'000;
};

enum class Hold : uint8_t { active, paused_by_user, paused_by_host };

struct HoldState {
  Hold hold = Hold::active;
  uint64_t until_us = 0;  // paused_by_host: the instant until which the host paused the agent
};

// The view operations the registry uses; the desktop's view of each session implements them. A
// session without an open view is ignored by every one of them.
class SessionViews {
public:
  virtual ~SessionViews() = default;
  // Sends the control message `name` with `value` to the host ("agent", "clip?").
  virtual void send_control(const std::string& session, const std::string& name, const std::string& value) = 0;
  virtual void set_agent_marks(const std::string& session, bool shown, bool working) = 0;
  // 1: the agent may act now; 0: it may not.
  virtual void set_view_state(const std::string& session, uint8_t state) = 0;
};

// The front end's "mcp-session" and "mcp-close" events.
class SessionEvents {
public:
  virtual ~SessionEvents() = default;
  // "mcp-session" {session, agent (absent when none), state}
  virtual void session_state(const std::string& session, const std::optional<std::string>& agent,
                             const std::string& state) = 0;
  // "mcp-session" {session, agent, state "active", action}: an act call of the agent ended with the
  // session still its own; `action` is the batch's last action summary (none: no action gave one).
  virtual void session_active(const std::string& session, const std::string& agent,
                              const std::optional<std::string>& /*action*/) {
    session_state(session, agent, "active");
  }
  // "mcp-close" {session}: the front end closes the tab the agent opened.
  virtual void close_tab(const std::string& session) = 0;
};

// What the registry asks of the transfer table.
struct SessionHooks {
  std::function<bool(const std::string& session)> has_running_transfer;
  std::function<void(const std::string& session)> cancel_transfers;
};

struct SessionInit {
  std::string id;
  std::string computer_id;
  std::string computer_name;
  std::string computer_os;
  std::string owner_name;
  std::string owner_path;
  uint64_t connection = 0;
  bool one_shot = false;
  bool opened_by_agent = true;
};

// The part of a session that `act` uses between calls, behind the session's act lock.
struct PictureGeometry {
  uint32_t frame_w = 0, frame_h = 0;      // the remote frame
  uint32_t picture_w = 0, picture_h = 0;  // the picture the agent points into
};
struct Thumbnail {
  std::vector<uint8_t> grey;
  uint32_t width = 0, height = 0;
};
// One byte per thumbnail pixel: 1 where the picture moves by itself (video, a clock) and is ignored.
struct MotionMask {
  std::vector<uint8_t> bits;
  uint32_t width = 0, height = 0;
};
// The numbering of the session's last successful inspect, with the whole frame's thumbnail (longer
// side 256) taken just before it was asked for (none: unavailable then).
struct LastInspect {
  TreeReply reply;
  std::optional<Thumbnail> before;
};
struct ActState {
  double allowance = 10.0;        // the act rate limit's token bucket
  std::optional<uint64_t> refilled_us;  // the bucket's last refill (none before the first budgeted action)
  uint32_t picture_max = 1366;    // longest side of this session's pictures
  bool apple = false;
  bool typing_method = true;
  std::optional<PictureGeometry> geometry;
  std::optional<Thumbnail> reference;  // the reference for change detection
  // What the agent's input left on the remote computer (act.h keeps these).
  std::optional<std::pair<int32_t, int32_t>> pointer;
  std::vector<uint32_t> held_buttons;  // press order
  std::vector<uint16_t> held_keys;     // press order
  std::optional<uint64_t> last_input_us;
  std::optional<uint64_t> field_input_us;
  bool held_pending = false;  // a release left something held: the next call releases first
  MotionMask ignore_mask;     // emptied at the start of every call
  bool still_changing = false;  // the previous settle wait ended at its cap
  std::optional<std::string> restore_layout;
  std::optional<std::string> clipboard_restore;  // the person's clipboard text, put back after a paste
  std::optional<FieldReport> last_typed_field;  // the field read after the agent's latest typing
  std::optional<LastInspect> last_inspect;
};

// One agent session. Shared by the registry, the dispatcher and the tools; a task that still holds
// the record after the session ended sees `closed` set.
struct AgentSession {
  explicit AgentSession(SessionInit init, uint64_t stamp, uint64_t now_us);

  const std::string id;
  const std::string computer_id;
  const std::string computer_name;
  const std::string computer_os;
  const bool apple;  // the computer's operating system word is "macos"
  const std::string agent;
  const std::string owner_name;
  const std::string owner_path;
  const uint64_t created_stamp;
  const bool opened_by_agent;

  std::atomic<bool> closed{false};
  std::atomic<bool> clipboard_off{false};
  std::atomic<bool> ready{false};
  std::atomic<uint64_t> control_stamp{0};

  // The session lock: the hold.
  mutable std::mutex state_m;
  HoldState hold;

  // Small records, each read and written under `info_m` for a moment.
  mutable std::mutex info_m;
  uint64_t connection = 0;
  bool one_shot = false;
  uint64_t last_call_us = 0;
  std::optional<std::string> blocked_app;
  std::optional<std::pair<uint32_t, uint32_t>> screen_size;
  std::optional<std::pair<std::string, std::string>> front_window;  // application, title
  std::optional<std::string> agent_state;  // the host's last "agent-state" report
  std::condition_variable agent_state_cv;  // woken at each report (with info_m)

  // The host's field, listing and layout reports; each part behind its own lock.
  HostReports reports;

  // The act lock: one act, file-tool moment or open-session result at a time on this session. Held
  // across whole calls on their own threads; never taken under the hold lock.
  std::mutex act_m;
  ActState act;

  void touch(uint64_t now_us);  // last call = now
  // Waits on the clock seam until `done(agent_state)` holds or `deadline_us` passes; true: it held.
  bool wait_agent_state(const std::function<bool(const std::optional<std::string>&)>& done, uint64_t deadline_us);
};

// A pending open request: its answer slot holds the front end's latest answer; any number of
// open_session calls watch it.
class OpenRequest {
public:
  OpenRequest(uint64_t id, std::string computer_id, std::string client_name, std::string client_path)
      : id(id), computer_id(std::move(computer_id)), client_name(std::move(client_name)),
        client_path(std::move(client_path)) {}
  const uint64_t id;
  const std::string computer_id, client_name, client_path;
  std::optional<OpenResult> latest() const {
    std::lock_guard lock(m_);
    return latest_;
  }
  void store(OpenResult r) {
    std::lock_guard lock(m_);
    latest_ = std::move(r);
  }

private:
  mutable std::mutex m_;
  std::optional<OpenResult> latest_;
};

class SessionRegistry {
public:
  SessionRegistry(std::shared_ptr<SessionViews> views, std::shared_ptr<SessionEvents> events, SessionHooks hooks = {},
                  SessionTimings timings = {});
  SessionRegistry(const SessionRegistry&) = delete;
  SessionRegistry& operator=(const SessionRegistry&) = delete;

  const SessionTimings& timings() const { return timings_; }
  // The event counter: each use takes the current value and adds one (starts at 1).
  uint64_t next_stamp() { return event_counter_.fetch_add(1); }
  // The request counter (open requests and approvals), also from 1.
  uint64_t next_request() { return request_counter_.fetch_add(1); }

  // --- sessions ---
  std::shared_ptr<AgentSession> create(SessionInit init);
  // Registers the session under its id, replacing an earlier record with the same id.
  void add(const std::shared_ptr<AgentSession>& s);
  // Registers the session unless its id is taken; false: another record holds the id.
  bool add_new(const std::shared_ptr<AgentSession>& s);
  std::shared_ptr<AgentSession> find(const std::string& id) const;
  std::vector<std::shared_ptr<AgentSession>> all() const;
  size_t count() const;
  // The map holds this very record (not merely the same id).
  bool has_session(const AgentSession& s) const;
  // The caller's session: owner name and path must match; the session takes the call's connection
  // and one-shot flag.
  std::shared_ptr<AgentSession> caller_session(const std::string& id, const std::string& name, const std::string& path,
                                               uint64_t connection, bool one_shot);
  // The refusal for an id that is not one of the caller's sessions.
  json::Value session_refusal(const std::string& id);

  // --- ending ---
  void finish(AgentSession& s, bool release, const std::string& word);
  void note_end(const std::string& id, const std::string& reason);
  std::optional<std::string> end_reason(const std::string& id);
  // A session stopped by the person at the host outlives its tab and its connection: the agent's next
  // call is told it was stopped (see end_stopped) instead of hearing that the session merely ended.
  void end_tab_session(AgentSession& s, bool only_if_newer, uint64_t stamp);
  void on_tab_closed(const std::string& id);
  // The host stopped the agent on this session and no call has been told yet: it is closed but still
  // registered (every other end removes the record).
  bool stopped_by_host(const AgentSession& s) const;
  // Tells nothing itself: notes the stop as the end reason and finishes the session with "stopped",
  // keeping its tab; the caller answers the call with kStoppedByHostRefusal.
  void end_stopped(AgentSession& s);
  void sweep();
  // Agents switched off: every session ends.
  void end_all(const std::string& reason);

  // --- pause and resume ---
  void pause(const std::string& id, uint64_t stamp);
  void resume(const std::string& id);
  void publish_view_state(AgentSession& s, Hold hold);
  // The host's "agent-state" report with its stamp: ok, paused [ms], resumed, blocked app, stopped,
  // disabled. Unknown words only store the text.
  void host_agent_state(AgentSession& s, const std::string& text, uint64_t stamp);

  // --- pipe connections ---
  void connection_started(uint64_t id);
  void client_seen(uint64_t id);  // the connection ended now
  std::optional<uint64_t> lost_at(uint64_t id) const;

  // --- open requests ---
  // A pending open request for a computer, made here, or joined when the same client (name and
  // path) already waits for that computer. `other`: another client's request is pending there.
  struct OpenJoin {
    std::shared_ptr<OpenRequest> request;  // none when `other`
    bool created = false;
    bool other = false;
  };
  OpenJoin open_request_join(const std::string& computer_id, const std::string& client_name,
                             const std::string& client_path);
  // The front end's answer; dropped for an unknown request. Any outcome but "waiting" closes it;
  // watchers keep their handle and still read the final answer.
  void open_result(uint64_t request, OpenResult result);
  size_t open_requests() const;

private:
  void remove_if_same(const AgentSession& s);
  void clear_view(AgentSession& s);

  std::shared_ptr<SessionViews> views_;
  std::shared_ptr<SessionEvents> events_;
  SessionHooks hooks_;
  SessionTimings timings_;
  std::atomic<uint64_t> event_counter_{1};
  std::atomic<uint64_t> request_counter_{1};

  mutable std::mutex sessions_m_;
  std::map<std::string, std::shared_ptr<AgentSession>> sessions_;
  mutable std::mutex reasons_m_;
  std::map<std::string, std::pair<std::string, uint64_t>> reasons_;
  mutable std::mutex conn_m_;
  std::map<uint64_t, uint64_t> lost_;
  mutable std::mutex open_m_;
  std::map<uint64_t, std::shared_ptr<OpenRequest>> open_;
};

// The refusal for an open that the front end answered with failure `code`.
json::Value open_failure_result(std::string_view code, std::string_view name);

// Sentences noted as end reasons.
inline constexpr std::string_view kEndClosedByAgent = "you closed it";
inline constexpr std::string_view kEndStoppedByHost = "the person at the remote computer stopped you";
inline constexpr std::string_view kEndIdle = "no call came for 10 minutes";
inline constexpr std::string_view kEndBridgeGone = "your MCP connection to Quilmar was gone for 2 minutes";
inline constexpr std::string_view kEndAgentsOff = "AI agents were turned off in Quilmar";
inline constexpr std::string_view kEndOverflow = "native callback queue overflowed; reopen the session";
// What a call on a session stopped by the person at the host is answered, with code `stopped`.
inline constexpr std::string_view kStoppedByHostRefusal =
    "the person at the remote computer stopped you; the session is over. Ask the user.";
inline constexpr std::string_view kEndTabGone =
    "its tab was closed in Quilmar, or the connection to that computer ended";

}  // namespace quil::agent
