#pragma once
// Gamepad forwarding on the viewer: the pad of this computer (read through XInput) drives the virtual
// pad of the host whose picture window the person is using, and the host's rumble levels play on the
// pad the person used last.
//
// Free of the view object: a view takes part through a `PadClient` (may it drive, is it stopping, its
// input lock, its sends), so the tables below run on plain structs under a test clock.
//
// Locks: the poller lock is held for a whole cycle (also around XInput calls and sends). A view's input
// lock is a leaf: it is taken inside the poller lock (and inside the endpoint lock, by the network
// thread) for short sections only, never around an XInput call or a send.
//
// Example:
//   PadPoller poller;
//   pad_register(poller, &client);           // first free of 16 slots
//   int wait = pad_cycle(poller, table, now_ms);   // one cycle; the wait before the next (-1: none)
#include <cstdint>
#include <mutex>
#include <optional>
#include <string_view>

#include "korvex/engine.h"
#include "quil/platform/xinput.h"

namespace kvx::viewer {

constexpr int kPadSlots = 16;
constexpr uint32_t kPadNotConnected = quil::xinput::kNotConnected;

struct LocalPad {
  quil::xinput::Table* library = nullptr;  // loaded, or none
  bool caps = false;                       // XInputGetCapabilities is there
  int index = -1;
  int has_rumble = 0, rumbling = 0, stop_pending = 0;
  uint64_t connection = 0, counter = 0;
  uint64_t rumble_end = 0, next_try = 0, stop_retry = 0;
};

struct PadActivity {
  uint64_t live = 0;
  uint64_t connection = 0;
  uint64_t active = 0;
  uint64_t until = 0;
  uint32_t sequence = 0;
  int got = 0, enabled = 0;
  uint8_t large = 0, small = 0;
  PadState last{}, peak{}, rest{};
};

// A view's gamepad state behind its input lock.
struct ViewPad {
  PadActivity rumble, activity;
  uint64_t token_counter = 0;
  uint64_t cancel_token = 0, cancel_session = 0;
  uint64_t pad_connection = 0;
  int pad_has_rumble = 0;
  PadState last_pad_state{};
  int host_can_rumble = 0;
  int rumble_on_sent = 0;
  uint64_t rumble_on_time = 0;
  int rumble_wanted = 0;
  struct Applied {
    uint64_t connection = 0, token = 0, until = 0;
    uint8_t large = 0, small = 0;
    uint32_t duration = 0;
  } applied;
};

// A view's forwarding target: touched by the gamepad thread only (under the poller lock).
struct PadTarget {
  uint64_t session = 0, connection = 0, pad_on_time = 0;
  int pad_on_delivered = 0;
};

// What the gamepad thread needs of a view.
class PadClient {
 public:
  virtual ~PadClient() = default;
  virtual bool stopping() = 0;
  // Answers 1 with the session input goes to when this view's picture has the person's focus.
  virtual int may_drive(uint64_t* target) = 0;
  virtual void let_go() = 0;
  // Under input_lock: the view's input session, whether the host allows input, and the pad state.
  virtual std::mutex& input_lock() = 0;
  virtual uint64_t input_session() = 0;  // caller holds input_lock
  virtual int input_allowed() = 0;       // caller holds input_lock
  virtual ViewPad& pad() = 0;            // caller holds input_lock
  PadTarget target;
  // Sends: answer 0 when sent. Never called under the input lock.
  virtual int send_control(uint64_t session, const char* name, const char* value) = 0;
  virtual void queue_pad(uint64_t session, const PadState& state) = 0;
};

struct PadPoller {
  std::mutex lock;
  PadClient* views[kPadSlots] = {};
  PadClient* active = nullptr;
  uint64_t active_target = 0;
  LocalPad pad;
};

// --- Pure steps (tables test these directly) ---
bool stick_moved(int16_t vx, int16_t vy, int16_t px, int16_t py, int16_t rx, int16_t ry);
int activity_update(PadActivity& r, uint64_t id, const PadState& s);
void activity_bind(PadActivity& r, uint64_t id, uint64_t now);

struct RumbleValue {
  uint64_t token;
  uint32_t sequence;
  uint8_t large, small;
  uint32_t duration;
};
// Exactly five unsigned decimals with single spaces, within their limits; a token of 0 or a running
// motor with no duration is refused as well.
std::optional<RumbleValue> parse_rumble(std::string_view value);

// --- Steps on a view; "locked" ones expect the caller to hold the view's input lock ---
void pad_activity_reset_locked(ViewPad& p);
void view_rumble_drop_locked(ViewPad& p, uint64_t input_session);
void view_pad_set_connection(PadClient& c, uint64_t id, int has_rumble, uint64_t now);
void view_rumble_update(PadClient& c, int has_rumble, uint64_t now);
void view_rumble_send(PadClient& c, uint64_t now);
void view_rumble_message(PadClient& c, std::string_view name, std::string_view value, uint64_t now);
// Keyboard or mouse use in the picture: the pad must be used again before rumble plays.
void view_pad_local_input(PadClient& c, uint64_t now);

// --- The local pad ---
int local_pad_read(LocalPad& pad, quil::xinput::Table& sys, uint64_t now, PadState* out);
int local_pad_stop(LocalPad& pad, uint64_t now);

void view_pad_forward(PadClient& c, LocalPad& pad, uint64_t target, const PadState* state, uint64_t now);
void view_pad_release(PadClient& c, LocalPad& pad, uint64_t now);
void view_rumble_apply(PadClient& c, LocalPad& pad, uint64_t now);

// --- The poller ---
// Takes the first free slot; false when all 16 are taken (the view then has no gamepad).
bool pad_register(PadPoller& p, PadClient* c);
// One cycle (the caller holds p.lock); answers the wait before the next in ms, -1 for none.
int pad_cycle(PadPoller& p, quil::xinput::Table& sys, uint64_t now);

}  // namespace kvx::viewer
