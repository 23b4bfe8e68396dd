#include "quil/desktop/session_pill/pill.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace quil::desktop {

namespace {

constexpr std::string_view kPill = "pill";
constexpr double kCollapsed = 76, kOpen = 540, kHeight = 80, kTop = 40, kMargin = 8;

const char* anchor_name(PillAnchor a) {
  switch (a) {
    case PillAnchor::start: return "start";
    case PillAnchor::end: return "end";
    default: return "centre";
  }
}

// Integer half toward zero.
int64_t half(int64_t v) { return v / 2; }

}  // namespace

std::optional<std::string> pill_assistance_id(const json::Value& payload) {
  const json::Value* id = payload.is_object() ? payload.find("assistanceId") : nullptr;
  if (id && id->is_string()) return id->as_string();
  return std::nullopt;
}

json::Value PillGeometry::to_json() const {
  // Whole numbers are written as such (76, not 76.0).
  auto number = [](double d) {
    return std::trunc(d) == d && std::fabs(d) < 1e15 ? json::Value(int64_t(d)) : json::Value(d);
  };
  json::Value v = json::Object{};
  v.set("anchor", anchor_name(anchor));
  v.set("width", number(width));
  v.set("dotInset", number(dot_inset));
  return v;
}

int32_t pill_t(double v) {
  if (std::isnan(v)) return 0;
  if (v >= double(std::numeric_limits<int32_t>::max())) return std::numeric_limits<int32_t>::max();
  if (v <= double(std::numeric_limits<int32_t>::min())) return std::numeric_limits<int32_t>::min();
  return int32_t(v);
}

PillPlaceResult pill_place(PillPlacement& p, bool open, int32_t x, uint32_t w, double s, int32_t l, int32_t r) {
  PillPlaceResult out;
  if (open) {
    if (p.anchor != PillAnchor::none) {
      out.geometry = {p.anchor, p.open_width, (p.collapsed_width - 44) / 2};
      return out;
    }
    const double o = double(w) / s;
    double width_r = 0;
    int64_t cx = x;
    if (p.remembered && o > p.collapsed_width + 0.5) {
      // The last collapse has not reached the window yet: it is still as wide as when open.
      width_r = p.collapsed_width;
      if (p.remembered_scale == s) cx = p.remembered_x;
    } else {
      width_r = std::max(o, kCollapsed);
      p.collapsed_width = width_r;
    }
    p.remembered = false;
    const int64_t h = half(pill_t(s * width_r));
    const int64_t big = pill_t(s * kOpen);
    const int64_t a = cx + h - half(big);
    const double d = (width_r - 44) / 2;
    double width = kOpen;
    int64_t nx = 0;
    if (a >= l && a + big <= r) {
      p.anchor = PillAnchor::centre;
      nx = a;
    } else {
      width = kOpen + d - 16;
      if (a < l) {
        p.anchor = PillAnchor::start;
        nx = cx;
      } else {
        p.anchor = PillAnchor::end;
        nx = cx + 2 * h - pill_t(s * width);
      }
    }
    p.open_width = width;
    out.geometry = {p.anchor, width, d};
    out.move = true;
    out.x = pill_t(double(nx));
    return out;
  }
  const PillAnchor was = p.anchor;
  p.anchor = PillAnchor::none;
  const double width_r = p.collapsed_width;
  const double d = (width_r - 44) / 2;
  if (was != PillAnchor::none) {
    const int64_t q = pill_t(s * width_r);
    int64_t nx = x;
    if (was == PillAnchor::end)
      nx = int64_t(x) + int64_t(w) - half(q) - half(q);
    else if (was == PillAnchor::centre)
      nx = int64_t(x) + half(int64_t(w)) - half(q);
    p.remembered = true;
    p.remembered_x = pill_t(double(nx));
    p.remembered_scale = s;
    out.move = true;
    out.x = p.remembered_x;
  }
  out.geometry = {PillAnchor::centre, width_r, d};
  return out;
}

// The window global that gives the pill's page its payload.
constexpr std::string_view kPillGlobal = "__TERVANE_PILL__";

shell::WindowSpec pill_window_spec(const json::Value& payload, const std::string& title) {
  shell::WindowSpec w =
      private_window_spec(std::string(kPill), kPillGlobal, payload, title, int(kCollapsed), int(kHeight));
  w.resizable = false;
  w.focusable = false;
  w.skip_taskbar = true;
  return w;
}

SessionPill::SessionPill(PrivateWindowEnv env, CurrentCheck current, std::function<std::string()> title)
    : env_(std::move(env)), current_(std::move(current)), title_(std::move(title)) {}

PillPlacement SessionPill::placement() {
  std::lock_guard l(placement_m_);
  return placement_;
}

bool SessionPill::current(const PillRequest& r) const {
  return current_ && current_(pill_assistance_id(r.payload), r.ended);
}

