#pragma once
// The clipboard objects' two links (`ClipLink` for pulling, `ClipOfferLink` for offering) over a real
// endpoint, through its public transfer and session functions. One per side: the host object's
// clipboard thread and each view of the viewer's clipboard thread make one for their endpoint.
//
//   EndpointClipLink link(ep);
//   ClipHolder* h = clip_holder_new(&link);   // promises pull through it
//   clip_announce_copied_files(state, link, copied, act, ctx);
//
// The link holds no lock and no state but the endpoint pointer: the endpoint's functions take its
// lock themselves. It must outlive every use through a holder: the owner clears the holder and waits
// until it is idle before the link (and the endpoint) go.
#include "clip_announce.h"
#include "clip_files.h"
#include "korvex/engine.h"

namespace kvx::clip {

class EndpointClipLink final : public ClipLink, public ClipOfferLink {
 public:
  explicit EndpointClipLink(Endpoint* ep) : ep_(ep) {}

  // ClipLink: the pulling side.
  int open_stream(uint32_t offer, uint32_t item, uint64_t start) override;
  int64_t read(int32_t stream, uint8_t* buffer, uint64_t length, uint32_t timeout_ms) override;
  int close_stream(int32_t stream) override;
  uint64_t session_id() override;
  int send_control_to(uint64_t session, const char* name, const char* value) override;

  // ClipOfferLink: the offering side.
  int fx_ready() override;
  uint32_t set_items(const TransferItemSpec* items, int32_t count) override;
  int announce(uint32_t offer, uint32_t kind, const char* text, int32_t x, int32_t y) override;
  void cancel_offer(uint32_t offer) override;

  Endpoint* endpoint() const { return ep_; }

 private:
  Endpoint* ep_;
};

}  // namespace kvx::clip
