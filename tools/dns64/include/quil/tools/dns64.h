#pragma once
// A DNS64 stand-in for tests of networks that have only IPv6: it answers "ipv4only.arpa" the way a
// network with a NAT64 /96 prefix does (AAAA: the prefix followed by 192.0.0.170 and 192.0.0.171;
// A: those two addresses) and every other name with "no such name".
//
//   auto sock = quil::net::UdpSocket::open_at(*quil::net::parse_ip("::1") /* port 53 */);
//   std::thread t([&] { quil::tools::dns64_serve(*sock, prefix, stop); });
#include <array>
#include <atomic>
#include <cstdint>
#include <span>
#include <vector>

#include "quil/platform/net.h"

namespace quil::tools {

// The reply to one query; empty when the query is not one to answer (short, a reply, no question).
std::vector<uint8_t> dns64_answer(std::span<const uint8_t> query, const std::array<uint8_t, 12>& prefix96);
// Answers queries on `sock` until `stop` is set (looked at every 100 ms).
void dns64_serve(net::UdpSocket& sock, const std::array<uint8_t, 12>& prefix96, const std::atomic<bool>& stop);

}  // namespace quil::tools
