#pragma once
// A host for a view in tests and benchmarks: an endpoint on loopback whose session with the view's
// endpoint is brought up with keys handed in, and the host capture thread sending an X display's
// screen through it. Its endpoint records the input the view sends.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "capture_loop.h"
#include "direct_session.h"
#include "endpoint_link.h"
#include "korvex/viewer.h"
#include "x11_source.h"

namespace quil::testing {

class HostFeed {
public:
  struct Host : kvxtest::DirectEndpoint {
    quil::hostvideo::HostVideoShared* shared = nullptr;
    std::atomic<uint64_t> key_requests{0};  // key frames the view asked for
    std::mutex m;
    std::vector<InputEvent> inputs;
    // Offers announced by the view (number, kind, point, item count) and its control messages.
    struct Offer {
      uint32_t offer, kind, x, y;
      int32_t count;
    };
    std::vector<Offer> offers;
    std::vector<std::pair<std::string, std::string>> controls;
  };

  explicit HostFeed(const std::string& display) : source_(display) {}

  // Set before start: the host registers at a rendezvous server on this loopback port, and `join`
  // brings the session up (through the relay, say) instead of the direct loopback join; with `join`
  // the view may be null (it lives in another process).
  uint16_t rv_port = 0;
  std::function<std::string(Host&, Endpoint* view)> join;
  ~HostFeed() { stop(); }

  // "" or what failed.
  std::string start(ViewerEngine* v) {
    host.shared = &shared;
    EndpointConfig cfg{};
    cfg.role = 1;
    cfg.node_name = "feed-host";
    cfg.user = &host;
    cfg.on_key_frame = [](void* u, uint32_t, uint64_t) {
      auto* h = static_cast<Host*>(u);
      h->shared->key_frame_wanted = 1;
      ++h->key_requests;
    };
    cfg.on_rate = [](void* u, uint32_t bps) {
      auto* h = static_cast<Host*>(u);
      h->shared->rate_kbps = int(bps / 1000);
      h->shared->rate_changed = 1;
    };
    cfg.on_input = [](void* u, const InputEvent* e) {
      auto* h = static_cast<Host*>(u);
      std::lock_guard<std::mutex> l(h->m);
      h->inputs.push_back(*e);
    };
    cfg.on_offer = [](void* u, const TransferOffer* o) {
      auto* h = static_cast<Host*>(u);
      std::lock_guard<std::mutex> l(h->m);
      h->offers.push_back({o->offer, o->kind, o->x, o->y, o->count});
    };
    cfg.on_control = [](void* u, const char* name, const char* value) {
      auto* h = static_cast<Host*>(u);
      std::lock_guard<std::mutex> l(h->m);
      h->controls.emplace_back(name, value);
    };
    if (rv_port != 0) {
      cfg.rv_host = "127.0.0.1";
      cfg.rv_port = rv_port;
    }
    std::string why = host.open(cfg);
    if (!why.empty()) return why;
    if (join) {
      why = join(host, v ? view_endpoint(v) : nullptr);
      if (!why.empty()) return why;
    } else {
      kvxtest::join_borrowed(host, view_endpoint(v));
    }
    link_ = std::make_unique<quil::hostvideo::EndpointVideoLink>(host.ep);
    loop_ = std::make_unique<quil::hostvideo::CaptureLoop>(shared, *link_, hooks_, source_,
                                                           quil::hostvideo::media_h264_encoder_open);
    shared.session_up = 1;
    capture_ = std::thread([this] {
      quil::hostvideo::run_capture_thread(*loop_, [this](int ms) {
        std::this_thread::sleep_for(std::chrono::milliseconds(std::min(ms, 5)));
        if (stopping_) shared.stopping = 1;
      });
    });
    return "";
  }
  // Stops the capture thread.
  void stop() {
    stopping_ = true;
    shared.stopping = 1;
    if (capture_.joinable()) capture_.join();
  }
  void close() {
    stop();
    host.close();
  }

  quil::hostvideo::HostVideoShared shared;
  Host host;

private:
  struct Hooks : quil::hostvideo::HostVideoHooks {
    void send_capabilities() override {}
    void send_displays() override {}
    bool cursor_shape(std::vector<uint8_t>*, bool*) override { return false; }
  };
  quil::hostvideo::X11CaptureSource source_;
  Hooks hooks_;
  std::unique_ptr<quil::hostvideo::EndpointVideoLink> link_;
  std::unique_ptr<quil::hostvideo::CaptureLoop> loop_;
  std::thread capture_;
  std::atomic<bool> stopping_{false};
};

}  // namespace quil::testing
