#include "clip_picture.h"

#include <png.h>
#include <turbojpeg.h>

#include <cstdlib>
#include <cstring>

#include "clip_bytes.h"

namespace kvx::clip {

namespace {
constexpr uint32_t kBiRgb = 0, kBiBitfields = 3;
}  // namespace

bool clip_is_png(const uint8_t* data, size_t length) {
  static const uint8_t sig[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
  return length > 8 && std::memcmp(data, sig, 4) == 0;
}

std::string clip_dib_to_pixels(const uint8_t* d, size_t length, ClipPixels& out) {
  if (length < 40) return "header shorter than 40 bytes";
  const uint32_t header = get32(d);
  if (header < 40 || header > length) return "header size";
  const auto width = static_cast<int32_t>(get32(d + 4));
  const auto height = static_cast<int32_t>(get32(d + 8));
  const uint16_t bits = get16(d + 14);
  const uint32_t compression = get32(d + 16);
  const uint32_t colours = get32(d + 32);
  if (width < 1 || width > kClipMaxSide) return "width";
  if (height == 0 || height < -kClipMaxSide || height > kClipMaxSide) return "height";
  if (bits != 24 && bits != 32) return "bits per pixel";
  if (!(compression == kBiRgb || (compression == kBiBitfields && bits == 32))) return "compression";
  const uint64_t w = static_cast<uint64_t>(width), h = static_cast<uint64_t>(height < 0 ? -int64_t(height) : height);
  if (w * h * 4 > kClipMaxPixelBytes) return "larger than 256 MiB of pixels";
  uint64_t offset = header;
  if (compression == kBiBitfields && header == 40) offset += 12;
  if (colours > 65'536) return "colour table";
  offset += static_cast<uint64_t>(colours) * 4;
  const uint64_t stride = (w * bits / 8 + 3) & ~uint64_t(3);
  if (offset > length || stride * h > length - offset) return "pixels cut short";
  const bool alpha = bits == 32 && header >= 124 && get32(d + 52) != 0;
  out.width = static_cast<uint32_t>(w);
  out.height = static_cast<uint32_t>(h);
  out.bgra.assign(w * h * 4, 0);
  for (uint64_t y = 0; y < h; ++y) {
    const uint64_t src_row = height < 0 ? y : h - 1 - y;
    const uint8_t* s = d + offset + src_row * stride;
    uint8_t* t = out.bgra.data() + y * w * 4;
    for (uint64_t x = 0; x < w; ++x) {
      const uint8_t* p = s + x * (bits / 8);
      t[4 * x] = p[0];
      t[4 * x + 1] = p[1];
      t[4 * x + 2] = p[2];
      t[4 * x + 3] = alpha ? p[3] : 255;
    }
  }
  return {};
}

int clip_png_encode(const uint8_t* bgra, uint32_t width, uint32_t height, std::vector<uint8_t>& out) {
  out.clear();
  if (width == 0 || height == 0) return -1;
  png_image img{};
  img.version = PNG_IMAGE_VERSION;
  img.width = width;
  img.height = height;
  img.format = PNG_FORMAT_BGRA;
  png_alloc_size_t size = 0;
  if (!png_image_write_to_memory(&img, nullptr, &size, 0, bgra, static_cast<png_int_32>(width * 4), nullptr))
    return -1;
  out.resize(size);
  if (!png_image_write_to_memory(&img, out.data(), &size, 0, bgra, static_cast<png_int_32>(width * 4), nullptr) ||
      size == 0) {
    out.clear();
    return -1;
  }
  out.resize(size);
  return 0;
}

bool clip_png_decode(const uint8_t* data, size_t length, ClipPixels& out) {
  png_image img{};
  img.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&img, data, length)) return false;
  if (img.width < 1 || img.height < 1 || img.width > uint32_t(kClipMaxSide) || img.height > uint32_t(kClipMaxSide) ||
      uint64_t(img.width) * img.height * 4 > kClipMaxPixelBytes) {
    png_image_free(&img);
    return false;
  }
  img.format = PNG_FORMAT_BGRA;
  out.width = img.width;
  out.height = img.height;
  out.bgra.assign(uint64_t(img.width) * img.height * 4, 0);
  if (!png_image_finish_read(&img, nullptr, out.bgra.data(), static_cast<png_int_32>(img.width * 4), nullptr)) {
    png_image_free(&img);
    return false;
  }
  return true;
}

bool clip_png_to_dib(const uint8_t* data, size_t length, bool v5, std::vector<uint8_t>& out) {
  ClipPixels px;
  if (!clip_png_decode(data, length, px)) return false;
  const size_t header = v5 ? 124 : 40;
  const uint64_t row = uint64_t(px.width) * 4;
  out.assign(header + row * px.height, 0);
  uint8_t* h = out.data();
  put32(h, static_cast<uint32_t>(header));
  put32(h + 4, px.width);
  put32(h + 8, px.height);
  put16(h + 12, 1);
  put16(h + 14, 32);
  put32(h + 16, v5 ? kBiBitfields : kBiRgb);
  put32(h + 20, static_cast<uint32_t>(row * px.height));
  if (v5) {
    put32(h + 40, 0x00FF0000);
    put32(h + 44, 0x0000FF00);
    put32(h + 48, 0x000000FF);
    put32(h + 52, 0xFF000000);
    put32(h + 56, 0x73524742);  // LCS_sRGB
    put32(h + 108, 4);          // LCS_GM_IMAGES
  }
  for (uint32_t y = 0; y < px.height; ++y)
    std::memcpy(h + header + (px.height - 1 - y) * row, px.bgra.data() + y * row, row);
  return true;
}

namespace {
int hand_over(const std::vector<uint8_t>& png, uint8_t** out, uint64_t* length) {
  if (png.empty()) return -1;
  *out = static_cast<uint8_t*>(std::malloc(png.size()));
  if (!*out) return -1;
  std::memcpy(*out, png.data(), png.size());
  *length = png.size();
  return 0;
}

bool jpeg_pixels(const std::vector<uint8_t>& bytes, ClipPixels& px) {
  tjhandle tj = tjInitDecompress();
  if (!tj) return false;
  int w = 0, h = 0, sub = 0, space = 0;
  bool ok = tjDecompressHeader3(tj, bytes.data(), static_cast<unsigned long>(bytes.size()), &w, &h, &sub, &space) == 0 &&
            w > 0 && h > 0 && w <= kClipMaxSide && h <= kClipMaxSide &&
            static_cast<uint64_t>(w) * static_cast<uint64_t>(h) * 4 <= kClipMaxPixelBytes;
  if (ok) {
    px.width = static_cast<uint32_t>(w);
    px.height = static_cast<uint32_t>(h);
    px.bgra.assign(static_cast<uint64_t>(w) * static_cast<uint64_t>(h) * 4, 0);
    ok = tjDecompress2(tj, bytes.data(), static_cast<unsigned long>(bytes.size()), px.bgra.data(), w, w * 4, h, TJPF_BGRA,
                       0) == 0;
  }
  tjDestroy(tj);
  return ok;
}
}  // namespace

int clip_picture_provider(void* arg, uint8_t** out, uint64_t* length) {
  const auto* b = static_cast<const ClipPictureBlock*>(arg);
  if (b->png) return hand_over(b->bytes, out, length);
  ClipPixels px;
  std::vector<uint8_t> png;
  if (!clip_dib_to_pixels(b->bytes.data(), b->bytes.size(), px).empty()) return -1;
  if (clip_png_encode(px.bgra.data(), px.width, px.height, png) != 0) return -1;
  return hand_over(png, out, length);
}

int clip_file_picture_provider(void* arg, uint8_t** out, uint64_t* length) {
  const auto* b = static_cast<const ClipPictureBlock*>(arg);
  if (b->png) return hand_over(b->bytes, out, length);
  ClipPixels px;
  const auto& d = b->bytes;
  bool ok;
  if (d.size() > 14 && d[0] == 'B' && d[1] == 'M')  // a BMP file: its DIB follows a 14-byte file header
    ok = clip_dib_to_pixels(d.data() + 14, d.size() - 14, px).empty();
  else
    ok = jpeg_pixels(d, px);
  std::vector<uint8_t> png;
  if (!ok || clip_png_encode(px.bgra.data(), px.width, px.height, png) != 0) return -1;
  return hand_over(png, out, length);
}

void clip_picture_block_free(void* block) { delete static_cast<ClipPictureBlock*>(block); }

}  // namespace kvx::clip
