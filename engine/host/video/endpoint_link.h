#pragma once
// The capture thread's session seam over the engine's public interface (sess_ functions of an
// endpoint), and the thread body that runs the step function until the host stops.
#include <functional>

#include "capture_loop.h"
#include "korvex/engine.h"

namespace quil::hostvideo {

class EndpointVideoLink final : public VideoLink {
public:
  explicit EndpointVideoLink(Endpoint* ep) : ep_(ep) {}
  // The host starts its capture thread before its endpoint exists; the thread reaches the link only
  // while a session is up, so the endpoint is set once it is made, before any session.
  void set_endpoint(Endpoint* ep) { ep_ = ep; }
  int send_video_frame(const uint8_t* data, size_t size, uint32_t frame, uint8_t flags, uint64_t capture_us) override {
    return sess_send_video_frame(ep_, data, size, frame, flags, 0, capture_us);
  }
  double send_backlog_ms() override { return sess_send_backlog_ms(ep_); }
  void send_control(const char* name, const char* value) override { sess_send_control(ep_, name, value); }
  int send_blob_ex(uint32_t kind, const uint8_t* data, size_t len, uint32_t* number) override {
    uint32_t n = 0;
    const int rc = sess_send_blob_ex(ep_, kind, data, len, &n);
    if (number) *number = n;
    return rc;
  }
  int blob_state(uint32_t number) override { return sess_blob_state(ep_, number); }
  bool blob_busy() override { return sess_blob_busy(ep_) != 0; }

private:
  Endpoint* ep_;
};

// The capture thread: passes until `stopping`, waiting between them through `wait(ms)` (the host's
// wake event, set by everything the capture must see); closes what it opened at the end. Each pass
// runs at the time `clock` gives (the engine clock unless the host was given another).
void run_capture_thread(CaptureLoop& loop, const std::function<void(int ms)>& wait,
                        uint64_t (*clock)() = clock_now_us);

}  // namespace quil::hostvideo
