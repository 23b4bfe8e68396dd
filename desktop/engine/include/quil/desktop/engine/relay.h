#pragma once
// The rendezvous and relay server this computer uses, as "host[:port]" text: what hosting in process
// and the viewer connections both dial.
#include <cstdint>
#include <string>
#include <string_view>

namespace quil::desktop {

struct ServerEndpoint {
  std::string host;
  uint16_t port = 0;  // 0: none given, the caller's default applies
  bool operator==(const ServerEndpoint&) const = default;
};
// "host:port" split at the last colon when a port 0..65535 (optionally led by '+') follows it and the
// host part is not a bare IPv6 address; "[v6]:port" gives the address without brackets. Anything else:
// the whole text and port 0.
ServerEndpoint relay_endpoint_parse(std::string_view text);
// TERVANE_RV when set, not empty and valid UTF-8, else the built-in rendezvous host.
ServerEndpoint native_relay_address();

}  // namespace quil::desktop
