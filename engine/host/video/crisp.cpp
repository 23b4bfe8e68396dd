#include "crisp.h"

#include <png.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace quil::hostvideo {

namespace {

constexpr uint64_t kStill1 = 50'000;   // a few tiles go once they held still this long (µs)
constexpr uint64_t kStill2 = 150'000;  // many tiles wait this long and go at most 24 at once

void put16(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v), p[1] = uint8_t(v >> 8);
}
void put32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v), p[1] = uint8_t(v >> 8), p[2] = uint8_t(v >> 16), p[3] = uint8_t(v >> 24);
}

void mark_tile(CrispTileState& t, int version, uint64_t now, int index, std::vector<uint16_t>& drop) {
  t.change_version = version;
  t.change_time = now;
  t.hash = 0;
  t.in_flight = 0;
  if (t.overlay) {
    t.overlay = false;
    drop.push_back(uint16_t(index));
  }
}

}  // namespace

CaptureRect CrispGrid::tile_rect(int i) const {
  const int x = (i % cols) * kCrispTile, y = (i / cols) * kCrispTile;
  return {x, y, std::min(x + kCrispTile, width), std::min(y + kCrispTile, height)};
}

int crisp_grid_init(CrispGrid& g, int width, int height, int version, uint64_t now) {
  g = CrispGrid{};
  if (width < 1 || height < 1) return -1;
  g.width = width, g.height = height;
  g.cols = (width + kCrispTile - 1) / kCrispTile;
  g.rows = (height + kCrispTile - 1) / kCrispTile;
  CrispTileState t;
  t.change_version = version == 0 ? 1 : version;
  t.change_time = now;
  g.tiles.assign(size_t(g.cols) * size_t(g.rows), t);
  return 0;
}

void crisp_mark_rect(CrispGrid& g, int x, int y, int w, int h, int version, uint64_t now, const uint8_t* unchanged,
                     std::vector<uint16_t>& drop) {
  const int x0 = std::max(x, 0), y0 = std::max(y, 0);
  const int x1 = std::min(x + w, g.width), y1 = std::min(y + h, g.height);
  if (x0 >= x1 || y0 >= y1) return;
  for (int ty = y0 / kCrispTile; ty <= (y1 - 1) / kCrispTile; ++ty)
    for (int tx = x0 / kCrispTile; tx <= (x1 - 1) / kCrispTile; ++tx) {
      const int i = ty * g.cols + tx;
      if (unchanged && unchanged[i]) continue;
      mark_tile(g.tiles[size_t(i)], version, now, i, drop);
    }
}

uint64_t crisp_tile_hash(const uint8_t* pixels, size_t pitch, int x, int y, int w, int h) {
  uint64_t hash = 14695981039346656037ull;
  for (int r = y; r < y + h; ++r) {
    const uint8_t* p = pixels + size_t(r) * pitch + size_t(x) * 4;
    for (int c = 0; c < w; ++c, p += 4) {
      hash ^= uint64_t(p[2]) << 16 | uint64_t(p[1]) << 8 | p[0];
      hash *= 1099511628211ull;
    }
  }
  return hash == 0 ? 1 : hash;
}

std::vector<uint8_t> crisp_png_encode(const uint8_t* bgr, int w, int h) {
  std::vector<uint8_t> out;
  if (!bgr || w < 1 || h < 1) return out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  if (!png) return out;
  png_infop info = png_create_info_struct(png);
  if (!info) {
    png_destroy_write_struct(&png, nullptr);
    return out;
  }
  std::vector<png_bytep> rows(static_cast<size_t>(h));
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return {};
  }
  png_set_write_fn(
      png, &out,
      [](png_structp p, png_bytep data, png_size_t n) {
        auto* v = static_cast<std::vector<uint8_t>*>(png_get_io_ptr(p));
        v->insert(v->end(), data, data + n);
      },
      nullptr);
  png_set_IHDR(png, info, png_uint_32(w), png_uint_32(h), 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  png_set_bgr(png);
  for (int r = 0; r < h; ++r) rows[size_t(r)] = const_cast<png_bytep>(bgr + size_t(r) * size_t(w) * 3);
  png_write_image(png, rows.data());
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return out;
}

