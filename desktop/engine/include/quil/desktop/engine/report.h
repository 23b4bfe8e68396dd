#pragma once
// A view's session statistics and the one report made of them when the session ends.
//
//   ReportStats s;  s.started_at = mono_us();  s.connected_at = ...;   // the status callback
//   report_add_sample(s, mono_us(), sample);                           // once a second
//   if (auto r = report_finish(s, mono_us())) ...                      // once: later calls give none
//
// Times are monotonic microseconds of the clock seam. The round-trip series keeps at most 4095
// values between additions: at 4096 it keeps every second value and from then on takes every second
// round-trip time (then every fourth, ...), so a session of any length holds about 16 KiB.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

#include "quil/records/account/sessions.h"

namespace quil::desktop {

inline constexpr size_t kRttSeriesThinAt = 4096;
inline constexpr uint32_t kReportMaxDurationS = 604800;  // 7 days
inline constexpr uint32_t kReportMaxConnectMs = 600000;

// One reading of the view's statistics.
struct StatsSample {
  double rtt_ms = 0;
  double kbps = 0;
  double loss = 0;  // fraction 0..1
  uint64_t frames = 0;
  bool relayed = false;
};

struct ReportStats {
  std::string session_id;
  std::vector<float> rtt_series;
  uint64_t started_at = 0;
  std::optional<uint64_t> connected_at;
  std::optional<uint64_t> first_picture_at;
  std::optional<uint64_t> ended_at;
  std::optional<std::pair<uint64_t, uint64_t>> first_frames;  // (time, frame count)
  std::optional<std::pair<uint64_t, uint64_t>> last_frames;
  std::string app_version;
  uint32_t samples = 0;
  uint32_t relayed_samples = 0;
  bool relayed_at_connect = false;
  double kbps_sum = 0;
  double kbps_max = 0;
  double loss_sum = 0;
  uint32_t rtt_stride = 1;
  uint32_t rtt_countdown = 0;
};

// The finished report: the session it belongs to and the request body.
struct SessionReport {
  std::string session_id;
  account::SessionReport body;
};

// Counted only between the first "connected" and the report.
void report_add_sample(ReportStats& s, uint64_t now_us, const StatsSample& sample);
// A later admission's id replaces the first one until the session connects.
void report_note_session_id(ReportStats& s, std::string_view session_id);
// None unless connected and not yet finished; marks the statistics finished.
std::optional<SessionReport> report_finish(ReportStats& s, uint64_t now_us);
// The engine log's line for a report and its upload's outcome.
std::string report_log_line(const SessionReport& r, const tl::expected<void, std::string>& sent);

}  // namespace quil::desktop
