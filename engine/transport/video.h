#pragma once
// Video and sound transport. The host cuts each encoded frame into fragments (record kind 1) with
// interleaved XOR parity and wraps each sound packet in one record (kind 2); the viewer assembles
// fragments in 256 frame slots, rebuilds a single missing fragment per parity group, hands complete
// frames to the app in frame order, notices frames that do not come in time, asks the host for a
// key frame (kind 8) and skips to the next usable key frame. Everything runs under the endpoint lock.
#include <cstdint>

#include "media_state.h"
#include "reader.h"

struct Endpoint;

namespace kvx {

constexpr uint64_t kFrameDeadlineUs = 2'000'000;  // queued video older than this is dropped unsent
constexpr size_t kMaxSoundPacket = 1000;

// Host: a key-frame request (record kind 8).
void video_on_key_frame_request(Endpoint* ep, Reader& body, uint64_t now);

// Viewer: one video fragment (record kind 1) of the packet numbered ep->s.rx.last_pn.
void video_on_fragment(Endpoint* ep, Reader& body, uint64_t now);
// Hands one complete slot to the app and releases it.
void video_frame_complete(Endpoint* ep, FrameSlot& slot);
// Hands over what is due in frame order, notices a frame that does not come and asks for a key
// frame; after every accepted fragment and on every timer pass of an up viewer session.
void view_video_recovery(Endpoint* ep, uint64_t now);
// The viewer's video statistics line, every 10 s.
void view_video_stats(Endpoint* ep, uint64_t now);
// Frees the slots' buffers and clears them, the delivery state and the statistics time.
void video_slots_reset(Endpoint* ep);

// The session moved to another route: the fragment spacing learned on the old one no longer holds.
void video_route_changed(Endpoint* ep);

// For the repair's tail request: how many data fragments are missing after the last one that came of
// the newest frame, when that frame waits incomplete, nothing of it came for max(2.5 ms, twice the
// smoothed fragment spacing) and no key frame was asked for since it was first seen; else 0.
uint32_t video_tail_missing(Endpoint* ep, uint64_t now);

}  // namespace kvx
