// The viewer's gamepad thread, one per process, and the view's part in it: registration, let-go, the
// hooks the control messages, the picture window and keyboard or mouse use call.
#include "pad_poller.h"

#include <chrono>
#include <condition_variable>
#include <thread>

#include "viewer_internal.h"
#include "x_window.h"

namespace kvx::viewer {

namespace {

struct PadGlobal {
  PadPoller poller;
  WakeEvent wake;
  bool running = false;
};

// Lives as long as the process (the thread never ends), so it is never destroyed.
PadGlobal* g_pad = nullptr;
std::once_flag g_pad_once;

uint64_t now_ms() { return clock_now_us() / 1000; }

void pad_thread_main(PadGlobal* g) {
  for (;;) {
    int wait;
    {
      std::lock_guard<std::mutex> l(g->poller.lock);
      wait = pad_cycle(g->poller, quil::xinput::system_table(), now_ms());
    }
    // "Without limit": woken by the next change; the bound only keeps the wait call simple.
    g->wake.wait_ms(wait < 0 ? 3'600'000 : wait);
  }
}

}  // namespace

class ViewPadClient final : public PadClient {
 public:
  explicit ViewPadClient(ViewerEngine* v) : v_(v) {}
  bool stopping() override { return stopping_.load(); }
  int may_drive(uint64_t* target) override {
    // No holes open over the pictures (a panel of the app lies over them), the session up, the picture
    // window shown (X has no disabled windows: a mapped window takes input) and with the keyboard
    // focus, which X tells the window itself and it publishes.
    if (stopping_.load() || v_->view_only.load() || v_->host_elevated.load() || window_holes_active() ||
        !v_->session_up.load() || !v_->picture_shown.load() || !v_->pad_focus.load())
      return 0;
    std::lock_guard<std::mutex> l(v_->input_lock);
    *target = v_->input_allowed ? v_->input_session : 0;
    return *target ? 1 : 0;
  }
  void let_go() override {
    {
      std::lock_guard<std::mutex> l(m_);
      let_go_ = true;
    }
    cv_.notify_all();
  }
  std::mutex& input_lock() override { return v_->input_lock; }
  uint64_t input_session() override { return v_->input_session; }
  int input_allowed() override { return v_->input_allowed; }
  ViewPad& pad() override { return v_->pad; }
  int send_control(uint64_t session, const char* name, const char* value) override {
    return sess_send_control_to(v_->endpoint, session, name, value);
  }
  void queue_pad(uint64_t session, const PadState& state) override { sess_queue_pad_to(v_->endpoint, session, &state); }

  void mark_stopping() { stopping_ = true; }
  void wait_let_go() {
    std::unique_lock<std::mutex> l(m_);
    cv_.wait(l, [&] { return let_go_; });
  }

  std::atomic<int> registered{0};

 private:
  ViewerEngine* v_;
  std::atomic<bool> stopping_{false};
  std::mutex m_;
  std::condition_variable cv_;
  bool let_go_ = false;
};

void ViewPadClientDeleter::operator()(ViewPadClient* c) const { delete c; }

int view_pad_start() {
  std::call_once(g_pad_once, [] {
    auto* g = new PadGlobal;
    try {
      std::thread(pad_thread_main, g).detach();
      g->running = true;
    } catch (...) {
    }
    g_pad = g;
  });
  return 1;
}

void view_pad_register(ViewerEngine* v) {
  view_pad_start();
  v->pad_client.reset(new ViewPadClient(v));
  if (!g_pad || !g_pad->running) return;
  if (pad_register(g_pad->poller, v->pad_client.get())) v->pad_client->registered = 1;
  g_pad->wake.set();
}

void view_pad_let_go(ViewerEngine* v) {
  if (!v->pad_client || !v->pad_client->registered.load()) return;
  v->pad_client->mark_stopping();
  g_pad->wake.set();
}

int view_pad_unregister(ViewerEngine* v) {
  if (!v->pad_client || !v->pad_client->registered.load()) return 0;
  v->pad_client->mark_stopping();
  g_pad->wake.set();
  v->pad_client->wait_let_go();
  v->pad_client->registered = 0;
  return 0;
}

void view_pad_wake() {
  if (g_pad) g_pad->wake.set();
}

void view_pad_control(ViewerEngine* v, const char* name, const char* value) {
  if (!v->pad_client) return;
  view_rumble_message(*v->pad_client, name, value, now_ms());
  if (std::string_view(name) == "input" && std::string_view(value) != "on") {
    std::lock_guard<std::mutex> l(v->input_lock);
    pad_activity_reset_locked(v->pad);
  }
  view_pad_wake();
}

void view_pad_local_input(ViewerEngine* v) {
  if (!v->pad_client) return;
  view_pad_local_input(*v->pad_client, now_ms());
  view_pad_wake();
}

}  // namespace kvx::viewer
