#pragma once
// The key checks of a QR sign-in that hands the address book over.
//
// The new device (the target) makes a 32-byte QR secret and shows it in the QR code beside its wrap
// public key. The approving device reads both, wraps the address-book key to the wrap key and
// authenticates the whole approval proof with an HMAC-SHA-256 under the QR secret (the receipt MAC).
// The target recomputes the MAC before it unwraps anything: the server that carries the proof cannot
// swap the key, the version or any of the bound texts without the secret it never saw.
//
//   qr_receipt_mac(proof, secret, "https://acc", challenge);          approver: sets proof.mac
//   qr_book_open(proof, secret, "https://acc", challenge)             target: ok, or "damaged"
//   qr_hex32_decode("00ff..")  qr_base64_decode("<44 chars>")         payload keys, or "invalid-code"
//   qr_deadline(deadline, now, wall_now)                              ms since 1970, or "expired"
//
// The receipt message: the fourteen items below, each as its 8-byte big-endian length and its bytes
// (the label, scope, service address, request id, generation, expires_at, scan_hash, target_wrap_key,
// target_jkt, account_id, approver_session, approver_device, approver_jkt, preview_hash), then
// book_version as 8 big-endian bytes, then the SHA-256 of wrapped_key. The request id is the
// sign-in's challenge: the text that names the request in its paths.
//
// Pure functions; no lock, no clock of their own.
#include <array>
#include <chrono>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "quil/account/account_error.h"
#include "quil/account/crypto.h"
#include "quil/records/account/proof.h"

namespace quil::account {

// First item of every receipt message; the same on every device and at the account server.
inline constexpr std::string_view kReceiptLabel = "quilmar-qr-book-receipt-mac-v01";
static_assert(kReceiptLabel.size() == 31);

inline constexpr size_t kQrMacBytes = 32;
inline constexpr size_t kPreviewHashChars = 64;

using MonoInstant = std::chrono::steady_clock::time_point;
using WallInstant = std::chrono::system_clock::time_point;

// The largest deadline the front end accepts: 8.64e15 ms after 1970.
inline constexpr int64_t kMaxDeadlineMs = 8'640'000'000'000'000;

std::vector<uint8_t> qr_receipt_message(const Proof& p, std::string_view service, std::string_view request_id);

// The approver's step: computes the MAC and replaces `p.mac` with it. Checks nothing.
void qr_receipt_mac(Proof& p, std::span<const uint8_t, 32> secret, std::string_view service,
                    std::string_view request_id);

// The target's step: the structural checks, then the MAC compared in constant time. Every failure is
// "damaged". The proof is not changed.
tl::expected<void, AccountError> qr_book_open(const Proof& p, std::span<const uint8_t, 32> secret,
                                              std::string_view service, std::string_view request_id);

// Exactly 64 hex digits, either case; "invalid-code" otherwise.
tl::expected<Key32, AccountError> qr_hex32_decode(std::string_view text);

// Canonical padded base64 of 32 bytes that work as an X25519 public key; "invalid-code" otherwise.
tl::expected<std::array<uint8_t, 32>, AccountError> qr_base64_decode(std::string_view text);

// The monotonic deadline moved onto the wall clock, in milliseconds since 1970, from 1 to
// kMaxDeadlineMs; "expired" when the deadline is not after `now` or the result falls outside.
tl::expected<int64_t, AccountError> qr_deadline(MonoInstant deadline, MonoInstant now, WallInstant wall_now);

}  // namespace quil::account
