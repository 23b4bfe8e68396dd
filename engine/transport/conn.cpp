#include "conn.h"

#include <arpa/inet.h>

#include <cstdio>

namespace kvx {

void conn_wipe(ConnRecord& c) {
  secure_zero(&c, sizeof c);
  c.pointer_x = -1;
  c.pointer_y = -1;
}

void addr_text(const Ipv4Addr& a, char* out, size_t size) {
  char ip[INET_ADDRSTRLEN] = "0.0.0.0";
  in_addr in{};
  in.s_addr = a.ip;
  inet_ntop(AF_INET, &in, ip, sizeof ip);
  std::snprintf(out, size, "%s:%u", ip, static_cast<unsigned>(a.port));
}

}  // namespace kvx
