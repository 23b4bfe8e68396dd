#pragma once
// The H.264 encoder behind a narrow interface, so that the capture thread never sees the codec
// library and another encoder can be tried behind the same calls. The one built here is openh264 in
// its screen-content real-time mode: on text-like pictures it gave 4-8 dB more PSNR than a faster
// general encoder at the same rate. It takes NV12 (split into I420 at its door), one slice, one
// thread, IDR pictures only when asked, Constrained Baseline; every output is cleaned
// (access_unit.h). Used only by the capture thread.
//
// In its constant-rate mode the screen-content encoder codes an unchanged picture as skip frames
// whatever the rate, so sharpening frames would add nothing. While sharpening, its rate control runs
// in its timestamp mode instead: switching restarts the rate control, which then spends the raised
// rate on the still picture (a still 1080p text page gains 6-9 dB of luma PSNR over a sharpening run
// at 300 kbit/s, where it gained 0-1 dB). Moving content goes back to the constant-rate mode.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace quil::hostvideo {

struct EncodedFrame {
  std::vector<uint8_t> bytes;  // one cleaned access unit; empty when the encoder gave nothing
  bool key = false;
};

class VideoEncoder {
public:
  virtual ~VideoEncoder() = default;
  // Encodes one NV12 picture of the encoder's size. `key` asks for an IDR picture. 0 (the output,
  // possibly empty, in `out`) or -1.
  virtual int encode(const uint8_t* nv12, bool key, uint64_t capture_us, EncodedFrame* out) = 0;
  // A new target rate; ignored unless above 0.
  virtual void set_rate(int kbps) = 0;
  // The frames that follow sharpen a picture that holds still (on), or code moving content (off).
  virtual void set_sharpening(bool) {}
  virtual int rate_kbps() const = 0;
  virtual int width() const = 0;
  virtual int height() const = 0;
  virtual int frame_rate() const = 0;
  virtual bool is_hw() const { return false; }
  virtual const std::string& name() const = 0;
  // Filler bytes dropped from its outputs since the last call.
  virtual uint64_t filler_taken() = 0;
};

// Opens openh264 for w x h (even, at least 16 x 16) at `fps` and `kbps`; null on failure (logged
// under "enc"). The log line names the size, rate and mode.
std::unique_ptr<VideoEncoder> media_h264_encoder_open(int w, int h, int fps, int kbps);

}  // namespace quil::hostvideo