void crisp_tile_pixels(CrispCoder& c, const uint8_t* pic, int pw, int ph, size_t pitch, int vw, int vh,
                       const CaptureRect& r, uint8_t* bgr) {
  const int tw = r.width(), th = r.height();
  if (pw == vw && ph == vh) {
    for (int y = 0; y < th; ++y) {
      const uint8_t* s = pic + size_t(r.top + y) * pitch + size_t(r.left) * 4;
      uint8_t* d = bgr + size_t(y) * tw * 3;
      for (int x = 0; x < tw; ++x) d[3 * x] = s[4 * x], d[3 * x + 1] = s[4 * x + 1], d[3 * x + 2] = s[4 * x + 2];
    }
    return;
  }
  if (c.pw != pw || c.ph != ph || c.vw != vw || c.vh != vh) {
    c.h_taps.assign(size_t(vw), {});
    c.v_taps.assign(size_t(vh), {});
    media::cap_resample_weights(pw, vw, c.h_taps.data());
    media::cap_resample_weights(ph, vh, c.v_taps.data());
    c.pw = pw, c.ph = ph, c.vw = vw, c.vh = vh;
  }
  // Only the source rows this tile needs are filtered horizontally, then each output row vertically.
  int row0 = 0, row1 = 0, unused = 0;
  media::tap_source_span(c.v_taps[size_t(r.top)], &row0, &unused);
  media::tap_source_span(c.v_taps[size_t(r.bottom - 1)], &unused, &row1);
  const size_t spitch = size_t(tw) * 4;
  c.scratch.resize(size_t(row1 - row0) * spitch);
  for (int y = row0; y < row1; ++y)
    media::resample_row(pic + size_t(y) * pitch, c.scratch.data() + size_t(y - row0) * spitch, tw,
                        c.h_taps.data() + r.left);
  c.row.resize(spitch);
  for (int y = 0; y < th; ++y) {
    media::resample_column_row(c.scratch.data(), row0, spitch, tw, c.v_taps[size_t(r.top + y)], c.row.data());
    uint8_t* d = bgr + size_t(y) * tw * 3;
    for (int x = 0; x < tw; ++x) d[3 * x] = c.row[4 * x], d[3 * x + 1] = c.row[4 * x + 1], d[3 * x + 2] = c.row[4 * x + 2];
  }
}

CrispEncoded crisp_encode_tiles(CrispCoder& c, const uint8_t* pic, int pw, int ph, size_t pitch, int vw, int vh,
                                uint32_t frame, const std::vector<int>& tiles, uint8_t* msg, size_t cap,
                                const CrispGrid& g) {
  CrispEncoded e;
  if (cap <= 10 || vw < 1 || vh < 1 || pw < vw || ph < vh || !pic) return e;
  msg[0] = 1;
  put16(msg + 1, uint32_t(vw));
  put16(msg + 3, uint32_t(vh));
  put32(msg + 5, frame);
  put16(msg + 9, 0);
  size_t at = 11;
  c.tile.resize(size_t(kCrispTile) * kCrispTile * 3);
  for (int i : tiles) {
    const CaptureRect r = g.tile_rect(i);
    crisp_tile_pixels(c, pic, pw, ph, pitch, vw, vh, r, c.tile.data());
    const std::vector<uint8_t> png = crisp_png_encode(c.tile.data(), r.width(), r.height());
    if (png.empty()) break;
    ++e.looked;
    if (png.size() * 8 <= size_t(r.width()) * r.height() * 10) {
      if (at + 6 + png.size() > cap) break;  // left for a later message
      put16(msg + at, uint32_t(i));
      put32(msg + at + 2, uint32_t(png.size()));
      std::memcpy(msg + at + 6, png.data(), png.size());
      at += 6 + png.size();
      e.sent.push_back(i);
      put16(msg + 9, uint32_t(e.sent.size()));
    } else {
      e.photos.push_back(i);
    }
  }
  e.size = e.sent.empty() ? 0 : at;
  return e;
}

int CrispLane::done_tiles() const {
  int n = 0;
  for (const auto& t : grid.tiles) n += t.sent_version == t.change_version;
  return n;
}

bool cap_crisp_init(CrispLane& lane, int vw, int vh, uint32_t frame_counter, uint64_t now, std::string* log_line) {
  if (lane.has_grid && lane.grid.width == vw && lane.grid.height == vh) return lane.grid.count() > 0;
  if (crisp_grid_init(lane.grid, vw, vh, int(frame_counter + 1), now) != 0) {
    lane.free();
    return false;
  }
  lane.has_grid = true;
  if (lane.message.size() < kCrispMessageMax) lane.message.resize(kCrispMessageMax);
  lane.message_in_flight = 0;
  lane.drop_all = true;
  if (log_line) {
    char line[160];
    std::snprintf(line, sizeof line, "CRISP lane: the %dx%d picture in %d tiles of %d px, each without loss once it holds still",
                  vw, vh, lane.grid.count(), kCrispTile);
    *log_line = line;
  }
  return true;
}

