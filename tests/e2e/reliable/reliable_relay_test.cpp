// End to end on loopback: quil-rendezvous (a program of its own) registers the host, answers the
// viewer's lookup and relays the session, losing 5 % of the relayed datagrams in each direction. Over
// that path a message of 1 MiB crosses intact each way, and a stream of control messages arrives in
// order with nothing altered.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "endpoint.h"
#include "eventually.h"
#include "harness.h"
#include "rendezvous.h"
#include "relay_side.h"
#include "rendezvous_program.h"

namespace {

using kvxtest::Bytes;

// One endpoint with its thread, and the controls and messages its app got.
struct Side : quil_e2e::RelaySide<Side> {
  std::vector<std::string> controls;
  std::vector<Bytes> blobs;

  Side(uint32_t role, uint16_t rv_port, const char* password) {
    EndpointConfig cfg = config(role, rv_port, password, role == 1 ? "e2e-host" : "e2e-viewer");
    cfg.on_control = [](void* u, const char* n, const char* v) {
      static_cast<Side*>(u)->note([&](Side& s) { s.controls.push_back(std::string(n) + "=" + v); });
    };
    cfg.on_blob = [](void* u, uint32_t, const uint8_t* d, uint64_t n) {
      static_cast<Side*>(u)->note([&](Side& s) { s.blobs.emplace_back(d, d + n); });
    };
    create(cfg);
  }
  ~Side() { destroy(); }
};

int no_local_addresses(uint32_t*, int) { return 0; }

Bytes pattern(size_t n, uint8_t seed) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed ^ (i * 131) ^ (i >> 9));
  return b;
}

TEST(ReliableRelay, MessagesAndControlsCrossALossyRelay) {
  kvx::rv_set_local_address_source(no_local_addresses);  // no direct candidates: all of it relayed
  quil_e2e::RendezvousProgram rv({"--impair", "h2v:loss=0.05", "--impair", "v2h:loss=0.05", "--seed", "7"});
  ASSERT_NE(rv.port(), 0) << "quil-rendezvous did not start";

  Side host(1, rv.port(), "correct horse");
  Side viewer(2, rv.port(), nullptr);
  ASSERT_TRUE(host.ep && viewer.ep);
  std::string id_text;
  ASSERT_TRUE(host.wait([&](Side& s) { return !(id_text = s.first_status(KVX_STATUS_REGISTERED)).empty(); }));
  unsigned a = 0, b = 0, c = 0;
  ASSERT_EQ(std::sscanf(id_text.c_str(), "%u %u %u", &a, &b, &c), 3) << id_text;

  ConnectRequest req{};
  req.address = a * 1'000'000ull + b * 1000 + c;
  req.password = "correct horse";
  ASSERT_EQ(ep_connect(viewer.ep, &req), 0);
  auto settled = [](Side& s) {
    return s.up > 0 || !s.first_status(KVX_STATUS_ATTEMPT_FAILED).empty() ||
           !s.first_status(KVX_STATUS_REFUSED).empty();
  };
  ASSERT_TRUE(viewer.wait(settled, 60));
  ASSERT_EQ(viewer.up, 1) << viewer.first_status(KVX_STATUS_ATTEMPT_FAILED) << viewer.first_status(KVX_STATUS_REFUSED);
  ASSERT_TRUE(host.wait([](Side& s) { return s.up > 0; }));

  const Bytes down = pattern(1'048'576, 0x3c), up = pattern(1'048'576, 0xc3);
  uint32_t n_down = 0, n_up = 0;
  ASSERT_EQ(sess_send_blob_ex(host.ep, 42, down.data(), down.size(), &n_down), 0);
  ASSERT_EQ(sess_send_blob_ex(viewer.ep, 43, up.data(), up.size(), &n_up), 0);
  const uint64_t vid = sess_current_id(viewer.ep), hid = sess_current_id(host.ep);
  const int kControls = 500;
  for (int i = 0; i < kControls; ++i) {
    const std::string value = std::to_string(i);
    ASSERT_EQ(sess_send_control_to(viewer.ep, vid, "seq", value.c_str()), 0);
    ASSERT_EQ(sess_send_control_to(host.ep, hid, "seq", value.c_str()), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));  // a stream, not one burst
  }
  ASSERT_TRUE(viewer.wait([](Side& s) { return !s.blobs.empty(); }, 60));
  ASSERT_TRUE(host.wait([](Side& s) { return !s.blobs.empty(); }, 60));
  (void)quil::testing::eventually(
      [&] { return sess_blob_state(host.ep, n_down) == 1 && sess_blob_state(viewer.ep, n_up) == 1; }, 30000);
  EXPECT_EQ(sess_blob_state(host.ep, n_down), 1);
  EXPECT_EQ(sess_blob_state(viewer.ep, n_up), 1);

  for (Side* s : {&host, &viewer}) {
    std::lock_guard<std::mutex> l(s->m);
    ASSERT_EQ(s->blobs.size(), 1u);
    EXPECT_TRUE(s->blobs[0] == (s == &viewer ? down : up));
    // Sent once each: those the relay lost stay lost; the others come whole and in order.
    int last = -1, got = 0;
    for (const std::string& ctl : s->controls) {
      if (ctl.rfind("seq=", 0) != 0) continue;
      const int i = std::stoi(ctl.substr(4));
      EXPECT_EQ(ctl, "seq=" + std::to_string(i));
      EXPECT_GT(i, last);
      last = i;
      ++got;
    }
    EXPECT_GT(got, kControls * 8 / 10);
  }
  SessionStats st;
  sess_stats(viewer.ep, &st);
  EXPECT_EQ(st.via_relay, 1u);
  EXPECT_GT(st.blob_pieces_sent, 1049u);  // some pieces had to go again
  kvx::rv_set_local_address_source(nullptr);
}

}  // namespace
