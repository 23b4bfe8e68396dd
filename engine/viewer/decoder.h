#pragma once
// The H.264 decoder: openh264 on the CPU, one output per input (no delay). Its I420 output becomes the
// NV12 picture the render thread keeps: luma rows, then interleaved chroma rows, `row_width` bytes
// apart, the chroma after `rows_before_chroma` rows.
#include <cstdint>
#include <vector>

class ISVCDecoder;

namespace kvx::viewer {

struct DecodedPicture {
  int display_w = 0, display_h = 0;
  const uint8_t* nv12 = nullptr;
  int row_width = 0;
  int rows_before_chroma = 0;
};

struct H264Decoder {
  ISVCDecoder* dec = nullptr;
  std::vector<uint8_t> buffer;
};

// Null when openh264 cannot be had.
H264Decoder* view_h264_decoder_open();
// 1 a picture came, 0 no picture yet, -1 failure.
int dec_decode(H264Decoder* d, const uint8_t* data, uint64_t len, DecodedPicture& out);
void dec_close(H264Decoder* d);
const char* dec_where(const H264Decoder* d);

}  // namespace kvx::viewer
