#include "sound_capture.h"

#include <chrono>
#include <cstdarg>
#include <cstdio>

#include "sound_encoder.h"

namespace kvx::sound {
namespace {

void sound_log(const char* format, ...) __attribute__((format(printf, 1, 2)));
void sound_log(const char* format, ...) {
  char line[256];
  va_list ap;
  va_start(ap, format);
  std::vsnprintf(line, sizeof line, format, ap);
  va_end(ap);
  log_print_wrap("sound", line);
}

// Waits `ms`, cut short when stop is set.
void pause(SoundCapture* s, int ms) {
  std::unique_lock<std::mutex> l(s->wait_lock);
  s->wake.wait_for(l, std::chrono::milliseconds(ms), [s] { return s->stop.load() != 0; });
}

void send_packet(void* user, const uint8_t* packet, size_t len, uint32_t sequence) {
  auto* s = static_cast<SoundCapture*>(user);
  if (s->seams.send) {
    s->seams.send(packet, len, sequence);
  } else if (s->endpoint) {
    // Refused packets (no session, too large) are dropped without notice.
    sess_send_audio(s->endpoint, packet, len, sequence, s->seams.clock());
  }
}

}  // namespace

SoundCapture* media_audio_create(Endpoint* ep) { return media_audio_create_with(ep, SoundSeams{}); }

SoundCapture* media_audio_create_with(Endpoint* ep, SoundSeams seams) {
  auto* s = new (std::nothrow) SoundCapture();
  if (!s) return nullptr;
  s->endpoint = ep;
  s->seams = std::move(seams);
  try {
    s->thread = std::thread([s] { media_audio_capture_thread(s); });
  } catch (...) {
    delete s;
    return nullptr;
  }
  return s;
}

int media_audio_destroy(SoundCapture* s) {
  if (!s) return 0;
  if (s->thread.joinable() && s->thread.get_id() == std::this_thread::get_id()) return -1;
  {
    std::lock_guard<std::mutex> l(s->wait_lock);
    s->stop.store(1);
  }
  s->wake.notify_all();
  if (s->thread.joinable()) s->thread.join();
  delete s;
  return 0;
}

void media_audio_set_active(SoundCapture* s, int on) {
  if (!s) return;
  {
    std::lock_guard<std::mutex> l(s->wait_lock);
    s->wanted.store(on ? 1 : 0);
  }
  s->wake.notify_all();
}

int media_audio_capture_thread(SoundCapture* s) {
  while (!s->stop.load()) {
    if (!s->wanted.load()) {
      std::unique_lock<std::mutex> l(s->wait_lock);
      s->wake.wait_for(l, std::chrono::milliseconds(s->seams.idle_ms),
                       [s] { return s->stop.load() != 0 || s->wanted.load() != 0; });
      continue;
    }
    s->in_run.store(1);
    const int rc = media_audio_capture_open(s);
    s->in_run.store(0);
    if (rc == -1) {
      for (int i = 0; i < 20 && !s->stop.load(); ++i) pause(s, s->seams.idle_ms);
    }
  }
  return 0;
}

int media_audio_capture_open(SoundCapture* s) {
  s->runs.fetch_add(1);
  int opus_error = 0;
  // The format is known only once the device is open; the encoder is made first as the run's order
  // says, with its format filled in below.
  SoundEncoder* e = sound_encoder_create(0, 0, 0, 0, &opus_error);
  if (!e) {
    sound_log("no Opus encoder (%d)", opus_error);
    return -1;
  }
  long err = 0;
  std::unique_ptr<quil::sound::LoopbackCapture> cap = s->seams.open ? s->seams.open(&err) : nullptr;
  if (!cap) {
    sound_log("no output device to listen to (0x%08lx)", static_cast<unsigned long>(err));
    sound_encoder_free(e);
    return -1;
  }
  const quil::sound::MixFormat f = cap->format();
  e->rate = f.rate;
  e->channels = f.channels;
  e->is_float = f.is_float;
  e->bits = f.bits;
  if (!sound_format_handled(f.rate, f.channels, f.is_float, f.bits)) {
    sound_log("a format not handled here: %d Hz, %d channels, %d bits", f.rate, f.channels, f.bits);
    sound_encoder_free(e);
    return -1;
  }
  err = cap->start();
  if (err != 0) {
    // The log says the system this really runs on: whoever reads it looks for the fault there.
    sound_log("the sound server does not let us listen (0x%08lx)", static_cast<unsigned long>(err));
    sound_encoder_free(e);
    return -1;
  }
  sound_log("what this computer plays goes to the viewer: %d Hz, %d channels, %s", f.rate, f.channels,
            f.is_float ? "float" : "integer");
  const SoundSink sink{s, send_packet};
  int result = 0;
  while (!s->stop.load() && s->wanted.load()) {
    pause(s, s->seams.poll_ms);
    quil::sound::CapturePacket p;
    int rc;
    while ((rc = cap->next(p)) == 1) sound_feed(*e, p.data, p.frames, p.silent, p.time48, sink);
    if (rc < 0 && cap->error() == quil::sound::kDefaultOutputChanged) {
      // Not a failure: the next run starts at once on the new default output.
      sound_log("another output is the default now: listening to it");
      break;
    }
    if (rc < 0) {
      sound_log("the output device went (0x%08lx): listening again", static_cast<unsigned long>(cap->error()));
      result = -1;
      break;
    }
  }
  cap.reset();
  sound_encoder_free(e);
  return result;
}

}  // namespace kvx::sound
