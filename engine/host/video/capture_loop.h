#pragma once
// The host's capture thread as a step function. Each call of `capture_step` is one pass of the
// video loop: it takes a picture, decides whether a frame is to be encoded (a new picture, a key
// frame wanted, a frame held back for the queue, or sharpening a picture that holds still), keeps the
// encoder matched to the video size and rate, encodes, puts the CRISP drop list in front when tiles
// must go, and sends the frame. Between frames it runs the CRISP lane. On the side it sends the
// pointer's shape, answers "wallpaper?", repeats the capabilities every 5 s and logs a statistics
// line every 2 s.
//
// All it needs from outside comes in through three seams, so tests run it under a test clock with a
// scripted capture source, a fake session and a fake encoder:
//   - `HostVideoShared`: the flags the host object's other threads set (session up, key frame wanted,
//     rate, view size, display, CRISP, cursor, wallpaper) and the sizes this thread publishes;
//   - `VideoLink`: the session (frames, blobs, control messages, the send backlog);
//   - `HostVideoHooks`: the host's own steps this loop calls (capabilities, displays, the pointer
//     step, the window in front).
//
//   CaptureLoop loop(shared, link, hooks, source, media_h264_encoder_open);
//   while (!shared.stopping) {
//     const StepResult r = capture_step(loop, clock_now_us());
//     if (r.wait_ms > 0) wake_event.wait_for(r.wait_ms);   // set by anything the capture must see
//   }
//
// Only the capture thread calls capture_step; the shared flags are atomics.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "capture.h"
#include "crisp.h"
#include "encoder.h"
#include "quil/media/colour.h"

namespace quil::hostvideo {

constexpr uint32_t kBlobWallpaper = 2;
constexpr uint32_t kBlobCursor = 3;
constexpr uint8_t kFrameKey = 1;
constexpr uint8_t kFrameTiles = 8;

// Flags and values that cross threads. The host object owns one and its control dispatcher and
// callbacks write it; the capture thread reads and takes them.
struct HostVideoShared {
  std::atomic<int> session_up{0};
  std::atomic<int> video_paused{0};
  std::atomic<int> stopping{0};
  std::atomic<int> key_frame_wanted{0};
  std::atomic<int> rate_kbps{3000};
  std::atomic<int> rate_changed{0};
  std::atomic<uint32_t> view_size{0};   // width << 16 | height, 0 unknown
  std::atomic<uint32_t> view_count{0};  // counted up at every change
  std::atomic<int> view_burst{0};       // two sizes came within 200 ms
  std::atomic<uint64_t> view_time{0};
  std::atomic<int> display{0};          // -1 all
  std::atomic<int> display_changed{0};
  std::atomic<int> crisp_on{0};
  std::atomic<int> crisp_reset{0};
  std::atomic<int> cursor_changed{0};
  std::atomic<int> wallpaper_wanted{0};
  std::atomic<int> wallpaper_sent{0};
  std::atomic<int> front_recheck{0};
  int max_width = 1920;  // from the host configuration; 0 or less means 1920

