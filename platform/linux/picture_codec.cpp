#include "quil/platform/picture_codec.h"

#include <png.h>
#include <turbojpeg.h>

#include <csetjmp>
#include <cstring>
#include <memory>

namespace quil::picture {
namespace {

bool encode_png(const uint8_t* bgra, int w, int h, std::vector<uint8_t>* out) {
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  if (!png) return false;
  png_infop info = png_create_info_struct(png);
  if (!info) {
    png_destroy_write_struct(&png, nullptr);
    return false;
  }
  std::vector<uint8_t> row(size_t(w) * 3);
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return false;
  }
  out->clear();
  png_set_write_fn(
      png, out,
      [](png_structp p, png_bytep data, png_size_t n) {
        auto* v = static_cast<std::vector<uint8_t>*>(png_get_io_ptr(p));
        v->insert(v->end(), data, data + n);
      },
      nullptr);
  png_set_IHDR(png, info, static_cast<png_uint_32>(w), static_cast<png_uint_32>(h), 8, PNG_COLOR_TYPE_RGB,
               PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  // Screens compress well with a fast level; the default costs several times the time.
  png_set_compression_level(png, 3);
  png_set_bgr(png);
  png_write_info(png, info);
  for (int y = 0; y < h; ++y) {
    const uint8_t* s = bgra + size_t(y) * w * 4;
    for (int x = 0; x < w; ++x) std::memcpy(&row[size_t(x) * 3], s + size_t(x) * 4, 3);
    png_write_row(png, row.data());
  }
  png_write_end(png, info);
  png_destroy_write_struct(&png, &info);
  return true;
}

bool encode_jpeg(const uint8_t* bgra, int w, int h, int quality, std::vector<uint8_t>* out) {
  tjhandle tj = tjInitCompress();
  if (!tj) return false;
  unsigned char* buf = nullptr;
  unsigned long len = 0;
  const int rc = tjCompress2(tj, bgra, w, w * 4, h, TJPF_BGRX, &buf, &len, TJSAMP_420, quality, TJFLAG_FASTDCT);
  if (rc == 0 && buf) out->assign(buf, buf + len);
  if (buf) tjFree(buf);
  tjDestroy(tj);
  return rc == 0;
}

std::optional<Bgra> decode_png(const uint8_t* data, size_t size) {
  png_image img{};
  img.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&img, data, size)) return std::nullopt;
  if (img.width == 0 || img.height == 0 || img.width > kMaxSide || img.height > kMaxSide) {
    png_image_free(&img);
    return std::nullopt;
  }
  img.format = PNG_FORMAT_BGRA;
  Bgra out;
  out.width = static_cast<int>(img.width);
  out.height = static_cast<int>(img.height);
  out.pixels.resize(PNG_IMAGE_SIZE(img));
  if (!png_image_finish_read(&img, nullptr, out.pixels.data(), 0, nullptr)) {
    png_image_free(&img);
    return std::nullopt;
  }
  return out;
}

std::optional<Bgra> decode_jpeg(const uint8_t* data, size_t size) {
  tjhandle tj = tjInitDecompress();
  if (!tj) return std::nullopt;
  int w = 0, h = 0, sub = 0, space = 0;
  std::optional<Bgra> out;
  if (tjDecompressHeader3(tj, data, static_cast<unsigned long>(size), &w, &h, &sub, &space) == 0 && w > 0 && h > 0 &&
      w <= kMaxSide && h <= kMaxSide) {
    Bgra b;
    b.width = w;
    b.height = h;
    b.pixels.resize(size_t(w) * h * 4);
    if (tjDecompress2(tj, data, static_cast<unsigned long>(size), b.pixels.data(), w, w * 4, h, TJPF_BGRA, 0) == 0)
      out = std::move(b);
  }
  tjDestroy(tj);
  return out;
}

}  // namespace

bool encode(const uint8_t* bgra, int width, int height, int quality, std::vector<uint8_t>* out) {
  if (!bgra || width <= 0 || height <= 0 || !out) return false;
  if (quality <= 0) return encode_png(bgra, width, height, out);
  return encode_jpeg(bgra, width, height, quality > 100 ? 100 : quality, out);
}

std::optional<Bgra> decode(const uint8_t* data, size_t size) {
  if (!data || size < 4 || size > 0xFFFFFFFFull) return std::nullopt;
  static const uint8_t kPng[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
  if (size >= 8 && std::memcmp(data, kPng, 8) == 0) return decode_png(data, size);
  if (data[0] == 0xFF && data[1] == 0xD8 && data[2] == 0xFF) return decode_jpeg(data, size);
  return std::nullopt;
}

}  // namespace quil::picture
