#include "quil/agent/engine.h"

#include <pthread.h>

#include <cstdio>
#include <exception>

#include "quil/agent/field.h"

namespace quil::agent {

bool ViewEventQueue::push(ViewEvent e) {
  {
    std::lock_guard lock(m_);
    if (closed_) return false;
    if (events_.size() < room_) {
      events_.push_back(std::move(e));
      cv_.notify_one();
      return true;
    }
  }
  std::lock_guard lock(overflow_m_);
  overflow_.insert(std::move(e.session));
  return false;
}

std::optional<ViewEvent> ViewEventQueue::pop_wait() {
  std::unique_lock lock(m_);
  cv_.wait(lock, [&] { return closed_ || !events_.empty(); });
  if (closed_) return std::nullopt;
  ViewEvent e = std::move(events_.front());
  events_.pop_front();
  return e;
}

void ViewEventQueue::close() {
  {
    std::lock_guard lock(m_);
    closed_ = true;
  }
  cv_.notify_all();
}

std::set<std::string> ViewEventQueue::take_overflow() {
  std::lock_guard lock(overflow_m_);
  return std::exchange(overflow_, {});
}

size_t ViewEventQueue::size() const {
  std::lock_guard lock(m_);
  return events_.size();
}

void mcp_queue_view_event(ViewEventQueue& queue, SessionRegistry& registry, std::string session, std::string word,
                          std::string text) {
  const uint64_t stamp = registry.next_stamp();
  queue.push(ViewEvent{std::move(session), std::move(word), std::move(text), stamp});
}

std::optional<std::pair<uint32_t, uint32_t>> parse_screen_size(std::string_view text) {
  const size_t x = text.find('x');
  if (x == std::string_view::npos) return std::nullopt;
  auto w = parse_decimal_u64(text.substr(0, x));
  auto h = parse_decimal_u64(text.substr(x + 1));
  if (!w || !h || *w > UINT32_MAX || *h > UINT32_MAX) return std::nullopt;
  return std::pair{static_cast<uint32_t>(*w), static_cast<uint32_t>(*h)};
}

void mcp_on_view_event(SessionRegistry& registry, const ViewReplies& replies, const ViewEvent& e) {
  if (e.word == "transfer") {
    auto value = json::parse(e.text);
    if (value && replies.transfer) replies.transfer(e.session, std::move(*value));
    return;
  }
  auto s = registry.find(e.session);
  // Queued before this session existed: it belongs to an earlier view with the same id.
  if (!s || s->created_stamp >= e.stamp) return;
  if (e.word == "session-ended") {
    registry.end_tab_session(*s, true, e.stamp);
    return;
  }
  if (s->closed) return;
  if (e.word == "size") {
    if (auto size = parse_screen_size(e.text)) {
      std::lock_guard lock(s->info_m);
      s->screen_size = size;
    }
  } else if (e.word == "tree") {
    if (replies.tree) replies.tree(e.session, e.text);
  } else if (e.word == "front") {
    const size_t tab = e.text.find('\t');
    std::pair<std::string, std::string> front{e.text.substr(0, tab),
                                              tab == std::string::npos ? std::string() : e.text.substr(tab + 1)};
    std::lock_guard lock(s->info_m);
    s->front_window = std::move(front);
  } else if (e.word == "field" || e.word == "field-done") {
    if (replies.field) replies.field(e.session, e.text, e.word == "field-done");
  } else if (e.word == "clipboard") {
    s->clipboard_off = e.text == "off";
  } else if (e.word == "layout-now" || e.word == "layout-done") {
    if (replies.layout) replies.layout(e.session, e.text, e.word == "layout-done");
  } else if (e.word == "local-input") {
    registry.pause(e.session, e.stamp);
  } else if (e.word == "agent-state") {
    registry.host_agent_state(*s, e.text, e.stamp);
  }
}

void view_worker_round(SessionRegistry& registry, ViewEventQueue& queue, const ViewReplies& replies,
                       const ViewEvent& event) {
  for (const auto& id : queue.take_overflow()) {
    auto s = registry.find(id);
    if (!s) continue;
    registry.note_end(id, std::string(kEndOverflow));
    registry.finish(*s, true, "released");
  }
  mcp_on_view_event(registry, replies, event);
}

std::thread view_worker_start(std::shared_ptr<ViewEventQueue> queue, std::weak_ptr<SessionRegistry> registry,
                              ViewReplies replies) {
  return std::thread([queue = std::move(queue), registry = std::move(registry), replies = std::move(replies)] {
    pthread_setname_np(pthread_self(), "mcp-events");
    while (auto event = queue->pop_wait()) {
      auto reg = registry.lock();
      if (!reg) return;
      // Nothing a host reports may end this thread: a failing apply costs that one event.
      try {
        view_worker_round(*reg, *queue, replies, *event);
      } catch (const std::exception& ex) {
        std::fprintf(stderr, "mcp: a view event \"%s\" was dropped: %s\n", event->word.c_str(), ex.what());
      }
    }
  });
}

}  // namespace quil::agent
