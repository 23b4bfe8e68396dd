// Any bytes as an admission or a status reply body (and the other assistance replies). Checks
// besides "no crash, no leak": a record that reads is written back to text that reads as the same
// record, from text and from a value.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "quil/records/account/assistance.h"
#include "round_trip.h"

namespace json = quil::json;
using namespace quil::account;

using quil::account::fuzz::require;
using quil::account::fuzz::round_trip;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> body(data, size);
  if (auto a = admission_wire_from_json(body)) round_trip(*a);
  if (auto s = status_wire_from_json(body)) round_trip(*s);
  if (auto c = created_deserialize(body)) round_trip(*c);
  if (auto r = ready_wire_deserialize(body)) round_trip(*r);
  if (auto p = preview_wire_deserialize(body)) round_trip(*p);
  if (auto l = located_wire_deserialize(body)) round_trip(*l);
  if (auto r = report_ack_deserialize(body)) round_trip(*r);
  if (auto c = assistance_caps_deserialize(body)) round_trip(*c);
  return 0;
}
