// quil-dns64: the DNS64 stand-in as a program, for trying an IPv6-only network by hand.
//   quil-dns64 [--listen ADDRESS] [--port N] [--prefix 64:ff9b::]
#include <cstdio>
#include <cstring>
#include <string>

#include "quil/tools/dns64.h"

int main(int argc, char** argv) {
  std::string listen = "::1", prefix_text = "64:ff9b::";
  int port = 53;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!std::strcmp(argv[i], "--listen")) listen = argv[i + 1];
    else if (!std::strcmp(argv[i], "--port")) port = std::atoi(argv[i + 1]);
    else if (!std::strcmp(argv[i], "--prefix")) prefix_text = argv[i + 1];
  }
  auto at = quil::net::parse_ip(listen);
  auto prefix = quil::net::parse_ip(prefix_text);
  if (!at || !prefix || prefix->family != quil::net::Family::v6 || port <= 0 || port > 65535) {
    std::fprintf(stderr, "usage: quil-dns64 [--listen ADDRESS] [--port N] [--prefix 64:ff9b::]\n");
    return 2;
  }
  at->port = static_cast<uint16_t>(port);
  auto sock = quil::net::UdpSocket::open_at(*at);
  if (!sock) {
    std::fprintf(stderr, "quil-dns64: %s\n", sock.error().text().c_str());
    return 1;
  }
  std::array<uint8_t, 12> p{};
  std::memcpy(p.data(), prefix->ip, 12);
  std::atomic<bool> stop{false};
  quil::tools::dns64_serve(*sock, p, stop);
  return 0;
}
