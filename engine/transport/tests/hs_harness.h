#pragma once
// A host endpoint and a viewer endpoint on in-memory sockets, wired to each other by a test that
// runs their network rounds under the test clock. The rendezvous server's part (the lookup answer
// on the viewer, the notice on the host) is played by the test.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "admission.h"
#include "handshake.h"
#include "harness.h"
#include "identity.h"
#include "net_thread.h"

namespace kvxtest {

// An endpoint without a network thread, at an address its peers see.
struct Node : TestEndpoint {
  kvx::Addr at;

  Node(uint32_t role, kvx::Addr where, const EngineCallbacks* cbs = nullptr, AdmitFn admit = nullptr,
       void* admit_user = nullptr)
      : TestEndpoint(role, nullptr, false, cbs, admit, admit_user), at(where) {
    ep_set_accept_requests(ep, 1);
  }

  kvx::ConnRecord& conn() { return ep->conn; }
  const uint8_t* key() const { return ep->identity.ed_public; }
  // Its key's fingerprint, as the host's reports name it.
  std::string fingerprint() const {
    char f[16] = {};
    kvx::key_fingerprint(key(), f);
    return f;
  }
  std::vector<FakeIo::Datagram> sent() { return io->take_sent(); }
};

// Installs a host verifier at a small argon2id cost, so tests do not pay 32 MiB for every login.
inline void cheap_password(Node& h, const char* text, uint32_t passes = 1, uint32_t memory_kib = 64) {
  auto l = h.lock();
  kvx::PasswordState& pw = h.ep->pw;
  kvx::random_bytes(pw.salt, sizeof pw.salt);
  ASSERT_EQ(kvx::password_hash(text, pw.salt, passes, memory_kib, pw.hash), 0);
  pw.passes = passes;
  pw.memory_kib = memory_kib;
  pw.has_password = 1;
}

inline std::vector<std::pair<uint32_t, std::string>> of_kind(const Recorder& r, uint32_t kind) {
  std::vector<std::pair<uint32_t, std::string>> out;
  for (auto& s : r.status)
    if (s.first == kind) out.push_back(s);
  return out;
}

struct Link {
  Node& host;
  Node& viewer;
  uint64_t viewer_node_id = 4242;

  // The viewer starts an attempt and gets the lookup answer: the host as its only candidate, with the
  // host's key declared (unless told otherwise).
  void viewer_dials(const char* password, const std::vector<uint8_t>& extra = {}, bool declare_key = true,
                    bool password_probe = false) {
    {
      auto l = viewer.lock();
      viewer.ep->rv.resolved = 1;
      viewer.ep->rv.node_id = viewer_node_id;
    }
    ConnectRequest r{};
    r.address = 123456789;
    r.password = password;
    r.extra_data = extra.empty() ? nullptr : extra.data();
    r.extra_len = extra.size();
    r.password_probe = password_probe ? 1 : 0;
    ASSERT_EQ(ep_connect(viewer.ep, &r), 0);
    auto l = viewer.lock();
    kvx::ConnRecord& c = viewer.conn();
    c.state = kvx::kStateConnecting;
    c.state_start = clock_now_us();
    c.candidates[0] = host.at;
    c.candidate_count = 1;
    if (declare_key) {
      std::memcpy(c.peer_key, host.key(), 32);
      c.peer_key_known = 1;
    }
  }

  // The host hears of the viewer from the server: a request slot in state 2.
  kvx::RequestSlot* announce(uint64_t conn_id = 0, const kvx::Addr* from = nullptr) {
    auto l = host.lock();
    const kvx::Addr& v = from ? *from : viewer.at;
    kvx::RequestSlot* s =
        kvx::request_slot_new(host.ep, conn_id ? conn_id : viewer.conn().conn_id, v.v4_net(), clock_now_us());
    if (!s) return nullptr;
    s->conn.state = kvx::kStateConnecting;
    s->conn.candidates[0] = v;
    s->conn.candidate_count = 1;
    std::memcpy(s->conn.peer_key, viewer.key(), 32);
    s->conn.peer_key_known = 1;
    s->conn.peer_node_id = viewer_node_id;
    s->conn.dialed = 123456789;
    return s;
  }

  // Hands each side what the other sent to it, then runs one network round on each.
  // What the host sent to other viewers stays for their links.
  void step() {
    for (auto& d : viewer.sent())
      if (d.addr == host.at) host.io->inject(viewer.at, d.bytes);
    std::vector<FakeIo::Datagram> others;
    for (auto& d : host.sent()) {
      if (d.addr == viewer.at)
        viewer.io->inject(host.at, d.bytes);
      else
        others.push_back(std::move(d));
    }
    {
      std::lock_guard<std::mutex> l(host.io->m);
      host.io->sent.insert(host.io->sent.begin(), others.begin(), others.end());
    }
    kvx::net_round(host.ep);
    kvx::net_round(viewer.ep);
  }
  // Steps until the viewer's attempt is up or idle, or the rounds run out.
  void run(int rounds = 12) {
    for (int i = 0; i < rounds; ++i) {
      step();
      const int32_t s = viewer.conn().state;
      if (s == kvx::kStateUp || s == kvx::kStateIdle) {
        step();  // let the host see anything left in flight
        return;
      }
    }
  }
};

}  // namespace kvxtest
