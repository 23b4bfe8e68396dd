#pragma once
// The CRISP lane: still parts of the picture sent without loss next to the H.264 video. The video
// picture is cut into 64 x 64 tiles; a tile that holds still after a change goes as a 24-bit PNG in a
// tile message (blob kind 4) for the viewer to lay over the video; when such a tile changes again, the
// next video frame starts with the list of tiles whose overlay the viewer must drop.
//
// The lane lives on the capture thread. Everything here works on its own state and takes the time as
// an argument; the session is reached through `CrispLink` (blob sends and their fate).
//
// Tile message (little-endian): u8 1, u16 video width, u16 video height, u32 last video frame sent,
// u16 n, then n entries of u16 tile index, u32 PNG length L, L bytes of PNG.
// Tile list prefix of a video frame (flag bit 3): u16 length of what follows (3 + 2n), u8 1, u16 n,
// n x u16 tile index (the single index 0xFFFF: all tiles); the access unit follows.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "capture.h"
#include "quil/media/resample.h"

namespace quil::hostvideo {

constexpr int kCrispTile = 64;
constexpr size_t kCrispMessageMax = 65536;
constexpr uint16_t kCrispDropAll = 0xFFFF;
constexpr uint32_t kBlobCrispTile = 4;

struct CrispTileState {
  int32_t change_version = 0;  // frame number at which it last changed
  int32_t sent_version = 0;    // the change version the viewer holds without loss
  uint32_t in_flight = 0;      // the tile message carrying it, 0 none
  bool overlay = false;        // the viewer may show a lossless copy
  uint64_t change_time = 0;
  bool photo = false;          // its PNG was too large: not tried again until it changes
  uint64_t hash = 0;           // content of the copy sent, 0 none
};

struct CrispGrid {
  int width = 0, height = 0, cols = 0, rows = 0;
  std::vector<CrispTileState> tiles;
  int count() const { return int(tiles.size()); }
  // The tile's rectangle in video pixels (clipped at the right and bottom).
  CaptureRect tile_rect(int i) const;
};

// All tiles changed at `version` (0 is stored as 1) at `now`, nothing sent. 0, or -1 for no tiles.
int crisp_grid_init(CrispGrid& g, int width, int height, int version, uint64_t now);

// Marks the tiles touched by the rectangle (video pixels, clipped to the grid) changed at `version`:
// no hash, nothing in flight; a tile with an overlay shown loses it and joins `drop`. Tiles flagged in
// `unchanged` (may be null) were drawn again exactly as sent and are left alone.
void crisp_mark_rect(CrispGrid& g, int x, int y, int w, int h, int version, uint64_t now, const uint8_t* unchanged,
                     std::vector<uint16_t>& drop);

// 64-bit FNV-1a over the pixels, one value R << 16 | G << 8 | B per pixel; never 0.
uint64_t crisp_tile_hash(const uint8_t* pixels, size_t pitch, int x, int y, int w, int h);

// 24-bit PNG of a BGR tile; empty on failure.
std::vector<uint8_t> crisp_png_encode(const uint8_t* bgr, int w, int h);

// What encoding tiles keeps: the tile buffer, the tap tables (picture to video) and a scratch area.
struct CrispCoder {
  std::vector<uint8_t> tile;  // 64 x 64 x 3
  std::vector<media::ResampleTap> h_taps, v_taps;
  int pw = 0, ph = 0, vw = 0, vh = 0;
  std::vector<uint8_t> scratch;  // source rows a tile needs, filtered horizontally
  std::vector<uint8_t> row;
};

// Copies tile `r` (video pixels) of the picture into `bgr` (r.width() x r.height() x 3): directly at
// equal sizes, else through the area-averaging resampler.
void crisp_tile_pixels(CrispCoder& c, const uint8_t* pic, int pw, int ph, size_t pitch, int vw, int vh,
                       const CaptureRect& r, uint8_t* bgr);

struct CrispEncoded {
  size_t size = 0;           // of the message; 0 none
  std::vector<int> sent;     // tiles in the message
  std::vector<int> photos;   // tiles whose PNG was too large
  int looked = 0;
};

// Builds a tile message of the listed tiles into `msg` (capacity `cap`). A tile goes in when its PNG
// takes at most 1.25 bytes a pixel and the entry still fits; beyond that it is a photo.
CrispEncoded crisp_encode_tiles(CrispCoder& c, const uint8_t* pic, int pw, int ph, size_t pitch, int vw, int vh,
                                uint32_t frame, const std::vector<int>& tiles, uint8_t* msg, size_t cap,
                                const CrispGrid& g);

// The session as the lane needs it.
class CrispLink {
public:
  virtual ~CrispLink() = default;
  virtual int send_blob_ex(uint32_t kind, const uint8_t* data, size_t len, uint32_t* number) = 0;
  virtual int blob_state(uint32_t number) = 0;  // 0 in flight, 1 delivered, else gone
  virtual bool blob_busy() = 0;
};

// The lane's state and counters.
struct CrispLane {
  CrispGrid grid;
  bool has_grid = false;
  uint32_t message_in_flight = 0;
  bool drop_all = false;
  CrispCoder coder;
  std::vector<uint8_t> message;
  // statistics since the last 2-s line
  uint32_t tiles_sent = 0, photos = 0, drawn_again = 0;
  uint64_t bytes_sent = 0;
  int done_tiles() const;

  void free() {
    grid = CrispGrid{};
    has_grid = false;
    message_in_flight = 0;
    drop_all = false;
  }
};

// Set-up for the current video size (rebuilt with drop-all when the size changes). Returns true with
// tiles; `log_line` gets the line to log when a grid was built.
bool cap_crisp_init(CrispLane& lane, int vw, int vh, uint32_t frame_counter, uint64_t now, std::string* log_line);

// Before a video frame goes: marks the changed tiles (all of them when everything changed), keeping
// those drawn again exactly as sent, and builds the tile-list prefix into `prefix` (empty: none).
// `pixels` is the picture (pw x ph, packed) or null. The caller clears the changed rectangles after.
void crisp_invalidate(CrispLane& lane, const ChangedRects& changed, const uint8_t* pixels, int pw, int ph, int vw,
                      int vh, uint32_t frame_number, uint64_t now, std::vector<uint8_t>* prefix);

// One CRISP step between frames: a reset request, the fate of the message in flight, then (when no
// change waits for a video frame and the blob channel is free) the next tiles that held still.
// `reset`: the viewer or a key-frame request asked to start over.
void crisp_step(CrispLane& lane, CrispLink& link, bool reset, bool changes_pending, const uint8_t* pixels, int pw,
                int ph, int vw, int vh, uint32_t frame_counter, uint64_t now);

}  // namespace quil::hostvideo
