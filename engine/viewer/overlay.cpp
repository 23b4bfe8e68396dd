#include "overlay.h"

#include <cairo/cairo.h>

#include <algorithm>
#include <cmath>

namespace kvx::viewer {

namespace {

struct Curve {
  double x1, y1, x2, y2;
};
constexpr Curve kStandard{0.25, 0.1, 0.25, 1}, kGlide{0.2, 0.8, 0.25, 1}, kIntro{0.16, 1, 0.3, 1},
    kBreathing{0.42, 0, 0.58, 1}, kRing{0, 0, 0.58, 1};
constexpr double kGlideTime = 0.22, kRingTime = 0.45;

double ease_curve(const Curve& c, double p) { return ease(c.x1, c.y1, c.x2, c.y2, p); }

// A transition runs from its start instant on: the frame drawn at that instant asks for the fast rate,
// or the fade would begin one slow frame late.
bool running(const Transition& t, double now) { return t.duration > 0 && now >= t.start && now < t.start + t.duration; }

void restart(Transition& t, double target, double duration, double now) {
  t.from = transition_value(t, now);
  t.to = target;
  t.start = now;
  t.duration = duration;
}

void glide_position(const OverlayState& s, double now, double& x, double& y) {
  if (s.glide_start >= 0 && now < s.glide_start + kGlideTime) {
    const double q = ease_curve(kGlide, (now - s.glide_start) / kGlideTime);
    x = s.glide_x + (s.x - s.glide_x) * q;
    y = s.glide_y + (s.y - s.glide_y) * q;
  } else {
    x = s.x;
    y = s.y;
  }
}

}  // namespace

double ease(double x1, double y1, double x2, double y2, double p) {
  if (p <= 0) return 0;
  if (p >= 1) return 1;
  auto bez = [](double a, double b, double t) {
    const double u = 1 - t;
    return 3 * u * u * t * a + 3 * u * t * t * b + t * t * t;
  };
  double lo = 0, hi = 1, t = 0.5;
  for (int i = 0; i < 40; ++i) {
    t = (lo + hi) / 2;
    if (bez(x1, x2, t) < p) lo = t;
    else hi = t;
  }
  return bez(y1, y2, t);
}

double transition_value(const Transition& t, double now) {
  if (t.duration <= 0 || now >= t.start + t.duration) return t.to;
  if (now <= t.start) return t.from;
  return t.from + (t.to - t.from) * ease_curve(kStandard, (now - t.start) / t.duration);
}

void ovl_state_init(OverlayState& s) { s = OverlayState{}; }

void ovl_update(OverlayState& s, int active, int strong, int x, int y, int clicks, int reduced_motion, double now) {
  s.reduced_motion = reduced_motion;
  const double target = !active ? 0 : strong ? 1 : 0.4;
  if (target != s.light.to) restart(s.light, target, active ? 0.6 : 0.3, now);
  if (active) {
    if (!s.active) s.became_active = now;
    s.active = 1;
    s.strong = strong;
    if (x >= 0 && y >= 0) {
      if (s.first_position) {
        s.x = x;
        s.y = y;
        s.glide_start = -1;
        s.first_position = 0;
        s.visibility = Transition{0, 1, now, 0.25};
      } else if (x != s.x || y != s.y) {
        if (reduced_motion) {
          s.glide_start = -1;
        } else {
          glide_position(s, now, s.glide_x, s.glide_y);
          s.glide_start = now;
        }
        s.x = x;
        s.y = y;
      }
    }
  } else {
    if (s.active) {
      restart(s.visibility, 0, 0.3, now);
      s.ring = 0;
      s.first_position = 1;
    }
    s.strong = strong;
    s.active = 0;
  }
  if (clicks != s.last_clicks) {
    s.last_clicks = clicks;
    if (s.active && !reduced_motion && !s.first_position) {
      s.ring = 1;
      s.ring_start = now;
      s.ring_x = s.x;
      s.ring_y = s.y;
    }
  }
}

OverlayFrame ovl_frame(const OverlayState& s, double now) {
  OverlayFrame f;
  f.light = transition_value(s.light, now);
  bool animating = running(s.light, now);
  if (s.active && !s.reduced_motion) {
    const double d = now - s.became_active;
    if (d < 0.9) {
      const double q = ease_curve(kIntro, d / 0.9);
      f.along = 0.03 + 0.39 * q;
      f.across = 0.35 + 0.65 * q;
      animating = true;
    } else {
      double u = std::fmod((d - 0.9) / 2.6, 2.0);
      if (u >= 1) u = 2 - u;
      const double q = ease_curve(kBreathing, u);
      f.pulse = 0.72 + 0.28 * q;
      f.along = 0.34 + 0.14 * q;
      f.across = 0.88 + 0.2 * q;
    }
  }
  f.pointer_visibility = transition_value(s.visibility, now);
  if (s.x >= 0 && (s.active ? s.visibility.to : f.pointer_visibility) > 0) {
    f.pointer_shown = 1;
    glide_position(s, now, f.pointer_x, f.pointer_y);
  }
  if (running(s.visibility, now) || (s.glide_start >= 0 && now < s.glide_start + kGlideTime)) animating = true;
  if (s.ring && now >= s.ring_start && now < s.ring_start + kRingTime) {
    const double q = ease_curve(kRing, (now - s.ring_start) / kRingTime);
    f.ring_shown = 1;
    f.ring_x = s.ring_x;
    f.ring_y = s.ring_y;
    f.ring_scale = 0.35 + 0.65 * q;
    f.ring_opacity = 0.95 * (1 - q);
    f.rate_class = 2;
    return f;
  }
  f.rate_class = animating ? 2 : (s.active && !s.reduced_motion) ? 1 : 0;
  return f;
}

double ovl_band(double W, double H, double s) { return std::min(70 * s, std::max(22 * s, 0.07 * std::min(W, H))); }

namespace {

void edge(cairo_t* cr, double x, double y, double w, double h, double cx, double cy, double rx, double ry,
          double opacity) {
  rx = std::max(rx, 1.0);
  ry = std::max(ry, 1.0);
  cairo_save(cr);
  cairo_rectangle(cr, x, y, w, h);
  cairo_clip(cr);
  cairo_translate(cr, cx, cy);
  cairo_scale(cr, rx, ry);
  cairo_pattern_t* g = cairo_pattern_create_radial(0, 0, 0, 0, 0, 1);
  cairo_pattern_add_color_stop_rgba(g, 0.00, 0, 0.443137, 0.992157, 0.66 * opacity);
  cairo_pattern_add_color_stop_rgba(g, 0.45, 0.278431, 0.650980, 1, 0.26 * opacity);
  cairo_pattern_add_color_stop_rgba(g, 1.00, 0.278431, 0.650980, 1, 0);
  cairo_set_source(cr, g);
  cairo_paint(cr);
  cairo_pattern_destroy(g);
  cairo_restore(cr);
}

void pointer_path(cairo_t* cr) {
  static constexpr double kPts[][2] = {{0, 18.5}, {4.8, 14.3}, {8.1, 21.6}, {11.2, 20.3}, {7.9, 13.2}, {14, 13.2}};
  cairo_move_to(cr, 0, 0);
  for (const auto& p : kPts) cairo_line_to(cr, p[0], p[1]);
  cairo_close_path(cr);
}

std::string utf8(const std::u16string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    uint32_t c = s[i];
    if (c >= 0xD800 && c < 0xDC00 && i + 1 < s.size()) c = 0x10000 + ((c - 0xD800) << 10) + (s[++i] - 0xDC00);
    if (c < 0x80) out += char(c);
    else if (c < 0x800) out += char(0xC0 | c >> 6), out += char(0x80 | (c & 0x3F));
    else if (c < 0x10000)
      out += char(0xE0 | c >> 12), out += char(0x80 | ((c >> 6) & 0x3F)), out += char(0x80 | (c & 0x3F));
    else
      out += char(0xF0 | c >> 18), out += char(0x80 | ((c >> 12) & 0x3F)), out += char(0x80 | ((c >> 6) & 0x3F)),
          out += char(0x80 | (c & 0x3F));
  }
  return out;
}

}  // namespace

