#include "quil/platform/desktop.h"

namespace quil::desk {
namespace {

class NullDesktop final : public Desktop {
 public:
  explicit NullDesktop(Rect screen) : screen_(screen) {}
  Rect virtual_screen() override { return screen_; }
  std::optional<Point> pointer() override { return std::nullopt; }
  WindowId focus_window() override { return 0; }
  WindowId window_at(Point) override { return 0; }
  bool is_private(WindowId) override { return false; }
  bool elevated(WindowId, std::string* name) override {
    if (name) name->clear();
    return false;
  }
  FrontProgram front_program() override { return {}; }
  std::string input_desktop() override { return "Default"; }
  void key(uint8_t, bool, bool) override {}
  void key_pause(bool) override {}
  void button(int, bool) override {}
  void move_abs(uint16_t, uint16_t) override {}
  void move_rel(int32_t, int32_t) override {}
  void wheel(int32_t, int32_t) override {}
  void text(uint32_t) override {}
  std::string front_language() override { return ""; }
  std::vector<std::string> layout_languages() override { return {}; }
  void switch_layout(int) override {}

 private:
  Rect screen_;
};

}  // namespace

std::unique_ptr<Desktop> null_desktop(Rect screen) { return std::make_unique<NullDesktop>(screen); }

}  // namespace quil::desk
