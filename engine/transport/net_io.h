#pragma once
// The endpoint's network I/O: its one UDP socket and the wake pair. The protocol code only ever sees
// IPv4 addresses; an implementation on an IPv6 socket maps them (NAT64) at this boundary. Tests put
// an in-memory implementation here and drive the network thread's rounds themselves.
#include <cstddef>
#include <cstdint>

#include "netaddr.h"

namespace kvx {

class NetIo {
public:
  virtual ~NetIo() = default;
  virtual uint16_t local_port() const = 0;
  // True when the socket took the whole datagram.
  virtual bool send_to(const Addr& to, const uint8_t* data, size_t len) = 0;
  struct Outgoing {
    Addr to;
    const uint8_t* data;
    size_t len;
  };
  // Sends items[0..count) in order; took[i] is what send_to would have answered for items[i], and a
  // datagram the socket refuses does not stop the ones after it. This one sends them one by one.
  virtual void send_batch(const Outgoing* items, size_t count, bool* took) {
    for (size_t i = 0; i < count; ++i) took[i] = send_to(items[i].to, items[i].data, items[i].len);
  }
  // One waiting datagram into buf (cut to cap); false when nothing is waiting. Datagrams from
  // addresses that map to no IPv4 address are skipped here.
  virtual bool recv_from(uint8_t* buf, size_t cap, size_t* len, Addr* from) = 0;
  // Waits up to timeout_us for a datagram or a wake.
  virtual void wait(uint64_t timeout_us, bool* readable, bool* woken) = 0;
  // Any thread: makes the next (or current) wait return.
  virtual void wake() = 0;
  // The network thread, after a wait that reported a wake: clears every pending wake.
  virtual void drain() = 0;
};

}  // namespace kvx

#include <memory>
#include <string>

namespace kvx {

// Opens the endpoint's UDP socket on the any-address with a port the system chooses (4 MiB buffers,
// non-blocking) and its wake pair: a dual-stack IPv6 socket while `nat64` holds a prefix (every IPv4
// destination then goes to the address that embeds it), else IPv4. Without an IPv6 socket the prefix
// is dropped and IPv4 used. Null with `error` set on failure.
std::unique_ptr<NetIo> udp_io_open(Nat64Prefix* nat64, std::string* error);

}  // namespace kvx
