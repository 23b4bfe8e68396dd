#pragma once
// The person's answer to the helper who claimed this computer's remote-help session, when the host
// worker runs the session (and, further down, when this process hosts it). The helper is let in only once all of this holds, in this order: a claim
// is installed; the account server approved the helper against it; the session pill is on screen and
// confirmed itself within the last 6 s (and the worker heard of it with the pill's window); the
// worker's pending request is unchanged and still the claimed helper's; the lease is this process's
// on the current pipe connection; the worker accepted the answer with the signed admission as its
// receipt; and the gate moved claimed -> ready -> admitted. A decline only tells the worker.
//
//   auto road = answer_helper_if_assistance(app, req, accept, perms, block);
//   if (road) return *road;          // the helper's road answered; otherwise the ordinary roads
//
// Every wait (the approval, the pill, the indicator, the worker) runs under the Engine's assistance
// turn, so an answer never overlaps a start, a stop or another answer. A decline, or any failure
// once the request was found to be the helper's, stops the session in the background.
//
// Errors: "assistance-stale", "request-stale", "request-gone", "assistance-not-claimed",
// "assistance-indicator-unavailable", "assistance-admission-required", the approval's and the pill's
// texts, the pipe exchange's texts, the worker's error codes, "request-not-head",
// "host-activation-failed", and the report's texts after a decline with a report.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "quil/base/json.h"
#include "quil/desktop/engine/assistance.h"
#include "quil/desktop/engine/host.h"
#include "quil/desktop/engine/service_assistance.h"

namespace quil::desktop {

inline constexpr uint64_t kIndicatorWaitMs = 5000;
inline constexpr uint64_t kIndicatorPollMs = 50;

// The pill's payload while the helper connects: {"name","device","since","control","assistanceId",
// "connecting":true}.
json::Value assistance_pill_payload(std::string_view name, std::string_view device, bool control,
                                    std::string_view assistance_id);

// The pill's window becomes the lease's indicator and the worker gets one heartbeat with it.
tl::expected<void, std::string> assistance_indicator_renew(AssistanceApp& app, ServicePreparation& prep);

// Carries an answer to the worker (with the admission when accepting) and lets the helper in.
tl::expected<void, std::string> service_assistance_answer(AssistanceApp& app, std::string_view req,
                                                          const std::vector<std::string>& perms, bool accept,
                                                          AssistanceRecord& r, const PendingRequestEntry& entry,
                                                          ServicePreparation& prep);

// The helper's road through the worker: the pending entry checked twice around the turn, then the
// answer; a decline with a report sends the session's report.
tl::expected<void, std::string> answer_helper_through_service(const AssistanceAppPtr& app,
                                                              const std::shared_ptr<AssistanceRecord>& r,
                                                              std::string_view req, bool accept,
                                                              std::vector<std::string> perms,
                                                              const std::optional<AnswerBlock>& block);

// The helper's road on the in-process host that serves `r`, from the queue's head as copied when the
// road was chosen (none: the head was another request). Under the assistance turn: the head must be
// unchanged and the gate's claimed helper's ("request-stale", the session untouched); accepting, the
// claim copied ("assistance-not-claimed"), its key, the gate and the answering time checked again
// ("assistance-stale"), the helper approved, the answering time still running ("request-expired"), the
// pill shown and confirmed ("assistance-cancelled" when the session ends meanwhile); then the engine's
// answer with the approval, which moves the gate from claimed to ready. A failure after the gate
// check stops the session; a decline closes the gate and stops it, and sends the report asked for.
tl::expected<void, std::string> answer_helper_in_process(const AssistanceAppPtr& app,
                                                         const std::shared_ptr<AssistanceRecord>& r,
                                                         std::string_view req, bool accept,
                                                         std::vector<std::string> perms,
                                                         const std::optional<AnswerBlock>& block,
                                                         const std::optional<IncomingRequest>& copy);

// The road choice for remote help: when the current session runs in the worker and has not ended,
// its helper's road answers; else, without the worker, when the in-process host serves a session,
// the in-process road; otherwise none (the ordinary roads answer).
std::optional<tl::expected<void, std::string>> answer_helper_if_assistance(const AssistanceAppPtr& app,
                                                                           std::string_view req, bool accept,
                                                                           std::vector<std::string> perms,
                                                                           const std::optional<AnswerBlock>& block);

}  // namespace quil::desktop
