// Any bytes as handshake datagrams (0x40-0x47) into a host endpoint with an announced request and
// into a viewer endpoint in the middle of its attempt, on in-memory sockets. Checks: no crash, no
// sanitizer report, and nothing the endpoints send back is larger than a handshake datagram may be.
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "admission.h"
#include "endpoint.h"
#include "handshake.h"
#include "net_thread.h"
#include "tests/harness.h"

namespace {

constexpr uint64_t kHostConn = 0x1111;
const uint8_t kViewerKey[32] = {0x5a, 1, 2, 3, 4, 5, 6, 7, 8, 9};

struct World {
  kvxtest::TestEndpoint host{1};
  kvxtest::TestEndpoint viewer{2};
  kvx::Addr viewer_at = kvxtest::addr("10.0.0.2", 40000);
  kvx::Addr host_at = kvxtest::addr("10.0.0.1", 40000);

  World() {
    kvx::PasswordState& pw = host.ep->pw;
    pw.has_password = 1;
    pw.passes = 1;
    pw.memory_kib = 8;
    kvx::password_hash("pw", pw.salt, 1, 8, pw.hash);
    ep_set_accept_requests(host.ep, 1);
    host.ep->cfg.on_approve = [](void*, const RequestInfo*) { return -1; };
  }

  kvx::RequestSlot* announce() {
    kvx::RequestSlot* s = kvx::request_slot_find(host.ep, kHostConn);
    if (s && s->conn.state == kvx::kStateConnecting) return s;
    kvx::ep_drop_requests(host.ep, kvx::kOutcomeWithdrawn, 0, clock_now_us());
    host.ep->adm.tables = kvx::RequestTables{};  // no limiter or closed table across inputs
    s = kvx::request_slot_new(host.ep, kHostConn, viewer_at.v4_net(), clock_now_us());
    if (!s) std::abort();
    s->conn.state = kvx::kStateConnecting;
    s->conn.candidates[0] = viewer_at;
    s->conn.candidate_count = 1;
    std::memcpy(s->conn.peer_key, kViewerKey, 32);
    s->conn.peer_key_known = 1;
    return s;
  }

  // A genuine password hello under the announced key takes the request to the handshake state.
  void answered() {
    announce();
    kvx::Hello h{};
    h.version = 1;
    h.mode = kvx::kModePassword;
    uint8_t secret[32];
    kvx::x25519_keypair(h.eph, secret);
    std::memcpy(h.identity, kViewerKey, 32);
    uint8_t dg[kvx::kDatagramHeader + kvx::kHelloPayloadMax];
    kvx::dg_header(dg, kvx::kDgHello, kHostConn);
    const size_t n = kvx::kDatagramHeader + kvx::hello_build(dg + kvx::kDatagramHeader, h);
    kvx::net_on_datagram(host.ep, dg, n, viewer_at, clock_now_us());
  }

  void viewer_connecting() {
    kvx::ConnRecord& c = viewer.ep->conn;
    if (c.state != kvx::kStateConnecting) {
      viewer.ep->rv.resolved = 1;
      ConnectRequest r{};
      r.password = "pw";
      ep_connect(viewer.ep, &r);
      c.state = kvx::kStateConnecting;
      c.candidates[0] = host_at;
      c.candidate_count = 1;
    }
    c.hashing = 0;
  }

  void check_sent(kvxtest::FakeIo* io) {
    for (auto& d : io->take_sent())
      if (d.bytes.size() > kvx::kMaxDatagram) std::abort();
  }
};

World& world() {
  static World* w = new World();
  return *w;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  World& w = world();
  const uint8_t target = data[0] % 4;
  uint8_t dg[2048];
  const size_t payload = std::min<size_t>(size - 2, sizeof dg - kvx::kDatagramHeader);
  std::memcpy(dg + kvx::kDatagramHeader, data + 2, payload);
  dg[0] = static_cast<uint8_t>(0x40 + data[1] % 8);
  const size_t n = kvx::kDatagramHeader + payload;

  if (target < 2) {
    kvx::Lock lock(w.host.ep->lock);
    if (target == 0)
      w.announce();
    else
      w.answered();
    kvx::put_u64(dg + 1, kHostConn);
    kvx::net_on_datagram(w.host.ep, dg, n, w.viewer_at, clock_now_us());
    w.check_sent(w.host.io);
  } else {
    kvx::Lock lock(w.viewer.ep->lock);
    w.viewer_connecting();
    kvx::ConnRecord& c = w.viewer.ep->conn;
    if (target == 3) c.state = data[1] & 0x80 ? kvx::kStateWaitingPerson : kvx::kStateHandshake;
    kvx::put_u64(dg + 1, c.conn_id);
    kvx::net_on_datagram(w.viewer.ep, dg, n, w.host_at, clock_now_us());
    w.check_sent(w.viewer.io);
  }
  return 0;
}
