// Outside input of the access stores: a host ticket from a viewer's request data, and the three
// store files (device-grants.json, owner-bindings.json, a device-blocks file). Anything must give
// a result or a refusal; what reads must write back to text that reads to the same text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>

#include "quil/desktop/engine/blocked.h"
#include "quil/desktop/engine/grants.h"
#include "quil/desktop/engine/host_ticket.h"
#include "quil/desktop/engine/owner_binding.h"

using namespace quil::host;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  // The ticket against a key list whose first id is the ticket's own, so the signature is reached.
  std::vector<TicketKey> keys(1);
  if (size >= 10) std::copy(data + 2, data + 10, keys[0].first.begin());
  if (size >= 42) std::copy(data + 10, data + 42, keys[0].second.begin());
  Key32 viewer{};
  if (auto t = ticket_verify_host(std::span(data, size), keys, 123456789, viewer, 1'800'000'000))
    if (t->name.empty() || t->name.size() > kTicketMaxName) abort();

  if (auto g = grants_load_json(text)) {
    const auto saved = grants_save_json(*g);
    if (!saved) abort();
    auto again = grants_load_json(*saved);
    if (!again || *grants_save_json(*again) != *saved) abort();
  }
  if (auto b = owner_binding_load_json(text)) {
    const auto saved = owner_binding_save_json(*b);
    if (!saved) abort();
    auto again = owner_binding_load_json(*saved);
    if (!again || *owner_binding_save_json(*again) != *saved) abort();
  }
  const auto blocks = blocked_from_text(text);
  if (blocks.size() > kMaxBlocked) abort();
  if (blocked_from_text(blocked_list_to_json(blocks)).size() != blocks.size()) abort();
  return 0;
}
