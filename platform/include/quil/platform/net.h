#pragma once
// UDP networking for the engine's network thread: one datagram socket, a wake-up pair other threads
// use to interrupt its wait, the wait itself, the computer's interface addresses and name lookups.
// Nothing else in the project talks to the operating system's network interface.
//
// The network thread's loop, in outline:
//
//   auto sock = quil::net::UdpSocket::open(quil::net::Family::v4);   // or v6: dual-stack
//   auto wake = quil::net::WakePair::open();
//   for (;;) {
//     auto ready = quil::net::wait_readable(*sock, *wake, timeout_us);
//     if (ready && ready->wake) wake->drain();
//     uint8_t buf[2048];
//     quil::net::Addr from;
//     for (int i = 0; i < 256; i++) {
//       auto n = sock->recv_from(buf, sizeof buf, &from);
//       if (!n) break;                 // would_block(): nothing more this round
//       ...dispatch buf[0..*n) from `from`...
//     }
//     ...timers, sock->send_to(peer, data, len) (or several at once: sock->send_batch)...
//   }
//
// and any other thread, after queueing work: `wake->wake();`.
//
// Every call returns its failure as a value; none throws. Sockets are non-blocking and
// close-on-exec, so no call here ever waits except wait_readable and resolve.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

namespace quil::net {

enum class Family : uint8_t { none = 0, v4 = 4, v6 = 6 };

// An IP address with a port: the value every call here takes and gives.
struct Addr {
  Family family = Family::none;
  uint16_t port = 0;      // host byte order
  uint8_t ip[16] = {};    // network byte order; an IPv4 address uses ip[0..3], the rest stays zero
  uint32_t scope_id = 0;  // IPv6 zone (link-local addresses); 0 otherwise

  // IPv4 from a 32-bit value holding the four address bytes in network order (as an in_addr does).
  static Addr v4(uint32_t ip_net, uint16_t port = 0);
  // IPv4 from its four octets, a.b.c.d.
  static Addr v4(uint8_t a, uint8_t b, uint8_t c, uint8_t d, uint16_t port = 0);
  static Addr v6(const uint8_t (&bytes)[16], uint16_t port = 0, uint32_t scope_id = 0);

  // The IPv4 address bytes as a 32-bit value in network order (0 for any other family).
  uint32_t v4_net() const;
  // ::ffff:a.b.c.d: how a dual-stack socket shows an IPv4 peer.
  bool is_v4_mapped() const;

  friend bool operator==(const Addr&, const Addr&) = default;
};

// Reads a numeric address without port: dotted IPv4 ("192.0.2.1") or IPv6 ("64:ff9b::1").
// No names, no zone, no surrounding space. The port of the result is 0.
std::optional<Addr> parse_ip(std::string_view text);
// The address without port as text ("192.0.2.1", "64:ff9b::c633:6407"); "" for Family::none.
std::string ip_text(const Addr& a);

struct NetError {
  enum class Kind : uint8_t { system, resolver };
  Kind kind = Kind::system;
  int code = 0;  // errno for system errors, the EAI_ code for resolver errors

  // A non-blocking call found nothing to do (nothing to receive, no room to send).
  bool would_block() const;
  // The system's text for the error, for log lines.
  std::string text() const;
};

// One UDP socket. Move-only; closed by its destructor. Not thread-safe: the owning (network) thread
// uses it alone.
class UdpSocket {
public:
  UdpSocket() = default;
  ~UdpSocket();
  UdpSocket(UdpSocket&& other) noexcept;
  UdpSocket& operator=(UdpSocket&& other) noexcept;
  UdpSocket(const UdpSocket&) = delete;
  UdpSocket& operator=(const UdpSocket&) = delete;

