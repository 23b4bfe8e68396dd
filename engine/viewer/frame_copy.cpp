#include "frame_copy.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "canvas.h"
#include "frame_pictures.h"
#include "viewer_internal.h"

namespace kvx::viewer {
namespace {

struct FreeCopy {
  void operator()(FrameCopy* c) const { std::free(c); }
};
using CopyPtr = std::unique_ptr<FrameCopy, FreeCopy>;

// One block: the head, then width x height x 3/2 bytes of NV12.
FrameCopy* copy_block(const CpuPicture& p, uint64_t serial) {
  const size_t bytes = size_t(p.width) * p.height * 3 / 2;
  if (p.nv12.size() < bytes) return nullptr;
  auto* c = static_cast<FrameCopy*>(std::malloc(sizeof(FrameCopy) + bytes));
  if (!c) return nullptr;
  c->width = p.width;
  c->height = p.height;
  c->serial = serial;
  c->pixels = reinterpret_cast<uint8_t*>(c + 1);
  std::memcpy(c->pixels, p.nv12.data(), bytes);
  return c;
}

}  // namespace

FrameCopyState::~FrameCopyState() { std::free(copy.exchange(nullptr)); }

void frame_copy_serve(ViewerEngine* v, uint64_t pass, const PresentedPicture& p) {
  uint64_t request = 0, session = 0, serial = 0;
  with_endpoint_lock(v, [&] {
    FrameCopyState& s = v->copy;
    if (!s.pending || s.request == 0) return;
    s.pending = 0;
    request = s.request;
    session = s.session;
    serial = v->frames_shown.load();
  });
  if (request == 0) return;
  CopyPtr block;
  if (p.usable && p.presented && p.picture && p.session == session) block.reset(copy_block(*p.picture, serial));
  with_endpoint_lock(v, [&] {
    FrameCopyState& s = v->copy;
    const uint64_t current = sess_current_id(v->endpoint);
    if (!pass_is_current(v->claim, pass, current) || v->claim.picture_failed || session != current) return;
    if (s.request != request || s.pending || s.delivered || s.session != session) return;
    // A request that cannot be served is answered empty, so that the requester wakes at once.
    std::free(s.copy.exchange(block.release()));
    s.delivered = 1;
    s.event.set();
  });
}

void frame_copy_render_end(ViewerEngine* v) { v->copy.event.set(); }

void frame_copy_cancel(ViewerEngine* v) {
  FrameCopyState& s = v->copy;
  s.request = 0;
  s.pending = 0;
  s.delivered = 0;
  s.event.set();
}

}  // namespace kvx::viewer

using namespace kvx::viewer;

