#pragma once
// The QR sign-in's state in the account client, both sides.
//
// The new device (nobody signed in) starts an attempt, shows its payload as a QR code and keeps the
// pending record in the client's QR slot until it finishes, cancels or a newer start replaces it:
//
//   auto shown = co_await qr_sign_in_start(client, request);   // Display, or "bad-request" / "expired" / ...
//   auto snap = qr_pending_snapshot(client, request);          // a copy sharing the adopted flag, or "expired"
//   if (!qr_session_matches(client, request, snap->second_id, snap->generation)) ...
//   co_await qr_abandon(client, *snap, std::nullopt);          // empties the slot, DELETEs the challenge
//
// The pending record is the client core's `QrSignIn` (first_id: the front end's request, second_id: the
// attempt's generation text, generation: the session generation at the start, server_id: the challenge,
// finished: the adopted flag shared by every copy); what the core does not look at is a `QrFlow` in
// its `flow`. A snapshot copies the flow, so the slot's record and a copy never share its book key.
//
// The approving device keeps one `QrApproval` beside it (the slot's `taken`), named by the owner token
// its inspection handed to the front end.
//
// Lock order as everywhere in the client: session lock, then the QR lock; no request under either.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>
#include <tl/expected.hpp>

#include "quil/account/account_error.h"
#include "quil/account/client.h"
#include "quil/account/crypto.h"
#include "quil/account/qr_approval.h"
#include "quil/records/account/proof.h"
#include "quil/records/account/qr.h"

namespace quil::account {

// An attempt's own limit, from the moment the start made its record; never extended.
inline constexpr uint64_t kQrDeadlineUs = 60'000'000;

// What a pending QR sign-in holds beyond the client core's record.
struct QrFlow {
  std::string expires_at;       // the server's text; empty until the start reply is stored
  std::string scan_hash;        // lower-case hex SHA-256 of the scan token; empty until then
  uint64_t deadline_us = 0;     // monotonic
  bool finished = false;        // set with the adopted flag, in the slot's record itself
  std::optional<Key32> book_key;  // the QR secret; none without book binding and once adopted
};

// The flow of a record; none for a record made without one.
QrFlow* qr_flow(QrSignIn& record);
const QrFlow* qr_flow(const QrSignIn& record);

// Starts a QR sign-in for `request` (16 to 128 bytes): stores the record, asks the server's
// capabilities and starts the attempt there, and answers what the front end shows.
asio::awaitable<tl::expected<qr::Display, AccountError>> qr_sign_in_start(AccountClient& c, std::string request);

// A full copy of the slot's record for `request` while it is unfinished and has a challenge; else
// "expired". It does not look at the deadline.
tl::expected<QrSignIn, AccountError> qr_pending_snapshot(AccountClient& c, std::string_view request);
inline tl::expected<QrSignIn, AccountError> qr_pending_status(AccountClient& c, std::string_view request) {
  return qr_pending_snapshot(c, request);
}

// True while no temporary identity is in use, the session generation is `session_generation` and the
// slot holds this request and generation under it.
bool qr_session_matches(AccountClient& c, std::string_view request, std::string_view generation,
                        uint64_t session_generation);

// Drops the slot's record when it is still `record` (never once adopted) and cancels the attempt on
// the server with `id`, else the record's challenge. Never fails.
inline asio::awaitable<void> qr_abandon(AccountClient& c, QrSignIn record, std::optional<std::string> id) {
  return qr_with_lock(c, std::move(record), std::move(id));
}
// DELETE "/v1/auth/qr/{id}" without a token; the outcome is dropped.
inline asio::awaitable<void> qr_cancel_request(AccountClient& c, std::string id) {
  return qr_cancel_request_2(c, std::move(id));
}

// ---- the approving side

// A scanned QR text checked for this client's service address (`origin`); "invalid-code" otherwise.
inline tl::expected<Payload, AccountError> qr_parse_payload(std::string_view origin, std::string_view text) {
  return qr_payload_check(text, origin);
}

// The address-book part of an approval: the proof begun by the inspection, the QR secret (wiped with
// the record) and the new device's wrap key.
struct QrApprovalBook {
  Proof proof;
  Key32 qr_secret;
  std::array<uint8_t, 32> target_wrap_key{};
};

// What an inspection leaves for the confirmation.
struct QrApproval {
  std::string owner;       // the front end's handle (64 hex digits)
  std::string request;     // the scanned challenge
  std::string scan_token;
  std::string preview;     // the server's preview text, sent back on confirm
  std::optional<QrApprovalBook> book;
  uint64_t generation = 0;  // the session generation of the inspection
};

// Puts `approval` into the slot, replacing any held before; the caller holds the session lock.
void qr_store_approval(AccountClient& c, QrApproval approval);
// Takes the approval named `owner` out of the slot (a copy); none when another or none is held.
std::optional<QrApproval> qr_take_pending(AccountClient& c, std::string_view owner);
// A copy of the approval named `owner`, left in place.
std::optional<QrApproval> qr_pending_approval(AccountClient& c, std::string_view owner);
// Drops the approval whose owner is exactly `key`; any other is left.
void qr_forget_preview(AccountClient& c, std::string_view key);

}  // namespace quil::account
