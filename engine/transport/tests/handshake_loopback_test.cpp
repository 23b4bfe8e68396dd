// A host and a viewer endpoint, each with its network thread, complete the handshake over real UDP
// sockets on loopback. The rendezvous server's two messages (the lookup answer to the viewer, the
// notice to the host) are put in place by the test.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "admission.h"
#include "harness.h"

using namespace kvxtest;

namespace {

// What one side's app saw, waited on from the test's thread.
struct Watch {
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::pair<uint32_t, std::string>> status;
  int up = 0;

  static void on_status(void* u, uint32_t kind, const char* text) {
    auto* w = static_cast<Watch*>(u);
    std::lock_guard<std::mutex> l(w->m);
    w->status.emplace_back(kind, text);
    w->cv.notify_all();
  }
  static void on_session(void* u, int up) {
    auto* w = static_cast<Watch*>(u);
    std::lock_guard<std::mutex> l(w->m);
    w->up += up ? 1 : 0;
    w->cv.notify_all();
  }
  // The first status of one of these kinds, waiting up to 20 s.
  std::string wait_status(std::initializer_list<uint32_t> kinds) {
    std::unique_lock<std::mutex> l(m);
    std::string found;
    cv.wait_for(l, std::chrono::seconds(20), [&] {
      for (auto& [k, t] : status)
        for (uint32_t want : kinds)
          if (k == want) {
            found = t;
            return true;
          }
      return false;
    });
    return found;
  }
  bool wait_up() {
    std::unique_lock<std::mutex> l(m);
    return cv.wait_for(l, std::chrono::seconds(20), [&] { return up > 0; });
  }
};

struct Side {
  Watch watch;
  std::string dir = temp_dir();
  Endpoint* ep = nullptr;

  Side(uint32_t role, const EngineCallbacks* cbs = nullptr, AdmitFn admit = nullptr, void* admit_user = nullptr,
       const char* password = nullptr) {
    EndpointConfig cfg{};
    cfg.role = role;
    cfg.data_dir = dir.c_str();
    cfg.node_name = role == 1 ? "loop-host" : "loop-viewer";
    if (role == 2) cfg.rv_host = "127.0.0.1";
    cfg.password = password;
    cfg.accept_requests = 1;
    cfg.user = &watch;
    cfg.on_status = &Watch::on_status;
    cfg.on_session = &Watch::on_session;
    ep = ep_create(&cfg, cbs, admit, admit_user);
  }
  ~Side() {
    EXPECT_EQ(ep_destroy(ep), 0);
    std::filesystem::remove_all(dir);
  }
  kvx::Addr at() const { return addr("127.0.0.1", ep->rv.bound_port); }
};

// The lookup answer and the notice, as the rendezvous server would send them.
void meet(Side& host, Side& viewer, const char* password, const std::vector<uint8_t>& extra = {}) {
  uint64_t conn_id;
  {
    std::lock_guard<std::recursive_mutex> l(viewer.ep->lock);
    ConnectRequest r{};
    r.address = 100200300;
    r.password = password;
    r.extra_data = extra.empty() ? nullptr : extra.data();
    r.extra_len = extra.size();
    viewer.ep->rv.node_id = 777;
    ASSERT_EQ(ep_connect(viewer.ep, &r), 0);
    kvx::ConnRecord& c = viewer.ep->conn;
    conn_id = c.conn_id;
    c.state = kvx::kStateConnecting;
    c.state_start = clock_now_us();
    c.candidates[0] = host.at();
    c.candidate_count = 1;
    std::memcpy(c.peer_key, host.ep->identity.ed_public, 32);
    c.peer_key_known = 1;
  }
  std::lock_guard<std::recursive_mutex> l(host.ep->lock);
  kvx::RequestSlot* s = kvx::request_slot_new(host.ep, conn_id, viewer.at().v4_net(), clock_now_us());
  ASSERT_NE(s, nullptr);
  s->conn.state = kvx::kStateConnecting;
  s->conn.candidates[0] = viewer.at();
  s->conn.candidate_count = 1;
  std::memcpy(s->conn.peer_key, viewer.ep->identity.ed_public, 32);
  s->conn.peer_key_known = 1;
  s->conn.peer_node_id = 777;
  s->conn.dialed = 100200300;
}

int admit_all(void*, const RequestInfo*) { return 1; }

TEST(HandshakeLoopback, PasswordLoginWithTheProtocolsCost) {
  Side host(1, nullptr, nullptr, nullptr, "open sesame"), viewer(2);
  ASSERT_TRUE(host.ep && viewer.ep);
  // The network thread hashes the initial password before its first round.
  for (int i = 0; i < 2000 && ep_has_password(host.ep) != 1; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_EQ(ep_has_password(host.ep), 1);
  meet(host, viewer, "open sesame");
  ASSERT_TRUE(viewer.watch.wait_up());
  ASSERT_TRUE(host.watch.wait_up());
  char where[48];
  kvx::addr_format(host.at(), where, sizeof where);
  EXPECT_EQ(viewer.watch.wait_status({KVX_STATUS_UP}), std::string("напрямую ") + where);
}

TEST(HandshakeLoopback, StoredPairingWithoutPassword) {
  Side host(1, nullptr, &admit_all, nullptr), viewer(2);
  ASSERT_TRUE(host.ep && viewer.ep);
  meet(host, viewer, "");
  ASSERT_TRUE(viewer.watch.wait_up());
  ASSERT_TRUE(host.watch.wait_up());
  uint8_t hk[32], vk[32];
  {
    std::lock_guard<std::recursive_mutex> a(host.ep->lock);
    std::memcpy(hk, host.ep->conn.hs.keys.pair, 32);
  }
  {
    std::lock_guard<std::recursive_mutex> b(viewer.ep->lock);
    std::memcpy(vk, viewer.ep->conn.hs.keys.pair, 32);
  }
  EXPECT_EQ(std::memcmp(hk, vk, 32), 0);
}

TEST(HandshakeLoopback, RefusalsReachTheViewer) {
  struct App {
    static int refuse(void*, const RequestInfo*) { return 2; }
  };
  {
    Side host(1), viewer(2);
    ASSERT_EQ(ep_change_password(host.ep, "right"), 0);
    meet(host, viewer, "wrong");
    EXPECT_EQ(viewer.watch.wait_status({KVX_STATUS_REFUSED, KVX_STATUS_ATTEMPT_FAILED}), "неверный пароль");
  }
  {
    Side host(1, nullptr, &App::refuse, nullptr), viewer(2);
    meet(host, viewer, "");
    EXPECT_EQ(viewer.watch.wait_status({KVX_STATUS_REFUSED, KVX_STATUS_ATTEMPT_FAILED}),
              "удалённая сторона отклонила запрос");
  }
  {
    Side host(1), viewer(2);
    ep_set_allow_agents(host.ep, 0);
    std::vector<uint8_t> extra(64, 0);
    extra[50] = 1;
    meet(host, viewer, "", extra);
    EXPECT_EQ(viewer.watch.wait_status({KVX_STATUS_REFUSED, KVX_STATUS_ATTEMPT_FAILED}),
              "удаленное место не пускает ИИ-агентов");
  }
}

}  // namespace
