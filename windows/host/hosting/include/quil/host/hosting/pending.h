#pragma once
// The worker's queue of viewer requests that wait for the person, and the "incoming" event the app
// is told each one by. The queue lives under the bridge lock; these functions take the state they
// work on and the time as arguments and never lock, send or call the engine.
//
//   json::Value e = incoming_event_build(entry, in, now_us, now_ms);
//   if (pending_push(b, {e, entry.request_id})) { ... pending_head_event(b) is the head ... }
//
// The app sees one request at a time, the head (oldest), and learns from "queue_size" how many
// wait behind it. A request leaves the queue only on its outcome or when a session starts; every
// id at or below `pending_floor` is finished and never queued again.
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "korvex/engine.h"
#include "quil/base/json.h"

namespace quil::host {

inline constexpr size_t kPendingQueueCapacity = 4;
// A request whose deadline lies further than this after its arrival is held for the app.
inline constexpr uint64_t kHeldAfterUs = 60'000'000;

struct PendingRequest {
  json::Value event;  // its "incoming" event, kept up to date in place
  uint64_t id = 0;    // the engine's request id
};

// The last viewer admitted by a device grant without asking, for the session that follows.
struct AutoGrant {
  RequestInfo info{};
  std::vector<std::string> perms;
  std::string name;
};

// The request part of the bridge state (bridge lock).
struct RequestsState {
  std::deque<PendingRequest> pending;
  uint64_t pending_floor = 0;
  bool session_up = false;
  std::optional<json::Value> head_event;
  std::optional<std::string> head_req;
  std::string head_viewer_device;
  std::string head_key;
  // What the person answered to the head (cleared whenever the head changes).
  std::optional<json::Value> answer_event;
  std::optional<std::vector<std::string>> answer_perms;
  std::optional<bool> answer_remember;  // none: unset
  std::optional<std::string> answer_viewer_name;
  std::optional<AutoGrant> auto_grant;
  std::optional<RequestInfo> session_info;
};

// What the approve callback knows beside the engine's record.
struct IncomingFacts {
  std::string worker_generation;
  bool paired = false;
  bool first_contact = false;
};

// The event's members "t" to "timeout_s" (and "awaiting_show" for a held request).
json::Value incoming_event_build(const RequestEntry& r, const IncomingFacts& facts, uint64_t now_us, uint64_t now_ms);
// "win-" + worker generation + "-" + id.
std::string request_name(const std::string& worker_generation, uint64_t id);
// Wall-clock ms of an engine deadline: now_ms + (deadline - now_us, 0 when past) / 1000, held at 2^64-1.
uint64_t deadline_wall_ms(uint64_t deadline_us, uint64_t now_us, uint64_t now_ms);

bool pending_push(RequestsState& q, PendingRequest entry);
// The event of the request at `index` as the app is told it: its stored members and its place in
// the queue ("queue_size", "queue_position", "queue_capacity").
json::Value pending_event(const RequestsState& q, size_t index);
// The head's event; none while the queue is empty.
std::optional<json::Value> pending_head_event(const RequestsState& q);
// The status's "pending_requests" array as compact text: pending_event of each request in queue
// order, written straight from the stored events (the status is sent on every change of the queue).
std::string pending_events_text(const RequestsState& q);
void bridge_publish_head(RequestsState& q);
bool pending_set_awaiting(RequestsState& q, uint64_t id, bool awaiting, std::optional<uint64_t> deadline_ms);
const PendingRequest* pending_find_by_req(const RequestsState& q, std::string_view req);
void pending_remove(RequestsState& q, uint64_t id);

// The "incoming_gone" reason of an outcome code.
const char* gone_reason(uint32_t outcome);

}  // namespace quil::host
