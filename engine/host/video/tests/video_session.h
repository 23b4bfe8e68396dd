#pragma once
// A host's capture thread on an X display sending to a viewer endpoint over loopback, the viewer
// decoding what arrives with openh264: the video path end to end without the host object. Used by
// the session test and the host-video benchmark.
#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <pthread.h>
#include <time.h>
#include <mutex>
#include <thread>

#include "capture_loop.h"
#include "direct_session.h"
#include "endpoint_link.h"
#include "h264_decode.h"
#include "x11_source.h"

namespace quil::testing {

struct DecodedFrame {
  uint32_t number = 0;
  uint32_t flags = 0;
  size_t bytes = 0;
  int width = 0, height = 0;
  std::vector<uint8_t> y, u, v;  // I420 planes
};

class VideoSession {
public:
  // The viewer side: its endpoint hands each frame to a decoding thread (never decode under the
  // endpoint's lock).
  struct Viewer : kvxtest::DirectEndpoint {
    std::mutex m;
    std::condition_variable cv;
    struct Arrived {
      uint32_t frame, flags;
      std::vector<uint8_t> data;
    };
    std::deque<Arrived> queue;
    std::vector<uint32_t> flags_of;  // by frame number
    std::string open_viewer() {
      EndpointConfig cfg{};
      cfg.role = 2;
      cfg.node_name = "video-viewer";
      cfg.user = this;
      cfg.on_video = [](void* u, const VideoFrame* f) {
        auto* v = static_cast<Viewer*>(u);
        std::lock_guard<std::mutex> l(v->m);
        v->queue.push_back({f->frame, f->flags, std::vector<uint8_t>(f->data, f->data + f->size)});
        v->cv.notify_all();
      };
      return open(cfg);
    }
  };
  struct Host : kvxtest::DirectEndpoint {
    quil::hostvideo::HostVideoShared* shared = nullptr;
    bool follow_rate = true;  // false: the rate stays where the test set it
    std::string open_host() {
      EndpointConfig cfg{};
      cfg.role = 1;
      cfg.node_name = "video-host";
      cfg.user = this;
      cfg.on_key_frame = [](void* u, uint32_t, uint64_t) {
        auto* h = static_cast<Host*>(u);
        if (h->shared) h->shared->key_frame_wanted = 1;
      };
      cfg.on_rate = [](void* u, uint32_t bps) {
        auto* h = static_cast<Host*>(u);
        if (h->shared && h->follow_rate) {
          h->shared->rate_kbps = int(bps / 1000);
          h->shared->rate_changed = 1;
        }
      };
      return open(cfg);
    }
  };
  // Passes every frame on to the endpoint, telling `on_sent` first (the encoder's input is still in
  // the loop's NV12 buffer then).
  struct RecordingLink : quil::hostvideo::VideoLink {
    Endpoint* ep = nullptr;
    quil::hostvideo::EndpointVideoLink inner{nullptr};
    std::function<void(uint32_t frame, size_t size)> on_sent;
    explicit RecordingLink(Endpoint* e) : ep(e), inner(e) {}
    int send_video_frame(const uint8_t* d, size_t n, uint32_t f, uint8_t flags, uint64_t t) override {
      if (on_sent) on_sent(f, n);
      return inner.send_video_frame(d, n, f, flags, t);
    }
    double send_backlog_ms() override { return inner.send_backlog_ms(); }
    void send_control(const char* n, const char* v) override { inner.send_control(n, v); }
    int send_blob_ex(uint32_t k, const uint8_t* d, size_t n, uint32_t* num) override {
      return inner.send_blob_ex(k, d, n, num);
    }
    int blob_state(uint32_t n) override { return inner.blob_state(n); }
    bool blob_busy() override { return inner.blob_busy(); }
  };
  struct Hooks : quil::hostvideo::HostVideoHooks {
    void send_capabilities() override {}
    void send_displays() override {}
    bool cursor_shape(std::vector<uint8_t>*, bool*) override { return false; }
  };

  explicit VideoSession(const std::string& display) : source(display) {}
  ~VideoSession() { stop(); }

