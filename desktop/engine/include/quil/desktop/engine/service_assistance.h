#pragma once
// Remote help hosted by the host worker: the assistance lines the desktop writes on the host pipe,
// the one call that sends an operation and waits for its "assistance_result", the heartbeats that
// keep a lease alive, the checks on what the worker reports, probe and recovery, and giving a
// lease back at the end.
//
//   AssistanceOp op = assistance_op_end(lease.lease);      // the line, the reply's operation and nonce
//   auto reply = assistance_service_call(link, op);        // matched reply, or an error text
//   auto data = assistance_result(reply);                  // the reply's data, or its error code
//
// Every 32-byte value on the pipe is an array of 32 numbers 0..255, never text. A call stamps its
// line with a command id (64 lower-case hex digits unless the caller gives one) and the connection's
// generation, and takes the reply only when command id, generation, operation and nonce all match.
// At most 16 calls wait at once (the 17th: "assistance-busy"); each waits 15 s by the clock seam.
//
// Error texts: "the host service is not connected", "assistance-service-unsupported",
// "assistance-busy", "assistance-timeout", "the host service disconnected", the worker's own codes
// when they are at most 127 of a-z and "-", and "assistance-stale" for anything that does not prove
// what it must.
//
// Locks, one at a time and never across a wait for the worker: the link's own (connection, status,
// replies), "preparation" (the link's table of preparations), "service lease" and "service
// identity" (a ServicePreparation's) and the Engine's "service preparation".
#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "quil/base/json.h"
#include "quil/desktop/account/account.h"
#include "quil/desktop/engine/assistance_gate.h"
#include "quil/desktop/engine/native.h"
#include "quil/desktop/engine/service_link.h"
#include "quil/records/desktop/host_pipe.h"
#include "quil/records/host/assistance_wire.h"

