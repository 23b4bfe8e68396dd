#pragma once
// The video's size: the captured picture scaled down to the widest width the host sends and, when
// the viewer tells its picture area, to that area (never below an eighth of the width limit's scale).
namespace quil::hostvideo {

constexpr int kDefaultMaxWidth = 1920;

// Fits picture w x h (widest `max_width`, 0 or less meaning 1920; view vw x vh, 0 when unknown) into
// the current video size cw x ch (in/out). The current size stays when it is positive, within 4 pixels
// of the new size in both dimensions, and the view (if any) still holds it or is smaller than the new
// size; otherwise it becomes the new size. Returns 1 when it was within those 4 pixels (callers compare
// the sizes to see a change).
int video_fit_size(int w, int h, int max_width, int vw, int vh, int* cw, int* ch);

}  // namespace quil::hostvideo
