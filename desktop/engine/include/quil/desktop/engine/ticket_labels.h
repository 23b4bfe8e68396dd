#pragma once
// The fixed labels of the host ticket, shared by the verifier and the account service that issues
// tickets (tools/account-server's issuer includes this header): changing one breaks every ticket.
#include <string_view>

namespace quil::host {

// Signature domain of a host ticket, version 1: signed ahead of the ticket's bytes.
inline constexpr std::string_view kHostTicketLabel = "quilmar-host-ticket-v1:";
// Hashed ahead of the viewer key and the ticket's nonce into the viewer binding.
inline constexpr std::string_view kViewerBindingLabel = "quil-binding";
static_assert(kHostTicketLabel.size() == 23 && kViewerBindingLabel.size() == 12);

}  // namespace quil::host