namespace quil::desktop {

using records::AssistanceReply;
using records::Lease;
using records::Nonce;
using host::ServiceLease;

inline constexpr std::string_view kAssistanceStale = "assistance-stale";
inline constexpr uint64_t kHeartbeatPeriodMs = 2000;

// Waits `ms` by the clock seam, so that a test clock moves the wait forward.
void wait_by_clock(uint64_t ms);
// Waits until the clock seam's monotonic time reaches `end_us`.
void wait_by_clock_until(uint64_t end_us);

// ---- The lines

// One operation line without its command id and generation, with what its reply must name.
struct AssistanceOp {
  json::Value line;
  std::string reply_operation;
  std::optional<Nonce> reply_nonce;  // none: the reply carries no nonce
};

json::Value install_claim_to_json(const host::Claim& claim);
json::Value admission_envelope_to_json(const host::Receipt& receipt);

AssistanceOp assistance_op_probe();
AssistanceOp assistance_op_prepare(const Nonce& authority_nonce, uint64_t indicator_hwnd);
AssistanceOp assistance_op_sign(const Lease& lease, const std::vector<uint8_t>& message);
AssistanceOp assistance_op_start(const Lease& lease, std::string_view id, const Nonce& discovery_secret,
                                 uint64_t expires_at, const std::vector<host::TicketKey>& keys);
AssistanceOp assistance_op_install_claim(const Lease& lease, const host::Claim& claim);
AssistanceOp assistance_op_answer(const Lease& lease, std::string_view req, bool accept,
                                  const std::vector<std::string>& perms, const std::optional<host::Receipt>& receipt);
AssistanceOp assistance_op_end(const Lease& lease);
AssistanceOp assistance_op_recover(std::string_view prepare_id, const Nonce& authority_nonce);
// The heartbeat goes out as it is: no command id, no generation, no reply.
std::string assistance_heartbeat_line(const Lease& lease, uint64_t indicator_hwnd);

// ---- Replies

// A finished call as its operation's result (every operation but "prepare"): the call's failure; the
// reply's error code; or its data when it has the operation's shape, else "assistance-stale"
// ("assistance-proof" for "sign").
tl::expected<json::Value, std::string> assistance_result(const tl::expected<AssistanceReply, std::string>& reply);

// ---- The call

// Sends `op` on the current connection and waits for its matched reply.
tl::expected<AssistanceReply, std::string> assistance_service_call(ServiceLink& link, AssistanceOp op,
                                                                   std::optional<std::string> command_id = {});

// Prepares an assistance under `authority_nonce`: the preparation is recorded on the link before the
// line goes out (so that recovery can find it whatever happens), and the lease the reply describes is
// recorded with it, even beside an error. The held lease, or the error code.
tl::expected<std::shared_ptr<ServiceLease>, std::string> assistance_service_prepare(ServiceLink& link,
                                                                                   const Nonce& authority_nonce,
                                                                                   uint64_t indicator_hwnd);

// ---- Heartbeats

// One heartbeat for an owned lease on the connection it was obtained on; else "assistance-stale".
tl::expected<void, std::string> service_assistance_heartbeat(ServiceLink& link, const ServiceLease& lease);
// The heartbeat task of one lease: a heartbeat at once, then one every 2 s (clock seam) while the lease
// exists, is active, its connection is current and each heartbeat goes out. Returns when one fails.
void service_assistance_watch(ServiceLink& link, std::weak_ptr<ServiceLease> lease);
// Starts that task on a thread of its own.
void service_assistance_spawn(ServiceLink& link, const std::shared_ptr<ServiceLease>& lease);

// ---- Checks on what the worker reports

// The current connection's status offers "assistance_v1".
bool service_assistance_capable(ServiceLink& link);
// The same, waiting in 50 ms steps while no status has come yet (a link made a moment ago), for at
// most about 5 s; "assistance-service-unsupported" when the status lacks it or none came.
tl::expected<void, std::string> service_assistance_supported(ServiceLink& link);
// The worker's status confirms the running assistance of `lease`; the result says whether it shows a
// session (looked at only when one is expected, else false).
tl::expected<bool, std::string> service_assistance_confirm(ServiceLink& link, ServiceLease& lease);

// The helper's request that the worker announced, as the answer needs it.
struct PendingRequestEntry {
  std::string req;
  std::string worker_generation;
  std::string helper_email;
  std::string assistance_id;
  uint64_t connection_generation = 0;
  uint64_t received_at = 0;
  uint64_t deadline_at = 0;  // ms since the Unix epoch
  std::array<uint8_t, 32> viewer_key{};
  bool is_agent = false;
  bool operator==(const PendingRequestEntry&) const = default;
};
// "request-gone" when the link announces no request `req`; "assistance-stale" when the worker's status
// does not hold it first (waited for up to 2 s after the announcement), or it is not a verified
// temporary helper's, or a field is missing.
tl::expected<PendingRequestEntry, std::string> service_pending_request_get(ServiceLink& link, std::string_view req);

// ---- Probe and recovery

struct RecoveredLease {
  Lease lease;                             // the lease that is over
  std::optional<std::string> worker_boot;  // the worker's run, when a probe was needed to prove it
};
// Proves that the lease prepared under `authority_nonce` is over: "assistance_recover", then, when
// the worker's lease differs from the remembered one, "assistance_probe". The preparation is
// forgotten only on success.
tl::expected<RecoveredLease, std::string> assistance_probe_recover(ServiceLink& link, const Nonce& authority_nonce);

// ---- The lease end

// What a start through the host service holds on the desktop side.
struct ServicePreparation {
  ServiceLink* link = nullptr;
  Nonce authority_nonce{};
  Named<std::optional<TemporaryIdentityLease>> service_identity{"service identity"};
  Named<std::shared_ptr<ServiceLease>> service_lease{"service lease"};
  Named<std::optional<uint64_t>> service_start{"service start"};  // monotonic µs: the worker started it
  std::atomic<bool> ended{false};
  std::atomic<bool> session_seen{false};
};

// Gives the lease back: the worker ends it (or probe and recovery prove it over), then the temporary
// identity is ended (`account`; a held identity without one fails with "temporary_identity_stale"),
// the Engine's slot released (`engine` may be null) and the link's assistance hold lifted. Nothing
// changes on a failure, so it can run again; a second run after a success does nothing.
tl::expected<void, std::string> assistance_lease_end(Engine* engine, Account* account, ServicePreparation& prep);

}  // namespace quil::desktop
