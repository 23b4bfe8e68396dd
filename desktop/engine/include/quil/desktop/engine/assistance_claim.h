#pragma once
// The claim follower: once an assistance is current, it follows it at the account server every 3 s
// (clock seam) until it ends. When a helper has claimed the code it installs the claim where this
// computer hosts (the host worker through the host service, or the gate of the in-process host) and
// tells the server the computer is ready for that helper; while a helper is admitted it keeps the
// assistance alive ("/heartbeat"). It starts the stop when the server says ended (or expired before
// anyone was admitted), when the expiry passes before admission, or when the worker's status no
// longer confirms the assistance. Each round ends by publishing "assistance-state".
//
//   app->claim_follower = assistance_claim_follower(claim_server_real());   // before the first start
//
// A failed round is dropped and the next one tries again; only the rules above end the follower.
// It talks to the server only with the assistance's own receiver identity.
#include <memory>
#include <optional>
#include <string>

#include <tl/expected.hpp>

#include "quil/desktop/engine/assistance.h"
#include "quil/records/host/assistance_wire.h"

namespace quil::desktop {

inline constexpr uint64_t kClaimRoundMs = 3000;

// Where the assistance stands at the server, as the follower reads it.
struct ClaimStatus {
  std::string state;  // "pending", "claimed", "approved", "ended" or "expired"
  std::optional<host::Claim> claim;
};

// The account server's side of the follower, each request awaited to its end.
class ClaimServer {
public:
  virtual ~ClaimServer() = default;
  using Receiver = std::shared_ptr<account::ReceiverAssistance>;
  // GET /v1/assistance/{id}, checked against the held assistance.
  virtual tl::expected<ClaimStatus, std::string> status(const Receiver& receiver) = 0;
  // POST /v1/assistance/{id}/ready for the claim; the answer must confirm that very claim.
  virtual tl::expected<void, std::string> ready(const Receiver& receiver, const host::Claim& claim) = 0;
  // POST /v1/assistance/{id}/heartbeat; the outcome is not needed.
  virtual void heartbeat(const Receiver& receiver) = 0;
};

// The server through quil-account's requests.
std::shared_ptr<ClaimServer> claim_server_real();

enum class ClaimRound { again, done };

// One round of the follower (the steps above, in order); `done` when the follower ends. `note`, when
// given, gets what this round came to where a step failed ("" when none did): the follower logs it
// each time it changes.
ClaimRound assistance_claim_round(const AssistanceAppPtr& app, const std::shared_ptr<AssistanceRecord>& r,
                                  ClaimServer& server, std::string* note = nullptr);
// The follower of one assistance: a round at once, then one 3 s after each round ended.
void assistance_install_claim(AssistanceAppPtr app, std::shared_ptr<AssistanceRecord> r,
                              std::shared_ptr<ClaimServer> server);
// The hook `AssistanceApp::claim_follower` takes: the follower on a thread of its own.
std::function<void(AssistanceAppPtr, std::shared_ptr<AssistanceRecord>)> assistance_claim_follower(
    std::shared_ptr<ClaimServer> server);

}  // namespace quil::desktop
