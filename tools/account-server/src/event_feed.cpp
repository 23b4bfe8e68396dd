// The address-book event stream of the stand-in: one worker per open stream, writing whatever is
// pushed, as it stands, and a comment line when it has been quiet for a while.
#include <algorithm>
#include <chrono>

#include "quil/account_server/extras.h"
#include "server_impl.h"
#include "worker_pool.h"

namespace quil::account_server {

namespace {

// A stream quiet this long gets a comment line. A client takes a stream silent for a minute as lost,
// and a write is the only way the server learns that the client has gone: the first write after the
// client closed draws its reset, the next one fails and the worker is let go.
constexpr std::chrono::seconds kQuietComment{10};
constexpr std::string_view kComment = ": keep-alive\n\n";

// Streams each hold a worker for as long as they last, so one client must not open them without
// bound. A device has one open in ordinary use (a few while an old one is not yet seen to be gone):
// past its own bound its new stream replaces its oldest. Past the account's bound, or the server's,
// a new stream is refused "rate-limited" and the client tries again later.
constexpr size_t kDeviceStreams = 4;
constexpr size_t kAccountStreams = 16;
constexpr size_t kAllStreams = 256;
constexpr uint64_t kRetryAfterS = 30;

}  // namespace

struct EventFeed::Conn {
  std::string account, jkt;
  std::shared_ptr<void> worker;  // the hold on the worker this stream runs on
  std::deque<std::string> out;
  bool end = false;
  std::chrono::steady_clock::time_point last_write = std::chrono::steady_clock::now();
};

void EventFeed::push(const std::string& text) {
  {
    std::lock_guard lk(m_);
    for (auto& c : conns_) c->out.push_back(text);
  }
  cv_.notify_all();
}

void EventFeed::end_all() {
  {
    std::lock_guard lk(m_);
    for (auto& c : conns_) c->end = true;
  }
  cv_.notify_all();
}

void EventFeed::refuse_next(int count, int status, std::string type) {
  std::lock_guard lk(m_);
  refuse_count_ = count;
  refuse_status_ = status;
  refuse_type_ = std::move(type);
}

size_t EventFeed::open() const {
  std::lock_guard lk(m_);
  return conns_.size();
}

bool EventFeed::wait_opened(size_t n, std::chrono::milliseconds limit) {
  std::unique_lock lk(m_);
  return cv_.wait_for(lk, limit, [&] { return opened_ >= n; });
}

std::shared_ptr<EventFeed::Conn> EventFeed::attach(const std::string& account, const std::string& jkt) {
  auto c = std::make_shared<Conn>();
  c->account = account;
  c->jkt = jkt;
  {
    std::lock_guard lk(m_);
    // Streams already told to end still count until their worker lets them go.
    auto live = [&](auto same) {
      return static_cast<size_t>(
          std::count_if(conns_.begin(), conns_.end(), [&](const auto& o) { return !o->end && same(*o); }));
    };
    const size_t device = live([&](const Conn& o) { return o.account == account && o.jkt == jkt; });
    const size_t of_account = live([&](const Conn& o) { return o.account == account; });
    if (device >= kDeviceStreams) {
      // conns_ is oldest first: the device's oldest stream that is not already ending.
      for (auto& o : conns_)
        if (!o->end && o->account == account && o->jkt == jkt) {
          o->end = true;
          break;
        }
    } else if (of_account >= kAccountStreams || conns_.size() >= kAllStreams) {
      return nullptr;
    }
    conns_.push_back(c);
    ++opened_;
  }
  cv_.notify_all();
  return c;
}

void EventFeed::detach(const std::shared_ptr<Conn>& c) {
  {
    std::lock_guard lk(m_);
    std::erase(conns_, c);
  }
  cv_.notify_all();
}

void EventFeed::stop() {
  {
    std::lock_guard lk(m_);
    stopping_ = true;
  }
  cv_.notify_all();
}

void EventFeed::install(AccountServer::Impl& impl) {
  impl.svr->Get("/v1/address-book/events", [this, &impl](const httplib::Request& req, httplib::Response& res) {
    std::string account;
    auto jkt = impl.authorise(req, res, true, &account);
    if (!jkt) return;
    {
      std::lock_guard lk(m_);
      if (refuse_count_ > 0) {
        --refuse_count_;
        return problem(res, refuse_status_, refuse_type_);
      }
    }
    auto conn = attach(account, *jkt);
    if (!conn) return rate_limited(res, kRetryAfterS);
    // The stream keeps this worker: it no longer counts against the workers kept for short requests.
    conn->worker = WorkerPool::hold_this_worker();
    res.set_header("Cache-Control", "no-store");
    res.set_chunked_content_provider(
        "text/event-stream",
        [this, conn](size_t, httplib::DataSink& sink) {
          std::unique_lock lk(m_);
          // Short waits, so the quiet comment and the server's stop are not held up by a silent stream.
          cv_.wait_for(lk, std::chrono::milliseconds(100), [&] { return stopping_ || conn->end || !conn->out.empty(); });
          if (stopping_) return false;
          std::string text;
          while (!conn->out.empty()) {
            text += conn->out.front();
            conn->out.pop_front();
          }
          const bool end = conn->end;
          lk.unlock();
          const auto now = std::chrono::steady_clock::now();
          if (text.empty() && !end && now - conn->last_write >= kQuietComment) text = kComment;
          if (!text.empty()) {
            if (!sink.write(text.data(), text.size())) return false;
            conn->last_write = now;
          }
          if (end) sink.done();
          return sink.is_writable() || end;
        },
        [this, conn](bool) { detach(conn); });
  });

  impl.svr->Post("/__test/events/push", test_control([this](const httplib::Request&, const json::Value& b, httplib::Response& res) {
    const json::Value* t = b.find("text");
    if (!t || !t->is_string()) return problem(res, 400, "bad-request");
    push(t->as_string());
    res.status = 204;
  }));
  impl.svr->Post("/__test/events/end", test_control([this](const httplib::Request&, const json::Value&, httplib::Response& res) {
    end_all();
    res.status = 204;
  }));
  impl.svr->Post("/__test/events/refuse", test_control([this](const httplib::Request&, const json::Value& b, httplib::Response& res) {
    const json::Value* n = b.find("count");
    const json::Value* s = b.find("status");
    const json::Value* t = b.find("type");
    if (!n || !n->is_u64() || !s || !s->is_u64() || !t || !t->is_string()) return problem(res, 400, "bad-request");
    refuse_next(static_cast<int>(n->as_u64()), static_cast<int>(s->as_u64()), t->as_string());
    res.status = 204;
  }));
  impl.svr->Get("/__test/events/open", test_control([this](const httplib::Request&, const json::Value&, httplib::Response& res) {
    json::Value out;
    out.set("open", static_cast<uint64_t>(open()));
    res.set_content(json::to_text(out), "application/json");
  }));
}

}  // namespace quil::account_server
