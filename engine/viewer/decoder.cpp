#include "decoder.h"

#include <wels/codec_api.h>

#include <cstdio>
#include <cstring>

#include "korvex/engine.h"

namespace kvx::viewer {

H264Decoder* view_h264_decoder_open() {
  ISVCDecoder* dec = nullptr;
  if (WelsCreateDecoder(&dec) != 0 || !dec) {
    log_print_wrap("dec", "the H.264 decoder failed: no openh264 decoder");
    return nullptr;
  }
  SDecodingParam p;
  std::memset(&p, 0, sizeof p);
  p.sVideoProperty.eVideoBsType = VIDEO_BITSTREAM_AVC;
  if (dec->Initialize(&p) != 0) {
    WelsDestroyDecoder(dec);
    log_print_wrap("dec", "the H.264 decoder failed: it did not start");
    return nullptr;
  }
  auto* d = new H264Decoder();
  d->dec = dec;
  log_print_wrap("dec", "H.264 decoder on the CPU");
  return d;
}

int dec_decode(H264Decoder* d, const uint8_t* data, uint64_t len, DecodedPicture& out) {
  out = DecodedPicture{};
  if (!d || !data || len == 0 || len > 0x7fffffff) return -1;
  uint8_t* planes[3] = {nullptr, nullptr, nullptr};
  SBufferInfo info;
  std::memset(&info, 0, sizeof info);
  const DECODING_STATE st = d->dec->DecodeFrameNoDelay(data, int(len), planes, &info);
  if (st != dsErrorFree) {
    char line[64];
    std::snprintf(line, sizeof line, "an access unit in failed: 0x%08x", unsigned(st));
    log_print_wrap("dec", line);
    return -1;
  }
  if (info.iBufferStatus != 1) return 0;
  const int w = info.UsrData.sSystemBuffer.iWidth, h = info.UsrData.sSystemBuffer.iHeight;
  const int ys = info.UsrData.sSystemBuffer.iStride[0], cs = info.UsrData.sSystemBuffer.iStride[1];
  if (w <= 0 || h <= 0) return -1;
  const int ew = w & ~1, eh = h & ~1;
  d->buffer.resize(size_t(ew) * eh * 3 / 2);
  for (int r = 0; r < eh; ++r) std::memcpy(&d->buffer[size_t(r) * ew], planes[0] + size_t(r) * ys, size_t(ew));
  uint8_t* uv = d->buffer.data() + size_t(ew) * eh;
  for (int r = 0; r < eh / 2; ++r) {
    const uint8_t* u = planes[1] + size_t(r) * cs;
    const uint8_t* v = planes[2] + size_t(r) * cs;
    uint8_t* o = uv + size_t(r) * ew;
    for (int x = 0; x < ew / 2; ++x) {
      o[2 * x] = u[x];
      o[2 * x + 1] = v[x];
    }
  }
  out.display_w = ew;
  out.display_h = eh;
  out.nv12 = d->buffer.data();
  out.row_width = ew;
  out.rows_before_chroma = eh;
  return 1;
}

void dec_close(H264Decoder* d) {
  if (!d) return;
  if (d->dec) {
    d->dec->Uninitialize();
    WelsDestroyDecoder(d->dec);
  }
  delete d;
}

const char* dec_where(const H264Decoder*) { return "the CPU"; }

}  // namespace kvx::viewer
