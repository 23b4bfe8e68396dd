#pragma once
// Which of the person's computers are online, asked of the rendezvous server over UDP with the
// account server's presence ticket; and the NAT64 discovery that lets the question cross a network
// that has only IPv6 (the prefix found through "ipv4only.arpa", the address built as RFC 6052 says).
//
//   auto found = presence_lookup(rv.host, rv.port, ticket, targets, std::chrono::milliseconds(800));
//   // one result per target, in order; or "network", "denied", "limited"
//
// Blocking: run it on a worker thread. At most two waits of the time-out per 32 targets.
#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "quil/platform/net.h"

namespace quil::desktop {

inline constexpr uint16_t kPresenceDefaultPort = 21700;
inline constexpr size_t kPresenceChunk = 32;
inline constexpr size_t kPresenceReceiveRoom = 1200;

struct PresenceTarget {
  std::optional<std::array<uint8_t, 32>> key;  // the computer's key, or else
  uint64_t id = 0;                              // its numeric address
};

struct PresenceResult {
  bool online = false;
  std::optional<uint32_t> rtt_ms;  // the host's round-trip time to the server plus this request's wait
  bool operator==(const PresenceResult&) const = default;
};

// A 64-digit key, else an address of exactly nine digits; else none (left out of the request).
std::optional<PresenceTarget> presence_target_parse(std::string_view key_text, std::string_view address_text);

// A nonce no other request of this process uses, and that nobody outside can foresee: eight random
// bytes drawn once, exclusive-or a process-wide counter advanced by an odd step.
uint64_t presence_nonce_next();

// The request datagram: 0x9B, nonce, ticket length and bytes, 1..32 entries. Empty when the count
// or the ticket does not fit.
std::vector<uint8_t> presence_request(uint64_t nonce, std::span<const uint8_t> ticket,
                                      std::span<const PresenceTarget> targets);

tl::expected<std::vector<PresenceResult>, std::string> presence_lookup(std::string_view host, uint16_t port,
                                                                       std::span<const uint8_t> ticket,
                                                                       std::span<const PresenceTarget> targets,
                                                                       std::chrono::milliseconds timeout);

// ---- NAT64

struct Nat64Prefix {
  std::array<uint8_t, 16> bytes{};  // the first length / 8 bytes, the rest zero
  int length = 96;                  // 32, 40, 48, 56, 64 or 96
  bool operator==(const Nat64Prefix&) const = default;
};
// The prefix that the AAAA answers for "ipv4only.arpa" carry, if any.
std::optional<Nat64Prefix> nat64_prefix_of(std::span<const net::Addr> answers);
// The IPv6 address of an IPv4 address under the prefix (RFC 6052), with the same port.
net::Addr nat64_synthesize(const Nat64Prefix& prefix, const net::Addr& v4);

struct Nat64Route {
  net::UdpSocket socket;
  net::Addr to;
};
// A socket and the address to send to: the IPv4 address itself when this computer routes IPv4,
// else its synthesized IPv6 address when the network has a NAT64 prefix, else the IPv4 address.
tl::expected<Nat64Route, std::string> view_nat64_discover(const net::Addr& v4);

}  // namespace quil::desktop
