#pragma once
// An endpoint on a real UDP socket whose session is brought up with traffic keys handed in directly,
// as the handshake would leave them: for tests and benchmarks that need two endpoints talking over a
// network they build themselves.
#include <stdlib.h>

#include <cstdint>
#include <mutex>
#include <string>

#include "endpoint.h"
#include "session.h"

namespace kvxtest {

// One session's traffic keys and loss-notice key, random.
struct TrafficKeys {
  kvx::AeadContext v2h{}, h2v{};
  uint8_t loss[32]{};
  TrafficKeys() {
    kvx::random_bytes(&v2h, sizeof v2h);
    kvx::random_bytes(&h2v, sizeof h2v);
    kvx::random_bytes(loss, sizeof loss);
  }
};

struct DirectEndpoint {
  std::string dir;
  Endpoint* ep = nullptr;

  // Creates the endpoint (its socket in the calling thread's network namespace) in a fresh folder;
  // "" or the reason it failed.
  std::string open(EndpointConfig cfg) {
    char tmpl[] = "/tmp/kvx-direct-XXXXXX";
    if (!mkdtemp(tmpl)) return "no temporary folder";
    dir = tmpl;
    cfg.data_dir = dir.c_str();
    ep = ep_create_plain(&cfg);
    return ep ? "" : "cannot create an endpoint";
  }
  void up(const char* peer_ip, uint16_t peer_port, const TrafficKeys& k) {
    kvx::Addr peer = *quil::net::parse_ip(peer_ip);
    peer.port = peer_port;
    std::lock_guard<std::recursive_mutex> l(ep->lock);
    ep->conn.conn_id = 0x7e57;
    up_with(peer, k);
  }
  // The session of the connection record as it stands (its id, and its relay when `peer` is the
  // relay); the caller holds the lock.
  void up_with(const kvx::Addr& peer, const TrafficKeys& k) {
    kvx::ConnRecord& c = ep->conn;
    c.peer = peer;
    c.via_relay = c.relay_known && peer == c.relay;
    c.state = kvx::kStateHandshake;
    kvx::conn_install_traffic(ep, k.v2h, k.h2v, k.loss);
    kvx::sess_up(ep, clock_now_us());
  }
  uint16_t port() const { return ep->rv.bound_port; }
  void close() {
    if (ep) ep_destroy(ep);
    ep = nullptr;
  }
  ~DirectEndpoint() {
    close();
    if (!dir.empty()) std::system(("rm -rf " + dir).c_str());
  }
};

// Brings a session up between two endpoints. Both go up while both their locks are held, so that
// neither network thread sends or reads before both sides can open what the other says at its session
// start (the file transfer's "fx", the host's capabilities): a handshake gives the same order, and a
// side that went up first lost its first datagram until its next repeat, five seconds on.
inline void join(DirectEndpoint& a, DirectEndpoint& b, const TrafficKeys& keys = TrafficKeys()) {
  std::scoped_lock both(a.ep->lock, b.ep->lock);
  a.up("127.0.0.1", b.port(), keys);
  b.up("127.0.0.1", a.port(), keys);
}

// The same with an endpoint that an object under test owns (a host or view object's), which is only
// borrowed here.
inline void join_borrowed(DirectEndpoint& ours, Endpoint* theirs, const TrafficKeys& keys = TrafficKeys()) {
  DirectEndpoint other;
  other.ep = theirs;
  join(ours, other, keys);
  other.ep = nullptr;
}

}  // namespace kvxtest
