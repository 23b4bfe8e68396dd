// Two endpoints on real UDP sockets over the loopback interface, each with its network thread.
#include <gtest/gtest.h>

#include <future>

#include "harness.h"

using namespace kvxtest;

namespace {

struct Side {
  std::string dir = temp_dir();
  std::promise<std::string> text;
  Endpoint* ep = nullptr;

  explicit Side(uint32_t role) {
    EndpointConfig cfg{};
    cfg.role = role;
    cfg.data_dir = dir.c_str();
    cfg.node_name = role == 1 ? "loop-host" : "loop-viewer";
    cfg.user = this;
    cfg.on_text = [](void* u, const char* t) { static_cast<Side*>(u)->text.set_value(t); };
    ep = ep_create_plain(&cfg);
  }
  ~Side() { EXPECT_EQ(ep_destroy(ep), 0); }
  uint16_t port() const { return ep->rv.bound_port; }
};

TEST(Loopback, SealedTextsCrossRealSocketsBothWays) {
  Side host(1), viewer(2);
  ASSERT_TRUE(host.ep && viewer.ep);
  ASSERT_NE(host.port(), 0);
  ASSERT_NE(host.port(), viewer.port());
  Keys keys;
  auto up = [&](Endpoint* ep, uint16_t peer_port) {
    std::lock_guard<std::recursive_mutex> l(ep->lock);
    ep->conn.conn_id = 0x5151;
    ep->conn.peer = addr("127.0.0.1", peer_port);
    ep->conn.state = kvx::kStateHandshake;
    kvx::conn_install_traffic(ep, keys.v2h, keys.h2v, keys.loss);
    kvx::sess_up(ep, clock_now_us());
  };
  up(host.ep, viewer.port());
  up(viewer.ep, host.port());

  auto send_text = [](Endpoint* ep, const std::string& t) {
    {
      std::lock_guard<std::recursive_mutex> l(ep->lock);
      kvx::sess_queue_record(ep, kvx::kQueueUrgent, kvx::kRecText, reinterpret_cast<const uint8_t*>(t.data()),
                             t.size(), 0);
    }
    kvx::ep_wake(ep);
  };
  send_text(viewer.ep, "from the viewer");
  send_text(host.ep, "from the host");
  auto to_host = host.text.get_future();
  auto to_viewer = viewer.text.get_future();
  ASSERT_EQ(to_host.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  ASSERT_EQ(to_viewer.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_EQ(to_host.get(), "from the viewer");
  EXPECT_EQ(to_viewer.get(), "from the host");
  std::lock_guard<std::recursive_mutex> l(host.ep->lock);
  EXPECT_EQ(host.ep->conn.peer, addr("127.0.0.1", viewer.port()));
  EXPECT_GE(host.ep->s.counters.packets_received, 1u);
}

}  // namespace
