// Host-pipe lines from the app: the assistance operation reader, the command parser (with the
// access-store records behind it) and the pair list's file reader. Any input must give a result or
// a refusal, the one-parse path must agree with the line readers, and no line may be both an
// assistance operation and a command.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "quil/records/host/assistance_wire.h"
#include "quil/host/commands.h"
#include "quil/records/host/pairs.h"

using namespace quil::host;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view line(reinterpret_cast<const char*>(data), size);

  const auto op = assistance_wire_parse_command(line);
  const HostCommand command = bridge_parse_command(line);
  if (op && !std::holds_alternative<cmd::Unparsable>(command)) abort();

  if (auto v = worker_json_parse_value(line)) {
    const auto op_again = assistance_wire_parse_value(*v);
    if (op_again.has_value() != op.has_value()) abort();
    if (op && (op_again->command_id != op->command_id || op_again->operation.index() != op->operation.index()))
      abort();
    if (bridge_parse_command_value(std::move(*v)).index() != command.index()) abort();
  } else if (op || !std::holds_alternative<cmd::Unparsable>(command)) {
    abort();
  }

  const PairList pairs = pairs_from_json_text(line);
  if (pairs.size() > kMaxPairs) abort();
  for (const Pair& p : pairs)
    if (!pairs_parse_key_hex(p.secret)) abort();
  if (!pairs.empty() && pairs_from_json_text(pairs_to_json_text(pairs)).size() != pairs.size()) abort();
  return 0;
}
