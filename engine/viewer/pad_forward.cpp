// Gamepad forwarding steps and the poller cycle (see pad_forward.h).
#include "pad_forward.h"

#include <charconv>
#include <cinttypes>
#include <cstdio>
#include <limits>

namespace kvx::viewer {

namespace {

constexpr int64_t kDeadZone2 = 4915LL * 4915;   // inside: not moved
constexpr int64_t kMoveStep2 = 983LL * 983;     // how far from the peak or the rest line counts as moved
constexpr int64_t kRestZone2 = 3277LL * 3277;   // inside: a rest point
constexpr uint64_t kRepeatMs = 1000;
constexpr uint16_t kForwardedButtons = 0xF3FF;  // bits 10 and 11 are never forwarded

int64_t len2(int64_t x, int64_t y) { return x * x + y * y; }

uint64_t add_sat(uint64_t a, uint64_t b) {
  return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max() : a + b;
}

void set_states(PadActivity& r, const PadState& s) { r.last = r.peak = r.rest = s; }

void zero_states(PadActivity& r) { set_states(r, PadState{}); }

bool stick(int16_t vx, int16_t vy, int16_t& px, int16_t& py, int16_t& rx, int16_t& ry) {
  const bool moved = stick_moved(vx, vy, px, py, rx, ry);
  if (moved || len2(vx, vy) < len2(px, py)) {
    px = vx;
    py = vy;
  }
  if (moved || len2(vx, vy) < kRestZone2) {
    rx = vx;
    ry = vy;
  }
  return moved;
}

bool trigger(uint8_t v, uint8_t& minimum) {
  const bool counts = v >= 30 && int(v) >= int(minimum) + 8;
  if (counts || v < minimum) minimum = v;
  return counts;
}

// Sends "%llu" values; the answer is not looked at.
void send_number(PadClient& c, uint64_t session, const char* name, uint64_t n) {
  char text[24];
  std::snprintf(text, sizeof text, "%" PRIu64, n);
  c.send_control(session, name, text);
}

}  // namespace

bool stick_moved(int16_t vx, int16_t vy, int16_t px, int16_t py, int16_t rx, int16_t ry) {
  const int64_t v2 = len2(vx, vy);
  if (v2 < kDeadZone2) return false;
  if (v2 >= len2(px, py) && len2(int64_t(vx) - px, int64_t(vy) - py) >= kMoveStep2) return true;
  const int64_t r2 = len2(rx, ry);
  if (r2 == 0) return false;
  const int64_t dot = int64_t(vx) * rx + int64_t(vy) * ry;
  const int64_t cross = int64_t(vx) * ry - int64_t(vy) * rx;
  // cross² reaches 2^62 at most, |rest|² · 983² stays below 2^61: both fit.
  if (dot > 0 && cross * cross < r2 * kMoveStep2) return false;
  return true;
}

int activity_update(PadActivity& r, uint64_t id, const PadState& s) {
  if (!r.live || id == 0 || id != r.connection) return 0;
  const uint16_t old = r.last.buttons;
  r.last = s;
  const bool left = stick(s.left_x, s.left_y, r.peak.left_x, r.peak.left_y, r.rest.left_x, r.rest.left_y);
  const bool right = stick(s.right_x, s.right_y, r.peak.right_x, r.peak.right_y, r.rest.right_x, r.rest.right_y);
  const bool lt = trigger(s.left_trigger, r.peak.left_trigger);
  const bool rt = trigger(s.right_trigger, r.peak.right_trigger);
  const bool pressed = (s.buttons & ~old) != 0;
  if (!pressed && !lt && !rt && !left && !right) return 0;
  activity_bind(r, r.enabled ? id : 0, 0);
  return 1;
}

void activity_bind(PadActivity& r, uint64_t id, uint64_t now) {
  if ((r.large || r.small) && now >= r.until) r.large = r.small = 0;
  r.active = id;
}

std::optional<RumbleValue> parse_rumble(std::string_view value) {
  uint64_t n[5];
  const uint64_t limit[5] = {std::numeric_limits<uint64_t>::max(), 0xFFFFFFFFull, 255, 255, 1000};
  const char* p = value.data();
  const char* end = p + value.size();
  for (int i = 0; i < 5; ++i) {
    if (i > 0) {
      if (p == end || *p != ' ') return std::nullopt;
      ++p;
    }
    if (p == end || *p < '0' || *p > '9') return std::nullopt;  // no sign, no second space
    auto [next, ec] = std::from_chars(p, end, n[i]);
    if (ec != std::errc() || n[i] > limit[i]) return std::nullopt;
    p = next;
  }
  if (p != end) return std::nullopt;
  RumbleValue r{n[0], uint32_t(n[1]), uint8_t(n[2]), uint8_t(n[3]), uint32_t(n[4])};
  if (r.token == 0 || ((r.large || r.small) && r.duration == 0)) return std::nullopt;
  return r;
}

void pad_activity_reset_locked(ViewPad& p) {
  p.activity = PadActivity{};
  p.activity.live = 1;
  p.activity.connection = p.pad_connection;
  p.activity.enabled = p.pad_has_rumble;
  set_states(p.activity, p.last_pad_state);
}

void view_rumble_drop_locked(ViewPad& p, uint64_t input_session) {
  if (p.rumble.live) {
    p.cancel_token = p.rumble.live;
    p.cancel_session = input_session;
  }
  p.rumble = PadActivity{};
  p.rumble_on_sent = 0;
}

void view_pad_set_connection(PadClient& c, uint64_t id, int has_rumble, uint64_t now) {
  std::lock_guard<std::mutex> l(c.input_lock());
  ViewPad& p = c.pad();
  if (id != p.pad_connection) p.last_pad_state = PadState{};
  p.pad_connection = id;
  p.pad_has_rumble = has_rumble;
  for (PadActivity* r : {&p.rumble, &p.activity}) {
    if (id != r->connection) {
      if (r->active) activity_bind(*r, 0, now);
      zero_states(*r);
    } else if (!has_rumble && r->active) {
      activity_bind(*r, 0, now);
    }
    r->connection = id;
    r->enabled = has_rumble;
  }
}

void view_rumble_update(PadClient& c, int has_rumble, uint64_t now) {
  std::lock_guard<std::mutex> l(c.input_lock());
  ViewPad& p = c.pad();
  p.rumble_wanted = has_rumble;
  if (!has_rumble || !c.input_session() || !c.input_allowed()) {
    view_rumble_drop_locked(p, c.input_session());
    pad_activity_reset_locked(p);
  } else if (!p.host_can_rumble) {
    view_rumble_drop_locked(p, c.input_session());
  } else if (!p.rumble.live) {
    uint64_t token = now > std::numeric_limits<uint64_t>::max() / 1000 ? now : now * 1000;
    if (token <= p.token_counter) token = p.token_counter + 1;
    if (token == 0) token = 1;
    p.token_counter = token;
    p.rumble = PadActivity{};
    p.rumble.live = token;
    p.rumble.connection = p.pad_connection;
    p.rumble.enabled = p.pad_has_rumble;
    p.rumble.last = p.activity.last;
    p.rumble.peak = p.activity.peak;
    p.rumble.rest = p.activity.rest;
    p.rumble.active = p.activity.active;
  }
}

void view_rumble_send(PadClient& c, uint64_t now) {
  for (int i = 0; i < 2; ++i) {
    const char* name = nullptr;
    uint64_t session = 0, token = 0;
    {
      std::lock_guard<std::mutex> l(c.input_lock());
      ViewPad& p = c.pad();
      if (i == 0 && p.cancel_token) {
        name = "rumble-off";
        session = p.cancel_session;
        token = p.cancel_token;
        p.cancel_token = p.cancel_session = 0;
      } else if (i == 1 && p.rumble.live && (!p.rumble_on_sent || now - p.rumble_on_time >= kRepeatMs)) {
        name = "rumble-on";
        session = c.input_session();
        token = p.rumble.live;
        p.rumble_on_time = now;
        p.rumble_on_sent = 1;
      }
    }
    if (name) send_number(c, session, name, token);
  }
}

void view_rumble_message(PadClient& c, std::string_view name, std::string_view value, uint64_t now) {
  if (name == "rumble-cap") {
    std::lock_guard<std::mutex> l(c.input_lock());
    ViewPad& p = c.pad();
    p.host_can_rumble = value == "1";
    if (!p.host_can_rumble) view_rumble_drop_locked(p, c.input_session());
  } else if (name == "rumble") {
    const auto r = parse_rumble(value);
    if (!r) return;
    std::lock_guard<std::mutex> l(c.input_lock());
    PadActivity& rec = c.pad().rumble;
    if (!rec.live || r->token != rec.live) return;
    if (rec.got && (r->sequence == rec.sequence || int32_t(r->sequence - rec.sequence) < 0)) return;
    rec.got = 1;
    rec.sequence = r->sequence;
    rec.large = r->large;
    rec.small = r->small;
    rec.until = add_sat(now, r->duration);
  }
}

void view_pad_local_input(PadClient& c, uint64_t now) {
  std::lock_guard<std::mutex> l(c.input_lock());
  ViewPad& p = c.pad();
  if (!c.input_session() || !c.input_allowed() || !p.rumble_wanted) return;
  if (p.rumble.live) activity_bind(p.rumble, 0, now);
  if (p.activity.live) activity_bind(p.activity, 0, now);
}

int local_pad_stop(LocalPad& pad, uint64_t now) {
  if (!pad.rumbling) return 1;
  pad.stop_pending = 1;
  if (now < pad.stop_retry) return 0;
  const uint32_t e = pad.library ? pad.library->set_state(pad.index, 0, 0) : kPadNotConnected;
  if (e != 0 && e != kPadNotConnected) {
    pad.stop_retry = add_sat(now, 100);
    return 0;
  }
  pad.rumbling = pad.stop_pending = 0;
  pad.stop_retry = pad.rumble_end = 0;
  return 1;
}

int local_pad_read(LocalPad& pad, quil::xinput::Table& sys, uint64_t now, PadState* out) {
  if (pad.rumbling && (pad.stop_pending || now >= pad.rumble_end)) local_pad_stop(pad, now);
  if (!pad.library) {
    if (now < pad.next_try) return 0;
    if (!sys.loadable()) {
      pad.next_try = add_sat(now, 5000);
      return 0;
    }
    pad.library = &sys;
    pad.caps = sys.has_caps();
  }
  quil::xinput::Gamepad g;
  if (pad.index < 0) {
    if (now < pad.next_try) return 0;
    pad.next_try = add_sat(now, 1000);
    int found = -1;
    for (int i = 0; i < quil::xinput::kSlots && found < 0; ++i)
      if (pad.library->get_state(i, &g) == 0) found = i;
    if (found < 0) return 0;
    pad.index = found;
    pad.counter = pad.counter + 1 == 0 ? 1 : pad.counter + 1;
    pad.connection = pad.counter;
    pad.has_rumble = 0;
    quil::xinput::Caps caps;
    if (pad.caps && pad.library->get_caps(found, &caps) == 0)
      pad.has_rumble = (caps.flags & 1) || caps.left_motor || caps.right_motor;
    if (pad.has_rumble) {
      // Its motors start from rest whatever an earlier program left them at.
      pad.rumbling = 1;
      local_pad_stop(pad, now);
    }
  } else if (const uint32_t e = pad.library->get_state(pad.index, &g); e != 0) {
    local_pad_stop(pad, now);
    if (e == kPadNotConnected) {
      pad.rumbling = pad.stop_pending = 0;
      pad.stop_retry = pad.rumble_end = 0;
    }
    if (pad.rumbling) return 0;
    pad.index = -1;
    pad.connection = 0;
    pad.has_rumble = 0;
    pad.next_try = now;
    return 0;
  }
  *out = PadState{uint16_t(g.buttons & kForwardedButtons), g.left_trigger, g.right_trigger,
                  g.left_x, g.left_y, g.right_x, g.right_y};
  return 1;
}

void view_pad_release(PadClient& c, LocalPad& pad, uint64_t now) {
  local_pad_stop(pad, now);
  {
    std::lock_guard<std::mutex> l(c.input_lock());
    ViewPad& p = c.pad();
    p.rumble_wanted = 0;
    view_rumble_drop_locked(p, c.input_session());
    pad_activity_reset_locked(p);
  }
  view_pad_set_connection(c, 0, 0, now);
  view_rumble_apply(c, pad, now);
  PadTarget& t = c.target;
  if (t.pad_on_delivered) {
    c.queue_pad(t.session, PadState{});
    c.send_control(t.session, "pad-off", "1");
  }
  view_rumble_send(c, now);
  t = PadTarget{};
}

void view_pad_forward(PadClient& c, LocalPad& pad, uint64_t target, const PadState* state, uint64_t now) {
  {
    std::unique_lock<std::mutex> l(c.input_lock());
    const bool ok = target && c.input_allowed() && target == c.input_session();
    l.unlock();
    if (!ok) {
      view_pad_release(c, pad, now);
      return;
    }
  }
  const uint64_t id = state ? pad.connection : 0;
  PadTarget& t = c.target;
  if (target == t.session && id == t.connection) {
    view_pad_set_connection(c, id, pad.has_rumble, now);
    if (state) {
      std::lock_guard<std::mutex> l(c.input_lock());
      ViewPad& p = c.pad();
      if (id && id == p.pad_connection) {
        if (p.rumble_wanted && c.input_session() && c.input_allowed()) {
          activity_update(p.rumble, id, *state);
          activity_update(p.activity, id, *state);
        } else {
          set_states(p.activity, *state);
        }
        p.last_pad_state = *state;
      }
    }
  } else {
    view_pad_release(c, pad, now);
    t.session = target;
    t.connection = id;
    view_pad_set_connection(c, id, pad.has_rumble, now);
    if (state) {
      std::lock_guard<std::mutex> l(c.input_lock());
      ViewPad& p = c.pad();
      if (id && id == p.pad_connection) {
        p.last_pad_state = *state;
        set_states(p.rumble, *state);
        set_states(p.activity, *state);
      }
    }
  }
  if (id) {
    if (!t.pad_on_delivered || now - t.pad_on_time >= kRepeatMs) {
      t.pad_on_time = now;
      t.pad_on_delivered = c.send_control(target, "pad-on", "1") == 0;
    }
    c.queue_pad(target, *state);
  }
  view_rumble_update(c, id && pad.has_rumble, now);
  view_rumble_send(c, now);
  view_rumble_apply(c, pad, now);
}

namespace {

struct Order {
  bool stop;
  uint64_t connection;
  uint8_t large, small;
  uint64_t duration;
};

// An order that cannot be carried out: the pad counts as having no rumble for this view.
void apply_failed(PadClient& c, LocalPad& pad, const Order& o, uint64_t now) {
  if (pad.stop_pending) {
    std::lock_guard<std::mutex> l(c.input_lock());
    ViewPad::Applied& a = c.pad().applied;
    if (a.connection == o.connection) a.large = a.small = 0;
    return;
  }
  view_pad_set_connection(c, pad.connection, 0, now);
  std::lock_guard<std::mutex> l(c.input_lock());
  ViewPad& p = c.pad();
  p.rumble_wanted = 0;
  view_rumble_drop_locked(p, c.input_session());
  pad_activity_reset_locked(p);
}

void carry_out(PadClient& c, LocalPad& pad, const Order& o, uint64_t now) {
  if (o.connection == 0) return;
  if (o.connection != pad.connection || pad.index < 0 || !pad.library || !pad.has_rumble) {
    apply_failed(c, pad, o, now);
    return;
  }
  if (o.stop) {
    local_pad_stop(pad, now);
    return;
  }
  if (o.duration < 1 || o.duration > 1000) {
    local_pad_stop(pad, now);
    apply_failed(c, pad, o, now);
    return;
  }
  if (pad.stop_pending) {
    std::lock_guard<std::mutex> l(c.input_lock());
    c.pad().applied.large = c.pad().applied.small = 0;
    return;
  }
  pad.rumbling = 1;
  pad.rumble_end = add_sat(now, o.duration);
  if (pad.library->set_state(pad.index, uint16_t(o.large * 257), uint16_t(o.small * 257)) == 0) return;
  local_pad_stop(pad, now);
  pad.has_rumble = 0;
  apply_failed(c, pad, o, now);
}

}  // namespace

void view_rumble_apply(PadClient& c, LocalPad& pad, uint64_t now) {
  Order orders[2];
  int n = 0;
  {
    std::lock_guard<std::mutex> l(c.input_lock());
    ViewPad& p = c.pad();
    PadActivity& r = p.rumble;
    uint8_t large = r.large, small = r.small;
    if ((large || small) && now >= r.until) large = small = 0;
    const bool wanted = large || small;
    ViewPad::Applied& a = p.applied;
    const bool on = a.large || a.small;
    const bool keep = on && wanted && r.active == a.connection && r.live == a.token;
    if (on && !keep) {
      orders[n++] = Order{true, a.connection, 0, 0, 0};
      a.large = a.small = 0;
    }
    const bool applied_on = a.large || a.small;
    if (wanted && (!applied_on || a.large != large || a.small != small || a.until != r.until)) {
      orders[n++] = Order{false, r.active, large, small, r.until - now};
      a.connection = r.active;
      a.large = large;
      a.small = small;
      a.duration = uint32_t(r.until - now);
      a.token = r.live;
      a.until = r.until;
    }
  }
  for (int i = 0; i < n; ++i) carry_out(c, pad, orders[i], now);
}

bool pad_register(PadPoller& p, PadClient* c) {
  std::lock_guard<std::mutex> l(p.lock);
  for (PadClient*& slot : p.views)
    if (!slot) {
      slot = c;
      return true;
    }
  return false;
}

int pad_cycle(PadPoller& p, quil::xinput::Table& sys, uint64_t now) {
  int live = 0;
  PadClient* chosen = nullptr;
  uint64_t target = 0;
  for (PadClient* c : p.views) {
    if (!c || c->stopping()) continue;
    ++live;
    uint64_t t = 0;
    if (!chosen && c->may_drive(&t) == 1) {
      chosen = c;
      target = t;
    }
  }
  if (chosen != p.active || target != p.active_target) {
    if (p.active) view_pad_release(*p.active, p.pad, now);
    p.active = chosen;
    p.active_target = chosen ? target : 0;
  }
  if (chosen) {
    PadState s{};
    const int got = local_pad_read(p.pad, sys, now, &s);
    uint64_t again = 0;
    if (chosen->may_drive(&again) == 1 && again == target) {
      view_pad_forward(*chosen, p.pad, target, got ? &s : nullptr, now);
    } else {
      view_pad_release(*chosen, p.pad, now);
      p.active = nullptr;
      p.active_target = 0;
    }
  } else {
    local_pad_stop(p.pad, now);
  }
  if (p.pad.rumbling && (p.pad.stop_pending || now >= p.pad.rumble_end)) local_pad_stop(p.pad, now);
  for (PadClient*& c : p.views)
    if (c && c->stopping()) {
      // Step 1 skipped it, so a stopping view that drove the pad was released above.
      PadClient* gone = c;
      c = nullptr;
      gone->let_go();
    }
  if (!live && local_pad_stop(p.pad, now)) {
    const uint64_t counter = p.pad.counter;
    p.pad = LocalPad{};
    p.pad.counter = counter;
  }
  int wait = p.active ? 4 : live ? 250 : -1;
  if (p.pad.rumbling) {
    const uint64_t until = p.pad.stop_pending ? p.pad.stop_retry : p.pad.rumble_end;
    const int left = until <= now ? 0 : until - now > 0x7FFFFFFF ? 0x7FFFFFFF : int(until - now);
    if (wait < 0 || left < wait) wait = left;
  }
  return wait;
}

}  // namespace kvx::viewer
