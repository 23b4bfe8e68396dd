#pragma once
// HMAC-SHA-256 with keys of any length and HKDF-SHA-256 (RFC 5869), built on libsodium's streaming
// HMAC because its one-shot form takes only 32-byte keys and 1.0.18 has no HKDF.
#include <cstddef>
#include <cstdint>
#include <span>

namespace quil {

void hmac_sha256(uint8_t out[32], std::span<const uint8_t> key, std::span<const uint8_t> message);

// Extract with `salt` (32 zero bytes when empty), expand with `info`; any output length up to
// 255 * 32 bytes. Returns false only for a longer output.
bool hkdf_sha256(std::span<uint8_t> out, std::span<const uint8_t> salt, std::span<const uint8_t> ikm,
                 std::span<const uint8_t> info);
void hkdf_sha256_extract(uint8_t prk[32], std::span<const uint8_t> salt, std::span<const uint8_t> ikm);
bool hkdf_sha256_expand(std::span<uint8_t> out, const uint8_t prk[32], std::span<const uint8_t> info);

}  // namespace quil
