#pragma once
// The one error value of the account code. Callers outside turn crypto and reading failures into one
// of a few kinds ("damaged", "network", "invalid-code", ...); the reason behind it is dropped on purpose,
// so that no text quoting a stored or received secret value can travel on to a log or a screen.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quil::account {

struct AccountError {
  std::string kind;
  std::optional<uint64_t> retry_after;
  std::optional<int64_t> current_version;
  std::optional<std::string> device;

  bool operator==(const AccountError&) const = default;
};

inline AccountError account_error_from_kind(std::string_view kind) { return AccountError{std::string(kind), {}, {}, {}}; }

}  // namespace quil::account
