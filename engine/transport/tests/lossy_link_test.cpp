// A host and a viewer over an in-process link that loses 5 % of the datagrams each way and takes 5 ms
// each way, under the test clock: messages of 1 MiB cross intact in both directions while control
// messages stream alongside, and repaired sound packets arrive with none missing.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "pair.h"

using namespace kvxtest;

namespace {

class LossyLink : public EndpointPair {
protected:
  void SetUp() override {
    EndpointPair::SetUp();
    loss = 0.05;
    delay_us = 5'000;
  }
};

Bytes pattern(size_t n, uint8_t seed) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed ^ (i * 131) ^ (i >> 9));
  return b;
}

TEST_F(LossyLink, MessagesOfOneMebibyteAndAStreamOfControlsArriveIntactAndInOrder) {
  const Bytes down = pattern(1'048'576, 0x5a), up = pattern(1'048'576, 0xa5);
  uint32_t n_down = 0, n_up = 0;
  ASSERT_EQ(sess_send_blob_ex(host.ep, 42, down.data(), down.size(), &n_down), 0);
  ASSERT_EQ(sess_send_blob_ex(viewer.ep, 43, up.data(), up.size(), &n_up), 0);

  // A control message every 2 ms from each side, each naming its place in the stream.
  const std::string pad(200, '.');
  int sent = 0;
  auto delivered = [&] { return sess_blob_state(host.ep, n_down) == 1 && sess_blob_state(viewer.ep, n_up) == 1; };
  for (int ms = 0; ms < 20'000 && !(delivered() && sent >= 1000); ms += 2) {
    if (sent < 1000) {
      const std::string value = std::to_string(sent) + pad;
      sess_send_control(host.ep, "seq", value.c_str());
      sess_send_control(viewer.ep, "seq", value.c_str());
      ++sent;
    }
    run_us(2'000);
  }
  run_us(100'000);
  ASSERT_TRUE(delivered());
  ASSERT_EQ(viewer.rec.blobs.size(), 1u);
  EXPECT_EQ(viewer.rec.blobs[0].kind, 42u);
  EXPECT_TRUE(viewer.rec.blobs[0].data == down);
  ASSERT_EQ(host.rec.blobs.size(), 1u);
  EXPECT_EQ(host.rec.blobs[0].kind, 43u);
  EXPECT_TRUE(host.rec.blobs[0].data == up);
  EXPECT_GT(dropped, 50u);

  // Control messages travel once: those lost stay lost, the others arrive whole and in order.
  for (Recorder* r : {&host.rec, &viewer.rec}) {
    int last = -1, got = 0;
    for (auto& [name, value] : r->controls) {
      ASSERT_EQ(name, "seq");
      ASSERT_EQ(value.size(), std::to_string(std::stoi(value)).size() + pad.size());
      EXPECT_EQ(value.substr(value.size() - pad.size()), pad);
      const int i = std::stoi(value);
      EXPECT_GT(i, last);
      last = i;
      ++got;
    }
    EXPECT_GT(got, 850);
    EXPECT_LE(got, 1000);
  }
}

TEST_F(LossyLink, RepairedSoundPacketsAllArrive) {
  std::set<uint32_t> heard;
  for (int i = 0; i < 1000; ++i) {
    Bytes body(12 + 160, static_cast<uint8_t>(i));
    kvx::put_u32(body.data(), static_cast<uint32_t>(i));
    kvx::put_u64(body.data() + 4, clock_now_us());
    {
      auto l = host.lock();
      kvx::sess_queue_record(host.ep, kvx::kQueueUrgent, kvx::kRecSound, body.data(), body.size(), 1);
    }
    run_us(2'000);
  }
  run_us(1'000'000);
  for (auto& s : viewer.rec.sounds) {
    EXPECT_EQ(s.data, Bytes(160, static_cast<uint8_t>(s.seq)));
    EXPECT_TRUE(heard.insert(s.seq).second) << "twice: " << s.seq;
  }
  EXPECT_EQ(heard.size(), 1000u);
  EXPECT_GT(viewer.ep->s.counters.asked_again, 30u);
  EXPECT_GT(host.ep->s.counters.ready_sent, 30u);
  EXPECT_EQ(viewer.ep->s.rx.repair_count, 0u);
}

}  // namespace
