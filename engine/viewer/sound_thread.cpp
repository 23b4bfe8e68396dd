// The sound thread: a PulseAudio playback stream (48 kHz, 16-bit stereo, a 30 ms buffer) fed from
// the playout buffer. The blocking write paces the loop at the device's clock.
#include <pulse/error.h>
#include <pulse/simple.h>

#include <cstdio>

#include "playout.h"
#include "viewer_internal.h"

namespace kvx::viewer {

void view_sound_thread(ViewerEngine* v) {
  pa_sample_spec spec{};
  spec.format = PA_SAMPLE_S16LE;
  spec.rate = 48000;
  spec.channels = 2;
  pa_buffer_attr attr{};
  attr.maxlength = uint32_t(-1);
  attr.tlength = 48000 * 4 * 30 / 1000;  // 30 ms
  attr.prebuf = uint32_t(-1);
  attr.minreq = uint32_t(-1);
  attr.fragsize = uint32_t(-1);
  int err = 0;
  pa_simple* s = pa_simple_new(nullptr, "quilmar", PA_STREAM_PLAYBACK, nullptr, "remote sound", &spec, nullptr,
                               &attr, &err);
  if (!s) {
    char line[96];
    std::snprintf(line, sizeof line, "no sound output here (0x%08lx)", static_cast<unsigned long>(err));
    log_print_wrap("sound", line);
    return;
  }
  int16_t block[kBlockFrames * 2];
  while (!v->sound_stop.load()) {
    playout_fill(*v->playout, block, kBlockFrames, clock_now_us());
    if (pa_simple_write(s, block, sizeof block, &err) < 0) {
      char line[96];
      std::snprintf(line, sizeof line, "no sound output here (0x%08lx)", static_cast<unsigned long>(err));
      log_print_wrap("sound", line);
      break;
    }
  }
  pa_simple_free(s);
}

}  // namespace kvx::viewer
