#pragma once
// What the tests send the server: datagrams of a host and a viewer, built with the shared wire code
// and signed with the host's own Ed25519 key.
#include <sodium.h>

#include <cstring>
#include <string>
#include <vector>

#include "quil/platform/net.h"
#include "rv_wire.h"

namespace rvtest {

namespace rv = kvx::rv;
using quil::net::Addr;
using Bytes = std::vector<uint8_t>;

struct TestHost {
  uint8_t pk[32];
  uint8_t sk[64];
  uint8_t token[16] = {};
  uint64_t id = 0;
  Addr addr;

  explicit TestHost(uint8_t seed_byte, Addr a = Addr::v4(10, 0, 0, 1, 40000)) : addr(a) {
    if (sodium_init() < 0) std::abort();
    uint8_t seed[32];
    std::memset(seed, seed_byte, sizeof seed);
    crypto_sign_seed_keypair(pk, sk, seed);
  }

  Bytes hello() const {
    Bytes d(rv::kHelloSize);
    d.resize(rv::build_hello(d.data(), d.size(), pk));
    return d;
  }

  // A registration with the token held, signed with `signer` (the host's own key unless a test
  // wants another's).
  Bytes registration(uint64_t want_id = 0, const std::string& name = "desk", std::vector<Addr> addrs = {},
                     uint16_t rtt = rv::kRttUnknown, const uint8_t* signer = nullptr) const {
    Bytes d(rv::kMaxRegistration);
    size_t n = rv::build_registration_unsigned(d.data(), d.size(), pk, token, want_id, name.data(), name.size(),
                                               addrs.data(), static_cast<int>(addrs.size()));
    uint8_t sig[64];
    crypto_sign_detached(sig, nullptr, d.data() + rv::kFrame, n - rv::kFrame, signer ? signer : sk);
    d.resize(rv::finish_registration(d.data(), n, sig, rtt));
    return d;
  }

  // A minute registration: addrs[k] holds key k's addresses of minutes m-1, m, m+1.
  Bytes minutes(uint32_t minute, const std::vector<std::array<uint32_t, 3>>& addrs, uint8_t rotating = 1) const {
    uint32_t table[rv::kMaxKeys][3] = {};
    for (size_t k = 0; k < addrs.size(); ++k)
      for (int c = 0; c < 3; ++c) table[k][c] = addrs[k][static_cast<size_t>(c)];
    Bytes d(rv::kMaxMinuteRegistration);
    size_t n = rv::build_minute_registration_unsigned(d.data(), d.size(), pk, token, rotating, minute,
                                                      static_cast<int>(addrs.size()), table);
    uint8_t sig[64];
    crypto_sign_detached(sig, nullptr, d.data() + rv::kFrame, n - rv::kFrame, sk);
    d.resize(rv::finish_minute_registration(d.data(), n, sig));
    return d;
  }
};

inline Bytes lookup(uint64_t conn_id, uint64_t address, const uint8_t viewer_key[32], uint64_t own_id,
                    std::vector<Addr> addrs = {}, const Bytes& request = {}, const uint8_t* expected = nullptr) {
  Bytes d(rv::kLookupSize);
  d.resize(rv::build_lookup(d.data(), d.size(), conn_id, address, viewer_key, own_id, addrs.data(),
                            static_cast<int>(addrs.size()), request.data(), request.size(), expected));
  return d;
}

// A relay probe with the server's 32-byte ticket and a 16-byte cookie (zeros at first).
inline Bytes relay_probe(uint64_t conn_id, uint8_t role, const uint8_t ticket[32], const uint8_t* cookie = nullptr) {
  uint8_t full[48] = {};
  std::memcpy(full, ticket, 32);
  if (cookie) std::memcpy(full + 32, cookie, 16);
  Bytes d(rv::kRelayProbeSize);
  d.resize(rv::build_relay_probe(d.data(), d.size(), conn_id, role, full));
  return d;
}

// A session-packet-shaped datagram: what the relay passes on without reading.
inline Bytes session_packet(uint64_t conn_id, uint64_t pn, size_t size = 100) {
  Bytes d(size, 0xee);
  d[0] = kvx::kDgSession;
  kvx::put_u64(d.data() + 1, conn_id);
  kvx::put_u48(d.data() + 9, pn);
  return d;
}

}  // namespace rvtest
