#pragma once
// A host and a viewer endpoint with their session up, their datagrams carried between the fake
// sockets by the test, optionally through a lossy and slow link, all under the test clock.
#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <random>

#include "harness.h"
#include "net_thread.h"

namespace kvxtest {

constexpr uint64_t kSoloConn = 0x50105001ull;

// One endpoint with its session up; the test plays the far end of the session.
template <uint32_t Role>
class SoloSession : public ::testing::Test {
protected:
  quil::TestClock clock{9'000'000'000};
  quil::ScopedClock scoped{clock};
  Keys keys;
  TestEndpoint ep{Role};
  Peer peer{keys, kSoloConn, Role == 2};
  const kvx::Addr peer_addr = addr("10.0.0.9", 4000);

  void SetUp() override { bring_up(ep, kSoloConn, peer_addr, keys); }

  void inject(const Bytes& datagram, const kvx::Addr& from) {
    auto l = ep.lock();
    kvx::net_on_datagram(ep.ep, datagram.data(), datagram.size(), from, clock_now_us());
  }
  // A session packet of the peer with these records: the next packet number, or `pn`.
  void from_peer(const Bytes& records) { inject(peer.next(records), peer_addr); }
  void from_peer_numbered(uint64_t pn, const Bytes& records) {
    inject(peer.packet(pn, static_cast<uint32_t>(clock_now_us()), records), peer_addr);
  }
  // Takes the records of one kind out of the urgent queue (their bodies), keeping the others.
  std::vector<Bytes> take_records(uint8_t kind) {
    auto l = ep.lock();
    std::vector<Bytes> out;
    kvx::SendQueue& q = ep.ep->queues[kvx::kQueueUrgent];
    kvx::SendQueue keep;
    while (kvx::QueuedRecord* r = kvx::queue_pop(q)) {
      if (r->bytes()[0] == kind) {
        out.emplace_back(r->bytes() + 3, r->bytes() + r->length);
        kvx::record_free(r);
      } else {
        kvx::queue_push(keep, r);
      }
    }
    q = keep;
    return out;
  }
};

class EndpointPair : public ::testing::Test {
protected:
  static constexpr uint64_t kConn = 0x5eed0001ull;
  quil::TestClock clock{7'000'000'000};
  quil::ScopedClock scoped{clock};
  Keys keys;
  TestEndpoint host{1};
  TestEndpoint viewer{2};
  const kvx::Addr host_addr = addr("10.0.0.1", 4000);
  const kvx::Addr viewer_addr = addr("10.0.0.2", 5000);

  // The link: each datagram is lost with probability `loss` and arrives `delay_us` later.
  double loss = 0;
  uint64_t delay_us = 0;
  std::mt19937_64 rng{12345};
  uint64_t dropped = 0;
  // Seen by the test before the link decides; returning false drops the datagram.
  std::function<bool(bool to_viewer, const Bytes&)> filter;

  void SetUp() override {
    bring_up(host, kConn, viewer_addr, keys);
    bring_up(viewer, kConn, host_addr, keys);
  }

  // Moves what each side sent onto the link, and delivers what is due.
  void carry() {
    const uint64_t now = clock_now_us();
    take(host, true, now);
    take(viewer, false, now);
    while (!wire_.empty() && wire_.front().due <= now) {
      InFlight f = std::move(wire_.front());
      wire_.pop_front();
      TestEndpoint& to = f.to_viewer ? viewer : host;
      auto l = to.lock();
      kvx::net_on_datagram(to.ep, f.bytes.data(), f.bytes.size(), f.to_viewer ? host_addr : viewer_addr, now);
      kvx::rtt_commit_sample(to.ep);
    }
  }
  // Timer rounds of both sides every `step_us` for `us`, the link carrying in between.
  void run_us(uint64_t us, uint64_t step_us = 1'000) {
    for (uint64_t t = 0; t < us; t += step_us) {
      clock.advance_us(step_us);
      for (TestEndpoint* e : {&host, &viewer}) {
        auto l = e->lock();
        kvx::net_tick(e->ep, clock_now_us());
      }
      carry();
      carry();
    }
  }
  // Runs until `done` holds or `limit_us` passed; false on the limit.
  bool run_until(const std::function<bool()>& done, uint64_t limit_us, uint64_t step_us = 1'000) {
    for (uint64_t t = 0; t < limit_us; t += step_us) {
      if (done()) return true;
      run_us(step_us, step_us);
    }
    return done();
  }

private:
  struct InFlight {
    uint64_t due;
    bool to_viewer;
    Bytes bytes;
  };
  std::deque<InFlight> wire_;

  void take(TestEndpoint& from, bool to_viewer, uint64_t now) {
    for (auto& d : from.io->take_sent()) {
      if (filter && !filter(to_viewer, d.bytes)) continue;
      if (loss > 0 && std::uniform_real_distribution<double>(0, 1)(rng) < loss) {
        ++dropped;
        continue;
      }
      wire_.push_back({now + delay_us, to_viewer, std::move(d.bytes)});
    }
  }
};

}  // namespace kvxtest
