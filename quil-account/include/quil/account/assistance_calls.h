#pragma once
// The receiving computer's requests of remote help, on the account connection of its own
// `ReceiverAssistance` (its temporary identity signs the proofs; no access token):
//
//   auto st = std::make_shared<ReceiverAssistance>(std::move(signed_state));
//   co_await assistance_api_create(st);                 // POST /v1/assistance; st->held is set
//   auto where = co_await assistance_api_status(st);    // GET /v1/assistance/{id}, checked
//   auto admission = co_await assistance_approve(st, claim);   // the helper's claim, approved
//   co_await assistance_api_ready(st, claim);           // the host has the claim: the helper may come
//   co_await assistance_api_delete(st);                 // sets the cancelled mark first
//   co_await assistance_api_report(st, draft, "bank");  // the person's report of the helper
//
// `assistance_approve` posts the approval, fetches the server's network keys and has the signed
// admission checked against them (assistance_verify_admission). Its kinds, in the order tested:
//   "expired"   the assistance was cancelled: before the approval (nothing sent), after it, or after
//               the key list
//   "not-found" no created assistance; "damaged" a claim of another assistance
//   the server's kinds, "network", "unsupported" (api.h); "network" for a reply that does not read
//   "damaged"   a key list that is absent, empty, over 32 keys or holds one bad key; an admission that
//               does not check
// Nothing here retries or takes a lock; the shared state is read, and only `held` (create) and the
// cancelled mark (delete) are written.
#include <memory>
#include <string_view>

#include <asio/awaitable.hpp>
#include <tl/expected.hpp>

#include "quil/account/assistance.h"
#include "quil/account/assistance_checks.h"
#include "quil/account/assistance_receiver.h"
#include "quil/records/account/sessions.h"

namespace quil::account {

// Exactly 16 lower-case hexadecimal digits, as 8 bytes in text order; "damaged" otherwise.
inline tl::expected<std::array<uint8_t, 8>, AccountError> assistance_check_id16(std::string_view text) {
  return assistance_key_id_decode(text);
}

// The network key list as the approval accepts it: 1 to 32 sound keys, in the server's order.
tl::expected<std::vector<AssistanceKey>, AccountError> assistance_network_keys(NetworkCaKeys keys);

// GET /v1/network/keys through `api`, checked as above: "network" for a body that does not read.
asio::awaitable<tl::expected<std::vector<AssistanceKey>, AccountError>> account_network_keys_fetch(
    const AccountApi& api);

// "expired" without a request once withdrawn (deleted); the held values without a request once
// created; else the checked reply, which is then held.
asio::awaitable<tl::expected<Created, AccountError>> assistance_api_create(std::shared_ptr<ReceiverAssistance> st);
// Where the held assistance stands (status_check); "not-found" without a request when none is held.
asio::awaitable<tl::expected<AssistanceStatus, AccountError>> assistance_api_status(
    std::shared_ptr<const ReceiverAssistance> st);
// Withdraws the assistance: the mark is set first, whatever follows; "not-found" when none is held.
asio::awaitable<tl::expected<void, AccountError>> assistance_api_delete(std::shared_ptr<ReceiverAssistance> st);
// POST /v1/assistance/{id}/report with the draft (checked against the held assistance first:
// "not-found" without one, "damaged" for another's draft); the acknowledgement must echo the draft.
asio::awaitable<tl::expected<ReportAck, AccountError>> assistance_api_report(
    std::shared_ptr<const ReceiverAssistance> st, ReportDraft draft, std::string claimed);
asio::awaitable<tl::expected<VerifiedAdmission, AccountError>> assistance_approve(
    std::shared_ptr<const ReceiverAssistance> st, HeldClaim claim);
// The server's answer must be the claim's, ready ("damaged" otherwise; "expired" past its expiry).
asio::awaitable<tl::expected<void, AccountError>> assistance_api_ready(std::shared_ptr<const ReceiverAssistance> st,
                                                                       HeldClaim claim);

}  // namespace quil::account
