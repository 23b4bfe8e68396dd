/* The viewer side of the korvex engine: one view per remote picture. The desktop program creates a
 * view with view_start, connects it to a host, shows the host's picture in a child window of its own
 * window and hears back through the three functions of ViewerConfig.
 *
 *   ViewerConfig cfg = {0};
 *   cfg.data_dir = dir; cfg.user = me; cfg.on_status = status; cfg.on_event = event;
 *   ViewerEngine* v = view_start(&cfg);
 *   view_create_window(v, parent_xid, 0, 0, 800, 600);
 *   view_connect(v, &request);            // -2: the render thread is drawing, try again shortly
 *   ...
 *   while (view_stop(v) != 0) {}          // -1: not finished, call again later
 *
 * Events (kind, payload) raised through on_event: "size" ("%dx%d"), "tree", "dragging", "files",
 * "transfer", "dropped", "local-input", and every control message from the host under its own name.
 * The status and session functions and most events run on the endpoint's network or render thread
 * with the endpoint lock held: they must return promptly. view_stop must not be called from them.
 *
 * This header is not part of the host worker's build. */
#ifndef KORVEX_VIEWER_H
#define KORVEX_VIEWER_H

#include "korvex/engine.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct ViewerConfig {
  const char* rv_host;
  uint32_t rv_port;
  const char* data_dir;
  const char* own_name; /* null: "Windows"; at most 63 bytes are used */
  uint32_t route_mode;  /* 0 automatic, 2 relay only */
  void* user;
  void (*on_status)(void* user, int32_t kind, const char* text);
  void (*on_session)(void* user, int32_t up);
  void (*on_event)(void* user, const char* kind, const char* payload);
} ViewerConfig;

/* The view. Its first field is the view's endpoint, which the app may read to call endpoint
 * functions on the view (sess_blob_busy, ep_fx_cancel_offer); view_endpoint gives the same. */
typedef struct ViewerEngine ViewerEngine;

typedef struct ViewStatus {
  uint64_t serial;
  uint32_t strong;
  uint32_t code; /* 0 none, 1 a text, 2 a picture offer, 3 a file offer */
  uint32_t offer;
} ViewStatus;

/* The status kind of the viewer's own report after the picture could not be shown. */
enum { KVX_STATUS_PICTURE_FAILED = 8 };

ViewerEngine* view_start(const ViewerConfig* cfg);
int view_stop(ViewerEngine* v);
Endpoint* view_endpoint(ViewerEngine* v);
int view_connect(ViewerEngine* v, const ConnectRequest* request);
void view_end_session(ViewerEngine* v);

/* Window functions: on the app's window thread. `parent` is an X window id on this process's
 * display; places, sizes, corner radii and holes are pixels of the parent window (the app maps its
 * own units, such as a page's CSS pixels, onto them). */
void view_create_window(ViewerEngine* v, uint64_t parent, double x, double y, double width, double height);
void view_focus(ViewerEngine* v);
void view_wake(ViewerEngine* v);
void view_set_corner_radii(ViewerEngine* v, double top_left, double top_right, double bottom_right,
                           double bottom_left);
/* A hole is five doubles: x, y, width, height, corner radius. */
void view_set_window_holes(const double* holes, int32_t count, int32_t open);

void view_send_control(ViewerEngine* v, const char* name, const char* value);
int view_send_text(ViewerEngine* v, const char* text);
int view_send_input(ViewerEngine* v, const InputEvent* event);
uint32_t view_offer_files(ViewerEngine* v, const char* const* paths, int32_t count, int32_t picture, int32_t where,
                          int32_t x, int32_t y);
int view_save_offer(ViewerEngine* v, int32_t offer, const char* folder);
void view_cancel_save(ViewerEngine* v, int32_t job);
uint64_t view_status(ViewerEngine* v, ViewStatus* out, char* buf, uint64_t buflen);
int view_peer_text(ViewerEngine* v, char* buf, uint64_t size);
void view_set_agent_name(ViewerEngine* v, const char* name);
void view_set_agent_marks(ViewerEngine* v, int32_t active, int32_t strong);
void view_set_clipboard_sync(ViewerEngine* v, int32_t on);
void view_set_wheel_speed(ViewerEngine* v, double multiplier);
void view_set_view_only(ViewerEngine* v, int32_t on);
uint64_t view_frame_counters(ViewerEngine* v, uint64_t* last_time);
uint32_t view_last_frame(ViewerEngine* v);
uint32_t view_frame_mark(ViewerEngine* v);
int view_public_key(ViewerEngine* v, uint8_t out[32]);
void view_stats(ViewerEngine* v, SessionStats* out);
uint64_t view_wallpaper_jpeg(ViewerEngine* v, uint8_t* buf, uint64_t len);

/* Frame copies for agents. A copy is one block (free it with free()): the head, then the pixels as
 * NV12, width x height luma bytes followed by width x height / 2 interleaved chroma bytes. These
 * functions block for at most about 1 s; never call them on the render thread or from callbacks.
 * Quality: 0 or less encodes PNG, 1..100 JPEG at that quality (above 100 counts as 100). */
typedef struct FrameCopy {
  int32_t width;
  int32_t height;
  uint64_t serial; /* the view's frames-shown count when the copy was taken */
  uint8_t* pixels;
} FrameCopy;

typedef struct FrameCopyInfo {
  int32_t frame_width;
  int32_t frame_height;
  int32_t output_width;
  int32_t output_height;
  uint64_t serial;
} FrameCopyInfo;

FrameCopy* view_current_frame(ViewerEngine* v);
uint64_t view_capture_region(ViewerEngine* v, int32_t x, int32_t y, int32_t w, int32_t h, int32_t max_side,
                             int32_t allow_upscale, int32_t quality, uint8_t* buf, uint64_t buflen,
                             FrameCopyInfo* info);
uint64_t view_region_thumbnail(ViewerEngine* v, int32_t x, int32_t y, int32_t w, int32_t h, int32_t max_side,
                               uint8_t* buf, uint64_t buflen, FrameCopyInfo* info);
uint64_t view_frame_thumbnail(ViewerEngine* v, int32_t max_side, uint8_t* buf, uint64_t buflen, int32_t* out_w,
                              int32_t* out_h);
uint64_t view_rescale_picture(const uint8_t* picture, uint64_t size, int32_t max_side, int32_t quality, uint8_t* buf,
                              uint64_t buflen, int32_t* out_w, int32_t* out_h);

#ifdef __cplusplus
}
#endif

#endif /* KORVEX_VIEWER_H */
