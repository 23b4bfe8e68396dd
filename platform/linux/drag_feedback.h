#pragma once
// What the person sees of a drag that one of our windows runs: the drag image, a small window with the
// icon of the dragged file's type that follows the pointer, and the drop source's cursors (copy, move,
// no drop), which change with what the window under the pointer answers.
//
// The icon is the one the desktop's icon theme gives the file's type (the type guessed from the name,
// the theme's file found as GTK looks for it: the configured theme, what it inherits, then Adwaita and
// hicolor); a drawn page with the name's extension when the theme has none. The window takes no input
// (an empty input shape), so the drag looks through it for the window under the pointer.
#include <X11/Xlib.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quil::xdnd {

inline constexpr int kDragIconSize = 32;

// The theme's icon file (PNG) for a file called `name`, of `size` pixels or the nearest size it has.
std::optional<std::filesystem::path> drag_icon_file(std::string_view name, int size = kDragIconSize);

// The drag image's pixels: 32-bit BGRA (straight alpha), size x size, top row first. `drawn` says
// whether they are the drawn page (no theme had an icon).
std::vector<uint8_t> drag_icon_pixels(std::string_view name, int size = kDragIconSize, bool* drawn = nullptr);

// What the drawn page says of a name: its extension in capitals, at most 4 letters or digits.
std::string drag_page_label(std::string_view name);

enum class DropLook { none, copy, move };

class DragFeedback {
 public:
  // `image`: whether the drag shows an image (the cursors change either way).
  DragFeedback(Display* dpy, std::string_view name, bool image);
  ~DragFeedback();
  DragFeedback(const DragFeedback&) = delete;
  DragFeedback& operator=(const DragFeedback&) = delete;

  // The cursor the drag starts with (no drop: nothing has answered yet).
  Cursor cursor() const { return cursors_[0]; }
  // The pointer is at root point (x, y): the image follows, shown at the first call.
  void follow(int x, int y);
  // What the target under the pointer answered; the pointer grab's cursor follows.
  void look(DropLook l, unsigned int event_mask);
  void hide();

 private:
  Display* dpy_;
  Window window_ = None;
  bool shown_ = false;
  Cursor cursors_[3] = {None, None, None};  // none, copy, move
  DropLook look_ = DropLook::none;
};

}  // namespace quil::xdnd
