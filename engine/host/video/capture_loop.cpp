#include "capture_loop.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "desktop_picture.h"
#include "fit.h"
#include "vlog.h"

namespace quil::hostvideo {

namespace {

constexpr uint64_t kMs = 1000;
constexpr double kQueueLimitMs = 120;

void note(CaptureLoop& loop, const char* tag, const char* format, ...) __attribute__((format(printf, 3, 4)));
void note(CaptureLoop& loop, const char* tag, const char* format, ...) {
  char line[1024];
  va_list ap;
  va_start(ap, format);
  std::vsnprintf(line, sizeof line, format, ap);
  va_end(ap);
  vlog(tag, "%s", line);
  if (loop.log.size() >= 64) loop.log.erase(loop.log.begin());
  loop.log.emplace_back(line);
}

void close_encoder(CaptureLoop& loop) { loop.encoder.reset(); }

bool crisp_active(const CaptureLoop& loop) {
  return loop.shared.crisp_on.load() != 0 && loop.encoder != nullptr && loop.cap.rotation == 0;
}

void end_sharpening(CaptureLoop& loop, const char* why) {
  Sharpening& s = loop.sharp;
  if (!s.sizes.empty() && s.log_lines < 5) {
    ++s.log_lines;
    note(loop, "video", "sharpened a still picture at %d kbit/s %d ms after it held still, %s: %s KB", s.rate,
         s.hold_ms, why, s.sizes.c_str());
  }
  s.sizes.clear();
  s.frames = 0;
  s.frames_left = 0;
  s.adding = false;
}

// The CRISP step, lane active only.
void crisp_pass(CaptureLoop& loop, uint64_t now) {
  if (!crisp_active(loop)) return;
  std::string line;
  if (!cap_crisp_init(loop.crisp, loop.video_w, loop.video_h, loop.frame_counter, now, &line)) return;
  if (!line.empty()) note(loop, "video", "%s", line.c_str());
  const bool reset = loop.shared.crisp_reset.exchange(0) != 0;
  const bool pending = !loop.cap.changed.rects.empty() || loop.cap.changed.everything;
  crisp_step(loop.crisp, loop.link, reset, pending, loop.cap.has_picture ? loop.cap.frame.data() : nullptr,
             loop.cap.width, loop.cap.height, loop.video_w, loop.video_h, loop.frame_counter, now);
}

// Some tile changed, is not in flight and changed at least 150 ms ago: the lane, not sharpening, is
// about to make it sharp.
bool crisp_busy(const CaptureLoop& loop, uint64_t now) {
  // Until a frame has told the viewer to drop every overlay the lane can send nothing: holding back
  // the sharpening frame that would carry that list would stall the lane for 3 s.
  if (!loop.crisp.has_grid || loop.crisp.drop_all) return false;
  if (loop.crisp.message_in_flight != 0) return true;
  for (const auto& t : loop.crisp.grid.tiles)
    if (t.change_version != t.sent_version && t.in_flight == 0 && now - t.change_time >= 150 * kMs) return true;
  return false;
}

void statistics(CaptureLoop& loop, uint64_t now) {
  if (!loop.stats_started) {
    loop.stats_started = true;
    loop.last_stats = now;
    return;
  }
  if (now - loop.last_stats <= 2'000 * kMs) return;
  const VideoStats& s = loop.stats;
  const double n = s.frames ? double(s.frames) : 1.0;
  char crisp[200] = "";
  if (crisp_active(loop))
    std::snprintf(crisp, sizeof crisp, "; crisp %u tiles (%.1f KB), %u photos, %u drawn again as they were, %d of %d done",
                  loop.crisp.tiles_sent, double(loop.crisp.bytes_sent) / 1024, loop.crisp.photos, loop.crisp.drawn_again,
                  loop.crisp.done_tiles(), loop.crisp.grid.count());
  note(loop, "video",
       "2 s: %u frames sent (%u key, %u sharpening a still picture, %.1f KB), %u skipped for the queue (now %.0f ms), "
       "%u gave nothing; encoding %.1f ms, %.1f KB a frame, %.1f KB of filling dropped; %ld kbit/s; %dx%d; %s%s",
       s.frames, s.keys, s.sharpening, double(s.sharp_bytes) / 1024, s.skipped, loop.link.send_backlog_ms(), s.nothing,
       s.frames ? s.encode_ms / n : 0.0, s.frames ? double(s.bytes) / 1024 / n : 0.0,
       s.frames ? double(s.filler) / 1024 / n : 0.0, long(loop.shared.rate_kbps.load()), loop.video_w, loop.video_h,
       loop.encoder ? loop.encoder->name().c_str() : "", crisp);
  loop.stats = VideoStats{};
  loop.crisp.tiles_sent = loop.crisp.photos = loop.crisp.drawn_again = 0;
  loop.crisp.bytes_sent = 0;
  loop.last_stats = now;
}

void front_window_check(CaptureLoop& loop, uint64_t now) {
  const bool recheck = loop.shared.front_recheck.exchange(0) != 0;
  if (!recheck && now - loop.last_front_check < 500 * kMs) return;
  loop.last_front_check = now;
  bool elevated = false;
  std::string program;
  const uint64_t w = loop.hooks.front_window(&elevated, &program);
  if (w == loop.front && !recheck && loop.front_known) return;
  loop.front = w;
  if (loop.front_known && !recheck && elevated == loop.front_elevated && program == loop.front_program) return;
  loop.front_known = true;
  loop.front_elevated = elevated;
  loop.front_program = program;
  note(loop, "host", "in front: %s",
       !program.empty() ? program.c_str() : elevated ? "an administrator's window" : "a window that takes input");
  const std::string value = elevated ? "1 " + program : "0";
  loop.link.send_control("elevated", value.c_str());
}

void cursor_step(CaptureLoop& loop) {
  if (loop.shared.cursor_changed.load() == 0) return;
  std::vector<uint8_t> shape;
  bool showing = false;
  const bool have = loop.hooks.cursor_shape(&shape, &showing);
  int rc = 0;
  if (!showing) {
    static const uint8_t hidden[8] = {};
    rc = loop.link.send_blob_ex(kBlobCursor, hidden, sizeof hidden, nullptr);
  } else if (have && !shape.empty()) {
    rc = loop.link.send_blob_ex(kBlobCursor, shape.data(), shape.size(), nullptr);
  }
  if (rc != -2) loop.shared.cursor_changed.store(0);
}

// The encoder's NV12 input: unscaled, only what changed since the last conversion is converted again
// (the changed rectangles stay listed until a frame covering them is sent).
void convert_picture(CaptureLoop& loop) {
  const CaptureState& cap = loop.cap;
  const bool same = loop.video_w == cap.width && loop.video_h == cap.height;
  if (!same || !loop.nv12_current || cap.changed.everything) {
    media::cpu_bgra_to_nv12(&loop.convert, cap.frame.data(), cap.width, cap.height, loop.nv12.data(), loop.video_w,
                            loop.video_h);
    loop.nv12_current = same;
    return;
  }
  for (const CaptureRect& r : cap.changed.rects)
    media::bgra_to_nv12_region(cap.frame.data(), size_t(cap.width) * 4, cap.width, cap.height, loop.nv12.data(), r.left,
                               r.top, r.right, r.bottom);
}

}  // namespace

int sharpening_frames(int w, int h, int rate_kbps, int fps) {
  const int64_t rate = std::min<int64_t>(4 * int64_t(rate_kbps > 0 ? rate_kbps : 1000), 40'000);
  const int64_t share = rate * 1000 / std::max(fps, 1);
  const int64_t bits = int64_t(w) * 3 * h;
  int64_t frames = share > 0 ? (bits + share - 1) / share : 0;
  frames = std::max<int64_t>(frames, 4);
  frames = std::min<int64_t>(frames, 3 * fps / 4);
  return int(frames);
}

void capture_close(CaptureLoop& loop) {
  close_encoder(loop);
  cap_screen_close(loop.cap, loop.source);
}

void host_send_wallpaper(CaptureLoop& loop) {
  HostVideoShared& sh = loop.shared;
  if (loop.wallpaper_in_flight != 0) {
    const int state = loop.link.blob_state(loop.wallpaper_in_flight);
    if (state == 0) return;
    loop.wallpaper_in_flight = 0;
    if (state == 1) {
      sh.wallpaper_sent.store(1);
      sh.wallpaper_wanted.store(0);
      return;
    }
    // Replaced by a text or given up: it goes again while it is wanted.
  }
  if (sh.wallpaper_wanted.load() == 0) return;
  if (sh.wallpaper_sent.load() != 0) {
    sh.wallpaper_wanted.store(0);  // one picture per session
    return;
  }
  if (!loop.wallpaper_painted) {
    loop.wallpaper_painted = true;
    std::string line;
    loop.wallpaper = desktop_background_picture(loop.source, &line);
    note(loop, "host", "%s", line.c_str());
  }
  if (loop.wallpaper.empty()) {
    sh.wallpaper_wanted.store(0);
    return;
  }
  uint32_t number = 0;
  const int rc = loop.link.send_blob_ex(kBlobWallpaper, loop.wallpaper.data(), loop.wallpaper.size(), &number);
  if (rc == 0) {
    loop.wallpaper_in_flight = number;
  } else if (rc != -2) {
    sh.wallpaper_wanted.store(0);  // no session
  }
  // Busy (-2): still wanted, tried again on the next pass.
}

namespace {

// Frames the pacing allows now: the credit left at the last encode plus what has built up since, at
// most kPaceBurst.
double pacing_credit(const CaptureLoop& loop, uint64_t now, uint64_t interval) {
  if (loop.last_encode_start == 0) return kPaceBurst;
  return std::min(kPaceBurst, loop.pace_credit + double(now - loop.last_encode_start) / double(interval));
}

// How long a change must wait before it may be encoded (0: now). The frame rate holds on average,
// but a change is taken as soon as it comes when the credit allows, not on the next tick of a fixed
// clock: with a screen that changes at the frame rate itself, a fixed tick made every frame wait for
// up to a whole interval. Two encodes start at least half an interval apart.
uint64_t pacing_wait_us(const CaptureLoop& loop, uint64_t now, uint64_t interval) {
  if (loop.last_encode_start == 0) return 0;
  const uint64_t since = now - loop.last_encode_start;
  uint64_t wait = since < interval / 2 ? interval / 2 - since : 0;
  const double credit = pacing_credit(loop, now, interval);
  if (credit < 1) wait = std::max(wait, uint64_t((1 - credit) * double(interval)) + 1);
  return wait;
}

}  // namespace

StepResult capture_step(CaptureLoop& loop, uint64_t now) {
  HostVideoShared& sh = loop.shared;
  // 1-2. No session, or the viewer's app in the background: nothing open, wait for a change.
  if (sh.session_up.load() == 0) {
    if (loop.was_up) {
      loop.was_up = false;
      loop.wallpaper_in_flight = 0;
    }
    capture_close(loop);
    loop.crisp.free();
    return {1000};
  }
  if (!loop.was_up) {
    loop.was_up = true;
    loop.last_caps = 0;
    loop.wallpaper_in_flight = 0;
  }
  // A lane switched off misses the changes made meanwhile: switched on again, it starts from a fresh grid.
  if (sh.crisp_on.load() == 0 && loop.crisp.has_grid) loop.crisp.free();
  if (sh.video_paused.load() != 0) {
    capture_close(loop);
    return {1000};
  }
  // 3-6. The pointer, the window in front, the pointer's shape, the desktop picture.
  loop.hooks.pointer_step();
  front_window_check(loop, now);
  cursor_step(loop);
  host_send_wallpaper(loop);

  // 7. Open the capture.
  if (!loop.cap.open) {
    if (now < loop.retry_at) return {100};
    OpenReport rep;
    if (cap_screen_open(loop.cap, loop.source, sh.display.load(), &rep) != 0) {
      note(loop, "host", "no screen to capture");
      loop.retry_at = now + 2'000 * kMs;
      return {0};
    }
    note(loop, "host", "%s", rep.log_line.c_str());
    sh.display.store(rep.display);
    sh.monitor_count.store(rep.monitor_count);
    sh.origin_x.store(loop.cap.rect.left);
    sh.origin_y.store(loop.cap.rect.top);
    sh.picture_width.store(loop.cap.width);
    sh.picture_height.store(loop.cap.height);
    loop.hooks.send_displays();
    sh.key_frame_wanted.store(1);
  }
  // 9. Another display: everything closes, the next pass opens it.
  if (sh.display_changed.exchange(0) != 0) {
    capture_close(loop);
    return {0};
  }
  // 11. Pacing.
  const uint64_t interval = 1'000'000 / uint64_t(std::max(loop.frame_rate, 1));
  if (const uint64_t wait = pacing_wait_us(loop, now, interval); wait > 0)
    return {int(std::max<uint64_t>((wait + kMs - 1) / kMs, 1))};

  // 12. Grab.
  const int got = cap_screen_grab(loop.cap, loop.source, int(interval / kMs));
  if (got < 0) {
    if (loop.source.lost()) loop.hooks.display_lost();
    capture_close(loop);
    return {200};
  }
  const bool fresh = got == 1;
  // The frame's capture time: when its picture was taken, not when this pass began.
  const uint64_t grabbed = loop.clock ? loop.clock() : now;
  if (fresh) {
    loop.last_picture_change = now;
    loop.sharp.changed_area += loop.cap.changed_area;
    if (loop.sharp.frames_left > 0) end_sharpening(loop, "the screen moved");
  }
  // 13. Key frame.
  bool key = sh.key_frame_wanted.exchange(0) != 0;
  // 14. The viewer's picture area.
  const uint32_t count = sh.view_count.load();
  if (count != loop.seen_view_count &&
      (sh.view_burst.load() == 0 || now - sh.view_time.load() >= 200 * kMs)) {
    loop.seen_view_count = count;
    const uint32_t view = sh.view_size.load();
    if (view != loop.used_view_size) {
      loop.used_view_size = view;
      if (loop.encoder) {
        int cw = loop.video_w, ch = loop.video_h;
        video_fit_size(loop.cap.width, loop.cap.height, sh.max_width, int(view >> 16), int(view & 0xffff), &cw, &ch);
        if (cw != loop.video_w || ch != loop.video_h) key = true;
      }
    }
  }
  // 15. A frame held back for the queue goes when the queue is short again.
  const bool resend = !fresh && loop.skipped_for_queue && loop.link.send_backlog_ms() <= kQueueLimitMs;
  // 16. Nothing new: sharpen a picture that holds still, or let the CRISP lane work.
  bool sharpen = false;
  if (!fresh && !key) {
    const bool lane_first = crisp_active(loop) && now - loop.last_picture_change < 3'000'000 && crisp_busy(loop, now);
    if (!lane_first) {
      Sharpening& s = loop.sharp;
      if (s.frames_left > 0) {
        sharpen = true;
      } else if (s.armed && loop.encoder && now - loop.last_picture_change >= 150 * kMs) {
        s.armed = false;
        s.frames_left = sharpening_frames(loop.video_w, loop.video_h, sh.rate_kbps.load(), loop.frame_rate);
        s.hold_ms = int((now - loop.last_picture_change) / kMs);
        sharpen = s.frames_left > 0;
      }
    }
    crisp_pass(loop, now);
  }
  // A lane switched on over a still picture waits for a frame that tells the viewer to drop every
  // overlay; with no sharpening on its way to carry that list, a frame of the still picture does.
  const bool carry_drop = !fresh && !key && !sharpen && crisp_active(loop) && loop.crisp.has_grid &&
                          loop.crisp.drop_all && !loop.sharp.armed && loop.sharp.frames_left <= 0;
  // 17. Encode only with something to encode, and a picture.
  if (!fresh && !key && !sharpen && !resend && !carry_drop) return {0};
  if (!loop.cap.has_picture) {
    if (key) sh.key_frame_wanted.store(1);
    return {0};
  }
  // 18. Video size and encoder.
  {
    int cw = loop.encoder ? loop.video_w : 0, ch = loop.encoder ? loop.video_h : 0;
    const uint32_t view = loop.used_view_size;
    video_fit_size(loop.cap.width, loop.cap.height, sh.max_width, int(view >> 16), int(view & 0xffff), &cw, &ch);
    if (!loop.encoder || cw != loop.video_w || ch != loop.video_h || loop.new_encoder) {
      close_encoder(loop);
      loop.sharp.sizes.clear();
      loop.sharp.frames_left = 0;
      loop.sharp.frames = 0;
      loop.sharp.log_lines = 0;
      loop.nv12.assign(media::nv12_size(cw, ch), 0);
      loop.nv12_current = false;
      loop.encoder = loop.open_encoder(cw, ch, 30, sh.rate_kbps.load());
      if (!loop.encoder) {
        loop.new_encoder = false;
        if (key) sh.key_frame_wanted.store(1);
        return {1000};
      }
      loop.video_w = cw, loop.video_h = ch;
      sh.video_width.store(cw);
      sh.video_height.store(ch);
      loop.frame_rate = loop.encoder->frame_rate();
      key = true;
      loop.new_encoder = false;
      sharpen = false;
    }
  }
  // 19. Rate (four times as much, up to 40 Mbit/s, while sharpening).
  sh.rate_changed.exchange(0);
  int rate = sh.rate_kbps.load();
  if (sharpen) rate = std::min(4 * rate, 40'000);
  if (rate != loop.encoder->rate_kbps()) loop.encoder->set_rate(rate);
  loop.encoder->set_sharpening(sharpen);
  // 20. Statistics.
  statistics(loop, now);
  // 21. A long queue holds back every frame but key frames.
  if (!key && loop.link.send_backlog_ms() > kQueueLimitMs) {
    ++loop.stats.skipped;
    if (!sharpen) loop.skipped_for_queue = true;
    return {0};
  }
  // 22. Capabilities again every 5 s.
  if (loop.last_caps == 0 || now - loop.last_caps >= 5'000 * kMs) {
    loop.last_caps = now;
    loop.hooks.send_capabilities();
  }
  // 23-24. Encode (the CPU path: convert, then the software encoder).
  loop.pace_credit = pacing_credit(loop, now, interval) - 1;
  loop.last_encode_start = now;
  const auto t0 = std::chrono::steady_clock::now();
  convert_picture(loop);
  const int result = loop.encoder->encode(loop.nv12.data(), key, grabbed, &loop.out);
  // 25.
  loop.stats.encode_ms += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  if (key) loop.watchdog = 1;
  loop.stats.filler += loop.encoder->filler_taken();
  const size_t size = loop.out.bytes.size();
  // 26. Sharpening bookkeeping.
  Sharpening& s = loop.sharp;
  if (sharpen) {
    s.rate = rate;
    loop.stats.sharp_bytes += size;
    ++loop.stats.sharpening;
    ++s.frames;
    char kb[24];
    std::snprintf(kb, sizeof kb, "%s%.1f", s.sizes.empty() ? "" : " ", double(size) / 1024);
    if (s.sizes.size() + 12 < 200) s.sizes += kb;
    --s.frames_left;
    // The encoder's rate control starts the run from the moving picture's coarse steps and spends more
    // frame by frame: small frames before one has reached a quarter of a frame's share are its start,
    // not the end.
    const double share = double(rate) * 1000 / loop.frame_rate;
    if (double(size) * 8 >= share / 4) s.adding = true;
    if (s.frames >= 3 && size > 0 && double(size) * 8 < share / 16 && s.adding)
      end_sharpening(loop, "nothing left to add");
    else if (s.frames_left <= 0)
      end_sharpening(loop, "all its frames");
  } else if (key || loop.out.key || s.changed_area >= double(loop.cap.width) * loop.cap.height / 100) {
    s.armed = true;
    s.changed_area = 0;
  }
  // 27. Send.
  if (result >= 0 && size > 0) {
    std::vector<uint8_t> prefix;
    const uint32_t number = loop.frame_counter + 1;
    if (crisp_active(loop) && loop.crisp.has_grid)
      crisp_invalidate(loop.crisp, loop.cap.changed, loop.cap.frame.data(), loop.cap.width, loop.cap.height,
                       loop.video_w, loop.video_h, number, now, &prefix);
    loop.cap.changed.clear();
    const uint8_t* data = loop.out.bytes.data();
    size_t total = size;
    if (!prefix.empty()) {
      loop.framed.assign(prefix.begin(), prefix.end());
      loop.framed.insert(loop.framed.end(), loop.out.bytes.begin(), loop.out.bytes.end());
      data = loop.framed.data();
      total = loop.framed.size();
    }
    const uint8_t flags = uint8_t((loop.out.key ? kFrameKey : 0) | (prefix.empty() ? 0 : kFrameTiles));
    loop.link.send_video_frame(data, total, number, flags, grabbed);
    loop.frame_counter = number;
    ++loop.stats.frames;
    loop.stats.bytes += total;
    loop.skipped_for_queue = false;
    if (loop.out.key) {
      ++loop.stats.keys;
      loop.watchdog = 0;
    } else if (loop.watchdog > 0 && --loop.watchdog == 0) {
      note(loop, "host", "the encoder gave no key frame when asked: a new encoder");
      loop.new_encoder = true;
      sh.key_frame_wanted.store(1);
    }
  } else {
    // 28.
    ++loop.stats.nothing;
    if (key) sh.key_frame_wanted.store(1);
  }
  // 29.
  crisp_pass(loop, now);
  return {0};
}

}  // namespace quil::hostvideo
