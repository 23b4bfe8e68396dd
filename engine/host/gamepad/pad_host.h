#pragma once
// The host's virtual gamepad: the viewer's pad states go to a pad plugged into the virtual bus (an
// Xbox 360 pad, or a DualShock 4 pad after "pad-kind" "ds4"), and the game's rumble goes back to the
// viewer as "rumble" messages while the viewer keeps its rumble token alive ("rumble-on").
//
// `PadHost` is the gamepad thread's state beside the host core. Its functions take `now` (engine clock,
// µs) and do one step each, so the tests drive them under a test clock: `host_pad_cycle` is one cycle
// of the thread (steps 3 to 9), `host_pad_wait_ms` the wait before the next. The network thread only
// calls `host_on_pad_report`, `host_pad_release` and `host_pad_install`, which change fields under the
// pad lock and wake the thread.
//
// Locks: the core's pad lock guards the driver state, the pending report and the motors; it is never
// held around a send or a bus request. The device and its notification are the thread's alone.
//
//   PadHost pad{core, bus, outlets};
//   host_on_pad_report(pad, state);          // network thread
//   host_pad_cycle(pad, now);                // gamepad thread, each wake
#include <atomic>
#include <cstdint>
#include <functional>

#include "game_front.h"
#include "host_core.h"
#include "korvex/engine.h"
#include "quil/platform/pad_bus.h"

namespace kvx::host {

enum class PadDriver { none = 0, present = 1, installable = 2, installing = 3, failed = 4 };

// What the gamepad thread reaches outside itself.
struct PadOutlets {
  std::function<void(const char* name, const char* value)> send;                 // to the current session
  std::function<int(uint64_t session, const char* name, const char* value)> send_to;
  std::function<void(const char* tag, const char* text)> log;
  std::function<bool()> installable;  // the service's install event exists
  std::function<bool()> ask_install;  // sets it; false when it did not take
  std::function<void()> driver_installed;  // HostConfig.on_event (user, 40, "ViGEmBus")
  std::function<uint64_t()> session;       // the up session's id, 0 none
  // The window in front of another process; false when there is none (or it cannot be read).
  std::function<bool(FrontWindow& out)> front;
};

struct PadDevice {
  bool open = false;
  uint32_t serial = 0;  // 0: nothing plugged in
  PadKind kind = PadKind::Xbox360;
  bool notify_pending = false;
  uint64_t notify_session = 0, notify_token = 0;  // the rumble the notification belongs to
  uint64_t notify_next = 0;                       // no new request before this
};

struct PadHost {
  HostCore& core;
  quil::padbus::SimBus& bus;
  PadOutlets out;

  // Under core.pad_lock.
  PadDriver driver = PadDriver::none;
  bool install_asked = false, install_reported = false;
  uint64_t install_start = 0, last_check = 0;
  bool checked = false;
  PadState pending{};
  bool has_pending = false;
  uint8_t large = 0, small = 0;
  uint64_t next_report = 0;

  // Atomic requests live in the core (pad_release, pad_check_due, pad_wakes): the control dispatcher
  // sets them too.

  // The thread's own.
  PadDevice dev;
  int retries = 0;
  PadState last{};
  uint64_t last_slow_step = 0;
  bool slow_ran = false;
  GameFront game;
  std::string proc_root = "/proc";  // where processes' exe and maps are read (a fixture in tests)
  uint64_t (*clock)() = nullptr;    // the engine clock, read around a plug-in (none: the cycle's time)
};

// The 9-byte DualShock 4 report of a pad state.
void ds4_from_pad(const PadState& s, uint8_t out[9]);

void host_on_pad_report(PadHost& p, const PadState& s);
void host_pad_release(PadHost& p);
// "pad-install": only while the driver can be installed and input is allowed.
void host_pad_install(PadHost& p, uint64_t now);

// -1 no pad and none plugged in now, 0 the state went to the pad, 1 the pad refused it.
int host_pad_submit(PadHost& p, const PadState& s, uint64_t now);
void host_pad_unplug(PadHost& p);
void host_pad_driver_check(PadHost& p, uint64_t now, bool force);
void host_rumble_step(PadHost& p, uint64_t now);
// Tells the viewer, as "game-front", when the program in front looks like a game (and what it is).
void host_game_front(PadHost& p, uint64_t now);

// One cycle of the gamepad thread after its wait; the wait (ms) before the next.
void host_pad_cycle(PadHost& p, uint64_t now);
int host_pad_wait_ms(PadHost& p, uint64_t now);
// The thread's end: unplug and close.
void host_pad_close(PadHost& p);

}  // namespace kvx::host
