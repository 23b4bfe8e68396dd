#pragma once
// The lease of one temporary assistance. The host worker issues it and puts it, as the member
// "lease", into the data of its assistance results; the desktop keeps it and sends it back
// unchanged with every later assistance operation of that assistance. Both sides read and write
// this one record, so a lease read back from what the worker wrote equals it in all nine members.
//
//   Lease l = ...;
//   json::Value v = lease_to_json(l);        // an object, members in byte order of their names:
//   // {"authority_nonce":[32 numbers],"client_pid":7,"console_session":1,"host_key":[32 numbers],
//   //  "lease_id":"c-1","name":"PC","pipe_generation":3,"platform":"windows","worker_boot":"..."}
//   auto back = lease_from_json(v);          // object (any member order) or array of nine values
//
// Reading: all nine members required; an unknown member is refused; the 32-byte members are arrays
// of exactly 32 integers 0..255 (never hexadecimal or base64 text); numbers are integers without
// fraction or exponent within the member's width. Texts are kept exactly as received: what a
// usable lease looks like is for the code that compares it.
#include <array>
#include <cstdint>
#include <string>

#include <tl/expected.hpp>

#include "quil/base/json.h"

namespace quil::records {

namespace json = quil::json;

struct Lease {
  std::string worker_boot;                  // the worker run that issued the lease
  std::string lease_id;                     // the command_id of the prepare that made it
  std::array<uint8_t, 32> authority_nonce{};
  uint64_t pipe_generation = 0;             // the host-pipe connection it was prepared on
  uint32_t client_pid = 0;                  // the pipe client's process
  uint32_t console_session = 0;             // the pipe client's session
  std::array<uint8_t, 32> host_key{};       // the temporary host identity (zeros until prepared)
  std::string name;                         // the computer's name
  std::string platform;                     // "windows" in every lease the worker issues

  bool operator==(const Lease&) const = default;
};

constexpr auto json_record(json::Tag<Lease>) {
  return json::record<Lease>(
      "Lease", json::Unknown::refuse, json::field<&Lease::worker_boot>("worker_boot"),
      json::field<&Lease::lease_id>("lease_id"), json::field<&Lease::authority_nonce>("authority_nonce"),
      json::field<&Lease::pipe_generation>("pipe_generation"), json::field<&Lease::client_pid>("client_pid"),
      json::field<&Lease::console_session>("console_session"), json::field<&Lease::host_key>("host_key"),
      json::field<&Lease::name>("name"), json::field<&Lease::platform>("platform"));
}

// The lease as a JSON value (an object; written, its members come in byte order of their names).
json::Value lease_to_json(const Lease& lease);
// A lease from a JSON value: the record, or the reader's error.
tl::expected<Lease, json::Error> lease_from_json(const json::Value& v);

}  // namespace quil::records
