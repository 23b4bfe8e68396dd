#pragma once
// What the viewer connection needs around it in tests, benchmarks and the demo: a UI thread with a
// queue that can be held or refuse posts, an admission stand-in that hands out a ticket, the state
// messages the onState channel received, an engine host admitting by password, and a desktop's viewer
// side that runs `engine_connect`.
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <korvex/engine.h>
#include <korvex/host.h>

#include "quil/desktop/engine/connect.h"

namespace quil::desktop::test {

// The UI thread: runs queued functions in order. `hold` keeps it from running them; `refuse` makes
// posting fail as a shell without an event loop does. The page's mapping onto the main window is the
// test's to set; the redraws asked of the page are recorded.
class QueueUi final : public ViewShell {
public:
  explicit QueueUi(uint64_t main) : main_(main), thread_([this] { loop(); }) {}
  ~QueueUi() override {
    {
      std::lock_guard l(m_);
      hold_ = false;
      stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  tl::expected<void, std::string> post(std::function<void()> fn) override {
    std::lock_guard l(m_);
    if (refuse_) return tl::unexpected(std::string("the event loop is gone"));
    queue_.push_back(std::move(fn));
    cv_.notify_all();
    return {};
  }
  std::optional<uint64_t> main_window() override { return main_; }
  tl::expected<void, std::string> show_item(const std::filesystem::path&) override { return {}; }
  PageMapping page_mapping() override {
    std::lock_guard l(m_);
    return mapping_;
  }
  void redraw_page(double x, double y, double width, double height) override {
    std::lock_guard l(m_);
    redraws_.push_back({x, y, width, height});
  }
  void set_mapping(PageMapping m) {
    std::lock_guard l(m_);
    mapping_ = m;
  }
  std::vector<std::array<double, 4>> redraws() {
    std::lock_guard l(m_);
    return redraws_;
  }
  void hold(bool on) {
    {
      std::lock_guard l(m_);
      hold_ = on;
    }
    cv_.notify_all();
  }
  // Waits until everything posted so far has run.
  void drain() {
    std::promise<void> done;
    post([&] { done.set_value(); });
    done.get_future().wait();
  }

private:
  void loop() {
    std::unique_lock l(m_);
    for (;;) {
      cv_.wait(l, [&] { return stop_ || (!hold_ && !queue_.empty()); });
      if (queue_.empty() && stop_) return;
      auto fn = std::move(queue_.front());
      queue_.pop_front();
      l.unlock();
      fn();
      fn = nullptr;
      l.lock();
    }
  }
  uint64_t main_;
  PageMapping mapping_;
  std::vector<std::array<double, 4>> redraws_;
  std::mutex m_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  bool hold_ = false, stop_ = false, refuse_ = false;
  std::thread thread_;
};

// The admission stand-in: every session gets the id the test chose.
class StandInAccount : public ConnectAccount {
public:
  std::string session_id = "5f0c1a2e-0000-4000-8000-000000000001";
  std::atomic<int> admissions{0};
  tl::expected<void, std::string> signed_in() override { return {}; }
  asio::awaitable<tl::expected<account::Ticket, std::string>> admit(std::string host_id,
                                                                    std::optional<std::array<uint8_t, 32>> dev_pk,
                                                                    bool agent) override {
    ++admissions;
    if (admission_gate.valid()) admission_gate.wait();
    last_host_id = host_id;
    had_dev_pk = dev_pk.has_value();
    (void)agent;
    if (admit_error) co_return tl::unexpected(*admit_error);
    account::Ticket t;
    t.session_id = session_id;
    t.net_ticket = {1, 2, 3, 4};
    co_return t;
  }
  tl::expected<bool, std::string> register_view(const AttemptStep& step) override { return step(); }
  // The session reports that reached "the server": (session id, body).
  asio::awaitable<tl::expected<void, std::string>> report(std::string id, account::SessionReport body) override {
    std::lock_guard l(reports_m);
    reports.emplace_back(std::move(id), account::sessions_report_body_write(body));
    co_return tl::expected<void, std::string>{};
  }
  std::string last_host_id;
  bool had_dev_pk = false;
  std::optional<std::string> admit_error;  // every admission fails with it
  // When set, each admission is held there until it is ready: a step of the test lands mid-opening.
  std::shared_future<void> admission_gate;
  std::mutex reports_m;
  std::vector<std::pair<std::string, std::string>> reports;
};

// What reaches the onState channel.
struct States {
  std::mutex m;
  std::vector<json::Value> got;
  StateSink sink() {
    return [this](const json::Value& v) {
      std::lock_guard l(m);
      got.push_back(v);
    };
  }
  bool has(std::string_view state) {
    std::lock_guard l(m);
    for (auto& v : got)
      if (v.find("state")->as_string() == state) return true;
    return false;
  }
  std::vector<std::string> names() {
    std::lock_guard l(m);
    std::vector<std::string> out;
    for (auto& v : got) out.push_back(v.find("state")->as_string());
    return out;
  }
};

// An engine host in this process on the rendezvous server at `rv_port`, admitting whoever gives
// `password`; it captures the display DISPLAY names when it starts. `address` is 0 when it did not
// register within 20 s.
class PasswordHost {
public:
  PasswordHost(uint16_t rv_port, std::string folder, const char* password) : folder_(std::move(folder)) {
    HostConfig hc{};
    hc.rv_host = "127.0.0.1";
    hc.rv_port = rv_port;
    hc.data_dir = folder_.c_str();
    hc.computer_name = "connect-host";
    hc.password = password;
    hc.app_version = "test";
    hc.user = this;
    hc.on_event = [](void* user, uint32_t kind, const char* text) {
      auto* self = static_cast<PasswordHost*>(user);
      std::lock_guard l(self->m_);
      if (kind == KVX_STATUS_REGISTERED && self->registered_.empty()) self->registered_ = text ? text : "";
      self->cv_.notify_all();
    };
    host_ = host_start_default(&hc, nullptr, nullptr, nullptr, nullptr);
    if (!host_) return;
    std::unique_lock l(m_);
    if (!cv_.wait_for(l, std::chrono::seconds(20), [&] { return !registered_.empty(); })) return;
    unsigned a = 0, b = 0, c = 0;
    if (std::sscanf(registered_.c_str(), "%u %u %u", &a, &b, &c) == 3) address = a * 1'000'000ull + b * 1000ull + c;
  }
  ~PasswordHost() {
    if (host_) host_stop(host_);
  }
  PasswordHost(const PasswordHost&) = delete;
  PasswordHost& operator=(const PasswordHost&) = delete;

  uint64_t address = 0;
  // Changes the permanent password (none: turns it off), as the person there does.
  bool change_password(const char* password) { return host_ && host_set_password(host_, password) == 0; }
  // Ends the session from the host's side, as its person would.
  void end_session() {
    if (host_) host_end_session(host_);
  }
  // Lets AI agents drive this host (its setting for them).
  void allow_agents() {
    if (host_) host_set_agent_allowed(host_, 1);
  }
  // Offers the file at `path` to the connected viewer as the host's clipboard does when a file is
  // copied there, once the viewer says it takes files (within `wait`). The offer's number, 0 when there
  // was no such viewer or the offer did not go out.
  uint32_t offer_file(const std::string& path, std::chrono::milliseconds wait = std::chrono::seconds(20)) {
    Endpoint* ep = host_ ? host_endpoint(host_) : nullptr;
    if (!ep) return 0;
    const auto until = std::chrono::steady_clock::now() + wait;
    while (ep_fx_ready(ep) != 1) {
      if (std::chrono::steady_clock::now() >= until) return 0;
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    TransferItemSpec spec{};
    spec.path = path.c_str();
    std::error_code ec;
    spec.size = std::filesystem::file_size(path, ec);
    if (ec) return 0;
    const uint32_t offer = ep_fx_set_items(ep, &spec, 1);
    return offer != 0 && ep_fx_announce(ep, offer, 1, "", 0, 0) == 0 ? offer : 0;
  }

private:
  std::string folder_;
  std::mutex m_;
  std::condition_variable cv_;
  std::string registered_;
  HostEngine* host_ = nullptr;
};

// A desktop's viewer side: the `Engine` over `app`, its UI thread with `main_window` as the parent of
// picture windows, and the thread `engine_connect` runs its coroutines on. Closes every open view and
// joins its threads when it goes.
class ViewerSide {
public:
  ViewerSide(App app, uint64_t main_window)
      : engine(std::move(app)), ui(std::make_shared<QueueUi>(main_window)), runtime_([this] { io_.run(); }) {
    engine.view_shell = ui;
  }
  ~ViewerSide() {
    ui->hold(false);
    (void)assistance_views_close_all(engine);
    work_.reset();
    runtime_.join();
  }
  ViewerSide(const ViewerSide&) = delete;
  ViewerSide& operator=(const ViewerSide&) = delete;

  // Runs `engine_connect` and hands its answer over.
  std::future<tl::expected<std::string, std::string>> connect(std::shared_ptr<ConnectAccount> account,
                                                              ConnectArgs a) {
    auto done = std::make_shared<std::promise<tl::expected<std::string, std::string>>>();
    auto fut = done->get_future();
    asio::co_spawn(
        io_,
        [this, account = std::move(account), a = std::move(a), done]() mutable -> asio::awaitable<void> {
          done->set_value(co_await engine_connect(engine, std::move(account), std::move(a)));
        },
        asio::detached);
    return fut;
  }

  // Runs another coroutine of the viewer side (a helper's join) on the same runtime: the views it
  // opens go on using the runtime's executor after the coroutine has answered, so it must be this
  // one, which lives until every view is closed.
  template <class T>
  std::future<T> spawn(std::function<asio::awaitable<T>()> make) {
    auto done = std::make_shared<std::promise<T>>();
    auto fut = done->get_future();
    asio::co_spawn(
        io_, [make = std::move(make), done]() -> asio::awaitable<void> { done->set_value(co_await make()); },
        asio::detached);
    return fut;
  }

  Engine engine;
  std::shared_ptr<QueueUi> ui;

private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
  std::thread runtime_;
};

}  // namespace quil::desktop::test
