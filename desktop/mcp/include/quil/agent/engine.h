#pragma once
// The view events: what the engine's views report about agent sessions (screen size, the window in
// front, field, tree and layout replies, the clipboard's state, transfer progress, the host's agent
// state, the user's own input, the end of the view). The engine's callback threads only stamp an
// event and put it on a bounded queue (128), never waiting; one thread, "mcp-events", applies the
// events in order. A view that floods the queue loses its agent session instead of stalling the
// engine or growing memory.
//
//   auto queue = std::make_shared<ViewEventQueue>();
//   auto worker = view_worker_start(queue, registry, replies);   // "mcp-events" (or its failure)
//   mcp_queue_view_event(*queue, *registry, "s-3", "size", "1920x1080");  // from a callback
//   queue->close(); worker->join();
//
// Locks: the queue's own lock only for a moment; applying an event takes the registry's locks as
// described in sessions.h. The worker holds the registry only while it applies an event.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

#include "quil/agent/server.h"  // AgentUiEvents
#include "quil/agent/sessions.h"
#include "quil/base/json.h"
#include "quil/records/agent/tool_args.h"

namespace quil::agent {

inline constexpr size_t kViewQueueRoom = 128;

struct ViewEvent {
  std::string session;
  std::string word;
  std::string text;
  uint64_t stamp = 0;
};

// Where replies and progress go: the action runner's reply slots and the transfer table.
struct ViewReplies {
  std::function<void(const std::string& session, json::Value progress)> transfer;
  std::function<void(const std::string& session, std::string text)> tree;
  std::function<void(const std::string& session, std::string text, bool done)> field;
  std::function<void(const std::string& session, std::string text, bool done)> layout;
  // The engine log's "mcp: " lines (dropped events); stderr when empty.
  std::function<void(const std::string& line)> log;
};

class ViewEventQueue {
public:
  explicit ViewEventQueue(size_t room = kViewQueueRoom) : room_(room) {}
  // Never waits: a full queue drops the event and marks its session; a closed one drops it.
  // True when the event was queued.
  bool push(ViewEvent e);
  // The next event, waiting for one; none once the queue is closed.
  std::optional<ViewEvent> pop_wait();
  void close();
  // The sessions that had an event dropped, taken out (the set is left empty).
  std::set<std::string> take_overflow();
  size_t size() const;

private:
  const size_t room_;
  mutable std::mutex m_;
  std::condition_variable cv_;
  std::deque<ViewEvent> events_;
  bool closed_ = false;
  std::mutex overflow_m_;
  std::set<std::string> overflow_;
};

// Called by the engine's callbacks: stamps the event from the registry's event counter and queues it.
void mcp_queue_view_event(ViewEventQueue& queue, SessionRegistry& registry, std::string session, std::string word,
                          std::string text);

// Applies one event to the registry (the worker's only call into it).
void mcp_on_view_event(SessionRegistry& registry, const ViewReplies& replies, const ViewEvent& event);

// One round of the worker: releases the sessions whose events overflowed, then applies `event`.
void view_worker_round(SessionRegistry& registry, ViewEventQueue& queue, const ViewReplies& replies,
                       const ViewEvent& event);

// Starts "mcp-events": it ends when the queue is closed or the registry is gone. A thread that
// cannot be started gives "MCP callback worker: " and the reason; events then wait in the queue
// (and overflow) as they would behind a stalled worker.
tl::expected<std::thread, std::string> view_worker_start(std::shared_ptr<ViewEventQueue> queue,
                                                        std::weak_ptr<SessionRegistry> registry,
                                                        ViewReplies replies);

// --- the view operations of the agent side ---

// The view operations of the agent side are the desktop's `AgentHost` (server.h).
using AgentViews = AgentHost;

inline constexpr uint64_t kFirstPictureWaitUs = 10'000'000;
inline constexpr uint64_t kFirstPicturePollUs = 100'000;
inline constexpr uint32_t kReferenceThumbnailSide = 192;

// The open_session result for a connected session: the first screenshot, the act state's geometry
// and reference thumbnail. No picture in 10 s finishes the session and answers session_closed.
json::Value session_connected_result(SessionRegistry& registry, AgentViews& views, AgentSession& session,
                                     const Sleeper& sleep);

// How a wait for the host's confirmation ended: confirmed, refused by the host (the word followed by
// " failed": it cannot take what was offered), or no answer within the limit.
enum class ViewReply : uint8_t { confirmed, refused, no_answer };

// Waits until the host confirms `word`, reports its failure or `limit_us` passes; `silence_confirms`
// as in view_reply_step.
ViewReply mcp_view_reply(AgentViews& views, const std::string& session, std::string_view word, uint64_t limit_us,
                         const Sleeper& sleep, bool silence_confirms = true);
// The same, true only when confirmed.
bool mcp_wait_view_reply(AgentViews& views, const std::string& session, std::string_view word, uint64_t limit_us,
                         const Sleeper& sleep, bool silence_confirms = true);

// --- opening a session ---

inline constexpr size_t kMaxSessions = 3;
inline constexpr uint64_t kConsentWaitUs = 45'000'000;
inline constexpr uint64_t kConsentPollUs = 500'000;
inline constexpr uint64_t kConsentProgressUs = 5'000'000;
inline constexpr uint64_t kHelloWaitUs = 2'000'000;
inline constexpr uint64_t kHelloRepeatUs = 500'000;
inline constexpr uint64_t kHelloPollUs = 100'000;

// What open_session uses of the service; the desktop wires it to the agent service.
struct OpenContext {
  SessionRegistry* registry = nullptr;
  AgentViews* views = nullptr;
  SessionEvents* events = nullptr;  // "mcp-session" when the session becomes active
  // The computer catalogue, waited for at most 10 s; none: still none.
  std::function<std::optional<std::vector<CatalogEntry>>()> catalog;
  // The ids of the computers with AI access.
  std::function<std::vector<std::string>()> allowed;
  // "mcp-open" {request, computer_id, agent}
  std::function<void(uint64_t request, const std::string& computer_id, const std::string& agent)> open_request;
  Sleeper sleep;
};

struct OpenCaller {
  std::string name, path;
  uint64_t connection = 0;
  bool one_shot = false;
};

// done, total, message
using OpenProgress = std::function<void(uint64_t, std::optional<uint64_t>, std::string)>;

// The open_session tool: catalogue, name or id match, access, reuse, the session limit, the
// consent wait (45 s per call, progress every 5 s), registration, the host's hello, activation.
// A `cancel` set during the consent wait ends the call at its next look (within 0.5 s) with the
// waiting result; the open request stays for a later call to join.
json::Value tool_open_session(const OpenContext& ctx, const std::string& computer, const OpenCaller& caller,
                              const OpenProgress* progress, const std::atomic<bool>* cancel = nullptr);

// The dispatcher's open_session entry over `ctx` (which must outlive the entries): the arguments
// read as OpenArgs (a refusal when they do not read), the caller's identity and connection.
ToolEntry open_session_entry(const OpenContext& ctx);

// --- the "mcp-" events towards the front end ---

struct UiEvent {
  std::string name;
  json::Value payload;
};
UiEvent ui_event_open_request(uint64_t request, const std::string& computer_id, const std::string& agent);
UiEvent ui_event_session_closed(const std::string& session);
UiEvent ui_event_approve_request(const std::string& id, const std::string& name, const std::string& version,
                                 const std::string& path);
// `agent` and `action` are written as null when absent, never left out.
UiEvent ui_event_session_state(const std::string& session, const std::optional<std::string>& agent,
                               const std::string& state, const std::optional<std::string>& action);
UiEvent ui_event_status_changed();  // payload null

// Raises the events on the desktop's main loop: `post` hands a task to the GTK main loop and
// returns at once, `emit` broadcasts one named event to the windows (its failures are dropped),
// `show_main_window` shows, un-minimises and focuses "main". No call waits for the front end.
struct UiShell {
  std::function<void(std::function<void()>)> post;
  std::function<void(const std::string& name, const json::Value& payload)> emit;
  std::function<void()> show_main_window;
};

class UiEventPoster final : public AgentUiEvents {
public:
  explicit UiEventPoster(UiShell shell) : shell_(std::move(shell)) {}
  void open_request(uint64_t request, const std::string& computer_id, const std::string& agent) override;
  void session_state(const std::string& session, const std::optional<std::string>& agent,
                     const std::string& state) override;
  void session_state(const std::string& session, const std::optional<std::string>& agent, const std::string& state,
                     const std::optional<std::string>& action);
  void session_active(const std::string& session, const std::string& agent,
                      const std::optional<std::string>& action) override;
  void close_tab(const std::string& session) override;
  // "mcp-approve": the main window comes forward first, so the dialog is seen from the tray too.
  void approve_request(const std::string& id, const std::string& name, const std::string& version,
                       const std::string& path) override;
  void status_changed() override;

private:
  void raise(UiEvent e, bool show_first = false);
  UiShell shell_;
};

// "1920x1080": two unsigned 32-bit decimal numbers joined by a lower-case x.
std::optional<std::pair<uint32_t, uint32_t>> parse_screen_size(std::string_view text);

}  // namespace quil::agent
