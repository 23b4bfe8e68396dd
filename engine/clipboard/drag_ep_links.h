#pragma once
// The clipboard objects' two links over a real endpoint, for the drag paths: the transfer engine's
// receive side (`ClipLink`, what a promise pulls through) and its offering side (`ClipOfferLink`, what
// an announcement goes through). Each call is one public endpoint function.
#include "clip_announce.h"
#include "clip_files.h"

namespace kvx::clip {

class DragEndpointLink final : public ClipLink {
 public:
  explicit DragEndpointLink(Endpoint* ep) : ep_(ep) {}
  int open_stream(uint32_t offer, uint32_t item, uint64_t start) override {
    return ep_fx_open_stream(ep_, offer, item, start);
  }
  int64_t read(int32_t stream, uint8_t* buffer, uint64_t length, uint32_t timeout_ms) override {
    return ep_fx_read(ep_, stream, buffer, length, timeout_ms);
  }
  int close_stream(int32_t stream) override { return ep_fx_close_stream(ep_, stream); }
  uint64_t session_id() override { return sess_current_id(ep_); }
  int send_control_to(uint64_t session, const char* name, const char* value) override {
    return sess_send_control_to(ep_, session, name, value);
  }

 private:
  Endpoint* ep_;
};

class DragEndpointOfferLink final : public ClipOfferLink {
 public:
  explicit DragEndpointOfferLink(Endpoint* ep) : ep_(ep) {}
  int fx_ready() override { return ep_fx_ready(ep_); }
  uint32_t set_items(const TransferItemSpec* items, int32_t count) override {
    return ep_fx_set_items(ep_, items, count);
  }
  int announce(uint32_t offer, uint32_t kind, const char* text, int32_t x, int32_t y) override {
    return ep_fx_announce(ep_, offer, kind, text, x, y);
  }
  void cancel_offer(uint32_t offer) override { ep_fx_cancel_offer(ep_, offer); }

 private:
  Endpoint* ep_;
};

}  // namespace kvx::clip
