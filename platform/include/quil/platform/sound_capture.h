#pragma once
// Listening to what this computer plays: the default output's monitor, in the output's own format.
//
// The host's sound capture opens one `LoopbackCapture` per run. `format()` is the mix format the
// output runs at (no conversion on the way: the caller resamples); `next()` hands out the packets
// that are ready without waiting, each with its capture time counted in 48 kHz frames from the run's
// start (from the stream's own frame count, so the time is the device's clock, not the reader's).
// A failing `next()` means the device went away (its sink was removed, the server ended) or is no
// longer the default output (error() is then kDefaultOutputChanged): the run is over and the caller
// starts a new one on the then default output.
//
// Linux: a PulseAudio record stream on "<default sink>.monitor" with the sink's sample spec; the
// context follows the server's changes and notes when another sink becomes the default.
//
//   long err = 0;
//   auto cap = quil::sound::open_default_monitor(&err);
//   if (!cap || !handled(cap->format()) || cap->start() != 0) fail();
//   quil::sound::CapturePacket p;
//   while (cap->next(p) == 1) feed(p.data, p.frames, p.silent, p.time48);
#include <cstdint>
#include <memory>
#include <string>

namespace quil::sound {

// error() after a failing next() when the output listened to is no longer the default one.
constexpr long kDefaultOutputChanged = -2;

struct MixFormat {
  int rate = 0;
  int channels = 0;
  int is_float = 0;  // 32-bit floating point samples
  int bits = 0;      // bits per sample; 0 for a sample format we do not read
};

struct CapturePacket {
  const uint8_t* data = nullptr;  // frames × channels × bits/8 bytes, valid until the next call
  uint32_t frames = 0;
  int silent = 0;                 // the device reports the packet as silence (data may be null)
  int64_t time48 = 0;             // capture time of the first frame, 48 kHz frames
};

class LoopbackCapture {
 public:
  virtual ~LoopbackCapture() = default;
  virtual const MixFormat& format() const = 0;
  // Starts listening in format(); 0, or an error code (the system refused).
  virtual long start() = 0;
  // 1: a packet in `out`; 0: nothing ready now; -1: the device went away (error() says how).
  virtual int next(CapturePacket& out) = 0;
  virtual long error() const = 0;
};

// The default output's monitor, its format read but not yet listening; null with an error code when
// there is no output to listen to.
std::unique_ptr<LoopbackCapture> open_default_monitor(long* error);

}  // namespace quil::sound
