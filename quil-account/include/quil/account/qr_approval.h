#pragma once
// The two ends of a QR sign-in, as checks over records: what the approving device requires of a scanned
// code and of the server's preview, how it completes the proof, and what the new device requires of the
// proof it receives before it takes the address-book key out of it. The session steps around them
// (who holds the account client, the pending approval) are the QR commands'.
//
//   approver:  auto payload = qr_payload_check(scanned_text, service);          // or "invalid-code"
//              POST inspect with {"scan_token", "scope": qr_inspect_scope(*payload)}
//              auto proof = qr_preview_accept(preview, account, scope, *payload, own_jkt);
//              qr_proof_complete(*proof, book_key, version, secret, service, payload->challenge);
//   target:    auto key = qr_proof_check(tokens.qr_book, tokens.me.id, pending, identity);  // or "damaged"
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "quil/account/account_error.h"
#include "quil/account/crypto.h"
#include "quil/account/device_identity.h"
#include "quil/records/account/payload.h"
#include "quil/records/account/proof.h"
#include "quil/records/account/qr.h"

namespace quil::account {

inline constexpr size_t kMaxPayloadBytes = 2048;

// Reads a scanned QR text and checks it for this device's account service: at most 2048 bytes, one of
// the two kinds, `origin` equal to `service`, a 36-character challenge of hex digits and "-", a scan
// token of 32 to 128 characters; for the book kind also the secret, the wrap key, `generation` (24 to
// 128) and `expires_at` (20 to 64). Any failure is "invalid-code".
tl::expected<Payload, AccountError> qr_payload_check(std::string_view text, std::string_view service);

// The scope an inspection of this payload asks for.
std::string_view qr_inspect_scope(const Payload& payload);

// The approver's acceptance of a preview, for the signed-in account (none: no account) and the scope the
// inspection asked for. "unauthorized" for another account or scope; for the book scope, the payload's
// key decoders' "invalid-code" and "damaged" when the preview does not match the payload or this device
// (`own_jkt`). On success `preview.owner` holds a fresh handle, and for the book scope a proof is begun:
// everything but `book_version`, `wrapped_key` and `mac`.
tl::expected<std::optional<Proof>, AccountError> qr_preview_accept(qr::Preview& preview,
                                                                   std::optional<std::string_view> account_id,
                                                                   std::string_view scope, const Payload& payload,
                                                                   std::string_view own_jkt);

// The approver's completion: wraps `book_key` to the proof's target wrap key, sets the version, then the
// MAC last so that it covers the final values. "damaged" when the key cannot be wrapped to.
tl::expected<void, AccountError> qr_proof_complete(Proof& proof, std::span<const uint8_t, 32> book_key,
                                                   int64_t book_version, std::span<const uint8_t, 32> secret,
                                                   std::string_view service, std::string_view request_id);

// What the new device keeps of its QR sign-in until it finishes. The secret wipes itself.
struct QrPendingSignIn {
  std::string service;     // the account service address the sign-in was started at
  std::string challenge;   // the request's id
  bool book = false;       // the code asked for the address book
  Key32 secret;            // the QR secret (book kind)
  std::string generation;
  std::string expires_at;
  std::string scan_hash;   // lower-case hex SHA-256 of the scan token
};

// The new device's checks of the finish reply's proof, in order: present exactly when asked for, the
// receipt MAC and structure, the account, its own thumbprint and wrap key, the pending sign-in's
// generation, expiry and scan hash, then the unwrap. Result: the address-book key (none for a sign-in
// without the book), or "damaged" whichever check failed.
tl::expected<std::optional<Key32>, AccountError> qr_proof_check(const std::optional<Proof>& proof,
                                                                std::string_view me_id,
                                                                const QrPendingSignIn& pending,
                                                                const DeviceIdentity& identity);

}  // namespace quil::account
