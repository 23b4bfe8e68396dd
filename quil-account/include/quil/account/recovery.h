#pragma once
// Recovery codes (a 16-byte secret shown as 26 base32 characters in groups of four), what is derived
// from them, and the recovery hand-off: the new code and its sealed book key, kept in the credential
// store until the person confirms the code is written down.
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "quil/account/account_error.h"
#include "quil/account/book_labels.h"
#include "quil/account/crypto.h"
#include "quil/account/pending.h"
#include "quil/account/secret_store.h"

namespace quil::account {

using RecoverySecret = FixedSecret<16>;

inline constexpr std::string_view kRecoveryWrapLabel = "quilmar-recovery-wrap-key";          // 25
inline constexpr std::string_view kRecoveryLabel = "quilmar-recovery-box";                   // 20
inline constexpr std::string_view kRecoveryCheckLabel = "quilmar-recovery-check-key";        // 26
static_assert(kRecoveryWrapLabel.size() == 25 && kRecoveryLabel.size() == 20 && kRecoveryCheckLabel.size() == 26);

inline constexpr std::string_view kHandoffEntryPrefix = "book-recovery-pending-";

RecoverySecret crypto_random_16();
// "XXXX-XXXX-XXXX-XXXX-XXXX-XXXX-XX": RFC 4648 base32 of the secret, 26 characters in groups of four.
std::string crypto_recovery_code_text(const RecoverySecret& secret);
// Lenient reader of a typed code: anything but ASCII letters and digits is skipped, letters fold to
// upper case, the digits 0, 1, 8 and 9 refuse the text. The secret when exactly 16 bytes come out.
std::optional<RecoverySecret> crypto_base32_decode(std::string_view text);

std::vector<uint8_t> crypto_recovery_seal(const RecoverySecret& secret, std::span<const uint8_t, 32> book_key);
tl::expected<Key32, CryptoError> crypto_recovery_open(const RecoverySecret& secret, std::span<const uint8_t> sealed);
Key32 crypto_recovery_check(const RecoverySecret& secret);

// The hand-off belongs to one account at one account service. `service_address` is the base address as
// the account client holds it (no trailing "/"); `account` the signed-in account's identifier.
std::vector<uint8_t> recovery_handoff_binding(std::string_view service_address, std::string_view account);
std::string recovery_handoff_entry_name(std::string_view service_address, std::string_view account);

// The hand-off record, none when there is no hand-off, or "network" (store unreadable) / "damaged".
tl::expected<std::optional<Pending>, AccountError> recovery_handoff_open(SecretStore& store,
                                                                        std::string_view service_address,
                                                                        std::string_view account,
                                                                        std::span<const uint8_t, 32> book_key);
// Writes the hand-off ("null" when `pending` is none) and reads it back; "network" unless the store
// then holds exactly what was written.
tl::expected<void, AccountError> recovery_handoff_seal(SecretStore& store, std::string_view service_address,
                                                       std::string_view account, std::span<const uint8_t, 32> book_key,
                                                       const std::optional<Pending>& pending);

}  // namespace quil::account
