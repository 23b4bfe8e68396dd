// The render thread: takes the queued access units, decodes them, keeps the newest picture on the
// CPU and presents it into the picture window; reports the size, counts shown frames, and keeps the
// decoder's recovery budget.
#include <pthread.h>

#include <cstdio>

#include "canvas.h"
#include "decode_batch.h"
#include "decoder.h"
#include "overlay.h"
#include "viewer_internal.h"
#include "x_window.h"

namespace kvx::viewer {

namespace {

void log_failure(const char* step, unsigned long code) {
  char line[96];
  std::snprintf(line, sizeof line, "%s failed: 0x%08lx", step, code);
  log_print_wrap("view", line);
}

constexpr unsigned long kFail = 0x80004005UL;
constexpr unsigned long kOutOfMemory = 0x8007000EUL;

struct RenderState {
  CpuPicture picture;
  uint64_t picture_session = 0;
  int64_t picture_capture_us = 0;
  bool have_picture = false;
  bool new_picture = false;
  bool presented = false;
  // Taken while the window was hidden: counted and copyable, but still to be drawn.
  bool undrawn = false;
  bool usable = true;
  OverlayState overlay;
  std::u16string name = u"AI";
  int name_serial = 0;
  int last_inputs[6] = {0, 0, -1, -1, 0, 0};
  int last_class = 0;
  int win_w = 0, win_h = 0;
  DecodeGate gate;
};

// Runs `step` under the endpoint lock.
template <class F>
auto locked(ViewerEngine* v, F&& f) {
  decltype(f()) r{};
  with_endpoint_lock(v, [&] { r = f(); });
  return r;
}

bool end_display(ViewerEngine* v, uint64_t pass) {
  return locked(v, [&] { return view_end_for_display_failure(v, pass); });
}

// After a present: size, counters and the "size" event, only while the pass and session are current.
bool after_present(ViewerEngine* v, uint64_t pass, const RenderState& rs) {
  return locked(v, [&] {
    if (!pass_is_current(v->claim, pass, sess_current_id(v->endpoint))) return false;
    if (rs.new_picture) {
      const int w = rs.picture.width, h = rs.picture.height;
      v->host_w = w;
      v->host_h = h;
      ++v->frames_shown;
      v->last_shown_capture_us = rs.picture_capture_us;
      v->last_shown_us = clock_now_us();
      if ((w != v->reported_w || h != v->reported_h) && v->cfg.on_event) {
        v->reported_w = w;
        v->reported_h = h;
        char size[32];
        std::snprintf(size, sizeof size, "%dx%d", w, h);
        raise_event(v, "size", size);
      }
    }
    return true;
  });
}

}  // namespace

void view_render_thread(ViewerEngine* v) {
  pthread_setname_np(pthread_self(), kRenderThreadName);
  auto presenter = presenter_open();
  H264Decoder* dec = view_h264_decoder_open();
  const bool ok = dec != nullptr;
  if (!ok) {
    v->render_failed = 1;
    with_endpoint_lock(v, [&] { v->claim.picture_failed = 1; });
  } else {
    char line[96];
    std::snprintf(line, sizeof line, "the picture: %s decodes, %s draws", dec_where(dec), "CPU BGRA");
    log_print_wrap("view", line);
  }
  {
    std::lock_guard<std::mutex> l(v->ready_m);
    v->ready = 1;
  }
  v->ready_cv.notify_all();

  RenderState rs;
  ovl_state_init(rs.overlay);
  rs.usable = ok;
  while (!v->stop.load()) {
    v->render_wake.wait_ms(rs.last_class == 2 ? 16 : rs.last_class == 1 ? 33 : 50);
    if (v->stop.load()) break;
    std::deque<QueuedFrame> taken;
    {
      std::lock_guard<std::mutex> l(v->frame_lock);
      taken = v->frames.take_all();
    }
    uint64_t m = 0;
    const uint64_t pass = locked(v, [&] {
      const uint64_t p = pass_claim(v->claim, sess_current_id(v->endpoint));
      m = v->claim.session;
      return p;
    });
    if (pass == 0) continue;
    if (rs.have_picture && rs.picture_session != m) {
      cpu_picture_free(rs.picture);
      rs.have_picture = rs.new_picture = rs.presented = false;
    }
    bool redraw = rs.new_picture;
    if (v->repaint_wanted.exchange(false)) redraw = true;
    const uint64_t window = v->window ? window_id(*v->window) : 0;
    if (rs.usable) {
      const int r = locked(v, [&] {
        return budget_step(v->claim, v->budget, pass, sess_current_id(v->endpoint), clock_now_us(), kBudgetTick);
      });
      if (r == kBudgetSpent) {
        log_print_wrap("view", "the decoder did not produce a usable picture within its recovery budget");
        end_display(v, pass);
        rs.usable = false;
      } else if (window && presenter) {
        int ww = 0, wh = 0;
        if (presenter_window_size(*presenter, window, ww, wh)) {
          if (ww != rs.win_w || wh != rs.win_h) redraw = true;
          rs.win_w = ww;
          rs.win_h = wh;
        } else if (m != 0) {
          log_failure("display window", kFail);
          if (end_display(v, pass)) rs.usable = false;
        }
      }
    }
    if (rs.usable) {
      DecodeHooks hooks;
      hooks.budget = [&](int code, const QueuedFrame& f) {
        const uint64_t now = clock_now_us();
        return locked(v, [&] {
          const int a = budget_step(v->claim, v->budget, pass, sess_current_id(v->endpoint), now, code);
          if (a == kBudgetAskKeyFrame) sess_ask_key_frame(v->endpoint, f.session, f.frame);
          return a;
        });
      };
      hooks.ask_key_frame = [&](const QueuedFrame& f) { sess_ask_key_frame(v->endpoint, f.session, f.frame); };
      hooks.wait_for_key = [&] {
        std::lock_guard<std::mutex> l(v->frame_lock);
        v->frames.wait_for_key();
      };
      const DecodeOutcome out = decode_batch(dec, rs.gate, taken, m, hooks);
      if (out.spent) {
        log_print_wrap("view", "the decoder did not produce a usable picture within its recovery budget");
        end_display(v, pass);
        rs.usable = false;
      } else if (out.have_picture) {
        // Only the newest picture of the batch is shown, so only it is converted.
        const DecodedPicture& pic = out.picture;
        if (!cpu_picture_store(rs.picture, pic.nv12, pic.row_width, pic.rows_before_chroma, pic.display_w,
                               pic.display_h)) {
          log_failure("CPU picture", kOutOfMemory);
          if (end_display(v, pass)) rs.usable = false;
        } else {
          rs.have_picture = true;
          rs.picture_session = out.frame->session;
          rs.picture_capture_us = out.frame->capture_local_us;
          rs.new_picture = true;
          rs.presented = false;
          redraw = true;
        }
      }
    }
    taken.clear();

    // The overlay's inputs.
    const int active = v->agent_active.load(), strong = v->agent_strong.load();
    const int ax = v->agent_x.load(), ay = v->agent_y.load(), clicks = v->clicks.load();
    const int serial = v->name_serial.load();
    if (serial != rs.name_serial) {
      std::lock_guard<std::mutex> l(v->agent_lock);
      if (!v->agent.name.empty()) rs.name = v->agent.name;
      rs.name_serial = serial;
    }
    const double now_s = double(clock_now_us()) / 1e6;
    ovl_update(rs.overlay, active, strong, ax, ay, clicks, 0, now_s);
    const OverlayFrame frame = ovl_frame(rs.overlay, now_s);
    const int inputs[6] = {active, strong, ax, ay, clicks, serial};
    const bool visible = v->window && window_visible(*v->window);
    bool changed = false;
    for (int i = 0; i < 6; ++i) changed |= inputs[i] != rs.last_inputs[i];
    if (visible) {
      if (changed || frame.rate_class != 0 || rs.last_class != 0 || rs.undrawn) redraw = true;
      rs.last_class = frame.rate_class;
    } else {
      rs.last_class = 0;
    }
    for (int i = 0; i < 6; ++i) rs.last_inputs[i] = inputs[i];

    // Hidden (a tab behind another, the main window in the tray), the newest picture still counts as
    // the one shown: it is counted, its size told, and frame copies take it, so that an AI agent
    // works on in a tab nobody looks at. It is drawn once the window shows again.
    if (!visible && rs.usable && rs.new_picture && rs.have_picture &&
        rs.picture_session == locked(v, [&] { return sess_current_id(v->endpoint); })) {
      rs.presented = after_present(v, pass, rs);
      if (rs.presented) {
        rs.new_picture = false;
        rs.undrawn = true;
      }
    }

    if (rs.usable && redraw && rs.have_picture && visible && presenter && rs.win_w > 0 &&
        rs.picture_session == locked(v, [&] { return sess_current_id(v->endpoint); })) {
      // The canvas is drawn straight into the presenter's shared image.
      bool fresh = false;
      uint8_t* image = presenter_image(*presenter, rs.win_w, rs.win_h, &fresh);
      if (fresh) rs.picture.stale = true;
      uint8_t* canvas = image ? cpu_picture_canvas_into(rs.picture, rs.win_w, rs.win_h, image) : nullptr;
      int r = canvas ? 0 : -1;
      if (canvas) {
        ovl_draw_canvas(canvas, rs.win_w, rs.win_h, rs.picture.placed, rs.picture.width, rs.picture.height,
                        window_scale(*v->window), frame, rs.name);
        r = presenter_show(*presenter, window, rs.win_w, rs.win_h);
        // The overlay was drawn onto the canvas: rebuild it next time.
        if (frame.light > 0 || frame.pointer_shown || frame.ring_shown) rs.picture.stale = true;
      }
      if (r == 0) {
        rs.presented = after_present(v, pass, rs);
        if (rs.presented) {
          rs.new_picture = false;
          rs.undrawn = false;
          window_picture_shown(*v->window);
        }
      } else {
        log_failure("picture presentation", static_cast<unsigned long>(r));
        if (end_display(v, pass)) rs.usable = false;
      }
    }
    frame_copy_serve(v, pass, PresentedPicture{&rs.picture, rs.picture_session, rs.presented, rs.usable});
    with_endpoint_lock(v, [&] { pass_release(v->claim, pass); });
  }
  frame_copy_render_end(v);
  {
    std::lock_guard<std::mutex> l(v->frame_lock);
    v->frames.take_all();
  }
  dec_close(dec);
  presenter.reset();
  {
    std::lock_guard<std::mutex> l(v->ready_m);
    v->ready = 2;
  }
  v->ready_cv.notify_all();
}

}  // namespace kvx::viewer
