#pragma once
// The recovery hand-off record and its JSON text, read and written through the project's JSON codec.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <tl/expected.hpp>

#include "quil/base/secure.h"

namespace quil::account {

struct Pending {
  std::string key;                     // the recovery code text, as shown to the person
  std::vector<uint8_t> wrapped_key;    // the book key sealed under that code's secret
  bool confirmed = false;
  std::optional<std::string> previous; // hex SHA-256 of the recovery record this one replaces

  Pending() = default;
  Pending(const Pending&) = default;
  Pending(Pending&&) noexcept = default;
  Pending& operator=(const Pending&) = default;
  Pending& operator=(Pending&&) noexcept = default;
  ~Pending() { secure_zero(key.data(), key.size()); }
  bool operator==(const Pending&) const = default;
};

// {"key":..,"wrapped_key":"<base64>","confirmed":..,"previous":..|null}, compact, in this order. The text
// holds the recovery code, so it comes back in a wiping buffer.
SecretBytes pending_to_json(const Pending& p);

// Why a Pending text was refused. Deliberately no text or offset: the record holds a recovery code, and
// a reading error that quoted it could end up in a log.
enum class PendingReadError { syntax, wrong_type, missing_field, duplicate_field, trailing_text, too_deep };

// A whole Pending record: object form (unknown members skipped, repeated ones refused, "previous"
// optional) or array form of four elements; nothing but white space after it.
tl::expected<Pending, PendingReadError> stored_key_from_json(std::span<const uint8_t> text);

}  // namespace quil::account
