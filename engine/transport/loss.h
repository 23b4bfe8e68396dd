#pragma once
// The loss and repair report: the viewer tells the host every 20 ms how the session's packets are
// arriving; the host turns the reports into its loss estimate, the parity share of video and the
// target rate (the delay-based controller of rate.h), which it reports through on_rate and paces by.
#include <cstdint>

#include "reader.h"

struct Endpoint;

namespace kvx {

constexpr size_t kLossReportBody = 58;
constexpr uint64_t kLossReportIntervalUs = 20'000;

// Viewer, session up: queues a report when 20 ms have passed since the last one.
void loss_report_send(Endpoint* ep, uint64_t now);
// Host: one report (record kind 4).
void fec_on_loss_report(Endpoint* ep, Reader& body, uint64_t now);

}  // namespace kvx
