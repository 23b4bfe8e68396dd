#include "field_thread.h"

#include <chrono>

#include "field_read.h"
#include "inspect_answer.h"
#include "korvex/engine.h"

namespace kvx::host {

FieldThreadOptions field_thread_options(const std::string& display, uint64_t (*clock)()) {
  FieldThreadOptions o;
  o.clock = clock;
  o.display = std::make_shared<std::string>(display);
  o.opener.user = o.display.get();
  o.opener.open = [](void* user, uint32_t timeout_ms) {
    const auto* d = static_cast<const std::string*>(user);
    return quil::uia::open_atspi_client(d->empty() ? nullptr : d->c_str(), timeout_ms);
  };
  o.opener.clock = clock;
  o.open_desktop = [display] { return quil::desk::open_x11_desktop(display.empty() ? nullptr : display.c_str()); };
  return o;
}

FieldThread::FieldThread(HostCore& core, HostLink& link, FieldThreadOptions options)
    : core_(core), link_(link), options_(std::move(options)) {
  if (!options_.clock) options_.clock = clock_now_us;
  if (!options_.opener.clock) options_.opener.clock = options_.clock;
}

FieldThread::~FieldThread() { stop(); }

bool FieldThread::start() {
  if (thread_.joinable()) return true;
  quit_ = 0;
  try {
    thread_ = std::thread([this] { loop(); });
  } catch (...) {
    return false;
  }
  core_.field_thread.store(1);
  return true;
}

bool FieldThread::stop() {
  if (!thread_.joinable()) return true;
  if (std::this_thread::get_id() == thread_.get_id()) return false;
  quit_ = 1;
  core_.field.wake.set();
  thread_.join();
  core_.field_thread.store(0);
  return true;
}

bool FieldThread::pass(UiaSession* s, quil::desk::Desktop* desk, int number) {
  core_.field.wake.wait_for(std::chrono::milliseconds(kFieldPassMs));
  if (quit_.load()) return true;
  char id[24];
  int n;
  int wanted;
  {
    std::lock_guard<std::mutex> l(core_.lock);
    n = field_queue_take(core_.field, id);
    wanted = agent_state_field_wanted(core_.agent, options_.clock());
  }
  auto field = std::make_unique<FieldInfo>();
  field->present = 0;
  if (wanted && s) {
    const auto front = desk->front_program();
    if (!agent_program_blocked(front.name.c_str())) uia_read_focused_field(s, desk->focus_window(), field.get());
  }
  AgentMessages out{};
  {
    std::lock_guard<std::mutex> l(core_.lock);
    if (n > 0) agent_state_field_done(core_.agent, field.get(), id, options_.clock(), &out);
    else agent_state_field_update(core_.agent, field.get(), options_.clock(), &out);
  }
  send_messages(link_, out);
  char pending[64];
  bool have;
  {
    std::lock_guard<std::mutex> l(core_.lock);
    have = field_take_pending(core_.field, pending);
  }
  if (have) {
    InspectContext c{core_, link_, *desk, options_.clock, options_.sleep_ms, options_.sleep_user};
    host_inspect_answer(c, s, pending, 1);
  }
  if (n > 1) core_.field.wake.set();
  // This window system has one input desktop; the check stays for the shape of the loop.
  if (number % 4 == 0 && desk->input_desktop() != "Default") return false;
  return true;
}

void FieldThread::loop() {
  while (!quit_.load() && !core_.video.stopping.load()) {
    if (!core_.field.run.load()) {
      core_.field.wake.wait_for(std::chrono::milliseconds(kFieldPassMs));
      continue;
    }
    std::unique_ptr<quil::desk::Desktop> desk = options_.open_desktop ? options_.open_desktop() : nullptr;
    // Without a desktop nothing is in front, and an empty screen places no element.
    if (!desk) desk = quil::desk::null_desktop({0, 0, 0, 0});
    UiaSession* s = uia_open(options_.opener, kFieldClientTimeoutMs);
    if (!s && !logged_no_client_) {
      logged_no_client_ = true;
      link_.log("agent", "UI Automation did not start: the field in focus is not told");
    }
    for (int number = 1; core_.field.run.load() && !quit_.load(); ++number)
      if (!pass(s, desk.get(), number)) break;
    uia_close(s);
  }
}

}  // namespace kvx::host
