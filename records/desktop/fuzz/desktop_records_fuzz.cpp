// libFuzzer target: host-pipe reply lines and the located host's pair text, the desktop records
// that arrive from outside the process. Whatever reads must write again, and the waiting table
// must take a reply at most once.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "quil/records/desktop/account_forms.h"
#include "quil/records/desktop/host_pipe.h"

namespace json = quil::json;
using namespace quil::records;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  if (auto ev = host_pipe_reply_parse(text)) {
    if (const auto* reply = std::get_if<HostReply>(&*ev)) {
      std::visit([](const auto& r) { (void)json::to_text(r); }, *reply);
      WaitingCommands<int> waiting;
      const uint64_t gen = reply_generation(*reply);
      waiting.add(reply_command_id(*reply), gen, PasswordWait{}, 1);
      waiting.add(reply_command_id(*reply), gen, AssistanceWait{"probe", std::nullopt}, 2);
      const bool first = waiting.take(*reply, gen).has_value();
      if (first && waiting.take(*reply, gen)) __builtin_trap();
    } else {
      const auto& policy = std::get<AccessPolicy>(*ev);
      if (!access_policy_usable(policy)) __builtin_trap();
      (void)access_policy_text(policy);
    }
  }

  if (auto pair = pair_wire_from_text(text)) {
    auto again = pair_wire_from_text(json::to_text(*pair));
    if (!again || !(*again == *pair)) __builtin_trap();
  }
  return 0;
}
