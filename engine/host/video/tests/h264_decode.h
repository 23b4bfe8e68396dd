#pragma once
// openh264's decoder for tests and benchmarks: one access unit in, the I420 picture out, and PSNR.
#include <wels/codec_api.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

namespace quil::testing {

class H264Decoder {
public:
  H264Decoder() {
    if (WelsCreateDecoder(&dec_) != 0) dec_ = nullptr;
    if (!dec_) return;
    SDecodingParam p;
    std::memset(&p, 0, sizeof p);
    p.sVideoProperty.eVideoBsType = VIDEO_BITSTREAM_AVC;
    if (dec_->Initialize(&p) != 0) {
      WelsDestroyDecoder(dec_);
      dec_ = nullptr;
    }
  }
  ~H264Decoder() {
    if (dec_) {
      dec_->Uninitialize();
      WelsDestroyDecoder(dec_);
    }
  }
  H264Decoder(const H264Decoder&) = delete;
  H264Decoder& operator=(const H264Decoder&) = delete;

  bool ok() const { return dec_ != nullptr; }
  // Decodes one access unit; true with a picture in y/u/v (packed planes).
  bool decode(const uint8_t* data, size_t size) {
    if (!dec_) return false;
    uint8_t* planes[3] = {nullptr, nullptr, nullptr};
    SBufferInfo info;
    std::memset(&info, 0, sizeof info);
    if (dec_->DecodeFrameNoDelay(data, int(size), planes, &info) != dsErrorFree) return false;
    if (info.iBufferStatus != 1) return false;
    width = info.UsrData.sSystemBuffer.iWidth;
    height = info.UsrData.sSystemBuffer.iHeight;
    const int ys = info.UsrData.sSystemBuffer.iStride[0], cs = info.UsrData.sSystemBuffer.iStride[1];
    y.resize(size_t(width) * height);
    u.resize(size_t(width / 2) * (height / 2));
    v.resize(u.size());
    for (int r = 0; r < height; ++r) std::memcpy(&y[size_t(r) * width], planes[0] + size_t(r) * ys, size_t(width));
    for (int r = 0; r < height / 2; ++r) {
      std::memcpy(&u[size_t(r) * (width / 2)], planes[1] + size_t(r) * cs, size_t(width / 2));
      std::memcpy(&v[size_t(r) * (width / 2)], planes[2] + size_t(r) * cs, size_t(width / 2));
    }
    return true;
  }

  int width = 0, height = 0;
  std::vector<uint8_t> y, u, v;

private:
  ISVCDecoder* dec_ = nullptr;
};

// PSNR of two 8-bit planes of equal size (99 dB for identical planes).
inline double psnr(const uint8_t* a, const uint8_t* b, size_t n) {
  double se = 0;
  for (size_t i = 0; i < n; ++i) {
    const double d = double(a[i]) - double(b[i]);
    se += d * d;
  }
  if (se == 0) return 99.0;
  return 10.0 * std::log10(255.0 * 255.0 * double(n) / se);
}

}  // namespace quil::testing
