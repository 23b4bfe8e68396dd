#include "pad_host.h"

#include <cstdio>
#include <cstring>

#include "control.h"

namespace kvx::host {
namespace {

using namespace quil::padbus;

constexpr uint64_t kReportEvery = 100'000;     // "rumble" every 100 ms
constexpr uint64_t kNotifyRetry = 1'000'000;   // a failed notification waits 1 s
constexpr uint64_t kInstallLimit = 180'000'000;

bool neutral(const PadState& s) {
  static const PadState zero{};
  return std::memcmp(&s, &zero, sizeof s) == 0;
}

void put_u32(uint8_t* p, uint32_t v) { std::memcpy(p, &v, 4); }

void log_line(PadHost& p, const char* text) {
  if (p.out.log) p.out.log("host", text);
}

const char* driver_word(PadDriver d) {
  switch (d) {
    case PadDriver::present: return "xinput";
    case PadDriver::installable: return "xinput-install";
    case PadDriver::installing: return "installing";
    case PadDriver::failed: return "failed";
    default: return "none";
  }
}

bool submit_to_bus(PadHost& p, const PadState& s) {
  if (p.dev.serial == 0) return false;
  uint8_t req[20] = {};
  put_u32(req, 20);
  put_u32(req + 4, p.dev.serial);
  uint32_t err = 0;
  if (p.dev.kind == PadKind::DualShock4) {
    ds4_from_pad(s, req + 8);
    return p.bus.request(kSubmitDs4, req, 20, &err);
  }
  std::memcpy(req + 8, &s.buttons, 2);
  req[10] = s.left_trigger;
  req[11] = s.right_trigger;
  std::memcpy(req + 12, &s.left_x, 2);
  std::memcpy(req + 14, &s.left_y, 2);
  std::memcpy(req + 16, &s.right_x, 2);
  std::memcpy(req + 18, &s.right_y, 2);
  return p.bus.request(kSubmitXbox, req, 20, &err);
}

void cancel_notification(PadHost& p) {
  if (p.dev.notify_pending) p.bus.notify_cancel();
  p.dev.notify_pending = false;
}

}  // namespace

void ds4_from_pad(const PadState& s, uint8_t out[9]) {
  auto stick_x = [](int16_t x) { return uint8_t((int32_t(x) + 32768) >> 8); };
  auto stick_y = [](int16_t y) { return y == -32768 ? uint8_t(255) : uint8_t((32768 - int32_t(y)) >> 8); };
  out[0] = stick_x(s.left_x);
  out[1] = stick_y(s.left_y);
  out[2] = stick_x(s.right_x);
  out[3] = stick_y(s.right_y);
  const uint16_t b = s.buttons;
  bool up = b & 1, down = b & 2, left = b & 4, right = b & 8;
  if (up && down) up = down = false;
  if (left && right) left = right = false;
  uint16_t hat = 8;
  if (up) hat = right ? 1 : left ? 7 : 0;
  else if (down) hat = right ? 3 : left ? 5 : 4;
  else if (right) hat = 2;
  else if (left) hat = 6;
  uint16_t w = hat;
  if (b & 0x4000) w |= 1 << 4;   // X -> Square
  if (b & 0x1000) w |= 1 << 5;   // A -> Cross
  if (b & 0x2000) w |= 1 << 6;   // B -> Circle
  if (b & 0x8000) w |= 1 << 7;   // Y -> Triangle
  if (b & 0x0100) w |= 1 << 8;   // left shoulder -> L1
  if (b & 0x0200) w |= 1 << 9;   // right shoulder -> R1
  if (s.left_trigger) w |= 1 << 10;
  if (s.right_trigger) w |= 1 << 11;
  if (b & 0x0020) w |= 1 << 12;  // Back -> Share
  if (b & 0x0010) w |= 1 << 13;  // Start -> Options
  if (b & 0x0040) w |= 1 << 14;  // left stick press -> L3
  if (b & 0x0080) w |= 1 << 15;  // right stick press -> R3
  std::memcpy(out + 4, &w, 2);
  out[6] = 0;  // the Guide button is not carried
  out[7] = s.left_trigger;
  out[8] = s.right_trigger;
}

void host_on_pad_report(PadHost& p, const PadState& s) {
  if (p.core.input_off.load()) return host_pad_release(p);
  {
    std::lock_guard<std::mutex> l(p.core.pad_lock);
    p.pending = s;
    p.has_pending = true;
  }
  p.core.wake_pad_thread();
}

void host_pad_release(PadHost& p) { pad_release_request(p.core); }

void host_pad_install(PadHost& p, uint64_t now) {
  {
    std::lock_guard<std::mutex> l(p.core.pad_lock);
    if (p.driver != PadDriver::installable || p.core.input_off.load()) return;
    p.driver = PadDriver::installing;
    p.install_asked = true;
    p.install_start = now;
  }
  const bool asked = p.out.ask_install && p.out.ask_install();
  char line[96];
  std::snprintf(line, sizeof line, "the gamepad's driver: %s",
                asked ? "asked of the service" : "the service's event did not take it");
  log_line(p, line);
  if (p.out.send) p.out.send("pad", "installing");
}

void host_pad_unplug(PadHost& p) {
  if (p.dev.serial == 0) return;
  submit_to_bus(p, PadState{});
  cancel_notification(p);
  p.dev.notify_session = p.dev.notify_token = 0;
  p.dev.notify_next = 0;
  uint8_t req[8];
  put_u32(req, 8);
  put_u32(req + 4, p.dev.serial);
  uint32_t err = 0;
  p.bus.request(kUnplug, req, 8, &err);
  p.dev.serial = 0;
  log_line(p, "the phone's gamepad is unplugged");
}

int host_pad_submit(PadHost& p, const PadState& s, uint64_t now) {
  if (p.core.input_off.load()) {
    host_pad_unplug(p);
    return -1;
  }
  PadKind wanted;
  PadDriver driver;
  int fail_mark;
  {
    std::lock_guard<std::mutex> l(p.core.pad_lock);
    wanted = p.core.pad_kind;
    driver = p.driver;
    fail_mark = p.core.pad_fail_mark;
  }
  if (p.dev.serial != 0 && p.dev.kind != wanted) host_pad_unplug(p);
  if (p.dev.serial != 0) return submit_to_bus(p, s) ? 0 : 1;
  if (driver != PadDriver::present || fail_mark || (neutral(s) && !p.core.pad_on_request.load())) return -1;
  // The plug-in's time runs from here to the ready answer, on the clock, not the cycle's `now`.
  const uint64_t started = p.clock ? p.clock() : now;
  auto give_up = [&](uint32_t err) {
    {
      std::lock_guard<std::mutex> l(p.core.pad_lock);
      p.core.pad_fail_mark = 1;
    }
    char line[96];
    std::snprintf(line, sizeof line, "the phone's gamepad could not be plugged in (%lu)", static_cast<unsigned long>(err));
    log_line(p, line);
    return -1;
  };
  if (!p.dev.open) {
    uint32_t open_err = 2;  // no device
    p.dev.open = p.bus.present() && p.bus.open(&open_err);
    if (!p.dev.open) return give_up(open_err);
  }
  const bool ds4 = wanted == PadKind::DualShock4;
  uint32_t err = 0;
  uint32_t serial = 0;
  for (uint32_t n = 1; n <= 16 && serial == 0; ++n) {
    uint8_t req[16];
    put_u32(req, 16);
    put_u32(req + 4, n);
    put_u32(req + 8, ds4 ? 2 : 0);
    const uint16_t vendor = ds4 ? 0x054C : 0x045E, product = ds4 ? 0x05C4 : 0x028E;
    std::memcpy(req + 12, &vendor, 2);
    std::memcpy(req + 14, &product, 2);
    if (p.bus.request(kPlugIn, req, 16, &err)) serial = n;
  }
  if (serial == 0) return give_up(err);
  p.dev.serial = serial;
  p.dev.kind = wanted;
  uint8_t ready[8];
  put_u32(ready, 8);
  put_u32(ready + 4, serial);
  p.bus.request(kWaitReady, ready, 8, &err);
  const uint64_t ready_at = p.clock ? p.clock() : now;
  char line[128];
  std::snprintf(line, sizeof line, "the phone's gamepad is plugged in (%s, number %lu, ready in %llu ms)",
                ds4 ? "a DualShock 4 one" : "an Xbox 360 one", static_cast<unsigned long>(serial),
                static_cast<unsigned long long>((ready_at - started) / 1000));
  log_line(p, line);
  return submit_to_bus(p, s) ? 0 : 1;
}

void host_pad_driver_check(PadHost& p, uint64_t now, bool force) {
  {
    std::lock_guard<std::mutex> l(p.core.pad_lock);
    if (!force && p.checked) {
      const uint64_t gap = p.driver == PadDriver::present ? 10'000'000 : 2'000'000;
      if (now - p.last_check < gap) return;
    }
    p.checked = true;
    p.last_check = now;
  }
  const bool present = p.bus.present();
  const bool installable = p.out.installable && p.out.installable();
  PadDriver old, now_state;
  bool report = false;
  {
    std::lock_guard<std::mutex> l(p.core.pad_lock);
    old = p.driver;
    if (present) now_state = PadDriver::present;
    else if (old == PadDriver::installing)
      now_state = now - p.install_start < kInstallLimit ? PadDriver::installing : PadDriver::failed;
    else if (old == PadDriver::failed) now_state = PadDriver::failed;
    else now_state = installable ? PadDriver::installable : PadDriver::none;
    p.driver = now_state;
    if (p.install_asked && !p.install_reported && now_state == PadDriver::present) report = p.install_reported = true;
  }
  if (now_state != old || force) {
    if (p.out.send) p.out.send("pad", driver_word(now_state));
  }
  if (now_state != old) {
    char line[64];
    std::snprintf(line, sizeof line, "the phone's gamepad: %s", driver_word(now_state));
    log_line(p, line);
  }
  if (report && p.out.driver_installed) p.out.driver_installed();
}

void host_rumble_step(PadHost& p, uint64_t now) {
  const bool up = p.core.video.session_up.load() != 0;
  uint64_t session = 0, token = 0;
  {
    std::lock_guard<std::mutex> l(p.core.pad_lock);
    RumbleState& r = p.core.rumble;
    if (r.live && (!up || p.core.input_off.load())) rumble_reset(r);
    if (r.live && now >= r.expiry) rumble_reset(r);
    if (r.live) {
      session = r.session;
      token = r.token;
    } else {
      p.large = p.small = 0;
      p.next_report = 0;
    }
  }
  // A notification belongs to one live rumble; another rumble (or none) starts over.
  if (session != p.dev.notify_session || token != p.dev.notify_token) {
    cancel_notification(p);
    p.dev.notify_session = session;
    p.dev.notify_token = token;
    p.dev.notify_next = 0;
    std::lock_guard<std::mutex> l(p.core.pad_lock);
    p.large = p.small = 0;
  }
  const bool ds4 = p.dev.kind == PadKind::DualShock4;
  if (p.dev.notify_pending) {
    uint8_t buf[16];
    uint32_t bytes = 0;
    const Notify n = p.bus.notify_poll(buf, sizeof buf, &bytes);
    if (n != Notify::pending) {
      p.dev.notify_pending = false;
      if (n == Notify::done && bytes == (ds4 ? 16u : 12u)) {
        std::lock_guard<std::mutex> l(p.core.pad_lock);
        const RumbleState& r = p.core.rumble;
        if (r.live && r.session == p.dev.notify_session && r.token == p.dev.notify_token) {
          p.large = ds4 ? buf[9] : buf[8];
          p.small = ds4 ? buf[8] : buf[9];
        }
      } else {
        p.dev.notify_next = now + kNotifyRetry;
      }
    }
  }
  if (token != 0 && p.dev.serial != 0 && !p.dev.notify_pending && now >= p.dev.notify_next) {
    uint8_t req[16] = {};
    const uint32_t size = ds4 ? 16 : 12;
    put_u32(req, size);
    put_u32(req + 4, p.dev.serial);
    if (p.bus.notify_start(ds4 ? kNotifyDs4 : kNotifyXbox, req, size)) {
      p.dev.notify_pending = true;
    } else {
      p.dev.notify_next = now + kNotifyRetry;
      std::lock_guard<std::mutex> l(p.core.pad_lock);
      if (p.core.rumble.live && p.core.rumble.token == token) p.large = p.small = 0;
    }
  }
  char value[96];
  uint64_t to = 0;
  {
    std::lock_guard<std::mutex> l(p.core.pad_lock);
    RumbleState& r = p.core.rumble;
    if (r.live && now >= r.expiry) rumble_reset(r);
    if (!r.live || now < p.next_report) return;
    ++r.sequence;
    const unsigned duration = p.large || p.small ? 400 : 0;
    p.next_report = now + kReportEvery;
    const int n = std::snprintf(value, sizeof value, "%llu %u %u %u %u", static_cast<unsigned long long>(r.token),
                                r.sequence, unsigned(p.large), unsigned(p.small), duration);
    if (n <= 0 || n >= 96) return;
    to = r.session;
  }
  if (p.out.send_to) p.out.send_to(to, "rumble", value);
}

void host_game_front(PadHost& p, uint64_t now) {
  if (p.core.game_front_force.exchange(0)) p.game.force = true;
  FrontWindow w;
  const bool has = p.out.front && p.out.front(w);
  if (has) w.mouse_held = p.core.mouse_held.load() != 0;
  auto text = game_front_step(p.game, p.proc_root, has ? &w : nullptr, now);
  p.core.game_flags.store(p.game.game_flags);
  if (text && p.out.send) p.out.send("game-front", text->c_str());
}

void host_pad_cycle(PadHost& p, uint64_t now) {
  const bool up = p.core.video.session_up.load() != 0;
  if (p.core.pad_release.exchange(0) && p.dev.serial != 0) host_pad_unplug(p);
  bool fresh = false;
  {
    std::lock_guard<std::mutex> l(p.core.pad_lock);
    if (p.has_pending) {
      p.last = p.pending;
      p.has_pending = false;
      fresh = true;
    }
  }
  if (fresh) p.retries = 0;
  bool retrying = false;
  if (fresh || p.retries > 0) {
    if (up && host_pad_submit(p, p.last, now) == 1 && p.retries < 50) {
      ++p.retries;
      retrying = true;
    } else {
      p.retries = 0;
    }
  }
  if (!retrying && up && p.core.pad_on_request.load()) {
    PadKind wanted;
    {
      std::lock_guard<std::mutex> l(p.core.pad_lock);
      wanted = p.core.pad_kind;
    }
    if (p.dev.serial == 0 || p.dev.kind != wanted) host_pad_submit(p, p.last, now);
  }
  host_rumble_step(p, now);
  const bool due = p.core.pad_check_due.exchange(0) != 0;
  if (up && (due || !p.slow_ran || now - p.last_slow_step >= 250'000)) {
    p.slow_ran = true;
    p.last_slow_step = now;
    host_pad_driver_check(p, now, due);
    host_game_front(p, now);
  }
}

int host_pad_wait_ms(PadHost& p, uint64_t now) {
  int wait = p.retries > 0 ? 4 : 250;
  std::lock_guard<std::mutex> l(p.core.pad_lock);
  const RumbleState& r = p.core.rumble;
  if (r.live) {
    const uint64_t next = p.next_report != 0 && p.next_report < r.expiry ? p.next_report : r.expiry;
    const uint64_t ms = next <= now ? 0 : (next - now + 999) / 1000;
    if (ms < uint64_t(wait)) wait = int(ms);
  }
  return wait;
}

void host_pad_close(PadHost& p) {
  host_pad_unplug(p);
  cancel_notification(p);
  p.dev.open = false;
}

}  // namespace kvx::host
