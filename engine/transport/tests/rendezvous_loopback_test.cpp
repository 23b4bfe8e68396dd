// A host and a viewer endpoint, each with its network thread and UDP socket, against our rendezvous
// server and relay on loopback: the bytes both sides put on the wire, as they really travel.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "harness.h"
#include "quil/rendezvous/udp_server.h"
#include "rendezvous.h"

using namespace kvxtest;

namespace {

int no_local_addresses(uint32_t*, int) { return 0; }

struct Side {
  std::string dir = temp_dir();
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::pair<uint32_t, std::string>> status;
  Endpoint* ep = nullptr;

  Side(uint32_t role, uint16_t rv_port, uint32_t route_mode = 0) {
    EndpointConfig cfg{};
    cfg.role = role;
    cfg.rv_host = "127.0.0.1";
    cfg.rv_port = rv_port;
    cfg.data_dir = dir.c_str();
    cfg.node_name = role == 1 ? "loop-host" : "loop-viewer";
    cfg.route_mode = route_mode;
    cfg.user = this;
    cfg.on_status = [](void* u, uint32_t kind, const char* text) {
      auto* s = static_cast<Side*>(u);
      std::lock_guard<std::mutex> l(s->m);
      s->status.emplace_back(kind, text);
      s->cv.notify_all();
    };
    ep = ep_create_plain(&cfg);
  }
  ~Side() { EXPECT_EQ(ep_destroy(ep), 0); }

  // The text of the first status of this kind within 10 s; empty when none came.
  std::string wait_for(uint32_t kind) {
    std::unique_lock<std::mutex> l(m);
    std::string text;
    cv.wait_for(l, std::chrono::seconds(10), [&] {
      for (auto& s : status)
        if (s.first == kind) return text = s.second, true;
      return false;
    });
    return text;
  }
};

template <typename F>
bool eventually(F f) {
  for (int i = 0; i < 1000 && !f(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return f();
}

}  // namespace

TEST(RendezvousLoopback, HostRegistersViewerLooksUpAndTheRelayCarriesTheHello) {
  kvx::rv_set_local_address_source(no_local_addresses);
  auto server = quil::rendezvous::UdpServer::start(kvx::Addr::v4(127, 0, 0, 1, 0), {});
  ASSERT_TRUE(server) << server.error();
  const uint16_t port = (*server)->address().port;

  Side host(1, port);
  ASSERT_NE(host.ep, nullptr);
  const std::string id_text = host.wait_for(KVX_STATUS_REGISTERED);
  ASSERT_FALSE(id_text.empty()) << "no registration within 10 s";
  auto info = (*server)->server().host(host.ep->identity.ed_public);
  ASSERT_TRUE(info);
  char expected[16];
  std::snprintf(expected, sizeof expected, "%03u %03u %03u", static_cast<unsigned>(info->id / 1'000'000 % 1000),
                static_cast<unsigned>(info->id / 1000 % 1000), static_cast<unsigned>(info->id % 1000));
  EXPECT_EQ(id_text, expected);
  EXPECT_EQ(info->seen.port, host.ep->rv.bound_port);

  Side viewer(2, port, 2);
  ASSERT_NE(viewer.ep, nullptr);
  ConnectRequest req{};
  req.address = info->id;
  ASSERT_EQ(ep_connect(viewer.ep, &req), 0);
  EXPECT_EQ(viewer.wait_for(KVX_STATUS_CONNECTING), "соединение…");
  // Both sides bind at the relay, and the viewer's hellos go through it to the host.
  EXPECT_TRUE(eventually([&] { return (*server)->server().stats().relay_forwarded > 0; }));
  EXPECT_EQ((*server)->server().relay_bindings(), 1u);
  EXPECT_GE((*server)->server().stats().notices, 1u);
  kvx::rv_set_local_address_source(nullptr);
}