tl::expected<void, std::string> SessionPill::create(shell::Shell& sh, const PillRequest& r) {
  if (!current(r)) return tl::unexpected(std::string("session-indicator-stale"));
  {
    std::lock_guard l(placement_m_);
    placement_.remembered = false;
    placement_.collapsed_width = kCollapsed;
    placement_.anchor = PillAnchor::none;
  }
  const std::string title = title_ ? title_() : std::string();
  if (auto made = sh.create_window(pill_window_spec(r.payload, title)); !made) return made;
  // The top centre of its monitor; without one the shell's default place stays.
  if (auto m = sh.window_current_monitor(kPill); m && *m) {
    const shell::Monitor& mon = **m;
    const double q0 = std::floor(kCollapsed * mon.scale);
    const int64_t q = std::isnan(q0) ? 0 : int64_t(std::clamp(q0, 0.0, 4294967295.0));
    const int64_t x = int64_t(mon.x) + (int64_t(mon.width) - q) / 2;
    const int32_t y = pill_t(double(mon.y) + std::trunc(kTop * mon.scale));
    (void)sh.window_set_position(kPill, pill_t(double(x)), y);
  }
  return {};
}

tl::expected<void, std::string> SessionPill::reveal(shell::Shell& sh, const PillRequest& r) {
  if (!current(r)) return tl::unexpected(std::string("session-indicator-stale"));
  return window_exclude_capture_and_show(env_, sh, kPill);
}

tl::expected<void, std::string> SessionPill::send_data(shell::Shell& sh, const PillRequest& r) {
  if (!current(r)) return tl::unexpected(std::string("session-indicator-stale"));
  if (!sh.has_window(kPill)) return tl::unexpected("window not found: " + std::string(kPill));
  sh.emit("pill://data", r.payload, kPill);
  // A pill whose page is loaded again (its process ended) starts from this payload, not its first.
  sh.window_set_init_script(kPill, private_window_init_script(kPillGlobal, r.payload));
  return {};
}

void SessionPill::main_window_minimize_if_assistance(shell::Shell& sh, const PillRequest& r) {
  if (current(r) && sh.has_window("main")) (void)sh.window_minimize("main");
}

void SessionPill::main_window_unminimize_if_assistance(shell::Shell& sh, const PillRequest& r) {
  if (current(r) && sh.has_window("main")) (void)sh.window_unminimize("main");
}

tl::expected<void, std::string> SessionPill::show(shell::Shell& sh, const PillRequest& request, bool leave_main_window) {
  if (current(request) && sh.has_window(kPill)) {
    if (auto sent = send_data(sh, request); !sent) return sent;
    // Already up: the data was all; the main window is not minimised again.
    if (auto visible = sh.window_is_visible(kPill); visible && *visible) return {};
  } else if (auto made = create(sh, request); !made) {
    return made;
  }
  if (auto shown = reveal(sh, request); !shown) return shown;
  if (!leave_main_window) main_window_minimize_if_assistance(sh, request);
  return {};
}

void SessionPill::hide(shell::Shell& sh, const std::optional<std::string>& assistance_id) {
  json::Value payload = json::Object{};
  payload.set("assistanceId", assistance_id ? json::Value(*assistance_id) : json::Value());
  const PillRequest request{std::move(payload), true};
  if (!current(request) || !sh.has_window(kPill)) return;
  auto visible = sh.window_is_visible(kPill);
  if (!visible || !*visible) return;
  // Folded back first: hidden as wide as when open (End pressed on the open pill), the next session's
  // folded dot would come up in the middle of that width, away from its place.
  (void)resize(sh, false);
  if (current(request)) (void)sh.window_hide(kPill);
  main_window_unminimize_if_assistance(sh, request);
}

tl::expected<PillGeometry, std::string> SessionPill::resize(shell::Shell& sh, bool open) {
  if (!sh.has_window(kPill)) return tl::unexpected(std::string("no pill window"));
  auto scale = sh.window_scale_factor(kPill);
  if (!scale) return tl::unexpected(std::move(scale.error()));
  auto pos = sh.window_outer_position(kPill);
  if (!pos) return tl::unexpected(std::move(pos.error()));
  auto size = sh.window_outer_size(kPill);
  if (!size) return tl::unexpected(std::move(size.error()));
  const double s = *scale;
  int32_t l = 0, r = 0;
  if (open) {
    auto mon = sh.window_current_monitor(kPill);
    if (!mon) return tl::unexpected(std::move(mon.error()));
    if (!*mon) return tl::unexpected(std::string("no monitor"));
    const int32_t m = pill_t(kMargin * s);
    l = pill_t(double((*mon)->x) + m);
    r = pill_t(double((*mon)->x) + (*mon)->width - m);
  }
  std::lock_guard lock(placement_m_);
  PillPlacement copy = placement_;
  const PillPlaceResult placed = pill_place(copy, open, pos->first, uint32_t(std::max(0, size->first)), s, l, r);
  if (placed.move) {
    if (auto sized = sh.window_set_size(kPill, placed.geometry.width, kHeight); !sized)
      return tl::unexpected(std::move(sized.error()));
    if (auto moved = sh.window_set_position(kPill, placed.x, pos->second); !moved)
      return tl::unexpected(std::move(moved.error()));
  }
  placement_ = copy;
  return placed.geometry;
}

}  // namespace quil::desktop
