#pragma once
// The view events: what the engine's views report about agent sessions (screen size, the window in
// front, field, tree and layout replies, the clipboard's state, transfer progress, the host's agent
// state, the user's own input, the end of the view). The engine's callback threads only stamp an
// event and put it on a bounded queue (128), never waiting; one thread, "mcp-events", applies the
// events in order. A view that floods the queue loses its agent session instead of stalling the
// engine or growing memory.
//
//   auto queue = std::make_shared<ViewEventQueue>();
//   std::thread worker = view_worker_start(queue, registry, replies);   // "mcp-events"
//   mcp_queue_view_event(*queue, *registry, "s-3", "size", "1920x1080");  // from a callback
//   queue->close(); worker.join();
//
// Locks: the queue's own lock only for a moment; applying an event takes the registry's locks as
// described in sessions.h. The worker holds the registry only while it applies an event.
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

#include "quil/agent/sessions.h"
#include "quil/base/json.h"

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

// Starts "mcp-events": it ends when the queue is closed or the registry is gone.
std::thread view_worker_start(std::shared_ptr<ViewEventQueue> queue, std::weak_ptr<SessionRegistry> registry,
                              ViewReplies replies);

// "1920x1080": two unsigned 32-bit decimal numbers joined by a lower-case x.
std::optional<std::pair<uint32_t, uint32_t>> parse_screen_size(std::string_view text);

}  // namespace quil::agent
