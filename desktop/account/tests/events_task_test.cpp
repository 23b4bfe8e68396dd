// The event-stream task against the stand-in over HTTPS: the task runs on its own thread with a
// recording sleeper and a deadline the test fires, while the test drives the stand-in's stream.
#include <condition_variable>
#include <mutex>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "quil/account/events.h"
#include "quil/desktop/account/events_task.h"
#include "stand_in.h"

namespace quil::desktop {
namespace {

using namespace std::chrono_literals;
using account::AccountClient;

// What the task did, in order: "emit <name> <payload>" and "sleep <seconds>".
class Log {
public:
  void add(std::string line) {
    {
      std::lock_guard lk(m_);
      lines_.push_back(std::move(line));
    }
    cv_.notify_all();
  }
  bool wait_for(const std::string& line, std::chrono::milliseconds limit = 10s) {
    std::unique_lock lk(m_);
    return cv_.wait_for(lk, limit, [&] { return std::find(lines_.begin(), lines_.end(), line) != lines_.end(); });
  }
  std::vector<std::string> lines() {
    std::lock_guard lk(m_);
    return lines_;
  }

private:
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
};

// A piece deadline that passes only when the test says so; a firing with no read waiting is kept
// for the next one.
class Deadline {
public:
  explicit Deadline(asio::io_context& io) : io_(io) {}
  asio::awaitable<void> wait() {
    if (std::exchange(fired_, false)) co_return;
    asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::hours(1));
    timer_ = &t;
    std::error_code ec;
    co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    timer_ = nullptr;
  }
  void fire() {
    asio::post(io_, [this] {
      if (timer_) timer_->cancel();
      else fired_ = true;
    });
  }

private:
  asio::io_context& io_;
  asio::steady_timer* timer_ = nullptr;
  bool fired_ = false;
};

class EventsTask : public account::test::StandIn {
protected:
  void SetUp() override {
    StandIn::SetUp();
    client_ = signed_in();
  }
  void TearDown() override {
    if (thread_.joinable()) thread_.join();
    client_.reset();
    StandIn::TearDown();
  }

