#include "quil/desktop/engine/presence.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#include "quil/base/clock.h"
#include "quil/base/random.h"
#include "quil/desktop/engine/connect.h"
#include "rv_wire.h"

namespace quil::desktop {

namespace {

constexpr uint8_t kPresenceReply = 0x9C;
constexpr uint8_t kStatusDenied = 4;
constexpr uint64_t kNonceStep = 0x9E3779B97F4A7C15ull;  // odd: every value before it repeats

uint64_t read_le64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

// The byte positions of the IPv4 address under each prefix length (RFC 6052; byte 8 is skipped).
struct Layout {
  int length;
  int at[4];
};
constexpr Layout kLayouts[] = {{96, {12, 13, 14, 15}}, {64, {9, 10, 11, 12}}, {56, {7, 9, 10, 11}},
                               {48, {6, 7, 9, 10}},    {40, {5, 6, 7, 9}},    {32, {4, 5, 6, 7}}};

const Layout* layout_of(int length) {
  for (const Layout& l : kLayouts)
    if (l.length == length) return &l;
  return nullptr;
}

}  // namespace

std::optional<PresenceTarget> presence_target_parse(std::string_view key_text, std::string_view address_text) {
  if (auto key = hex_key32_parse(key_text)) return PresenceTarget{*key, 0};
  const std::string digits = address_digits(address_text);
  if (digits.size() != 9) return std::nullopt;
  return PresenceTarget{std::nullopt, std::stoull(digits)};
}

uint64_t presence_nonce_next() {
  static const uint64_t base = random_u64();
  static std::atomic<uint64_t> counter{0};
  return base ^ counter.fetch_add(kNonceStep, std::memory_order_relaxed);
}

std::vector<uint8_t> presence_request(uint64_t nonce, std::span<const uint8_t> ticket,
                                      std::span<const PresenceTarget> targets) {
  std::vector<kvx::rv::PresenceTarget> wire(targets.size());
  for (size_t i = 0; i < targets.size(); ++i) {
    wire[i].is_key = targets[i].key.has_value();
    if (targets[i].key) std::memcpy(wire[i].key, targets[i].key->data(), 32);
    wire[i].id = targets[i].id;
  }
  std::vector<uint8_t> out;
  if (kvx::rv::build_presence_query(out, nonce, ticket, wire) == 0) out.clear();
  return out;
}

tl::expected<std::vector<PresenceResult>, std::string> presence_lookup(std::string_view host, uint16_t port,
                                                                       std::span<const uint8_t> ticket,
                                                                       std::span<const PresenceTarget> targets,
                                                                       std::chrono::milliseconds timeout) {
  const auto network = [] { return tl::unexpected(std::string("network")); };
  const std::string host_text(host);
  auto resolved = net::resolve(host_text.c_str(), port ? port : kPresenceDefaultPort, net::Family::v4);
  if (!resolved || resolved->empty()) return network();
  auto route = view_nat64_discover(resolved->front());
  if (!route) return network();
  auto wake = net::WakePair::open();
  if (!wake) return network();
  const uint64_t timeout_us = static_cast<uint64_t>(std::max<int64_t>(timeout.count(), 0)) * 1000;

  std::vector<PresenceResult> results;
  for (size_t start = 0; start < targets.size(); start += kPresenceChunk) {
    const auto chunk = targets.subspan(start, std::min(kPresenceChunk, targets.size() - start));
    bool answered = false;
    for (int attempt = 0; attempt < 2 && !answered; ++attempt) {
      const uint64_t nonce = presence_nonce_next();
      const std::vector<uint8_t> request = presence_request(nonce, ticket, chunk);
      if (request.empty()) return network();
      const uint64_t sent_at = mono_us();
      if (!route->socket.send_to(route->to, request.data(), request.size())) return network();
      const uint64_t deadline = sent_at + timeout_us;
      while (!answered) {
        const uint64_t now = mono_us();
        if (now >= deadline) break;
        auto ready = net::wait_readable(route->socket, *wake, deadline - now);
        if (!ready || !ready->socket) break;  // the time is used up, or the read failed: the next try
        uint8_t buf[kPresenceReceiveRoom];
        net::Addr from;
        auto got = route->socket.recv_from(buf, sizeof buf, &from);
        if (!got) {
          if (got.error().would_block()) continue;
          break;
        }
        const size_t n = *got;
        // Only the server's answer to this very try counts; anything else is read past.
        if (!(from == route->to) || n < 11 || buf[0] != kPresenceReply || read_le64(buf + 1) != nonce) continue;
        if (buf[9] == kStatusDenied) return tl::unexpected(std::string("denied"));
        if (buf[9] != 0) return tl::unexpected(std::string("limited"));
        if (buf[10] != chunk.size() || n < 11 + 3 * chunk.size()) continue;
        const uint64_t waited = std::min<uint64_t>((mono_us() - sent_at) / 1000, UINT32_MAX);
        for (size_t i = 0; i < chunk.size(); ++i) {
          const uint8_t* e = buf + 11 + 3 * i;
          const uint16_t rtt = static_cast<uint16_t>(e[1] | (e[2] << 8));
          PresenceResult r;
          r.online = e[0] == 1;
          if (r.online && rtt != 0xFFFF) r.rtt_ms = static_cast<uint32_t>(std::min<uint64_t>(rtt + waited, UINT32_MAX));
          results.push_back(r);
        }
        answered = true;
      }
    }
    if (!answered) return network();
  }
  return results;
}

// ---- NAT64

std::optional<Nat64Prefix> nat64_prefix_of(std::span<const net::Addr> answers) {
  static constexpr uint8_t kWellKnown[2][4] = {{192, 0, 0, 170}, {192, 0, 0, 171}};
  for (const net::Addr& a : answers) {
    if (a.family != net::Family::v6) continue;
    const uint8_t* b = a.ip;
    // IPv4-compatible and IPv4-mapped answers say nothing of a prefix.
    if (std::all_of(b, b + 10, [](uint8_t x) { return x == 0; }) &&
        ((b[10] == 0 && b[11] == 0) || (b[10] == 0xFF && b[11] == 0xFF)))
      continue;
    for (const auto& wka : kWellKnown) {
      for (const Layout& l : kLayouts) {
        if (b[8] != 0 && l.length != 96) continue;
        bool match = true;
        for (int i = 0; i < 4 && match; ++i) match = b[l.at[i]] == wka[i];
        if (!match) continue;
        Nat64Prefix p;
        p.length = l.length;
        std::copy(b, b + l.length / 8, p.bytes.begin());
        return p;
      }
    }
  }
  return std::nullopt;
}

net::Addr nat64_synthesize(const Nat64Prefix& prefix, const net::Addr& v4) {
  uint8_t bytes[16] = {};
  std::copy(prefix.bytes.begin(), prefix.bytes.begin() + prefix.length / 8, bytes);
  bytes[8] = 0;
  const Layout* l = layout_of(prefix.length);
  if (!l) l = &kLayouts[0];
  for (int i = 0; i < 4; ++i) bytes[l->at[i]] = v4.ip[i];
  return net::Addr::v6(bytes, v4.port, 0);
}

tl::expected<Nat64Route, std::string> view_nat64_discover(const net::Addr& v4) {
  auto plain = [&]() -> tl::expected<Nat64Route, std::string> {
    auto s = net::UdpSocket::open(net::Family::v4);
    if (!s) return tl::unexpected(s.error().text());
    return Nat64Route{std::move(*s), v4};
  };
  bool routes_v4 = false;
  if (auto probe = net::UdpSocket::open(net::Family::v4)) {
    if (probe->connect(v4)) {
      if (auto local = probe->local_address(); local && local->family == net::Family::v4) {
        const uint8_t* ip = local->ip;
        const bool any = ip[0] == 0 && ip[1] == 0 && ip[2] == 0 && ip[3] == 0;
        const bool link_local = ip[0] == 169 && ip[1] == 254;
        routes_v4 = !any && !link_local;
      }
    }
  }
  if (routes_v4) return plain();
  std::optional<Nat64Prefix> prefix;
  if (auto answers = net::resolve("ipv4only.arpa", 0, net::Family::v6)) prefix = nat64_prefix_of(*answers);
  if (!prefix) return plain();
  auto s = net::UdpSocket::open(net::Family::v6);
  if (!s) return tl::unexpected(s.error().text());
  return Nat64Route{std::move(*s), nat64_synthesize(*prefix, v4)};
}

}  // namespace quil::desktop
