// The periodic step of the network thread: streams, feedback, progress of offered items and the
// trace line; and the figures the session reads (rate, outages).
#include <algorithm>

#include "fx_state.h"
#include "korvex/log.h"
#include "korvex/wire_bytes.h"

namespace kvx {
namespace {

struct Progress {
  uint32_t offer;
  uint64_t sent;
  uint64_t total;
};

void trace_line(FxEngine* fx, uint64_t now) {
  FxTrace& t = fx->trace;
  if (t.line_time == 0) {
    t.line_time = now;
    t.sent_mark = fx->bytes_sent;
    t.received_mark = fx->bytes_received;
    return;
  }
  if (now - t.line_time < 1'000'000) return;
  const bool moved = fx->bytes_sent != t.sent_mark || fx->bytes_received != t.received_mark ||
                     !fx->requests.empty() || !fx->chunks.empty() || t.feedback_count > 0;
  if (moved) {
    const double us = static_cast<double>(now - t.line_time);
    const bool any = t.feedback_count > 0 && t.least_delay != 0xFFFFFFFFu;
    log_print("fxperf",
              "rate %.0f bit/s, tx %.0f bit/s, rx %.0f bit/s, ahead %zu, jobs %d, ready %d, io %d, feedback %u age %.0f "
              "ms, sq %.3f..%.3f ms, received %u..%u bit/s, loss %u ppm",
              fx->rate.rate, (fx->bytes_sent - t.sent_mark) * 8e6 / us, (fx->bytes_received - t.received_mark) * 8e6 / us,
              static_cast<size_t>(fx->queued_bytes), static_cast<int>(fx->requests.size()), fx->chunks.empty() ? 0 : 1,
              t.worker_busy ? 1 : 0, t.feedback_count, t.feedback_time ? (now - t.feedback_time) / 1e3 : -1.0,
              any ? t.least_delay / 1e3 : -1.0, any ? t.most_delay / 1e3 : -1.0,
              t.feedback_count ? t.least_rate : 0u, t.most_rate, t.most_loss);
  }
  t.sent_mark = fx->bytes_sent;
  t.received_mark = fx->bytes_received;
  t.line_time = now;
  t.feedback_count = 0;
  t.least_delay = 0xFFFFFFFFu;
  t.most_delay = 0;
  t.least_rate = 0xFFFFFFFFu;
  t.most_rate = 0;
  t.most_loss = 0;
}

}  // namespace

void fx_pace(FxEngine* fx, double srtt_us, uint64_t now) {
  if (!fx) return;
  std::vector<Progress> due;
  {
    FxLock lk(fx->lock);
    fx->rtt = srtt_us;
    if (fx->session_up) {
      fx_step_streams(fx, now);
      FeedbackFigures fig;
      if (fx_feedback_tick(fx->feedback, now, &fig)) {
        uint8_t body[12];
        put_u32(body, fig.delay);
        put_u32(body + 4, fig.received);
        put_u32(body + 8, fig.loss);
        fx_send_record(fx, kFxRecFeedback, body, sizeof body);
      }
    }
    if (fx->trace.on) trace_line(fx, now);
    if (fx->cb.sent_progress && now - fx->progress_time >= 250'000) {
      fx->progress_time = now;
      for (LocalOffer* o : fx->local_offers) {
        if (!o || o->withdrawn || o->sent == o->reported) continue;
        o->reported = o->sent;
        due.push_back({o->number, o->sent, o->listing_state == kFxListingBuilt ? o->total : 0});
      }
    }
  }
  for (const Progress& p : due) fx->cb.sent_progress(fx->cb.user, p.offer, p.sent, p.total);
}

void fx_note_outage(FxEngine* fx, uint32_t lost) {
  if (!fx) return;
  FxLock lk(fx->lock);
  fx->feedback.current.packets++;
  fx->feedback.current.lost += std::min<uint32_t>(lost, 100'000);
}

bool fx_active(FxEngine* fx) {
  if (!fx) return false;
  FxLock lk(fx->lock);
  if (!fx->requests.empty() || !fx->chunks.empty()) return true;
  for (const ReceiveStream& s : fx->streams)
    if (s.number > 0) return true;
  return false;
}

double fx_rate(FxEngine* fx) {
  if (!fx) return 0;
  FxLock lk(fx->lock);
  return fx->rate.rate;
}

}  // namespace kvx
