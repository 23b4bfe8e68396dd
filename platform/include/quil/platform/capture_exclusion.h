#pragma once
// Windows of ours that must never reach a picture of this screen (the request window, the session
// pill). X has no per-window capture protection, so the program marks such a toplevel with a window
// property of its own, and every capture of ours (the in-process host and the host worker alike)
// fills the rectangles of mapped windows that carry it before the picture leaves the capture.
//
//   shell.window_exclude_from_capture("pill");   // sets the property and reads it back
//   // X11CaptureSource::grab: the pill's rectangle arrives filled
#include <cstdint>

namespace quil::capture {

// The property's name: CARDINAL, format 32, one value 1.
inline constexpr const char* kExcludedProperty = "_QUILMAR_CAPTURE_EXCLUDED";
inline constexpr uint32_t kExcludedValue = 1;
// What an excluded window's pixels become in a capture (BGRA, the fourth byte unused).
inline constexpr uint32_t kExcludedFill = 0x00000000u;
// The start of the error text when the mark cannot be set or does not hold.
inline constexpr const char* kExclusionRefused = "capture exclusion refused: ";

}  // namespace quil::capture
