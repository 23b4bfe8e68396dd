#include "quil/desktop/engine/report.h"

#include <algorithm>
#include <charconv>
#include <cmath>

namespace quil::desktop {

namespace {

double round_to(double v, double scale) { return std::round(v * scale) / scale; }

uint64_t whole_ms(uint64_t from_us, uint64_t to_us) { return to_us > from_us ? (to_us - from_us) / 1000 : 0; }

// The shortest decimal text that reads back as the same double.
std::string shortest(double v) {
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  if (ec != std::errc()) return "-";
  return std::string(buf, end);
}

template <class T>
std::string or_dash(const std::optional<T>& v) {
  if (!v) return "-";
  if constexpr (std::is_floating_point_v<T>)
    return shortest(*v);
  else
    return std::to_string(*v);
}

}  // namespace

void report_add_sample(ReportStats& s, uint64_t now_us, const StatsSample& sample) {
  if (!s.connected_at || s.ended_at) return;
  ++s.samples;
  if (sample.relayed) ++s.relayed_samples;
  const double kbps = std::isfinite(sample.kbps) && sample.kbps > 0 ? sample.kbps : 0;
  s.kbps_sum += kbps;
  s.kbps_max = std::max(s.kbps_max, kbps);
  const double loss = std::isfinite(sample.loss) ? std::clamp(sample.loss, 0.0, 1.0) : 0;
  s.loss_sum += loss;
  if (sample.frames != 0) {
    if (!s.first_frames) s.first_frames = std::pair{now_us, sample.frames};
    s.last_frames = std::pair{now_us, sample.frames};
  }
  const double rtt = std::isfinite(sample.rtt_ms) ? sample.rtt_ms : 0;
  if (!(rtt > 0)) return;
  if (s.rtt_countdown == 0) {
    s.rtt_series.push_back(static_cast<float>(rtt));
    if (s.rtt_series.size() >= kRttSeriesThinAt) {
      size_t kept = 0;
      for (size_t i = 0; i < s.rtt_series.size(); i += 2) s.rtt_series[kept++] = s.rtt_series[i];
      s.rtt_series.resize(kept);
      s.rtt_stride *= 2;
      // The value just added sat at an odd position and is gone: the next one continues the even
      // spacing of what was kept, so it is taken and the new stride applies after it.
      s.rtt_countdown = 0;
    } else {
      s.rtt_countdown = s.rtt_stride - 1;
    }
  } else {
    --s.rtt_countdown;
  }
}

void report_note_session_id(ReportStats& s, std::string_view session_id) {
  if (!s.connected_at) s.session_id = std::string(session_id);
}

std::optional<SessionReport> report_finish(ReportStats& s, uint64_t now_us) {
  if (!s.connected_at || s.ended_at) return std::nullopt;
  s.ended_at = now_us;
  SessionReport r;
  r.session_id = s.session_id;
  account::SessionReport& b = r.body;
  b.duration_s = static_cast<uint32_t>(
      std::min<uint64_t>((whole_ms(*s.connected_at, now_us) + 500) / 1000, kReportMaxDurationS));
  const uint64_t relayed2 = uint64_t{s.relayed_samples} * 2;
  const bool relay = relayed2 > s.samples || (relayed2 == s.samples && s.relayed_at_connect);
  b.path = relay ? account::RoutePath::relay : account::RoutePath::direct;
  if (s.first_picture_at)
    b.connect_ms = static_cast<uint32_t>(std::min<uint64_t>(whole_ms(s.started_at, *s.first_picture_at), kReportMaxConnectMs));
  if (!s.rtt_series.empty()) {
    std::vector<float> sorted = s.rtt_series;
    std::sort(sorted.begin(), sorted.end());
    const size_t n = sorted.size();
    const double median = n % 2 ? double(sorted[n / 2]) : (double(sorted[n / 2 - 1]) + double(sorted[n / 2])) / 2;
    b.rtt_ms = round_to(std::min(median, 60000.0), 10);
  }
  if (s.samples > 0) {
    b.kbps_avg = std::round(std::min(s.kbps_sum / s.samples, 10'000'000.0));
    b.kbps_max = std::round(std::min(s.kbps_max, 10'000'000.0));
    b.loss_pct = std::round(s.loss_sum / s.samples * 10000) / 100;
  }
  if (s.first_frames && s.last_frames && s.last_frames->first >= s.first_frames->first + 1'000'000) {
    const double seconds = double(s.last_frames->first - s.first_frames->first) / 1e6;
    const uint64_t frames =
        s.last_frames->second > s.first_frames->second ? s.last_frames->second - s.first_frames->second : 0;
    b.fps = round_to(std::min(double(frames) / seconds, 1000.0), 10);
  }
  b.app_version = s.app_version;
  return r;
}

std::string report_log_line(const SessionReport& r, const tl::expected<void, std::string>& sent) {
  const account::SessionReport& b = r.body;
  std::string line = "session " + r.session_id + ": " + std::to_string(b.duration_s) + " s " +
                     (b.path == account::RoutePath::relay ? "relay" : "direct") + ", picture in " +
                     or_dash(b.connect_ms) + " ms, rtt " + or_dash(b.rtt_ms) + " ms, " + or_dash(b.kbps_avg) + "/" +
                     or_dash(b.kbps_max) + " kbit/s, loss " + or_dash(b.loss_pct) + "%, " + or_dash(b.fps) + " fps: ";
  line += sent ? std::string("reported") : "not reported (" + sent.error() + ")";
  return line;
}

}  // namespace quil::desktop
