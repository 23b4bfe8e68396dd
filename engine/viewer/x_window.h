#pragma once
// The picture window on X: a child of the app's window on the engine's own display connection, with
// an event thread as its window procedure (pointer, buttons, wheels, keys, focus), its region set
// with the shape extension, and a presenter that puts BGRA canvases into it with XShmPutImage on a
// second connection of the render thread's own.
#include <cstdint>
#include <memory>
#include <string>

struct ViewerEngine;
namespace kvx::clip {
class ClipOwnedOffer;
}

namespace kvx::viewer {

struct PictureWindow;

// Creates the window under `parent` (an X window id); false when there is no display or window.
bool window_create(ViewerEngine* v, uint64_t parent);
void window_place(ViewerEngine* v, int x, int y, int w, int h);
void window_hide(ViewerEngine* v);
void window_focus(ViewerEngine* v);
// Re-cuts this view's region from its size, radii and the process-wide holes.
void window_cut_region(ViewerEngine* v);
// Re-cuts every picture window (the holes changed).
void window_cut_all_regions();
// Replaces the process-wide holes (five doubles each) and re-cuts every window.
void set_window_holes(const double* holes, int32_t count, int32_t open);
// Whether the app has holes open over the pictures (any thread).
bool window_holes_active();
void window_post_refresh(PictureWindow& w);
void window_post_cursor(PictureWindow& w);
// Queues an offer of files dragged out of the picture for the window thread (0x8019).
bool window_post_drag_out(PictureWindow& w, std::unique_ptr<kvx::clip::ClipOwnedOffer> offer);
// "layout" text: the XKB group's language and the group number, "%s %08lx".
std::string window_layout_text(PictureWindow& w);
void window_destroy(ViewerEngine* v);
uint64_t window_id(const PictureWindow& w);
bool window_visible(const PictureWindow& w);
// After the first picture was put into the window (render thread): the window's black background,
// which stands for the picture until then, is let go.
void window_picture_shown(PictureWindow& w);
double window_scale(const PictureWindow& w);

// The render thread's presenter.
struct Presenter;
std::unique_ptr<Presenter, void (*)(Presenter*)> presenter_open();
// The window's client size (each side at least 1); false when the window is gone.
bool presenter_window_size(Presenter& p, uint64_t window, int& w, int& h);
// The W x H BGRA image in shared memory that the canvas is drawn into (rows W * 4 bytes apart), made
// or remade when the size changes (`fresh` tells: its contents are then undefined); null on failure.
uint8_t* presenter_image(Presenter& p, int W, int H, bool* fresh);
// Puts the image into the window and waits until the server has it: 0, or a negative failure.
int presenter_show(Presenter& p, uint64_t window, int W, int H);

}  // namespace kvx::viewer
