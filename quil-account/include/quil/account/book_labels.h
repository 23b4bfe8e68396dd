#pragma once
// The fixed texts that bind the address-book key's local records to their purpose: the fingerprint a
// device trusts for an account, the key that seals a recovery hand-off, and the context the hand-off is
// sealed to. The account server stand-in uses the same header, so a device and the stand-in never
// disagree on a byte.
#include <string_view>

namespace quil::account {

inline constexpr std::string_view kContinuityLabel = "quilmar-book-key-continuity";       // 27
inline constexpr std::string_view kRecoveryHandoffLabel = "quilmar-recovery-handoff";     // 24
inline constexpr std::string_view kLocalHandoffLabel = "quilmar-local-recovery-handoff";  // 30
static_assert(kContinuityLabel.size() == 27 && kRecoveryHandoffLabel.size() == 24 && kLocalHandoffLabel.size() == 30);

}  // namespace quil::account
