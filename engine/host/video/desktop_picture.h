#pragma once
// The desktop without windows as a small picture: the app's preview (a JPEG of at most the caller's
// capacity) and the desktop-background picture a viewer asks for with "wallpaper?" (blob kind 2).
#include <cstddef>
#include <cstdint>
#include <vector>

#include "capture.h"

namespace quil::hostvideo {

// JPEG of a BGRA picture at `quality` (1..100); empty on failure. Width and height 1..32768 with a
// product of at most 2^30 - 1.
std::vector<uint8_t> jpeg_encode_bgra(const uint8_t* bgra, int w, int h, int quality);

// The app's preview: the desktop 480 pixels wide (a portrait screen: 480 high), as a JPEG at quality
// 80, 65 or 50, the first that fits `capacity`. The JPEG's length, or 0.
size_t cap_screen_preview(CaptureSource& src, uint8_t* out, size_t capacity);

// The desktop-background picture kept for the host's life: a JPEG at quality 80 of the desktop 480
// pixels wide, or the raw form ("RAWB", u16 width, u16 height, BGRA pixels) when JPEG fails; empty
// when the desktop could not be painted. `log_line` gets "desktop without windows: ...".
std::vector<uint8_t> desktop_background_picture(CaptureSource& src, std::string* log_line);

}  // namespace quil::hostvideo
