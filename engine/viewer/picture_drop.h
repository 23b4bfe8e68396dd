#pragma once
// Files dragged onto, over and out of the picture, on the viewer's side.
//
// The picture window's drop target (`PictureDropTarget`, registered on the drag layer of
// quil/platform/ole.h, where picture_xdnd.h hands it the drags of other programs) follows the decisions of drag_state.h: files dragged over the picture are
// announced as dragged over (kind 4) so the host can hold them in a real drag, and followed with
// pointer moves; a drop there becomes the host's drop, a drop without a host drag announces them as
// dropped (kind 2); leaving withdraws the dragged-over offer. The window procedure's part of the drag
// out of the picture tracks whether the pointer left the picture with the left button held ("drag-out"
// 1/0) and, when the host's kind-3 offer comes, carries the drag on here with a promise of its files.
//
// Threads: all of it runs on the picture window's thread (its event loop), but `view_drag_out_post`,
// which the endpoint's offer callback calls. The drop target's own lock guards its drag state; it is
// never held around an endpoint call.
//
//   view_drop_register(v, window_id);   // window created
//   ...                                 // drags arrive through quil::ole::drag_layer()
//   view_drop_revoke(v, window_id);     // before the window goes
#include <cstdint>
#include <functional>
#include <memory>

#include "clip_handover.h"
#include "clip_x11_bridge.h"
#include "quil/platform/ole.h"

struct ViewerEngine;

namespace kvx::viewer {

// The drop target of the picture window `window` (its X id) is registered / revoked.
void view_drop_register(ViewerEngine* v, uint64_t window);
void view_drop_revoke(ViewerEngine* v, uint64_t window);

// An input record for the drag over the picture: a pointer move (kind 0) or the first button's release
// (kind 1) at a host point.
void view_drop_pointer(ViewerEngine* v, int kind, int32_t x, int32_t y);

// Window thread: a pointer move at window point (x, y), and the left button's release.
void view_drag_out_motion(ViewerEngine* v, int x, int y);
void view_drag_out_release(ViewerEngine* v);
// The host's kind-3 offer (WM_APP + 25 = 0x8019): queued for the window thread; false when no window.
bool view_drag_out_post(ViewerEngine* v, const TransferOffer& offer);
// The window's drag loop: carries the drag of `obj` on over this desktop's programs and answers
// DRAGDROP_S_DROP with the effect a program took it with, or DRAGDROP_S_CANCEL.
using DragLoop = std::function<quil::ole::HRESULT(std::shared_ptr<quil::ole::DataObject> obj, uint32_t* effect)>;
// Window thread: the queued offer. `left_down` says whether the left button is down right now.
void view_drag_out_offer(ViewerEngine* v, std::unique_ptr<kvx::clip::ClipOwnedOffer> offer, bool left_down,
                         const DragLoop& loop);

// Whether the window point lies outside the shown picture (scaled to fit and centred).
bool view_point_outside(int pw, int ph, int ww, int wh, int x, int y);

}  // namespace kvx::viewer
