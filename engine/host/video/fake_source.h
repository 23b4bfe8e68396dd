#pragma once
// A scripted capture source: a picture held in memory, optionally delivered turned (as a rotated
// panel's duplication would), with scripted failures. Tests and benchmarks drive the capture and the
// capture thread's logic through it where a real X server cannot do what they need (Xvfb refuses to
// rotate).
#include <deque>
#include <vector>

#include "capture.h"

namespace quil::hostvideo {

class FakeCaptureSource final : public CaptureSource {
public:
  std::vector<CapturedMonitor> monitor_list;  // as the "system" lists them
  CaptureRect whole{0, 0, 64, 32};
  int rotation = 0;        // quarter turns of the raw image
  int fail_opens = 0;      // the next n opens fail
  std::deque<int> grab_script;  // answers of the next grabs (1, 0, -1); empty: 1 when changed, else 0
  int opens = 0, closes = 0, grabs = 0;
  CaptureRect opened;

  // The raw image (already turned when `rotation` is set) and the change to report with it.
  std::vector<uint8_t> raw;
  int raw_w = 0, raw_h = 0;
  ChangedRects pending;
  bool dirty = false;

  // Sets the upright picture of the opened rectangle: the raw image is that picture turned back by
  // `rotation`, as the hardware would hold it. Marks it all changed.
  void set_picture(const std::vector<uint8_t>& upright, int w, int h);
  // Paints a rectangle of the upright picture (rotation 0 only) and reports it changed.
  void fill(int left, int top, int right, int bottom, uint32_t bgra);

  std::vector<CapturedMonitor> monitors() override { return monitor_list; }
  CaptureRect virtual_screen() override { return whole; }
  int open(const CaptureRect& rect, int* rot) override;
  int grab(int wait_ms, SourceImage* image, ChangedRects* changed) override;
  void close() override { ++closes; }
  const char* method() const override { return "a test picture"; }
  // A solid desktop of `desktop_colour` unless `no_desktop`.
  bool no_desktop = false;
  uint32_t desktop_colour = 0xff336699u;
  int paints = 0;
  std::vector<uint8_t> paint_desktop(int width, int* height) override;
};

}  // namespace quil::hostvideo
