// The default sink's monitor through PulseAudio's threaded main loop. The stream records in the sink's
// own sample spec, so what reaches the encoder is the mix as the server runs it; the capture time is
// the count of frames the stream delivered, which follows the device's clock.
#include <pulse/pulseaudio.h>

#include <cstring>
#include <string>
#include <vector>

#include "quil/platform/sound_capture.h"

namespace quil::sound {
namespace {

// The longest we wait for the server to answer one step of opening.
constexpr int kStepWaitMs = 5000;

class PulseMonitor final : public LoopbackCapture {
 public:
  ~PulseMonitor() override { close(); }

  long open() {
    loop_ = pa_threaded_mainloop_new();
    if (!loop_) return PA_ERR_INTERNAL;
    ctx_ = pa_context_new(pa_threaded_mainloop_get_api(loop_), "quilmar sound capture");
    if (!ctx_) return PA_ERR_INTERNAL;
    pa_context_set_state_callback(ctx_, &PulseMonitor::on_context, this);
    if (pa_context_connect(ctx_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) return pa_context_errno(ctx_);
    if (pa_threaded_mainloop_start(loop_) < 0) return PA_ERR_INTERNAL;
    running_ = true;
    pa_threaded_mainloop_lock(loop_);
    long err = wait_context();
    if (err == 0) err = follow_default_sink();
    if (err == 0) err = read_default_sink();
    pa_threaded_mainloop_unlock(loop_);
    return err;
  }

  const MixFormat& format() const override { return format_; }

  long start() override {
    pa_threaded_mainloop_lock(loop_);
    long err = 0;
    stream_ = pa_stream_new(ctx_, "what this computer plays", &spec_, &map_);
    if (!stream_) {
      err = pa_context_errno(ctx_);
    } else {
      pa_stream_set_state_callback(stream_, &PulseMonitor::on_stream, this);
      pa_stream_set_read_callback(stream_, &PulseMonitor::on_read, this);
      // Small fragments: the reader polls every 5 ms and encodes 10 ms frames.
      pa_buffer_attr attr{};
      attr.maxlength = uint32_t(-1);
      attr.fragsize = uint32_t(pa_usec_to_bytes(5000, &spec_));
      const std::string monitor = sink_ + ".monitor";
      // Not moved elsewhere when the sink goes: the run ends and the next one listens to the then
      // default output, in that output's own format.
      const auto flags = pa_stream_flags_t(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE);
      if (pa_stream_connect_record(stream_, monitor.c_str(), &attr, flags) < 0) {
        err = pa_context_errno(ctx_);
      } else {
        err = wait_stream();
      }
    }
    pa_threaded_mainloop_unlock(loop_);
    return err;
  }

  int next(CapturePacket& out) override {
    pa_threaded_mainloop_lock(loop_);
    int rc = take(out);
    pa_threaded_mainloop_unlock(loop_);
    return rc;
  }

  long error() const override { return error_; }

 private:
  static void on_context(pa_context*, void* self) {
    pa_threaded_mainloop_signal(static_cast<PulseMonitor*>(self)->loop_, 0);
  }
  static void on_stream(pa_stream*, void* self) {
    pa_threaded_mainloop_signal(static_cast<PulseMonitor*>(self)->loop_, 0);
  }
  static void on_read(pa_stream*, size_t, void*) {}

  // The server's changes (its default sink among them) come as events: each one asks which sink is
  // the default now, and another one than ours ends the run.
  long follow_default_sink() {
    pa_context_set_subscribe_callback(
        ctx_,
        [](pa_context* c, pa_subscription_event_type_t t, uint32_t, void* self) {
          if ((t & PA_SUBSCRIPTION_EVENT_FACILITY_MASK) != PA_SUBSCRIPTION_EVENT_SERVER) return;
          pa_operation* op = pa_context_get_server_info(
              c,
              [](pa_context*, const pa_server_info* info, void* u) {
                auto* m = static_cast<PulseMonitor*>(u);
                if (info && info->default_sink_name && !m->sink_.empty() && m->sink_ != info->default_sink_name)
                  m->default_moved_ = true;
              },
              self);
          if (op) pa_operation_unref(op);
        },
        this);
    pa_operation* op = pa_context_subscribe(ctx_, PA_SUBSCRIPTION_MASK_SERVER, nullptr, nullptr);
    if (!op) return pa_context_errno(ctx_);
    pa_operation_unref(op);
    return 0;
  }

  long wait_context() {
    const pa_usec_t deadline = pa_rtclock_now() + pa_usec_t(kStepWaitMs) * 1000;
    for (;;) {
      const pa_context_state_t s = pa_context_get_state(ctx_);
      if (s == PA_CONTEXT_READY) return 0;
      if (!PA_CONTEXT_IS_GOOD(s)) return pa_context_errno(ctx_) ? pa_context_errno(ctx_) : PA_ERR_CONNECTIONREFUSED;
      if (!wait_until(deadline)) return PA_ERR_TIMEOUT;
    }
  }

  long wait_stream() {
    const pa_usec_t deadline = pa_rtclock_now() + pa_usec_t(kStepWaitMs) * 1000;
    for (;;) {
      const pa_stream_state_t s = pa_stream_get_state(stream_);
      if (s == PA_STREAM_READY) return 0;
      if (!PA_STREAM_IS_GOOD(s)) return pa_context_errno(ctx_) ? pa_context_errno(ctx_) : PA_ERR_NOENTITY;
      if (!wait_until(deadline)) return PA_ERR_TIMEOUT;
    }
  }

  // One wait of the loop, woken by the server or by a timer at the deadline; false once it passed.
  bool wait_until(pa_usec_t deadline) {
    if (pa_rtclock_now() >= deadline) return false;
    pa_mainloop_api* api = pa_threaded_mainloop_get_api(loop_);
    pa_time_event* t = pa_context_rttime_new(
        ctx_, deadline, [](pa_mainloop_api*, pa_time_event*, const timeval*, void* s) {
          pa_threaded_mainloop_signal(static_cast<PulseMonitor*>(s)->loop_, 0);
        },
        this);
    pa_threaded_mainloop_wait(loop_);
    if (t) api->time_free(t);
    return true;
  }

  struct SinkQuery {
    PulseMonitor* self;
    bool done = false;
    bool found = false;
  };

  long read_default_sink() {
    // The server's default sink, then its sample spec and channel map.
    SinkQuery q{this};
    pa_operation* op = pa_context_get_server_info(
        ctx_,
        [](pa_context*, const pa_server_info* info, void* u) {
          auto* sq = static_cast<SinkQuery*>(u);
          if (info && info->default_sink_name) {
            sq->self->sink_ = info->default_sink_name;
            sq->found = true;
          }
          sq->done = true;
          pa_threaded_mainloop_signal(sq->self->loop_, 0);
        },
        &q);
    long err = run(op, q);
    if (err != 0) return err;
    if (!q.found || sink_.empty()) return PA_ERR_NOENTITY;
    q = SinkQuery{this};
    op = pa_context_get_sink_info_by_name(
        ctx_, sink_.c_str(),
        [](pa_context*, const pa_sink_info* info, int eol, void* u) {
          auto* sq = static_cast<SinkQuery*>(u);
          if (info && !sq->found) {
            sq->self->spec_ = info->sample_spec;
            sq->self->map_ = info->channel_map;
            sq->found = true;
          }
          if (eol != 0) {
            sq->done = true;
            pa_threaded_mainloop_signal(sq->self->loop_, 0);
          }
        },
        &q);
    err = run(op, q);
    if (err != 0) return err;
    if (!q.found) return PA_ERR_NOENTITY;
    format_.rate = int(spec_.rate);
    format_.channels = int(spec_.channels);
    switch (spec_.format) {
      case PA_SAMPLE_FLOAT32LE: format_.is_float = 1; format_.bits = 32; break;
      case PA_SAMPLE_S16LE: format_.bits = 16; break;
      case PA_SAMPLE_S32LE: format_.bits = 32; break;
      default: format_.bits = 0; break;
    }
    return 0;
  }

  long run(pa_operation* op, SinkQuery& q) {
    if (!op) return pa_context_errno(ctx_);
    const pa_usec_t deadline = pa_rtclock_now() + pa_usec_t(kStepWaitMs) * 1000;
    while (!q.done) {
      if (!PA_CONTEXT_IS_GOOD(pa_context_get_state(ctx_)) || !wait_until(deadline)) {
        pa_operation_cancel(op);
        pa_operation_unref(op);
        return PA_ERR_TIMEOUT;
      }
    }
    pa_operation_unref(op);
    return 0;
  }

  int take(CapturePacket& out) {
    if (default_moved_) {
      error_ = kDefaultOutputChanged;
      return -1;
    }
    if (!stream_ || pa_stream_get_state(stream_) != PA_STREAM_READY ||
        pa_context_get_state(ctx_) != PA_CONTEXT_READY) {
      error_ = pa_context_errno(ctx_) ? pa_context_errno(ctx_) : PA_ERR_NOENTITY;
      return -1;
    }
    if (pa_stream_readable_size(stream_) == 0) return 0;
    const void* data = nullptr;
    size_t bytes = 0;
    if (pa_stream_peek(stream_, &data, &bytes) < 0) {
      error_ = pa_context_errno(ctx_);
      return -1;
    }
    if (bytes == 0) return 0;  // nothing, and nothing to drop
    const size_t frame = pa_frame_size(&spec_);
    const uint32_t frames = uint32_t(bytes / frame);
    out.time48 = int64_t(frames_ * 48000 / uint64_t(spec_.rate));
    out.frames = frames;
    out.silent = data == nullptr ? 1 : 0;  // a hole in the stream
    if (data) {
      held_.assign(static_cast<const uint8_t*>(data), static_cast<const uint8_t*>(data) + size_t(frames) * frame);
      out.data = held_.data();
    } else {
      out.data = nullptr;
    }
    frames_ += frames;
    pa_stream_drop(stream_);
    return 1;
  }

  void close() {
    if (loop_ && running_) pa_threaded_mainloop_lock(loop_);
    if (stream_) {
      pa_stream_set_state_callback(stream_, nullptr, nullptr);
      pa_stream_set_read_callback(stream_, nullptr, nullptr);
      pa_stream_disconnect(stream_);
      pa_stream_unref(stream_);
      stream_ = nullptr;
    }
    if (ctx_) {
      pa_context_set_state_callback(ctx_, nullptr, nullptr);
      pa_context_set_subscribe_callback(ctx_, nullptr, nullptr);
      pa_context_disconnect(ctx_);
      pa_context_unref(ctx_);
      ctx_ = nullptr;
    }
    if (loop_ && running_) {
      pa_threaded_mainloop_unlock(loop_);
      pa_threaded_mainloop_stop(loop_);
    }
    if (loop_) pa_threaded_mainloop_free(loop_);
    loop_ = nullptr;
  }

  pa_threaded_mainloop* loop_ = nullptr;
  pa_context* ctx_ = nullptr;
  pa_stream* stream_ = nullptr;
  bool running_ = false;
  std::string sink_;
  pa_sample_spec spec_{};
  pa_channel_map map_{};
  MixFormat format_;
  uint64_t frames_ = 0;
  long error_ = 0;
  bool default_moved_ = false;  // under the loop's lock
  std::vector<uint8_t> held_;
};

}  // namespace

std::unique_ptr<LoopbackCapture> open_default_monitor(long* error) {
  auto m = std::make_unique<PulseMonitor>();
  const long err = m->open();
  if (error) *error = err;
  if (err != 0) return nullptr;
  return m;
}

}  // namespace quil::sound
