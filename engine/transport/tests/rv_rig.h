#pragma once
// Endpoints without sockets or threads around our rendezvous server object, all on one test clock:
// every datagram an endpoint sends is handed to the server or to the endpoint it is addressed to,
// and what the server sends back is injected into the endpoints. Nothing leaves the process.
#include <deque>
#include <functional>
#include <memory>
#include <vector>

#include "harness.h"
#include "net_thread.h"
#include "quil/rendezvous/server.h"
#include "rendezvous.h"

namespace kvxtest {

inline int no_local_addresses(uint32_t*, int) { return 0; }

struct Rig {
  struct Node {
    TestEndpoint* t;
    kvx::Addr addr;
    std::vector<FakeIo::Datagram> heard;  // what reached it, with the sender's address
    bool running = true;                  // false: its rounds stop, as if it were switched off
  };

  quil::TestClock clock{3'000'000'000, 1'765'000'000'000'000};
  quil::ScopedClock scoped{clock};
  kvx::Addr server_addr = addr("127.0.0.1", 21700);
  std::unique_ptr<quil::rendezvous::Server> server;
  std::deque<Node> nodes;  // references stay good as nodes are added
  std::vector<FakeIo::Datagram> to_server;  // everything sent to the server, heard or not
  bool server_up = true;
  // Datagrams between endpoints (or from the server) that a test lets get lost on the way.
  std::function<bool(const kvx::Addr& from, const kvx::Addr& to, const Bytes& bytes)> drop;

  explicit Rig(quil::rendezvous::ServerConfig cfg = {}) {
    kvx::rv_set_local_address_source(no_local_addresses);
    cfg.relay = server_addr;
    server = std::make_unique<quil::rendezvous::Server>(std::move(cfg), &clock);
  }
  ~Rig() { kvx::rv_set_local_address_source(nullptr); }

  Node& add(TestEndpoint& t, uint16_t port) {
    nodes.push_back(Node{&t, addr("127.0.0.1", port), {}, true});
    return nodes.back();
  }
  Node& node(const TestEndpoint& t) {
    for (Node& n : nodes)
      if (n.t == &t) return n;
    std::abort();
  }

  // One round of every running endpoint, then every datagram delivered once.
  void step() {
    for (Node& n : nodes)
      if (n.running) kvx::net_round(n.t->ep);
    for (Node& n : nodes) {
      for (FakeIo::Datagram& d : n.t->io->take_sent()) {
        if (d.addr == server_addr) {
          to_server.push_back({n.addr, d.bytes});
          if (server_up) server->receive(d.bytes.data(), d.bytes.size(), n.addr);
        } else {
          deliver(n.addr, d.addr, d.bytes);
        }
      }
    }
    if (!server_up) return;
    for (const quil::rendezvous::Outgoing& o : server->take_due()) deliver(server_addr, o.to, o.bytes);
  }

  void deliver(const kvx::Addr& from, const kvx::Addr& to, const Bytes& bytes) {
    if (drop && drop(from, to, bytes)) return;
    for (Node& n : nodes) {
      if (n.addr == to) {
        n.heard.push_back({from, bytes});
        n.t->io->inject(from, bytes);
      }
    }
  }

  // Moves the clock on by `ms` in ticks, with a step after each.
  void run_ms(uint64_t ms, uint64_t tick_ms = 10) {
    for (uint64_t t = 0; t < ms; t += tick_ms) {
      clock.advance_ms(tick_ms);
      step();
    }
  }

  // Datagrams of one type an endpoint sent to the server.
  size_t sent_to_server(const Node& n, uint8_t type) const {
    size_t count = 0;
    for (const FakeIo::Datagram& d : to_server) count += d.addr == n.addr && !d.bytes.empty() && d.bytes[0] == type;
    return count;
  }
  static size_t heard_of(const Node& n, uint8_t type, const kvx::Addr* from = nullptr) {
    size_t count = 0;
    for (const FakeIo::Datagram& d : n.heard)
      count += !d.bytes.empty() && d.bytes[0] == type && (!from || d.addr == *from);
    return count;
  }
};

inline void host_config(EndpointConfig& cfg) { cfg.rv_host = "127.0.0.1"; }

inline size_t status_count(const Recorder& r, uint32_t kind) {
  size_t n = 0;
  for (const auto& s : r.status) n += s.first == kind;
  return n;
}

}  // namespace kvxtest
