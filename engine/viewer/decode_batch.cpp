#include "decode_batch.h"

#include "pass.h"

namespace kvx::viewer {

DecodeOutcome decode_batch(H264Decoder* dec, DecodeGate& g, const std::deque<QueuedFrame>& taken, uint64_t m,
                           const DecodeHooks& h) {
  DecodeOutcome out;
  if (g.session != m) {
    g = DecodeGate{};
    g.session = m;
  }
  for (const QueuedFrame& f : taken) {
    if (f.session == 0 || f.session != m) continue;
    if (g.need_key && !f.key) {
      ++out.skipped;
      if (!g.asked) {
        g.asked = true;
        h.ask_key_frame(f);
      }
      continue;
    }
    DecodedPicture pic;
    const int d = dec_decode(dec, f.data.data(), f.data.size(), pic);
    ++out.decoded;
    if (d < 0) {
      ++out.failed;
      g.need_key = true;
      g.asked = true;  // the budget step asks, or has ended the picture
      h.wait_for_key();
    } else if (f.key) {
      g.need_key = false;
      g.asked = false;
    }
    const int r = h.budget(d < 0 ? -1 : d == 1 ? kBudgetPicture : kBudgetNoPicture, f);
    if (r == kBudgetSpent) {
      out.spent = true;
      out.have_picture = false;
      return out;
    }
    if (r != kBudgetGood) continue;
    out.have_picture = true;
    out.picture = pic;
    out.frame = &f;
  }
  return out;
}

}  // namespace kvx::viewer