  // Opens a non-blocking, close-on-exec UDP socket bound to the any-address of `family` at `port`
  // (0: the system chooses). A v6 socket is dual-stack: it also sends to and receives from IPv4
  // peers. Send and receive buffers are asked at kBufferBytes each; a smaller grant is not an error.
  static tl::expected<UdpSocket, NetError> open(Family family, uint16_t port = 0);
  // The same, bound to one local address (a server that listens on loopback only). A v6 address
  // gives a dual-stack socket only when it is the any-address.
  static tl::expected<UdpSocket, NetError> open_at(const Addr& local);
  static constexpr int kBufferBytes = 4 * 1024 * 1024;

  bool is_open() const { return fd_ >= 0; }
  Family family() const { return family_; }
  // The address the socket is bound to (after connect: the source address the system chose).
  tl::expected<Addr, NetError> local_address() const;

  // Fixes the peer; no datagram is sent. Used to learn which source address the system would use.
  tl::expected<void, NetError> connect(const Addr& to);
  // Sends one datagram; the result is the number of bytes the system took. An IPv4 address given to
  // a v6 socket is sent as ::ffff:a.b.c.d. would_block() when the send buffer is full.
  tl::expected<size_t, NetError> send_to(const Addr& to, const void* data, size_t len);
  // Sends items[0..count) in order, many to one system call, and sets results[i] to exactly what
  // send_to(items[i]) would have given: a datagram the system refuses (full send buffer, too long,
  // an address the socket cannot reach) fails alone and the ones after it are still tried. Returns
  // how many datagrams the system took whole.
  struct Outgoing {
    Addr to;
    const void* data = nullptr;
    size_t len = 0;
  };
  size_t send_batch(const Outgoing* items, size_t count, tl::expected<size_t, NetError>* results);
  // Receives one datagram into buf (a longer one is cut to `cap`) and its source into *from; a v6
  // socket shows IPv4 sources as ::ffff:a.b.c.d. would_block() when nothing is waiting.
  tl::expected<size_t, NetError> recv_from(void* buf, size_t cap, Addr* from);

  int native_handle() const { return fd_; }
  void close();

private:
  int fd_ = -1;
  Family family_ = Family::none;
};

// Lets any thread interrupt the network thread's wait. Wakes do not pile up: any number of wake()
// calls before drain() make one readable state.
class WakePair {
public:
  WakePair() = default;
  ~WakePair();
  WakePair(WakePair&& other) noexcept;
  WakePair& operator=(WakePair&& other) noexcept;
  WakePair(const WakePair&) = delete;
  WakePair& operator=(const WakePair&) = delete;

  static tl::expected<WakePair, NetError> open();

  // Any thread, any time while the pair exists. Never blocks; a wake already pending is enough.
  void wake() const;
  // The waiting thread, after wait_readable reported `wake`: clears every pending wake.
  void drain() const;

  int native_handle() const { return fd_; }

private:
  int fd_ = -1;
};

struct Readable {
  bool socket = false;  // a datagram (or a socket error) is waiting
  bool wake = false;    // the wake pair was woken
};

// Waits until the socket or the wake pair has input, or `timeout_us` microseconds pass (0: only
// look). An interrupted wait comes back as a timeout (both false).
tl::expected<Readable, NetError> wait_readable(const UdpSocket& sock, const WakePair& wake, uint64_t timeout_us);

struct InterfaceAddr {
  std::string name;   // interface name ("eth0")
  Addr addr;          // one unicast address of it, port 0
  bool up = false;    // switched on and carrying traffic
  bool loopback = false;
};

// Every IPv4 and IPv6 address of every interface, in the system's order.
tl::expected<std::vector<InterfaceAddr>, NetError> interface_addresses();

// Looks `host` (a name or a numeric address) up for UDP datagrams of `family`: v4 gives IPv4
// addresses only; v6 gives IPv6 addresses only (no IPv4 dressed as ::ffff:a.b.c.d). Each result
// carries `port`. Results come in the resolver's order; an empty answer is an error. Blocks for as
// long as the system's resolver takes: never call it holding a lock others wait for.
tl::expected<std::vector<Addr>, NetError> resolve(const char* host, uint16_t port, Family family);

// Prepares the process for networking (nothing to do on Linux). Call once before the first socket.
tl::expected<void, NetError> startup();

}  // namespace quil::net
