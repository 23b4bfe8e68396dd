#include <algorithm>
#include <utility>

#include "log.h"
#include "net_io.h"
#include "wire.h"

namespace kvx {
namespace {

using quil::net::Family;

class UdpIo final : public NetIo {
public:
  UdpIo(quil::net::UdpSocket sock, quil::net::WakePair wake, const Nat64Prefix& prefix, uint16_t port)
      : sock_(std::move(sock)), wake_(std::move(wake)), prefix_(prefix), port_(port) {}

  uint16_t local_port() const override { return port_; }

  bool send_to(const Addr& to, const uint8_t* d, size_t n) override {
    Addr dest = to;
    if (prefix_.len) nat64_embed(prefix_, to, &dest);
    auto sent = sock_.send_to(dest, d, n);
    return sent && *sent == n;
  }

  // Several datagrams to one system call: a sending pass hands over dozens at a time, and each call
  // into the system costs more than the datagram it carries.
  void send_batch(const Outgoing* items, size_t count, bool* took) override {
    constexpr size_t kChunk = 64;
    quil::net::UdpSocket::Outgoing out[kChunk];
    tl::expected<size_t, quil::net::NetError> results[kChunk];
    for (size_t base = 0; base < count; base += kChunk) {
      const size_t n = std::min(kChunk, count - base);
      for (size_t k = 0; k < n; ++k) {
        const Outgoing& item = items[base + k];
        out[k].to = item.to;
        if (prefix_.len) nat64_embed(prefix_, item.to, &out[k].to);
        out[k].data = item.data;
        out[k].len = item.len;
      }
      sock_.send_batch(out, n, results);
      for (size_t k = 0; k < n; ++k) took[base + k] = results[k] && *results[k] == items[base + k].len;
    }
  }

  // Sources become IPv4 addresses: an IPv4 peer on the dual-stack socket, or an IPv6 address inside
  // the NAT64 prefix. Anything else comes back as an empty datagram, which the dispatcher drops.
  bool recv_from(uint8_t* buf, size_t cap, size_t* len, Addr* from) override {
    Addr src;
    auto got = sock_.recv_from(buf, cap, &src);
    if (!got) return false;
    *len = *got;
    if (src.family == Family::v4) {
      *from = src;
    } else if (src.is_v4_mapped()) {
      *from = Addr::v4(src.ip[12], src.ip[13], src.ip[14], src.ip[15], src.port);
    } else if (!prefix_.len || nat64_extract(prefix_, src, from) != 0) {
      *len = 0;
      *from = Addr{};
    }
    return true;
  }

  void wait(uint64_t timeout_us, bool* readable, bool* woken) override {
    auto r = quil::net::wait_readable(sock_, wake_, timeout_us);
    *readable = r && r->socket;
    *woken = r && r->wake;
  }
  void wake() override { wake_.wake(); }
  void drain() override { wake_.drain(); }

private:
  quil::net::UdpSocket sock_;
  quil::net::WakePair wake_;
  Nat64Prefix prefix_;
  uint16_t port_;
};

}  // namespace

std::unique_ptr<NetIo> udp_io_open(Nat64Prefix* nat64, std::string* error) {
  auto sock = quil::net::UdpSocket::open(nat64->len ? Family::v6 : Family::v4);
  if (!sock && nat64->len) {
    log_print("ep", "no IPv6 socket: IPv4");
    *nat64 = Nat64Prefix{};
    sock = quil::net::UdpSocket::open(Family::v4);
  }
  if (!sock) {
    *error = sock.error().text();
    return nullptr;
  }
  auto bound = sock->local_address();
  if (!bound) {
    *error = bound.error().text();
    return nullptr;
  }
  auto wake = quil::net::WakePair::open();
  if (!wake) {
    *error = "wake pair: " + wake.error().text();
    return nullptr;
  }
  return std::make_unique<UdpIo>(std::move(*sock), std::move(*wake), *nat64, bound->port);
}

}  // namespace kvx
