#include "drag_state.h"

#include <cstdio>

#include "drag_helper.h"

namespace kvx::clip {

std::string host_drag_report_taken(int items, uint64_t bytes) {
  char b[80];
  std::snprintf(b, sizeof b, R"({"items":%d,"size":%llu})", items, static_cast<unsigned long long>(bytes));
  return b;
}

std::string host_drag_report_error(const char* what) { return std::string(R"({"error":")") + what + "\"}"; }

void host_drag_offer_posted(HostDrag& d, int32_t x, int32_t y, uint64_t now) {
  d.last_x = x;
  d.last_y = y;
  d.last_time = now;
  ++d.pending;
}

namespace {
bool recent(const HostDrag& d, uint64_t now) { return now < d.last_time || now - d.last_time <= kDragRecentUs; }

// A grip that is still being started fails: the drop it carried cannot be made.
std::string fail_gripping(HostDrag& d, uint64_t now) {
  if (d.drop_wanted) {
    const bool wanted = d.report_wanted;
    d.state = kDragIdle;
    return wanted ? host_drag_report_error("cannot") : std::string();
  }
  d.last_time = now;
  d.state = kDragFailed;
  return {};
}
}  // namespace

GripStart host_drag_begin(HostDrag& d, uint32_t kind, int items, uint64_t bytes, int32_t x, int32_t y, uint64_t now) {
  GripStart s;
  if (d.pending > 0 && --d.pending > 0) return s;  // a newer offer does the work
  const bool dropped = kind == 2 || d.drop_pending;
  d.drop_pending = false;
  if ((d.state == kDragIdle || d.state == kDragFailed) && recent(d, now)) {
    s.grip = ++d.grip;
    d.grip_x = x;
    d.grip_y = y;
    d.state = kDragGripping;
    d.last_time = now;
    d.drop_wanted = dropped;
    d.button_ours = false;
    d.report_wanted = kind == 4;
    d.items = items;
    d.bytes = bytes;
    return s;
  }
  if (dropped && kind == 4) s.report = host_drag_report_error("cannot");
  return s;
}

std::string host_drag_start_failed(HostDrag& d, int32_t grip, uint64_t now) {
  if (grip != d.grip || d.state != kDragGripping) return {};
  return fail_gripping(d, now);
}

bool host_drag_files_wanted(const HostDrag& d, int32_t grip) {
  if (grip <= 0 || grip != d.grip) return false;
  return d.state == kDragHolding || d.state == kDragDropping || d.awaited == grip;
}

DragActions host_drag_on_event(HostDrag& d, int kind, int32_t grip, int32_t value, bool input_allowed, uint64_t now) {
  DragActions a;
  // Ended with the drop taken or not by the window under it; failed, the helper could not carry the
  // drop at all (its display, its folder for the files): that is this computer's, not the window's.
  auto settle_awaited = [&](bool taken, bool failed) {
    a.report = !d.awaited_report ? std::string()
               : taken           ? host_drag_report_taken(d.awaited_items, d.awaited_bytes)
               : failed          ? host_drag_report_error("cannot")
                                 : host_drag_report_error("not-taken");
    d.awaited = 0;
  };
  if (kind == kDragGripped) {
    if (grip == d.grip && d.state == kDragGripping) {
      if (!input_allowed) {
        if (d.drop_wanted) {
          if (d.report_wanted) a.report = host_drag_report_error("cannot");
          d.state = kDragIdle;
        } else {
          d.last_time = now;
          d.state = kDragFailed;
        }
        a.let_go = grip;
      } else {
        d.button_ours = true;
        a.press = true;
        if (d.drop_wanted) {
          d.awaited = grip;
          d.awaited_report = d.report_wanted;
          d.awaited_items = d.items;
          d.awaited_bytes = d.bytes;
          d.state = kDragDropping;
          a.drop_now = true;
        } else {
          d.state = kDragHolding;
          a.move_last = d.last_x != d.grip_x || d.last_y != d.grip_y;
        }
      }
    } else {
      a.let_go = grip;
      a.refused_log = true;
    }
    return a;
  }
  if (kind == kDragHelperGone) {
    if (d.awaited) {
      a.report = d.awaited_report ? host_drag_report_error("cannot") : std::string();
      d.awaited = 0;
    }
    if (d.state == kDragGripping) {
      const std::string r = fail_gripping(d, now);
      if (!r.empty()) a.report = r;
    } else if (d.state == kDragHolding) {
      d.state = kDragFailed;
      d.last_time = now;
      d.button_ours = false;
      a.release = true;
    } else if (d.state == kDragLetGo) {
      a.wake_let_go = true;
    }
    return a;
  }
  // Grip done or grip failed.
  if (grip == d.awaited && d.awaited) settle_awaited(kind == kDragGripDone && value != 0, kind == kDragGripFailed);
  if (grip == d.grip) {
    if (d.state == kDragGripping) {
      const std::string r = fail_gripping(d, now);
      if (!r.empty()) a.report = r;
    } else if (d.state == kDragHolding) {
      d.state = kDragIdle;
      d.button_ours = false;
      a.release = true;
    } else if (d.state == kDragLetGo) {
      a.wake_let_go = true;
    }
  }
  return a;
}

void host_drag_dropped(HostDrag& d, int32_t grip) {
  if (grip == d.grip && d.state == kDragDropping) {
    d.state = kDragIdle;
    d.button_ours = false;
  }
}

bool host_drag_pointer(HostDrag& d, int32_t x, int32_t y) {
  d.last_x = x;
  d.last_y = y;
  return d.state == kDragHolding;
}

bool host_drag_release(HostDrag& d, int32_t x, int32_t y) {
  d.last_x = x;
  d.last_y = y;
  if (d.pending > 0) {
    d.drop_pending = true;
    return false;
  }
  if (d.state == kDragGripping) {
    d.drop_wanted = true;
    return false;
  }
  if (d.state != kDragHolding) return false;
  d.awaited = d.grip;
  d.awaited_report = d.report_wanted;
  d.awaited_items = d.items;
  d.awaited_bytes = d.bytes;
  d.state = kDragDropping;
  return true;
}

DragInput host_drag_input(HostDrag& d, int kind, int32_t x, int32_t y, uint64_t now) {
  DragInput r;
  if (d.state == kDragIdle || d.state == kDragGripping || d.state == kDragFailed) {
    if (d.state == kDragIdle && d.pending == 0) return r;
    if (!recent(d, now)) {
      if (d.state != kDragIdle) d.state = kDragIdle;
      return r;
    }
  }
  if (kind == kDragInputPress) {
    d.last_x = x;
    d.last_y = y;
    r.outcome = DragInput::swallow;
    return r;
  }
  if (kind == kDragInputMove) {
    if (d.state == kDragFailed) d.last_time = now;
    const bool follows = host_drag_pointer(d, x, y) || d.state == kDragFailed;
    r.outcome = follows ? DragInput::pass : DragInput::swallow;  // the pointer stays on the grip until pressed
    return r;
  }
  r.outcome = DragInput::swallow;
  if (d.pending == 0 && d.state == kDragFailed) {
    d.last_x = x;
    d.last_y = y;
    if (d.report_wanted) r.report = host_drag_report_error("cannot");
    d.state = kDragIdle;
    return r;
  }
  if (host_drag_release(d, x, y)) {
    r.outcome = DragInput::drop_here;
    r.grip = d.grip;
  }
  return r;
}

LetGo host_drag_let_go_begin(HostDrag& d) {
  LetGo g;
  if (d.state == kDragFailed) {
    d.state = kDragIdle;
    return g;
  }
  if (d.state != kDragGripping && d.state != kDragHolding) return g;
  g.grip = d.grip;
  g.button_ours = d.button_ours;
  d.state = kDragLetGo;
  return g;
}

bool host_drag_let_go_end(HostDrag& d, int32_t grip) {
  if (grip == d.grip && d.state == kDragLetGo) d.state = kDragIdle;
  if (!d.button_ours) return false;
  d.button_ours = false;
  return true;
}

// ---- viewer -----------------------------------------------------------------------------------------

namespace {
bool copy_here(const PictureDrop& p, const DropFacts& f) { return p.accepted && f.copy_allowed && f.takes_at_point; }
void forget_over(PictureDrop& p, DropActions& a) {
  if (p.over) {
    a.drag_in_off = true;
    a.withdraw = p.over_offer;  // nothing was dropped: the files dragged across stay here only
  }
  p.over = false;
  p.over_offer = 0;
}
}  // namespace

DropActions picture_drag_enter(PictureDrop& p, const DropFacts& f) {
  DropActions a;
  p.accepted = f.viewer && f.has_files && f.fx_ready;
  if (copy_here(p, f)) {
    a.copy = true;
    if (!p.over && f.host_live == 1 && !f.view_only) a.announce_over = true;
  }
  return a;
}

void picture_drag_announced(PictureDrop& p, uint32_t offer, int32_t, int32_t) {
  if (!offer) return;
  p.over = true;
  p.over_offer = offer;
  p.last_x = p.last_y = -1;
}

DropActions picture_drag_over(PictureDrop& p, const DropFacts& f) {
  DropActions a;
  a.copy = copy_here(p, f);
  if (p.over && f.takes_at_point && (f.hx != p.last_x || f.hy != p.last_y)) {
    a.move = true;
    p.last_x = f.hx;
    p.last_y = f.hy;
  }
  return a;
}

DropActions picture_drag_leave(PictureDrop& p) {
  DropActions a;
  forget_over(p, a);
  p.accepted = false;
  return a;
}

DropActions picture_drop(PictureDrop& p, const DropFacts& f) {
  DropActions a;
  a.copy = copy_here(p, f);
  p.accepted = false;
  if (a.copy && f.view_only) {
    // A view-only viewer gives the host no input and no files.
    a.copy = false;
    a.refused = true;
  }
  if (!a.copy) {
    forget_over(p, a);
    return a;
  }
  if (p.over) {
    a.move = true;
    a.button_up = true;
    p.over = false;
    p.over_offer = 0;  // the host's grip turns this into its drop: the offer stays for the pull
    return a;
  }
  a.announce_drop = true;
  return a;
}

}  // namespace kvx::clip