void crisp_invalidate(CrispLane& lane, const ChangedRects& changed, const uint8_t* pixels, int pw, int ph, int vw,
                      int vh, uint32_t frame_number, uint64_t now, std::vector<uint8_t>* prefix) {
  prefix->clear();
  if (!lane.has_grid) return;
  CrispGrid& g = lane.grid;
  const bool same = pw == vw && ph == vh;
  // Tiles drawn again exactly as the viewer holds them keep their overlay.
  std::vector<uint8_t> unchanged;
  if (same && pixels) {
    unchanged.assign(size_t(g.count()), 0);
    auto check = [&](int i) {
      CrispTileState& t = g.tiles[size_t(i)];
      if (!t.overlay || t.hash == 0 || unchanged[size_t(i)]) return;
      const CaptureRect r = g.tile_rect(i);
      if (crisp_tile_hash(pixels, size_t(pw) * 4, r.left, r.top, r.width(), r.height()) == t.hash) {
        unchanged[size_t(i)] = 1;
        ++lane.drawn_again;
      }
    };
    if (changed.everything) {
      for (int i = 0; i < g.count(); ++i) check(i);
    } else {
      for (const CaptureRect& r : changed.rects)
        for (int ty = std::max(r.top, 0) / kCrispTile; ty <= std::min(r.bottom - 1, g.height - 1) / kCrispTile; ++ty)
          for (int tx = std::max(r.left, 0) / kCrispTile; tx <= std::min(r.right - 1, g.width - 1) / kCrispTile; ++tx)
            check(ty * g.cols + tx);
    }
  }
  const uint8_t* keep = unchanged.empty() ? nullptr : unchanged.data();
  const int m = same ? 0 : 2;
  std::vector<uint16_t> drop;
  const int version = int(frame_number);
  if (changed.everything) {
    crisp_mark_rect(g, 0, 0, g.width, g.height, version, now, keep, drop);
  } else {
    for (const CaptureRect& r : changed.rects) {
      const int l = int(std::floor(double(r.left) * vw / pw)) - m, t = int(std::floor(double(r.top) * vh / ph)) - m;
      const int rr = int(std::ceil(double(r.right) * vw / pw)) + m, b = int(std::ceil(double(r.bottom) * vh / ph)) + m;
      crisp_mark_rect(g, l, t, rr - l, b - t, version, now, keep, drop);
    }
  }
  if (lane.drop_all) {
    lane.drop_all = false;
    drop.assign(1, kCrispDropAll);
  }
  if (drop.empty()) return;
  prefix->resize(2 + 3 + 2 * drop.size());
  uint8_t* p = prefix->data();
  put16(p, uint32_t(3 + 2 * drop.size()));
  p[2] = 1;
  put16(p + 3, uint32_t(drop.size()));
  for (size_t i = 0; i < drop.size(); ++i) put16(p + 5 + 2 * i, drop[i]);
}

void crisp_step(CrispLane& lane, CrispLink& link, bool reset, bool changes_pending, const uint8_t* pixels, int pw,
                int ph, int vw, int vh, uint32_t frame_counter, uint64_t now) {
  if (!lane.has_grid || lane.grid.count() == 0) return;
  CrispGrid& g = lane.grid;
  if (reset) {
    for (auto& t : g.tiles) {
      t.sent_version = 0;
      t.in_flight = 0;
      t.overlay = true;  // the viewer may still show any of them: each must be dropped on its next change
      t.hash = 0;
    }
    lane.message_in_flight = 0;
  }
  if (lane.message_in_flight != 0) {
    const int state = link.blob_state(lane.message_in_flight);
    if (state == 0) return;
    for (auto& t : g.tiles) {
      if (t.in_flight != lane.message_in_flight) continue;
      if (state == 1)
        t.sent_version = t.change_version;
      else
        t.hash = 0;
      t.in_flight = 0;
    }
    lane.message_in_flight = 0;
  }
  if (changes_pending || lane.drop_all || link.blob_busy()) return;
  auto wanted = [&](const CrispTileState& t) { return t.change_version != t.sent_version && t.in_flight == 0; };
  std::vector<int> pick;
  for (int i = 0; i < g.count() && pick.size() < 5; ++i) {
    const auto& t = g.tiles[size_t(i)];
    if (wanted(t) && !t.photo && now - t.change_time >= kStill1) pick.push_back(i);
  }
  if (pick.empty() || pick.size() > 4) {
    pick.clear();
    for (int i = 0; i < g.count() && pick.size() < 24; ++i) {
      const auto& t = g.tiles[size_t(i)];
      if (wanted(t) && now - t.change_time >= kStill2) pick.push_back(i);
    }
  }
  if (pick.empty() || !pixels) return;
  const CrispEncoded e = crisp_encode_tiles(lane.coder, pixels, pw, ph, size_t(pw) * 4, vw, vh, frame_counter, pick,
                                            lane.message.data(), kCrispMessageMax, g);
  for (int i : e.photos) {
    g.tiles[size_t(i)].sent_version = g.tiles[size_t(i)].change_version;
    g.tiles[size_t(i)].photo = true;
  }
  lane.photos += uint32_t(e.photos.size());
  if (e.sent.empty()) return;
  uint32_t number = 0;
  if (link.send_blob_ex(kBlobCrispTile, lane.message.data(), e.size, &number) != 0) return;
  const bool same = pw == vw && ph == vh;
  for (int i : e.sent) {
    CrispTileState& t = g.tiles[size_t(i)];
    t.in_flight = number;
    t.overlay = true;
    t.photo = false;
    if (same) {
      const CaptureRect r = g.tile_rect(i);
      t.hash = crisp_tile_hash(pixels, size_t(pw) * 4, r.left, r.top, r.width(), r.height());
    }
  }
  lane.tiles_sent += uint32_t(e.sent.size());
  lane.bytes_sent += e.size;
  lane.message_in_flight = number;
}

}  // namespace quil::hostvideo