  // Starts the task for the client's current generation; `on_sleep` runs at each of its sleeps.
  void start(std::function<void(int)> on_sleep = {}) {
    auto claimed = account::events_claim_stream(*client_, account::events_current_generation(*client_));
    ASSERT_TRUE(claimed && *claimed);
    EventStreamSeams seams;
    seams.ready_client = [this] { return client_; };
    seams.emit = [this](std::string_view name, const json::Value& payload) {
      log_.add("emit " + std::string(name) + " " + json::to_text(payload));
    };
    seams.sleep = [this, on_sleep](std::chrono::nanoseconds d) -> asio::awaitable<void> {
      log_.add("sleep " + std::to_string(std::chrono::duration_cast<std::chrono::seconds>(d).count()));
      if (on_sleep) on_sleep(++sleeps_);
      co_return;
    };
    seams.piece_deadline = [this] { return deadline_.wait(); };
    asio::co_spawn(io_, events_stream_task(std::move(seams), **claimed), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  // The task has ended: its thread is done and the running mark is clear.
  bool ended() {
    thread_.join();
    return !client_->event_stream.copy().has_value();
  }
  std::vector<std::string> sleeps() {
    std::vector<std::string> out;
    for (auto& l : log_.lines())
      if (l.starts_with("sleep")) out.push_back(l);
    return out;
  }

  std::shared_ptr<AccountClient> client_;
  asio::io_context io_;
  Deadline deadline_{io_};
  Log log_;
  int sleeps_ = 0;
  std::thread thread_;
};

TEST_F(EventsTask, EventsGoOutAsTheirBlocksComplete) {
  start();
  ASSERT_TRUE(server_->events().wait_opened(1, 10s));
  server_->events().push(": keep-alive\n\nevent: book\ndata: {\"version\":");
  server_->events().push("7}\n\nevent: devices\n\nevent: devices\n\n");
  server_->events().push("event: live\r");
  server_->events().push("\n\r\n");
  ASSERT_TRUE(log_.wait_for("emit live-changed null"));
  EXPECT_EQ(log_.lines(), (std::vector<std::string>{"emit book-changed {\"version\":7}", "emit devices-changed null",
                                                    "emit devices-changed null", "emit live-changed null"}));
  server_->events().refuse_next(1, 403, "device-pending");
  server_->events().end_all();
  EXPECT_TRUE(ended());
}

// The program's exit: a task waiting for its next piece ends once its stop is called, so the runtime
// it runs on can be joined.
TEST_F(EventsTask, AStopEndsATaskThatWaitsForItsNextPiece) {
  auto claimed = account::events_claim_stream(*client_, account::events_current_generation(*client_));
  ASSERT_TRUE(claimed && *claimed);
  EventStreamStop streams;
  auto seams = streams.seams([this] { return client_; },
                             [this](std::string_view name, const json::Value&) { log_.add(std::string(name)); });
  asio::co_spawn(io_, events_stream_task(std::move(seams), **claimed), asio::detached);
  thread_ = std::thread([this] { io_.run(); });
  ASSERT_TRUE(server_->events().wait_opened(1, 10s));
  server_->events().push("event: devices\n\n");
  ASSERT_TRUE(log_.wait_for("devices-changed"));
  streams.stop();
  thread_.join();  // returns only once the task has ended
}

TEST_F(EventsTask, DelaysGrowToThirtySecondsAndACleanEndResetsThem) {
  // Seven refusals in a row, then a stream that ends cleanly, one more refusal, and the end.
  server_->events().refuse_next(7, 503, "unavailable");
  start([this](int n) {
    if (n == 8) server_->events().refuse_next(1, 503, "unavailable");
    if (n == 9) server_->events().refuse_next(1, 403, "device-pending");
  });
  ASSERT_TRUE(server_->events().wait_opened(1, 10s));
  server_->events().end_all();
  EXPECT_TRUE(ended());
  // The clean end of a connection shorter than a second waits one second; the failure after it
  // starts again at one second.
  EXPECT_EQ(sleeps(), (std::vector<std::string>{"sleep 1", "sleep 2", "sleep 4", "sleep 8", "sleep 16", "sleep 30",
                                                "sleep 30", "sleep 1", "sleep 1"}));
  EXPECT_EQ(server_->count(std::string(kEventsPath)), 10u);
}

TEST_F(EventsTask, OneNewTokenAfterUnauthorized) {
  server_->events().refuse_next(1, 401, "unauthorized");
  start();
  ASSERT_TRUE(server_->events().wait_opened(1, 10s));
  EXPECT_EQ(server_->count("/v1/auth/refresh"), 1u);
  EXPECT_EQ(server_->count(std::string(kEventsPath)), 2u);
  // A second refusal after the fresh token ends the task.
  server_->events().refuse_next(2, 401, "unauthorized");
  server_->events().end_all();
  EXPECT_TRUE(ended());
  EXPECT_EQ(server_->count("/v1/auth/refresh"), 2u);
  EXPECT_EQ(server_->count(std::string(kEventsPath)), 4u);
  EXPECT_EQ(sleeps(), std::vector<std::string>{"sleep 1"});  // after the short clean connection
}

TEST_F(EventsTask, SilenceReconnectsAfterTheDelay) {
  start();
  ASSERT_TRUE(server_->events().wait_opened(1, 10s));
  deadline_.fire();
  ASSERT_TRUE(server_->events().wait_opened(2, 10s));
  server_->events().push("event: live\n\n");
  ASSERT_TRUE(log_.wait_for("emit live-changed null"));
  server_->events().refuse_next(1, 403, "device-pending");
  server_->events().end_all();
  EXPECT_TRUE(ended());
  EXPECT_EQ(server_->count(std::string(kEventsPath)), 3u);
}

TEST_F(EventsTask, AnOpeningNeverAnsweredIsRetriedAfterTheDelay) {
  // The server takes the request and never answers it: the opening gives up at its own limit and the
  // task waits its delay and tries again, rather than holding the running mark for good.
  server_->set_fault(std::string(kEventsPath), {.no_answer = true});
  account::ApiSettings quick = settings();
  quick.stream_open_timeout = 300ms;
  client_ = signed_in("acct-1", quick);
  start([this](int n) {
    if (n == 1) server_->clear_faults();
  });
  ASSERT_TRUE(server_->events().wait_opened(1, 10s));
  server_->events().push("event: live\n\n");
  ASSERT_TRUE(log_.wait_for("emit live-changed null"));
  EXPECT_EQ(sleeps(), std::vector<std::string>{"sleep 1"});
  EXPECT_EQ(server_->count(std::string(kEventsPath)), 2u);
  server_->events().refuse_next(1, 403, "device-pending");
  server_->events().end_all();
  EXPECT_TRUE(ended());
}

TEST_F(EventsTask, SignOutWhileWaitingEndsTheTask) {
  server_->events().refuse_next(1, 503, "unavailable");
  start([this](int) { EXPECT_TRUE(account::client_sign_out_local(*client_)); });
  EXPECT_TRUE(ended());
  EXPECT_EQ(sleeps(), std::vector<std::string>{"sleep 1"});
  EXPECT_EQ(server_->count(std::string(kEventsPath)), 1u);
}

TEST_F(EventsTask, NoEventAfterTheSessionMoved) {
  start();
  ASSERT_TRUE(server_->events().wait_opened(1, 10s));
  EXPECT_TRUE(account::client_sign_out_local(*client_));
  server_->events().push("event: live\n\n");
  EXPECT_TRUE(ended());  // "unauthorized" from the generation check ends it
  for (const auto& l : log_.lines()) EXPECT_FALSE(l.starts_with("emit")) << l;
}

TEST_F(EventsTask, EndlessBlockEndsTheConnection) {
  start();
  ASSERT_TRUE(server_->events().wait_opened(1, 10s));
  server_->events().push("data: " + std::string(account::kEventsPendingMax, 'x'));
  ASSERT_TRUE(log_.wait_for("sleep 1"));
  server_->events().refuse_next(1, 403, "device-pending");
  EXPECT_TRUE(ended());
}

}  // namespace
}  // namespace quil::desktop
