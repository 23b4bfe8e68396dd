#pragma once
// The lease of one temporary assistance: which run of the host worker, which host-pipe connection,
// which client process and which console session an assistance belongs to, with the host's
// identity. The worker issues it inside the data of its assistance results (member "lease"); the
// desktop keeps it and sends it back unchanged with every later assistance command. Both sides
// read and write this one record, so where the worker's own definition (lease.h) is present it is
// the one used, and the fallback below stands aside.
//
//   json::Value v = lease_to_json(l);  // {"authority_nonce":[32 numbers],"client_pid":7,
//                                      //  "console_session":1,"host_key":[32 numbers],"lease_id":..,
//                                      //  "name":..,"pipe_generation":3,"platform":"windows","worker_boot":..}
//   auto back = lease_from_json(v);    // object (any order, unknown keys refused) or array of nine
//   back == l                          // the same lease only when all nine members are equal
//
// The reader keeps texts as received and checks no content: whether a lease is usable (platform
// "windows", non-empty ids, a non-zero pipe generation, ...) is the assistance gate's to judge.
#if __has_include("quil/records/desktop/lease.h")
#include "quil/records/desktop/lease.h"
#else
#include <array>
#include <cstdint>
#include <string>

#include <tl/expected.hpp>

#include "quil/base/json.h"

namespace quil::records {

struct Lease {
  std::string worker_boot;                    // the worker run that issued it
  std::string lease_id;
  std::array<uint8_t, 32> authority_nonce{};  // 32 numbers, never hex or base64 text
  uint64_t pipe_generation = 0;               // the host-pipe connection whose client holds it
  uint32_t client_pid = 0;                    // that client's process
  uint32_t console_session = 0;               // the console session it belongs to
  std::array<uint8_t, 32> host_key{};
  std::string name;                           // the host's name
  std::string platform;                       // "windows" from the worker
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

// The lease as a JSON value: an object whose text lists its members in byte order of their keys.
json::Value lease_to_json(const Lease& lease);
// A lease from a JSON value: the whole record, or the reader's error.
tl::expected<Lease, json::Error> lease_from_json(const json::Value& v);

}  // namespace quil::records
#endif
