#include "desktop_picture.h"

#include <turbojpeg.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace quil::hostvideo {

std::vector<uint8_t> jpeg_encode_bgra(const uint8_t* bgra, int w, int h, int quality) {
  if (!bgra || w < 1 || h < 1 || w > 32768 || h > 32768 || int64_t(w) * h > 1'073'741'823) return {};
  tjhandle tj = tjInitCompress();
  if (!tj) return {};
  unsigned char* buf = nullptr;
  unsigned long size = 0;
  std::vector<uint8_t> out;
  if (tjCompress2(tj, bgra, w, w * 4, h, TJPF_BGRX, &buf, &size, TJSAMP_420, quality, TJFLAG_ACCURATEDCT) == 0)
    out.assign(buf, buf + size);
  tjFree(buf);
  tjDestroy(tj);
  return out;
}

size_t cap_screen_preview(CaptureSource& src, uint8_t* out, size_t capacity) {
  if (!out || capacity == 0) return 0;
  const CaptureRect whole = src.virtual_screen();
  if (whole.width() < 1 || whole.height() < 1) return 0;
  const int width = whole.height() > whole.width() ? int(int64_t(whole.width()) * 480 / whole.height()) : 480;
  int h = 0;
  const std::vector<uint8_t> pic = src.paint_desktop(width, &h);
  if (pic.empty()) return 0;
  for (int quality : {80, 65, 50}) {
    const std::vector<uint8_t> jpeg = jpeg_encode_bgra(pic.data(), width, h, quality);
    if (jpeg.empty()) return 0;
    if (jpeg.size() <= capacity) {
      std::memcpy(out, jpeg.data(), jpeg.size());
      return jpeg.size();
    }
  }
  return 0;
}

std::vector<uint8_t> desktop_background_picture(CaptureSource& src, std::string* log_line) {
  constexpr int kWidth = 480;
  int h = 0;
  const std::vector<uint8_t> pic = src.paint_desktop(kWidth, &h);
  std::vector<uint8_t> out;
  if (!pic.empty()) {
    out = jpeg_encode_bgra(pic.data(), kWidth, h, 80);
    if (out.empty()) {
      out = {'R', 'A', 'W', 'B', uint8_t(kWidth & 0xff), uint8_t(kWidth >> 8), uint8_t(h & 0xff), uint8_t(h >> 8)};
      out.insert(out.end(), pic.begin(), pic.end());
    }
  }
  if (log_line) {
    char line[128];
    std::snprintf(line, sizeof line, "desktop without windows: %s (%zu bytes)", pic.empty() ? "none painted" : "painted",
                  out.size());
    *log_line = line;
  }
  return out;
}

}  // namespace quil::hostvideo
