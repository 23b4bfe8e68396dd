#pragma once
// The engine's small network functions: starting networking, resolving the rendezvous server,
// listing this computer's IPv4 addresses, and NAT64 (RFC 6052 embedding, RFC 7050 discovery) so a
// viewer on an IPv6-only network reaches IPv4 hosts while the rest of the engine sees IPv4 only.
//
// Addresses are quil::net::Addr values; an "IPv4 address" below is one of family v4 with its port.
#include <cstddef>
#include <cstdint>

#include "quil/platform/net.h"

namespace kvx {

using quil::net::Addr;

// A network's NAT64 prefix: the first len/8 bytes of `addr` are used, the rest stay zero.
// len is the prefix length in bits, 0 when there is none.
struct Nat64Prefix {
  uint8_t addr[16] = {};
  int len = 0;
};

// Starts networking once per process; later calls return 0 at once. -1 when it cannot start.
int sock_startup();

// Looks `host` up for IPv4 datagrams and takes the first answer, with `port`. 0, or -1 when the
// lookup fails, gives nothing or the port is not a port. Blocks as long as the resolver takes:
// callers leave the endpoint lock around it.
int net_resolve(const char* host, uint32_t port, Addr* out);

// Whether the address is an IPv4 one of a private or link-local network: 10.0.0.0/8, 172.16.0.0/12,
// 192.168.0.0/16, 169.254.0.0/16.
bool addr_private_v4(const Addr& a);

// The address with port 0: what a sender is known by when its port may change.
Addr addr_without_port(const Addr& a);

// "a.b.c.d:port" into out (cut to size, always ending in a zero byte when size > 0).
void addr_format(const Addr& a, char* out, size_t size);

// This computer's unicast IPv4 addresses (network byte order, as Addr::v4_net gives them) on every
// interface that is up, 127.0.0.0/8 left out; at most `room`. Returns the count; 0 when the list
// cannot be read.
int net_local_addresses(uint32_t* out, int room);

// Whether the system has a usable IPv4 source for `dest`: a UDP socket is connected to it (nothing is
// sent) and the source it got must be non-zero and outside 169.254.0.0/16. 1 or 0; 1 as well when no
// socket can be opened at all.
int net_ipv4_reachable(const Addr& dest);

// Finds this network's NAT64 prefix from the IPv6 answers for "ipv4only.arpa": the first answer that
// embeds 192.0.0.170, or else 192.0.0.171, gives it. Returns the prefix length, 0 when none (out is
// then cleared).
int nat64_discover(Nat64Prefix* out);

// The prefix under which the IPv6 address `v6` embeds the IPv4 address `v4`: lengths are tried in
// the order 96, 64, 56, 48, 40, 32. Returns the length, 0 when none fits or `v6` is an IPv4-mapped
// or IPv4-compatible address (out is then cleared).
int nat64_prefix_of(const Addr& v6, const Addr& v4, Nat64Prefix* out);

// Reads "prefix/len", e.g. "64:ff9b::/96": an IPv6 address (shorter than 64 characters) and one of
// the lengths 32, 40, 48, 56, 64, 96. 0, or -1 (out is then cleared).
int nat64_parse_prefix(const char* text, Nat64Prefix* out);

// The IPv6 address that carries the IPv4 address `v4` under the prefix, same port. A prefix of no
// valid length gives the all-zero address.
void nat64_embed(const Nat64Prefix& prefix, const Addr& v4, Addr* v6_out);

// The IPv4 address (same port) carried by `v6` when it lies inside the prefix: 0; else -1 (also when
// no prefix is set).
int nat64_extract(const Nat64Prefix& prefix, const Addr& v6, Addr* v4_out);

}  // namespace kvx
