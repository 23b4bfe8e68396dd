#pragma once
// The account server's error body, and the picture upload body.
//
// Every account reply is read whole from its body with the codec's text reader: unknown members
// are skipped, a repeated member is refused, optional members are none when absent or null, and
// the array form holds all members in declaration order (optional ones as null). Callers only use
// the fact that a reply did not read; the error text never travels further.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "quil/base/json.h"

namespace quil::account {

namespace json = quil::json;

struct Problem {
  std::string type;                      // the error's kind as the server names it
  std::optional<uint64_t> retry_after;   // seconds to wait before trying again
  std::optional<int64_t> current_version;
  std::optional<std::string> device;
};

constexpr auto json_record(json::Tag<Problem>) {
  return json::record<Problem>("Problem", json::Unknown::skip, json::field<&Problem::type>("type"),
                               json::field<&Problem::retry_after>("retry_after"),
                               json::field<&Problem::current_version>("current_version"),
                               json::field<&Problem::device>("device"));
}

// Reads the body of an unsuccessful reply.
tl::expected<Problem, json::Error> problem_deserialize(std::span<const uint8_t> body);
tl::expected<Problem, json::Error> problem_deserialize(std::string_view body);

// {"blob":"<standard base64 of the picture's bytes>"}
std::string picture_body_write(std::span<const uint8_t> picture);

}  // namespace quil::account