int ovl_draw_canvas(uint8_t* canvas, int W, int H, const PlacedRect& placed, int pw, int ph, double s,
                    const OverlayFrame& f, const std::u16string& name) {
  if (!canvas || pw <= 0 || ph <= 0 || placed.w <= 0 || placed.h <= 0) return -1;
  if (!(f.light > 0) && !f.pointer_shown && !f.ring_shown) return 0;
  cairo_surface_t* surf = cairo_image_surface_create_for_data(canvas, CAIRO_FORMAT_RGB24, W, H, W * 4);
  if (cairo_surface_status(surf) != CAIRO_STATUS_SUCCESS) {
    cairo_surface_destroy(surf);
    return -1;
  }
  cairo_t* cr = cairo_create(surf);
  const double L = placed.x, T = placed.y, R = placed.x + placed.w, B = placed.y + placed.h;
  const double k = (R - L) / pw;
  if (f.light > 0) {
    const double Wd = R - L, Hd = B - T, b = ovl_band(Wd, Hd, s), o = f.light * f.pulse;
    cairo_save(cr);
    cairo_rectangle(cr, L, T, Wd, Hd);
    cairo_clip(cr);
    edge(cr, L, T, Wd, b, (L + R) / 2, T, f.along * Wd, f.across * b, o);
    edge(cr, L, B - b, Wd, b, (L + R) / 2, B, f.along * Wd, f.across * b, o);
    edge(cr, L, T, b, Hd, L, (T + B) / 2, f.across * b, f.along * Hd, o);
    edge(cr, R - b, T, b, Hd, R, (T + B) / 2, f.across * b, f.along * Hd, o);
    cairo_restore(cr);
  }
  if (f.ring_shown) {
    const double cx = (f.ring_x + 0.5) * k + L, cy = (f.ring_y + 0.5) * k + T, r = 16 * s * f.ring_scale;
    cairo_arc(cr, cx, cy, r, 0, 2 * M_PI);
    cairo_set_source_rgba(cr, 0.278431, 0.650980, 1, 0.18 * f.ring_opacity);
    cairo_fill_preserve(cr);
    cairo_set_source_rgba(cr, 0, 0.443137, 0.992157, 0.9 * f.ring_opacity);
    cairo_set_line_width(cr, 2 * s);
    cairo_stroke(cr);
  }
  if (f.pointer_shown) {
    const double px = (f.pointer_x + 0.5) * k + L, py = (f.pointer_y + 0.5) * k + T, o = f.pointer_visibility;
    cairo_save(cr);
    cairo_translate(cr, px, py);
    cairo_scale(cr, s, s);
    const double shadows[2][3] = {{0, 1.5, 0.2}, {0.7, 2.4, 0.15}};
    for (const auto& sh : shadows) {
      cairo_save(cr);
      cairo_translate(cr, sh[0], sh[1]);
      pointer_path(cr);
      cairo_set_source_rgba(cr, 0, 0, 0, sh[2] * o);
      cairo_fill(cr);
      cairo_restore(cr);
    }
    pointer_path(cr);
    cairo_pattern_t* g = cairo_pattern_create_linear(0, 0, 14, 21.6);
    cairo_pattern_add_color_stop_rgba(g, 0.0, 0.329412, 0.690196, 1, o);
    cairo_pattern_add_color_stop_rgba(g, 0.5, 0, 0.443137, 0.992157, o);
    cairo_pattern_add_color_stop_rgba(g, 1.0, 0, 0.211765, 0.666667, o);
    cairo_set_source(cr, g);
    cairo_fill_preserve(cr);
    cairo_pattern_destroy(g);
    cairo_set_source_rgba(cr, 1, 1, 1, o);
    cairo_set_line_width(cr, 1.6);
    cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
    cairo_set_line_join(cr, CAIRO_LINE_JOIN_ROUND);
    cairo_stroke(cr);
    cairo_restore(cr);
    // The name tag.
    const std::string text = name.empty() ? std::string("AI") : utf8(name.substr(0, 63));
    cairo_select_font_face(cr, "DejaVu Sans", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_BOLD);
    cairo_set_font_size(cr, 11 * s);
    cairo_text_extents_t te;
    cairo_text_extents(cr, text.c_str(), &te);
    cairo_font_extents_t fe;
    cairo_font_extents(cr, &fe);
    const double left = px + 13 * s, top = py + 20 * s, h = 18 * s, right = left + std::ceil(te.x_advance) + 14 * s;
    const double rad = 9 * s;
    cairo_new_sub_path(cr);
    cairo_arc(cr, right - rad, top + rad, rad, -M_PI / 2, 0);
    cairo_arc(cr, right - rad, top + h - rad, rad, 0, M_PI / 2);
    cairo_arc(cr, left + rad, top + h - rad, rad, M_PI / 2, M_PI);
    cairo_arc(cr, left + rad, top + rad, rad, M_PI, 3 * M_PI / 2);
    cairo_close_path(cr);
    cairo_set_source_rgba(cr, 0, 0.443137, 0.992157, 0.96 * o);
    cairo_fill_preserve(cr);
    cairo_set_source_rgba(cr, 1, 1, 1, 0.55 * o);
    cairo_set_line_width(cr, s);
    cairo_stroke(cr);
    const double th = fe.height;
    cairo_move_to(cr, left + 7 * s, top + (h - th) / 2 + fe.ascent);
    cairo_set_source_rgba(cr, 1, 1, 1, o);
    cairo_show_text(cr, text.c_str());
  }
  cairo_destroy(cr);
  cairo_surface_flush(surf);
  cairo_surface_destroy(surf);
  // Cairo's RGB24 leaves the top byte undefined: the canvas stays opaque.
  for (size_t i = 0; i < size_t(W) * H; ++i) canvas[i * 4 + 3] = 255;
  return 0;
}

}  // namespace kvx::viewer
