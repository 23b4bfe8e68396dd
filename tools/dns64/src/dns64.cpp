#include "quil/tools/dns64.h"

#include <cctype>
#include <string>

namespace quil::tools {

namespace {

constexpr uint16_t kTypeA = 1, kTypeAaaa = 28, kClassIn = 1;
constexpr uint8_t kWellKnown[2][4] = {{192, 0, 0, 170}, {192, 0, 0, 171}};

void put16(std::vector<uint8_t>& out, uint16_t v) {
  out.push_back(uint8_t(v >> 8));
  out.push_back(uint8_t(v));
}

}  // namespace

std::vector<uint8_t> dns64_answer(std::span<const uint8_t> q, const std::array<uint8_t, 12>& prefix96) {
  if (q.size() < 12 || (q[2] & 0x80) || ((q[4] << 8) | q[5]) != 1) return {};
  // The question's name, lower-cased, and where it ends.
  size_t at = 12;
  std::string name;
  for (;;) {
    if (at >= q.size()) return {};
    const uint8_t len = q[at++];
    if (len == 0) break;
    if (len > 63 || at + len > q.size()) return {};
    if (!name.empty()) name.push_back('.');
    for (size_t i = 0; i < len; ++i) name.push_back(char(std::tolower(q[at + i])));
    at += len;
  }
  if (at + 4 > q.size()) return {};
  const uint16_t type = uint16_t((q[at] << 8) | q[at + 1]);
  const uint16_t klass = uint16_t((q[at + 2] << 8) | q[at + 3]);
  at += 4;
  const bool known = name == "ipv4only.arpa";
  const bool answers = known && klass == kClassIn && (type == kTypeA || type == kTypeAaaa);
  std::vector<uint8_t> out(q.begin(), q.begin() + at);  // header and question
  out[2] = uint8_t(0x80 | (q[2] & 0x01));                // a reply; recursion desired as asked
  out[3] = uint8_t(0x80 | (known ? 0 : 3));              // recursion available; no such name
  out[6] = 0;
  out[7] = answers ? 2 : 0;
  for (int i = 8; i < 12; ++i) out[i] = 0;
  if (!answers) return out;
  for (const auto& v4 : kWellKnown) {
    put16(out, 0xC00C);  // the question's name
    put16(out, type);
    put16(out, kClassIn);
    put16(out, 0);
    put16(out, 60);  // TTL
    if (type == kTypeA) {
      put16(out, 4);
      out.insert(out.end(), v4, v4 + 4);
    } else {
      put16(out, 16);
      out.insert(out.end(), prefix96.begin(), prefix96.end());
      out.insert(out.end(), v4, v4 + 4);
    }
  }
  return out;
}

void dns64_serve(net::UdpSocket& sock, const std::array<uint8_t, 12>& prefix96, const std::atomic<bool>& stop) {
  auto wake = net::WakePair::open();
  if (!wake) return;
  while (!stop.load()) {
    auto ready = net::wait_readable(sock, *wake, 100'000);
    if (!ready || !ready->socket) continue;
    uint8_t buf[512];
    net::Addr from;
    auto n = sock.recv_from(buf, sizeof buf, &from);
    if (!n) continue;
    const std::vector<uint8_t> reply = dns64_answer(std::span<const uint8_t>(buf, *n), prefix96);
    if (!reply.empty()) (void)sock.send_to(from, reply.data(), reply.size());
  }
}

}  // namespace quil::tools
