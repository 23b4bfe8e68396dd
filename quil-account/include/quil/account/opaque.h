#pragma once
// The OPAQUE sign-in client (RFC 9807, OPAQUE-3DH over ristretto255-SHA512, Argon2id key stretching):
// the four operations the account commands call. The password is the UTF-8 text exactly as typed.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "quil/account/opaque_protocol.h"

namespace quil::account {

// Held between a start step and its finish inside one command; consumed by the finish.
struct OpaqueRegistrationState {
  opaque::ClientRegistration inner;
};
struct OpaqueLoginState {
  opaque::ClientLogin inner;
};

struct OpaqueRegistrationStart {
  OpaqueRegistrationState state;
  std::vector<uint8_t> request;  // 32 bytes
};
struct OpaqueLoginStart {
  OpaqueLoginState state;
  std::vector<uint8_t> ke1;  // 96 bytes
};

// The fixed error texts of the start steps and of registration finish.
inline constexpr std::string_view kOpaqueInvalidCredentials = "Error in validating credentials";
inline constexpr std::string_view kOpaqueSerialization = "Error with serializing / deserializing protocol messages";
inline constexpr std::string_view kOpaqueReflected =
    "This error occurs when the client detects that the server has\nreflected the OPRF value (beta == alpha)";
inline constexpr std::string_view kOpaqueInternal = "Internal error encountered";
std::string opaque_length_error(std::string_view name, size_t expected, size_t actual);

tl::expected<OpaqueRegistrationStart, std::string> opaque_registration_start(std::string_view password);
// The registration record (192 bytes).
tl::expected<std::vector<uint8_t>, std::string> opaque_registration_finish(
    OpaqueRegistrationState&& state, std::string_view password, std::span<const uint8_t> response,
    const opaque::Config& cfg = opaque::account_config());

tl::expected<OpaqueLoginStart, std::string> opaque_login_start(std::string_view password);

// Why login finish made no KE3. `rejected` is the protocol's silent "no": KE2 did not decode or the
// server's MAC did not verify (wrong password, wrong account, forged reply); the caller still sends an
// empty KE3. `local_failure` means this computer could not do the work (the key stretching found no
// memory): nothing about the password is known, and the caller reports an error instead of a refusal.
enum class OpaqueLoginFailure { rejected, local_failure };
// KE3 (64 bytes).
tl::expected<std::vector<uint8_t>, OpaqueLoginFailure> opaque_login_finish(
    OpaqueLoginState&& state, std::string_view password, std::span<const uint8_t> ke2,
    const opaque::Config& cfg = opaque::account_config());

}  // namespace quil::account
