#pragma once
// The in-process queue of viewer requests waiting for the person (at most four, lowest engine request
// number first), and the `IncomingRequest` record the front end shows for each. These functions run
// with the host's main lock held: they change `MainState` and queue the "engine-incoming" events, which
// `host_with_main` emits once the lock is released (the caller holds the "incoming publication" lock,
// so events reach the front end in the order of the queue's changes).
//
//   int r = host_with_main(h, [&](MainState& m) {
//     return incoming_queue_arrival(m, {h.instance, ticket, temporary, focused}, *entry, clock_now_us(), now_ms);
//   });  // -1: the person will be asked; 0: refused, nothing emitted
//
// A request whose span (deadline minus arrival) is over 60 s is held: it has no deadline until the
// person has it on screen, and the person then has 60 s.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <korvex/engine.h>

#include "quil/base/json.h"
#include "quil/desktop/engine/host_state.h"
#include "quil/desktop/engine/host_ticket.h"

namespace quil::desktop {

inline constexpr size_t kIncomingQueueLimit = 4;
inline constexpr uint64_t kIncomingHeldAfterUs = 60'000'000;
inline constexpr uint64_t kIncomingAnswerSeconds = 60;

// "q-" + host instance id + "-" + the request number as 16 lower-case hex digits.
std::string incoming_req(std::string_view instance, uint64_t number);

// The front end's times of a request that arrived at `arrival_us` (engine clock) and ends at
// `deadline_us`, read at `now_us` / `now_ms` (wall clock, ms since 1970). Subtractions stop at 0.
struct IncomingTimes {
  uint64_t received_at = 0;
  std::optional<uint64_t> deadline_at;  // none: held
  uint64_t timeout_s = 0;               // the span rounded up; 60 when held
};
IncomingTimes incoming_times(uint64_t arrival_us, uint64_t deadline_us, uint64_t now_us, uint64_t now_ms);

// What the host knows of the viewer beside the engine's record.
struct IncomingViewer {
  std::optional<host::VerifiedTicket> ticket;  // the verified host ticket, if any
  bool in_address_book = false;
  bool first_contact = true;
  bool temporary = false;  // the host carries a temporary remote-help identity
};
// The `IncomingRequest` JSON ("req" to "linked_perms"; "awaiting_show" for a held request).
json::Value incoming_request_record(std::string req, const RequestInfo& info, const IncomingViewer& viewer,
                                    const IncomingTimes& times);

// The viewer's key fingerprint: the field's bytes up to the first NUL within 16, invalid UTF-8 replaced.
std::string incoming_fingerprint(const RequestInfo& info);

// The viewer's host ticket checked against this host (main lock held, for the ticket keys): the host id
// it must name is the dialled address when not 0, else the host's address text as a decimal number.
// No host id, or no ticket: refused as invalid; a key id the host does not hold: unknown_key.
tl::expected<host::VerifiedTicket, host::TicketRefusal> native_verify_ticket(const MainState& m,
                                                                             std::span<const uint8_t> ticket,
                                                                             const host::Key32& viewer_pk,
                                                                             uint64_t dialed, uint64_t now_s);
// The same for an engine request record (its data clamped to 0..256 bytes).
tl::expected<host::VerifiedTicket, host::TicketRefusal> incoming_verify_request(const MainState& m,
                                                                                const RequestInfo& info,
                                                                                uint64_t now_s);

// Everything an arrival needs that is not in the engine's record or the main state.
struct IncomingArrival {
  std::string_view instance;
  std::optional<host::VerifiedTicket> ticket;
  bool temporary = false;
  bool main_focused = false;  // the main window has the keyboard focus
};
// The arrival callback's work under the main lock: -1 when the request is queued (or an already
// queued one is updated) and its "engine-incoming" event queued; 0 (nothing changed, nothing queued)
// for a blocked viewer, request number 0, a deadline not after the arrival, or a full queue.
int incoming_queue_arrival(MainState& m, const IncomingArrival& a, const RequestEntry& r, uint64_t now_us,
                           uint64_t now_ms);

// The "gone" reason of an engine outcome code (read as unsigned: negative codes are "cancelled").
const char* incoming_gone_reason(uint32_t outcome);
// A request left the engine: removes it (queued or not) and queues {"type":"gone"}; returns its req.
std::string incoming_queue_gone(MainState& m, std::string_view instance, uint64_t number, uint32_t outcome);
// The host stops: takes every queued request out and queues a "gone" with reason "cancelled" for
// each, in queue order; returns their reqs in that order.
std::vector<std::string> incoming_queue_clear(MainState& m);

// The first half of the shown report (main lock held): "gone" when the queue is empty or its head
// is another request; "done" when the head already has a deadline (it was never held, or was shown
// before); "accept": the engine must accept the held head, whose number is given.
struct IncomingShownCheck {
  enum What { gone, done, accept } what = gone;
  uint64_t number = 0;
};
IncomingShownCheck incoming_shown_check(const MainState& m, std::string_view req);
// The wall-clock deadline of an engine deadline read at now_us/now_ms (the remaining time stops at 0,
// the sum at 2^64-1).
uint64_t incoming_wall_deadline(uint64_t deadline_us, uint64_t now_us, uint64_t now_ms);
// After the engine accepted the held head: false when the head changed meanwhile; else the head gets
// the deadline (if it has none yet), "awaiting_show" false and "timeout_s" 60.
bool incoming_queue_shown(MainState& m, std::string_view req, uint64_t number, uint64_t deadline_at);

// The request info still describes the queued request: no password login, the same viewer key,
// request data (lengths clamped to 0..256), dialled address and confirmation code.
bool incoming_head_unchanged(const IncomingRequest& queued, const RequestInfo& info);

// What the engine's answer step came to. `step` is the step's own code (7 when it stopped before
// calling the engine); `reply` what the engine wrote back. Success: the codes agree, the reply names
// the head and either an accept brought a session up (code 0, session not 0) or a decline was taken
// (code 1). Else by the code: 3 "request-not-head", 4 "request-expired", 5 "host-busy",
// 7 "request-cancelled", anything else "request-stale".
tl::expected<void, std::string> incoming_answer_result(int32_t step, const RequestOutcome& reply, uint64_t head,
                                                       bool accept);

// When either "clipboard" or "files" is asked for, both are (in the order given, the missing one appended).
std::vector<std::string> native_perms_link_clipboard_files(std::vector<std::string> perms);
// Whole, case-sensitive names.
bool perms_has_input(const std::vector<std::string>& perms);
bool perms_has_clipboard(const std::vector<std::string>& perms);

}  // namespace quil::desktop
