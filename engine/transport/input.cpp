#include "input.h"

#include <algorithm>
#include <cstring>

#include "app_calls.h"
#include "control.h"
#include "elapsed.h"
#include "endpoint.h"
#include "session.h"

namespace kvx {
namespace {

constexpr uint32_t kNoPosition = 0xFFFF;
constexpr uint32_t kBatchMaxEvents = 40;
constexpr size_t kBatchMaxBytes = 900;
constexpr uint64_t kBatchSpacingUs = 4'000;
constexpr uint64_t kPointerFreshUs = 250'000;
constexpr uint64_t kPadNeutralTailUs = 250'000;
constexpr uint64_t kPadRepeatUs = 50'000;
constexpr uint64_t kLatchUs = 40'000;
constexpr uint64_t kPadSilenceUs = 300'000;
constexpr uint8_t kTriggerPress = 30;

int16_t clamp16(int32_t v) { return static_cast<int16_t>(std::clamp<int32_t>(v, -32'767, 32'767)); }

bool neutral(const PadState& p) {
  return p.buttons == 0 && p.left_trigger == 0 && p.right_trigger == 0 && p.left_x == 0 && p.left_y == 0 &&
         p.right_x == 0 && p.right_y == 0;
}

bool same_pad(const PadState& a, const PadState& b) {
  return a.buttons == b.buttons && a.left_trigger == b.left_trigger && a.right_trigger == b.right_trigger &&
         a.left_x == b.left_x && a.left_y == b.left_y && a.right_x == b.right_x && a.right_y == b.right_y;
}

bool crossed(uint8_t a, uint8_t b) { return (a < kTriggerPress) != (b < kTriggerPress); }

// Size of an event body in a batch by its kind; 0 for a kind that has none.
size_t body_size(uint8_t kind) {
  switch (kind) {
    case 1: return 6;
    case 2: return 8;
    case 3: return 3;
    case 4: return 4;
    case 5: return 4;
    case 6: return 6;
    default: return 0;
  }
}

InputEntry* append(ViewerInput& v, uint8_t kind) {
  if (v.count >= kInputQueueMax) return nullptr;
  InputEntry& e = v.queue[v.count++];
  e = InputEntry{};
  e.kind = kind;
  e.length = static_cast<uint8_t>(body_size(kind));
  e.seq = v.next_seq++;
  return &e;
}

// The host hears from its viewer: the idle count restarts, and a given idle warning is taken back.
void note_activity(Endpoint* ep, uint64_t now) {
  ConnRecord& c = ep->conn;
  c.last_input = now;
  if (c.idle_warned) {
    c.idle_warned = 0;
    control_queue(ep, "idle", "0");
  }
}

void apply_triggers(PadMerge& m, uint8_t left, uint8_t right, uint64_t now) {
  auto one = [now](uint8_t old_value, uint8_t value, int& latched, uint64_t& time, uint8_t& latched_value) {
    if (old_value < kTriggerPress && value >= kTriggerPress) {
      latched = 1;
      time = now;
      latched_value = value;
    }
    if (latched) latched_value = std::max(latched_value, value);
  };
  one(m.state.left_trigger, left, m.left_latched, m.left_latch_time, m.left_latched_value);
  one(m.state.right_trigger, right, m.right_latched, m.right_latch_time, m.right_latched_value);
  m.state.left_trigger = left;
  m.state.right_trigger = right;
}

}  // namespace

// ---- Viewer -------------------------------------------------------------------------------------

void input_queue_event(Endpoint* ep, const InputEvent& ev, uint64_t now) {
  if (!ep->is_viewer() || !ep->up()) return;
  ViewerInput& v = ep->s.rel.viewer;
  // Callers pass kinds 0 to 5; anything else has no meaning for the host and would stop the host's
  // reading of every later batch, so it never enters the queue.
  if (ev.kind < 0 || ev.kind > 5) return;
  const auto kind = static_cast<uint8_t>(ev.kind);
  const bool known = static_cast<uint32_t>(ev.x) != kNoPosition && static_cast<uint32_t>(ev.y) != kNoPosition;

  if (kind == 5) {
    v.position_known = 0;  // relative motion: the absolute position is no longer known
    InputEntry* last = v.count ? &v.queue[v.count - 1] : nullptr;
    if (last && last->kind == 5 && !last->sent) {
      const int64_t dx = int64_t{static_cast<int16_t>(get_u16(last->body))} + ev.dx;
      const int64_t dy = int64_t{static_cast<int16_t>(get_u16(last->body + 2))} + ev.dy;
      if (dx >= -32'767 && dx <= 32'767 && dy >= -32'767 && dy <= 32'767) {
        put_u16(last->body, static_cast<uint16_t>(dx));
        put_u16(last->body + 2, static_cast<uint16_t>(dy));
        input_batch_send(ep, now, 0);
        return;
      }
    }
  }
  if (kind == 0) {
    v.position_known = 1;
    v.position_pending = 1;
    v.x = static_cast<int16_t>(ev.x);
    v.y = static_cast<int16_t>(ev.y);
    v.pointer_time = now;
    input_batch_send(ep, now, 0);
    return;
  }
  if (InputEntry* e = append(v, kind)) {
    uint8_t* b = e->body;
    switch (kind) {
      case 1:
        b[0] = static_cast<uint8_t>(ev.button);
        b[1] = static_cast<uint8_t>(ev.pressed);
        put_u16(b + 2, static_cast<uint16_t>(ev.x));
        put_u16(b + 4, static_cast<uint16_t>(ev.y));
        break;
      case 2:
        put_u16(b, static_cast<uint16_t>(clamp16(ev.dx)));
        put_u16(b + 2, static_cast<uint16_t>(clamp16(ev.dy)));
        put_u16(b + 4, static_cast<uint16_t>(ev.x));
        put_u16(b + 6, static_cast<uint16_t>(ev.y));
        break;
      case 3:
        put_u16(b, static_cast<uint16_t>(ev.key));
        b[2] = static_cast<uint8_t>(ev.pressed);
        break;
      case 5:
        put_u16(b, static_cast<uint16_t>(clamp16(ev.dx)));
        put_u16(b + 2, static_cast<uint16_t>(clamp16(ev.dy)));
        break;
      default:
        put_u32(b, ev.character);
        break;
    }
    if ((kind == 1 || kind == 2) && known) {
      v.position_known = 1;
      v.x = static_cast<int16_t>(ev.x);
      v.y = static_cast<int16_t>(ev.y);
      v.pointer_time = now;
    }
  }
  input_batch_send(ep, now, kind == 5 ? 0 : 1);
}

void pad_queue_state(Endpoint* ep, const PadState& st, uint64_t now) {
  ViewerInput& v = ep->s.rel.viewer;
  if (!ep->is_viewer() || !ep->up() || !v.pad_taken || same_pad(st, v.pad)) return;
  v.pad = st;
  ++v.report;
  v.dirty = 1;
  if (neutral(st)) v.neutral_time = now;
  int force = 0;
  const PadState& q = v.last_queued;
  if (st.buttons != q.buttons || crossed(st.left_trigger, q.left_trigger) ||
      crossed(st.right_trigger, q.right_trigger)) {
    if (InputEntry* e = append(v, 6)) {
      put_u16(e->body, st.buttons);
      e->body[2] = st.left_trigger;
      e->body[3] = st.right_trigger;
      put_u16(e->body + 4, v.report);
      v.last_queued = st;
      force = 1;
    }
  }
  input_batch_send(ep, now, force);
}

void input_batch_send(Endpoint* ep, uint64_t now, int force) {
  if (!ep->is_viewer() || !ep->up()) return;
  ViewerInput& v = ep->s.rel.viewer;
  const bool waiting = v.count > 0;
  const double repeat = 1.2 * ep->s.rtt.srtt + 3'000;
  const uint64_t since_events = since(now, v.last_event_batch);
  bool events_due = false;
  if (waiting && !v.queue[v.count - 1].sent)
    events_due = since_events >= kBatchSpacingUs;
  else if (waiting)
    events_due = force || static_cast<double>(since_events) > repeat;
  const bool pointer_due = v.position_pending && since(now, v.pointer_batch_time) >= kBatchSpacingUs;
  const bool pad_carried =
      v.pad_taken && (v.dirty || !neutral(v.pad) || (v.neutral_time && since(now, v.neutral_time) < kPadNeutralTailUs));
  const bool pad_due = pad_carried && since(now, v.last_pad_block) >= (v.dirty ? kBatchSpacingUs : kPadRepeatUs);
  if (!events_due && !pointer_due && !pad_due && !force) return;
  if (!waiting && !v.position_pending && !pad_due) return;

  uint8_t body[kBatchMaxBytes];
  size_t n = 0;
  put_u32(body, waiting ? v.queue[0].seq : v.next_seq);
  const uint32_t events = std::min(v.count, kBatchMaxEvents);
  body[4] = static_cast<uint8_t>(events);
  n = 5;
  for (uint32_t i = 0; i < events; ++i) {
    InputEntry& e = v.queue[i];
    body[n++] = e.kind;
    std::memcpy(body + n, e.body, e.length);
    n += e.length;
    e.sent = 1;
  }
  if (v.position_known && since(now, v.pointer_time) < kPointerFreshUs) {
    body[n++] = 1;
    put_u16(body + n, static_cast<uint16_t>(v.x));
    put_u16(body + n + 2, static_cast<uint16_t>(v.y));
    n += 4;
    ++v.pointer_reports;
  } else {
    body[n++] = 0;
  }
  if (pad_carried) {
    body[n++] = 1;
    put_u16(body + n, v.report);
    put_u16(body + n + 2, static_cast<uint16_t>(v.pad.left_x));
    put_u16(body + n + 4, static_cast<uint16_t>(v.pad.left_y));
    put_u16(body + n + 6, static_cast<uint16_t>(v.pad.right_x));
    put_u16(body + n + 8, static_cast<uint16_t>(v.pad.right_y));
    body[n + 10] = v.pad.left_trigger;
    body[n + 11] = v.pad.right_trigger;
    n += 12;
    ++v.pad_blocks;
    v.dirty = 0;
    v.last_pad_block = now;
  }
  sess_queue_record(ep, kQueueUrgent, kRecInput, body, n, 0);
  if (events) v.last_event_batch = now;
  v.position_pending = 0;
  v.pointer_batch_time = now;
}

void input_tick(Endpoint* ep, uint64_t now) { input_batch_send(ep, now, 0); }

void viewer_on_input_ack(Endpoint* ep, Reader& r) {
  const uint32_t ack = reader_read_u32(r);
  if (r.error) return;
  ViewerInput& v = ep->s.rel.viewer;
  uint32_t drop = 0;
  while (drop < v.count && static_cast<int32_t>(v.queue[drop].seq - ack) < 0) ++drop;
  if (drop == 0) return;
  std::memmove(v.queue, v.queue + drop, (v.count - drop) * sizeof(InputEntry));
  v.count -= drop;
}

void input_note_pad_control(Endpoint* ep, const char* value) {
  ep->s.rel.viewer.pad_taken = std::strcmp(value, "xinput") == 0 || std::strcmp(value, "uinput") == 0;
}

// ---- Host ---------------------------------------------------------------------------------------

void host_on_input_batch(Endpoint* ep, Reader& r, uint64_t pn, uint64_t now) {
  HostInput& h = ep->s.rel.host;
  const uint32_t first = reader_read_u32(r);
  const uint8_t count = reader_read_u8(r);
  if (r.error) return;
  if (count > 0) h.ack_due = 1;
  bool relative_taken = false;
  bool complete = true;

  for (uint32_t i = 0; i < count; ++i) {
    const uint8_t kind = reader_read_u8(r);
    const size_t size = body_size(kind);
    const uint8_t* b = reader_skip(r, size);
    if (r.error || size == 0 || !b) {
      complete = false;  // an unknown kind or a short body: the rest of this batch is not read
      break;
    }
    if (first + i != h.expected) continue;  // taken already, or a gap that a repeat fills
    ++h.expected;
    note_activity(ep, now);
    if (kind == 6) {
      pad_on_buttons(ep, get_u16(b), b[2], b[3], get_u16(b + 4), now);
      continue;
    }
    InputEvent ev{};
    ev.kind = kind;
    switch (kind) {
      case 1:
        ev.button = b[0];
        ev.pressed = b[1];
        ev.x = get_u16(b + 2);
        ev.y = get_u16(b + 4);
        break;
      case 2:
        ev.dx = static_cast<int16_t>(get_u16(b));
        ev.dy = static_cast<int16_t>(get_u16(b + 2));
        ev.x = get_u16(b + 4);
        ev.y = get_u16(b + 6);
        break;
      case 3:
        ev.key = get_u16(b);
        ev.pressed = b[2];
        break;
      case 4:
        ev.character = get_u32(b);
        break;
      default:
        ev.dx = static_cast<int16_t>(get_u16(b));
        ev.dy = static_cast<int16_t>(get_u16(b + 2));
        relative_taken = true;
        break;
    }
    if (ep->cfg.on_input && !app_input(ep, &ev)) return;
  }

  if (complete) {
    ConnRecord& c = ep->conn;
    const uint8_t has_pointer = reader_read_u8(r);
    if (!r.error && has_pointer == 1) {
      const uint16_t x = reader_read_u16(r);
      const uint16_t y = reader_read_u16(r);
      if (!r.error && pn >= h.pointer_pn) {
        h.pointer_pn = pn;
        if (static_cast<int16_t>(x) != c.pointer_x || static_cast<int16_t>(y) != c.pointer_y) {
          c.pointer_x = static_cast<int16_t>(x);
          c.pointer_y = static_cast<int16_t>(y);
          note_activity(ep, now);
          if (ep->cfg.on_input) {
            InputEvent ev{};
            ev.x = x;
            ev.y = y;
            if (!app_input(ep, &ev)) return;
          }
        }
      }
    } else if (!r.error && relative_taken) {
      h.pointer_pn = std::max(h.pointer_pn, pn);  // older absolute positions must not replay over the motion
    }
    const uint8_t has_pad = reader_read_u8(r);
    if (!r.error && has_pad == 1) {
      const uint8_t* b = reader_skip(r, 12);
      if (b) {
        const uint16_t report = get_u16(b);
        PadState st{};
        st.left_x = static_cast<int16_t>(get_u16(b + 2));
        st.left_y = static_cast<int16_t>(get_u16(b + 4));
        st.right_x = static_cast<int16_t>(get_u16(b + 6));
        st.right_y = static_cast<int16_t>(get_u16(b + 8));
        st.left_trigger = b[10];
        st.right_trigger = b[11];
        const PadMerge& m = h.pad;
        if (!m.valid || static_cast<int16_t>(report - m.report) > 0) note_activity(ep, now);
        pad_on_block(ep, report, st, now);
      }
    }
  }
  if (pad_merge(ep, now)) app_pad(ep, &h.pad.merged);
}

bool input_ack_take(Endpoint* ep, uint32_t* ack) {
  HostInput& h = ep->s.rel.host;
  if (!h.ack_due) return false;
  h.ack_due = 0;
  *ack = h.expected;
  return true;
}

void pad_on_buttons(Endpoint* ep, uint16_t buttons, uint8_t left, uint8_t right, uint16_t report, uint64_t now) {
  PadMerge& m = ep->s.rel.host.pad;
  const uint16_t pressed = buttons & static_cast<uint16_t>(~m.state.buttons);
  for (int bit = 0; bit < 16; ++bit) {
    if (pressed & (1u << bit)) {
      m.latched_buttons |= static_cast<uint16_t>(1u << bit);
      m.button_latch_time[bit] = now;
    }
  }
  m.state.buttons = buttons;
  // The report number stays with the pad blocks, so the block of the same report still applies.
  if (!m.valid || static_cast<int16_t>(report - m.report) > 0) apply_triggers(m, left, right, now);
}

void pad_on_block(Endpoint* ep, uint16_t report, const PadState& st, uint64_t now) {
  PadMerge& m = ep->s.rel.host.pad;
  if (m.valid && static_cast<int16_t>(report - m.report) <= 0) {
    if (report == m.report) m.alive = now;
    return;
  }
  m.alive = now;
  m.report = report;
  m.valid = 1;
  apply_triggers(m, st.left_trigger, st.right_trigger, now);
  m.state.left_x = st.left_x;
  m.state.left_y = st.left_y;
  m.state.right_x = st.right_x;
  m.state.right_y = st.right_y;
}

bool pad_merge(Endpoint* ep, uint64_t now) {
  PadMerge& m = ep->s.rel.host.pad;
  for (int bit = 0; bit < 16; ++bit)
    if ((m.latched_buttons & (1u << bit)) && since(now, m.button_latch_time[bit]) > kLatchUs)
      m.latched_buttons &= static_cast<uint16_t>(~(1u << bit));
  if (m.left_latched && since(now, m.left_latch_time) > kLatchUs) m.left_latched = 0;
  if (m.right_latched && since(now, m.right_latch_time) > kLatchUs) m.right_latched = 0;
  if (since(now, m.alive) >= kPadSilenceUs) {
    m.state.left_x = m.state.left_y = 0;
    m.state.right_x = m.state.right_y = 0;
  }
  PadState merged = m.state;
  merged.buttons = m.state.buttons | m.latched_buttons;
  if (m.left_latched) merged.left_trigger = std::max(merged.left_trigger, m.left_latched_value);
  if (m.right_latched) merged.right_trigger = std::max(merged.right_trigger, m.right_latched_value);
  if (same_pad(merged, m.merged)) return false;
  m.merged = merged;
  return true;
}

void pad_tick(Endpoint* ep, uint64_t now) {
  if (!ep->is_host() || !ep->up()) return;
  if (pad_merge(ep, now)) app_pad(ep, &ep->s.rel.host.pad.merged);
}

void pad_release_neutral(Endpoint* ep) {
  PadMerge& m = ep->s.rel.host.pad;
  if (neutral(m.merged)) return;
  m.merged = PadState{};
  app_pad(ep, &m.merged);
}

}  // namespace kvx