extern "C" {

FrameCopy* view_current_frame(ViewerEngine* v) {
  if (!v) return nullptr;
  FrameCopyState& s = v->copy;
  std::lock_guard<std::mutex> one(s.lock);
  uint64_t request = 0;
  with_endpoint_lock(v, [&] {
    std::free(s.copy.exchange(nullptr));
    s.event.reset();
    const uint64_t id = sess_current_id(v->endpoint);
    if (++s.counter == 0) ++s.counter;
    s.session = id;
    s.delivered = 0;
    s.request = id ? s.counter : 0;
    s.pending = id ? 1 : 0;
    request = s.request;
  });
  if (request == 0) return nullptr;
  v->render_wake.set();
  const bool woke = s.event.wait_for(std::chrono::milliseconds(kFrameCopyWaitMs));
  FrameCopy* out = nullptr;
  with_endpoint_lock(v, [&] {
    if (s.request == request) {
      FrameCopy* c = s.copy.exchange(nullptr);
      if (woke && s.delivered && s.session == sess_current_id(v->endpoint)) out = c;
      else std::free(c);
    }
    s.request = 0;
    s.pending = 0;
    s.delivered = 0;
  });
  return out;
}

uint64_t view_capture_region(ViewerEngine* v, int32_t x, int32_t y, int32_t w, int32_t h, int32_t max_side,
                             int32_t allow_upscale, int32_t quality, uint8_t* buf, uint64_t buflen,
                             FrameCopyInfo* info) {
  CopyPtr copy(view_current_frame(v));
  if (!copy) return 0;
  const int fw = copy->width, fh = copy->height;
  int x0 = 0, y0 = 0, rw = fw, rh = fh;
  if (w > 0 && h > 0) {
    x0 = std::max(x, 0);
    y0 = std::max(y, 0);
    rw = static_cast<int>(std::min<int64_t>(int64_t(x) + w, fw) - x0);
    rh = static_cast<int>(std::min<int64_t>(int64_t(y) + h, fh) - y0);
  }
  if (rw < 1 || rh < 1) return 0;
  std::vector<uint8_t> bgra;
  try {
    bgra.resize(size_t(fw) * fh * 4);
  } catch (const std::bad_alloc&) {
    return 0;
  }
  img_nv12_to_bgra(copy->pixels, fw, fh, bgra.data());
  int ow = 0, oh = 0;
  img_fit_size(rw, rh, max_side, allow_upscale, &ow, &oh);
  size_t written = 0;
  try {
    std::vector<uint8_t> out(size_t(ow) * oh * 4);
    if (img_resize_bgra(&bgra[(size_t(y0) * fw + x0) * 4], rw, rh, size_t(fw) * 4, out.data(), ow, oh) == 0)
      written = img_encode(out.data(), ow, oh, quality, buf, static_cast<size_t>(buflen));
  } catch (const std::bad_alloc&) {
  }
  if (info) *info = FrameCopyInfo{fw, fh, ow, oh, copy->serial};
  return written;
}

uint64_t view_region_thumbnail(ViewerEngine* v, int32_t x, int32_t y, int32_t w, int32_t h, int32_t max_side,
                               uint8_t* buf, uint64_t buflen, FrameCopyInfo* info) {
  if (info) *info = FrameCopyInfo{};
  CopyPtr copy(view_current_frame(v));
  if (!copy) return 0;
  int ow = 0, oh = 0;
  const size_t n = img_grey_thumbnail(copy->pixels, copy->width, copy->height, copy->width, x, y, w, h, max_side, buf,
                                      static_cast<size_t>(buflen), &ow, &oh);
  if (n && info) *info = FrameCopyInfo{copy->width, copy->height, ow, oh, copy->serial};
  return n;
}

uint64_t view_frame_thumbnail(ViewerEngine* v, int32_t max_side, uint8_t* buf, uint64_t buflen, int32_t* out_w,
                              int32_t* out_h) {
  if (out_w) *out_w = 0;
  if (out_h) *out_h = 0;
  CopyPtr copy(view_current_frame(v));
  if (!copy) return 0;
  int ow = 0, oh = 0;
  const size_t n = img_grey_thumbnail(copy->pixels, copy->width, copy->height, copy->width, 0, 0, 0, 0, max_side, buf,
                                      static_cast<size_t>(buflen), &ow, &oh);
  if (n && out_w) *out_w = ow;
  if (n && out_h) *out_h = oh;
  return n;
}

uint64_t view_rescale_picture(const uint8_t* picture, uint64_t size, int32_t max_side, int32_t quality, uint8_t* buf,
                              uint64_t buflen, int32_t* out_w, int32_t* out_h) {
  if (out_w) *out_w = 0;
  if (out_h) *out_h = 0;
  std::vector<uint8_t> pixels;
  int w = 0, h = 0;
  if (!picture || !img_decode_bgra(picture, size, &pixels, &w, &h)) return 0;
  int ow = 0, oh = 0;
  img_fit_size(w, h, max_side, 0, &ow, &oh);
  size_t written = 0;
  try {
    std::vector<uint8_t> out(size_t(ow) * oh * 4);
    if (img_resize_bgra(pixels.data(), w, h, size_t(w) * 4, out.data(), ow, oh) == 0)
      written = img_encode(out.data(), ow, oh, quality, buf, static_cast<size_t>(buflen));
  } catch (const std::bad_alloc&) {
  }
  if (written && out_w) *out_w = ow;
  if (written && out_h) *out_h = oh;
  return written;
}

}  // extern "C"
