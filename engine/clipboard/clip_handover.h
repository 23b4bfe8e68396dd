#pragma once
// Handing a promise of the other computer's files to another apartment or process, behind the gate
// that waits for the host worker's process-wide COM security.
//
// Drag and drop needs the offer's data object elsewhere than on the clipboard thread: the host gives
// it to the drag helper (`clip_mta_call`: marshalled bytes, which the helper's grip unmarshals), the
// viewer runs its own drag out of the picture with it (`clip_mta_call2`: an object its blocking reads
// never run on the window's thread for). Before either, and before a promise is placed, the COM-security
// gate is passed: while the host worker has said its security is pending, it waits for it to be
// settled, at most 60 s. The desktop program never says so, so for it the gate is always open.
//
//   clip_com_security_pending(1);  ...set up...  clip_com_security_pending(0);   // the host worker
//   std::vector<uint8_t> block = clip_mta_call(holder, offer);                    // empty: give up
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "clip_files.h"

namespace kvx::clip {

inline constexpr int kComSecurityWaitMs = 60'000;

// 1: COM security is pending (the settled event is made once); 0: settled (the event is set). 0.
int clip_com_security_pending(int pending);
// Waits while COM security is pending, at most `wait_ms`; false when it timed out (logged; going on).
bool clip_com_security_pass(int wait_ms = kComSecurityWaitMs);

// The offer's data object marshalled for another process; empty when it cannot be had.
std::vector<uint8_t> clip_mta_call(ClipHolder* holder, const TransferOffer& offer);
// The offer's data object for use on the calling thread; none when it cannot be had.
std::shared_ptr<quil::ole::DataObject> clip_mta_call2(ClipHolder* holder, const TransferOffer& offer);

}  // namespace kvx::clip
