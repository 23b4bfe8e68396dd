#pragma once
// The local test a new password passes before it enters an OPAQUE registration.
#include <span>
#include <string_view>

namespace quil::account {

// True when the password is too weak: fewer than 10 or more than 128 characters; one of the common
// passwords once lower-cased; containing the context's part before "@" (3 characters or more; the
// e-mail address at sign-up, empty at a password reset); or fewer than 4 distinct characters.
// Both texts are UTF-8; lower-casing is Unicode's full case mapping.
bool signup_is_weak_password(std::string_view password, std::string_view context);

// The built-in list of common passwords (42 entries of 10 to 13 characters, lower case).
std::span<const std::string_view> signup_common_passwords();

}  // namespace quil::account