  // Published by the capture thread (input mapping, "displays", inspection).
  std::atomic<int> picture_width{0}, picture_height{0};
  std::atomic<int> video_width{0}, video_height{0};
  std::atomic<int> origin_x{0}, origin_y{0};
  std::atomic<int> monitor_count{0};
};

// The session as the capture thread reaches it (the real one calls the engine's sess_ functions).
class VideoLink : public CrispLink {
public:
  virtual int send_video_frame(const uint8_t* data, size_t size, uint32_t frame, uint8_t flags, uint64_t capture_us) = 0;
  virtual double send_backlog_ms() = 0;
  virtual void send_control(const char* name, const char* value) = 0;
};

// The host's own steps the loop calls.
class HostVideoHooks {
public:
  virtual ~HostVideoHooks() = default;
  virtual void send_capabilities() = 0;
  // "displays" with the published monitor count and shown display.
  virtual void send_displays() = 0;
  // The pointer step: reads the pointer and, with a new shape, stores it and raises cursor_changed.
  virtual void pointer_step() {}
  // The stored pointer shape (blob kind 3 bytes) and whether the pointer shows.
  virtual bool cursor_shape(std::vector<uint8_t>* shape, bool* showing) = 0;
  // The window in front: an id (0 none), whether it runs elevated and its program name.
  virtual uint64_t front_window(bool* elevated, std::string* program) {
    (void)elevated, (void)program;
    return 0;
  }
  // The capture's window system went away: the session cannot go on.
  virtual void display_lost() {}
};

using EncoderOpen = std::function<std::unique_ptr<VideoEncoder>(int w, int h, int fps, int kbps)>;

struct StepResult {
  int wait_ms = 0;  // wait this long on the wake event before the next pass (0: go on at once)
};

// Sharpening a picture that holds still: extra frames at a higher rate until the encoder has
// nothing left to add.
struct Sharpening {
  double changed_area = 0;  // accumulated since the last arming
  bool armed = false;
  int frames_left = 0;
  int frames = 0;           // sharpening frames sent in this sharpening
  bool adding = false;      // one of them reached a quarter of a frame's share: the encoder adds
  int rate = 0;             // kbit/s in force
  int hold_ms = 0;
  std::string sizes;        // "%.1f" KB of each frame
  int log_lines = 0;        // at most 5 between two encoder replacements
};

struct VideoStats {
  uint32_t frames = 0, keys = 0, sharpening = 0, skipped = 0, nothing = 0;
  uint64_t sharp_bytes = 0, bytes = 0, filler = 0;
  double encode_ms = 0;
};

struct CaptureLoop {
  CaptureLoop(HostVideoShared& s, VideoLink& l, HostVideoHooks& h, CaptureSource& src, EncoderOpen open)
      : shared(s), link(l), hooks(h), source(src), open_encoder(std::move(open)) {}

  HostVideoShared& shared;
  VideoLink& link;
  HostVideoHooks& hooks;
  CaptureSource& source;
  EncoderOpen open_encoder;
  // Read again once the grab has returned: the grab may wait up to a frame interval for the screen
  // to change, so the pass's own time can be that much earlier than the picture. Empty: the pass's time.
  std::function<uint64_t()> clock;

  CaptureState cap;
  std::unique_ptr<VideoEncoder> encoder;
  int frame_rate = 30;
  int video_w = 0, video_h = 0;
  uint32_t frame_counter = 0;  // number of the last frame sent, from 1 per host start
  std::vector<uint8_t> nv12;
  bool nv12_current = false;  // holds the picture as of the last conversion (unscaled only)
  media::ConvertBuffers convert;
  EncodedFrame out;
  std::vector<uint8_t> framed;  // prefix + access unit

  bool was_up = false;
  uint64_t retry_at = 0;
  uint64_t last_encode_start = 0, last_picture_change = 0, last_caps = 0, last_stats = 0, last_front_check = 0;
  double pace_credit = 0;  // frames the pacing allowed beyond the last encode, at its start (capture_loop.cpp)
  bool stats_started = false;
  uint64_t front = 0;
  bool front_elevated = false;
  std::string front_program;
  bool front_known = false;
  bool new_encoder = false;
  int watchdog = 0;
  bool skipped_for_queue = false;
  uint32_t seen_view_count = 0;
  uint32_t used_view_size = 0;
  Sharpening sharp;
  VideoStats stats;
  CrispLane crisp;
  std::vector<uint8_t> wallpaper;  // kept for the host's life
  bool wallpaper_painted = false;
  uint32_t wallpaper_in_flight = 0;
  std::vector<std::string> log;  // lines also go to the engine log; tests read the last ones
};

StepResult capture_step(CaptureLoop& loop, uint64_t now);

// Pacing: up to this many frames of credit build up while the screen holds still.
constexpr double kPaceBurst = 2;

// Closes the encoder and the capture (thread end, failures).
void capture_close(CaptureLoop& loop);

// Answers "wallpaper?" (the capture thread calls it on every pass). The picture counts as sent only
// once the session says the message was delivered: a text message may replace it in flight.
void host_send_wallpaper(CaptureLoop& loop);

// The frames a sharpening gets: ceil(w x 3 x h / (min(4 x rate, 40000) x 1000 / fps)), 4 .. 3 x fps / 4.
int sharpening_frames(int w, int h, int rate_kbps, int fps);

}  // namespace quil::hostvideo