  // "" or what failed.
  std::string start() {
    host.shared = &shared;
    std::string why = host.open_host();
    if (why.empty()) why = viewer.open_viewer();
    if (!why.empty()) return why;
    const kvxtest::TrafficKeys keys;
    host.up("127.0.0.1", viewer.port(), keys);
    viewer.up("127.0.0.1", host.port(), keys);
    link = std::make_unique<RecordingLink>(host.ep);
    link->on_sent = on_sent;
    loop = std::make_unique<quil::hostvideo::CaptureLoop>(shared, *link, hooks, source,
                                                          quil::hostvideo::media_h264_encoder_open);
    shared.session_up = 1;
    capture = std::thread([this] {
      quil::hostvideo::run_capture_thread(*loop, [this](int ms) {
        std::unique_lock<std::mutex> l(wake_m);
        wake_cv.wait_for(l, std::chrono::milliseconds(ms), [this] { return woken; });
        woken = false;
      });
    });
    decoder = std::thread([this] { decode_loop(); });
    return "";
  }
  void wake() {
    std::lock_guard<std::mutex> l(wake_m);
    woken = true;
    wake_cv.notify_all();
  }
  void stop() {
    if (capture.joinable()) {
      shared.stopping = 1;
      wake();
      capture.join();
    }
    if (decoder.joinable()) {
      {
        std::lock_guard<std::mutex> l(viewer.m);
        done = true;
        viewer.cv.notify_all();
      }
      decoder.join();
    }
    host.close();
    viewer.close();
  }
  // Waits up to `ms` for a decoded frame that `pred` accepts; copies it out.
  template <class Pred>
  bool wait_frame(int ms, Pred pred, DecodedFrame* out) {
    std::unique_lock<std::mutex> l(dm);
    return dcv.wait_for(l, std::chrono::milliseconds(ms), [&] {
      for (auto it = decoded.rbegin(); it != decoded.rend(); ++it)
        if (pred(*it)) {
          *out = *it;
          return true;
        }
      return false;
    });
  }

  quil::hostvideo::HostVideoShared shared;
  quil::hostvideo::X11CaptureSource source;
  Host host;
  Viewer viewer;
  Hooks hooks;
  std::unique_ptr<RecordingLink> link;
  std::function<void(uint32_t frame, size_t size)> on_sent;       // set before start()
  std::function<void(const DecodedFrame&)> on_decoded;           // on the decoding thread
  // CPU time the capture thread has used so far, in seconds.
  double capture_cpu_s() {
    clockid_t id;
    timespec ts{};
    if (!capture.joinable() || pthread_getcpuclockid(capture.native_handle(), &id) != 0 || clock_gettime(id, &ts) != 0)
      return 0;
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
  }
  std::unique_ptr<quil::hostvideo::CaptureLoop> loop;
  std::mutex dm;
  std::condition_variable dcv;
  std::vector<DecodedFrame> decoded;  // the last `keep`
  size_t keep = 8;
  std::atomic<uint64_t> decode_failures{0};

private:
  void decode_loop() {
    H264Decoder dec;
    for (;;) {
      Viewer::Arrived f;
      {
        std::unique_lock<std::mutex> l(viewer.m);
        viewer.cv.wait(l, [&] { return done || !viewer.queue.empty(); });
        if (viewer.queue.empty()) return;
        f = std::move(viewer.queue.front());
        viewer.queue.pop_front();
      }
      if (!dec.decode(f.data.data(), f.data.size())) {
        ++decode_failures;
        continue;
      }
      DecodedFrame d{f.frame, f.flags, f.data.size(), dec.width, dec.height, dec.y, dec.u, dec.v};
      if (on_decoded) on_decoded(d);
      std::lock_guard<std::mutex> l(dm);
      if (decoded.size() >= keep) decoded.erase(decoded.begin());
      decoded.push_back(std::move(d));
      dcv.notify_all();
    }
  }

  std::thread capture, decoder;
  std::mutex wake_m;
  std::condition_variable wake_cv;
  bool woken = false;
  bool done = false;
};

}  // namespace quil::testing
