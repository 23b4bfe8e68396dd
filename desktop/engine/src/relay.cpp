#include "quil/desktop/engine/relay.h"

#include <arpa/inet.h>

#include <cstdlib>
#include <optional>

#include "quil/base/json/lossy.h"

namespace quil::desktop {

// The worker's built-in rendezvous host too.
constexpr std::string_view kBuiltInRendezvous = "rv.quilmar-app.net";

namespace {

std::optional<uint16_t> port_text(std::string_view t) {
  if (!t.empty() && t.front() == '+') t.remove_prefix(1);
  if (t.empty() || t.size() > 5) return std::nullopt;
  uint32_t v = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + uint32_t(c - '0');
  }
  if (v > 65535) return std::nullopt;
  return static_cast<uint16_t>(v);
}

bool bare_ipv6(std::string_view t) {
  in6_addr a;
  return inet_pton(AF_INET6, std::string(t).c_str(), &a) == 1;
}

}  // namespace

ServerEndpoint relay_endpoint_parse(std::string_view text) {
  const ServerEndpoint whole{std::string(text), 0};
  if (!text.empty() && text.front() == '[') {
    const size_t close = text.find(']');
    if (close == std::string_view::npos) return whole;
    const std::string_view inside = text.substr(1, close - 1);
    if (!bare_ipv6(inside)) return whole;
    const std::string_view rest = text.substr(close + 1);
    if (rest.empty()) return {std::string(inside), 0};
    if (rest.front() != ':') return whole;
    auto p = port_text(rest.substr(1));
    if (!p) return whole;
    return {std::string(inside), *p};
  }
  // A bare IPv6 address has colons of its own: it is never split.
  if (bare_ipv6(text)) return whole;
  const size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return whole;
  auto p = port_text(text.substr(colon + 1));
  if (!p) return whole;
  return {std::string(text.substr(0, colon)), *p};
}

ServerEndpoint native_relay_address() {
  const char* rv = std::getenv("TERVANE_RV");
  if (rv && *rv && json::lossy_utf8(rv) == rv) return relay_endpoint_parse(rv);
  return relay_endpoint_parse(kBuiltInRendezvous);
}

}  // namespace quil::desktop
