#include "netaddr.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

namespace kvx {
namespace {

using quil::net::Family;

// Where the four IPv4 octets sit inside the IPv6 address for each prefix length (RFC 6052), in the
// order the lengths are tried. Byte 8 is never used and stays zero below 96.
struct Layout {
  int len;
  uint8_t pos[4];
};
constexpr Layout kLayouts[] = {
    {96, {12, 13, 14, 15}}, {64, {9, 10, 11, 12}}, {56, {7, 9, 10, 11}},
    {48, {6, 7, 9, 10}},    {40, {5, 6, 7, 9}},    {32, {4, 5, 6, 7}},
};

const Layout* layout_for(int len) {
  for (const auto& l : kLayouts)
    if (l.len == len) return &l;
  return nullptr;
}

// The well-known IPv4 addresses of "ipv4only.arpa" (RFC 7050).
const Addr kWellKnown[] = {Addr::v4(192, 0, 0, 170), Addr::v4(192, 0, 0, 171)};

void set_prefix(Nat64Prefix* out, const uint8_t* bytes, int len) {
  *out = Nat64Prefix{};
  std::memcpy(out->addr, bytes, static_cast<size_t>(len / 8));
  out->len = len;
}

bool holds_v4(const uint8_t* v6, const Layout& l, const uint8_t* v4) {
  for (int i = 0; i < 4; i++)
    if (v6[l.pos[i]] != v4[i]) return false;
  return l.len == 96 || v6[8] == 0;
}

}  // namespace

int sock_startup() {
  static std::mutex mu;
  static bool started = false;
  std::lock_guard<std::mutex> lock(mu);
  if (started) return 0;
  if (!quil::net::startup()) return -1;
  started = true;
  return 0;
}

bool addr_private_v4(const Addr& a) {
  if (a.family != Family::v4) return false;
  const uint8_t* ip = a.ip;
  return ip[0] == 10 || (ip[0] == 172 && (ip[1] & 0xf0) == 16) || (ip[0] == 192 && ip[1] == 168) ||
         (ip[0] == 169 && ip[1] == 254);
}

Addr addr_without_port(const Addr& a) {
  Addr out = a;
  out.port = 0;
  return out;
}

int net_resolve(const char* host, uint32_t port, Addr* out) {
  if (host == nullptr || out == nullptr || port > 65535) return -1;
  auto found = quil::net::resolve(host, static_cast<uint16_t>(port), Family::v4);
  if (!found) return -1;
  *out = found->front();
  return 0;
}

void addr_format(const Addr& a, char* out, size_t size) {
  if (out == nullptr || size == 0) return;
  std::snprintf(out, size, "%s:%u", quil::net::ip_text(a).c_str(), static_cast<unsigned>(a.port));
}

int net_local_addresses(uint32_t* out, int room) {
  if (out == nullptr || room <= 0) return 0;
  auto list = quil::net::interface_addresses();
  if (!list) return 0;
  int count = 0;
  for (const auto& e : *list) {
    if (count == room) break;
    if (!e.up || e.addr.family != Family::v4 || e.addr.ip[0] == 127) continue;
    out[count++] = e.addr.v4_net();
  }
  return count;
}

int net_ipv4_reachable(const Addr& dest) {
  auto sock = quil::net::UdpSocket::open(Family::v4);
  if (!sock) return 1;
  // A failed connect leaves the source at 0.0.0.0, which answers no.
  (void)sock->connect(dest);
  auto local = sock->local_address();
  if (!local) return 0;
  const uint8_t* ip = local->ip;
  bool zero = local->v4_net() == 0;
  bool link_local = ip[0] == 169 && ip[1] == 254;
  return !zero && !link_local ? 1 : 0;
}

int nat64_discover(Nat64Prefix* out) {
  if (out == nullptr) return 0;
  *out = Nat64Prefix{};
  auto found = quil::net::resolve("ipv4only.arpa", 0, Family::v6);
  if (!found) return 0;
  for (const auto& a : *found)
    for (const auto& wk : kWellKnown)
      if (int len = nat64_prefix_of(a, wk, out)) return len;
  return 0;
}

int nat64_prefix_of(const Addr& v6, const Addr& v4, Nat64Prefix* out) {
  if (out == nullptr) return 0;
  *out = Nat64Prefix{};
  if (v6.family != Family::v6 || v4.family != Family::v4) return 0;
  static const uint8_t zeros[10] = {};
  // ::a.b.c.d and ::ffff:a.b.c.d carry IPv4 addresses but are no NAT64 prefix.
  if (std::memcmp(v6.ip, zeros, 10) == 0 &&
      ((v6.ip[10] == 0 && v6.ip[11] == 0) || (v6.ip[10] == 0xff && v6.ip[11] == 0xff)))
    return 0;
  for (const auto& l : kLayouts) {
    if (holds_v4(v6.ip, l, v4.ip)) {
      set_prefix(out, v6.ip, l.len);
      return l.len;
    }
  }
  return 0;
}

int nat64_parse_prefix(const char* text, Nat64Prefix* out) {
  if (out == nullptr) return -1;
  *out = Nat64Prefix{};
  if (text == nullptr) return -1;
  const char* slash = std::strchr(text, '/');
  if (slash == nullptr || slash - text >= 64) return -1;
  auto ip = quil::net::parse_ip(std::string_view(text, static_cast<size_t>(slash - text)));
  if (!ip || ip->family != Family::v6) return -1;
  // The length is plain decimal digits: no sign, space or anything after them.
  const char* digits = slash + 1;
  size_t n = std::strlen(digits);
  if (n == 0 || n > 2 || std::strspn(digits, "0123456789") != n) return -1;
  int len = std::atoi(digits);
  if (layout_for(len) == nullptr) return -1;
  set_prefix(out, ip->ip, len);
  return 0;
}

void nat64_embed(const Nat64Prefix& prefix, const Addr& v4, Addr* v6_out) {
  if (v6_out == nullptr) return;
  uint8_t bytes[16] = {};
  if (const Layout* l = layout_for(prefix.len)) {
    std::memcpy(bytes, prefix.addr, static_cast<size_t>(prefix.len / 8));
    for (int i = 0; i < 4; i++) bytes[l->pos[i]] = v4.ip[i];
  }
  *v6_out = Addr::v6(bytes, v4.port);
}

int nat64_extract(const Nat64Prefix& prefix, const Addr& v6, Addr* v4_out) {
  const Layout* l = layout_for(prefix.len);
  if (l == nullptr || v4_out == nullptr || v6.family != Family::v6) return -1;
  if (std::memcmp(v6.ip, prefix.addr, static_cast<size_t>(prefix.len / 8)) != 0) return -1;
  const uint8_t* b = v6.ip;
  *v4_out = Addr::v4(b[l->pos[0]], b[l->pos[1]], b[l->pos[2]], b[l->pos[3]], v6.port);
  return 0;
}

}  // namespace kvx
