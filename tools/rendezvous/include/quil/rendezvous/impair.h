#pragma once
// Test impairments of one direction of traffic: loss, delay with jitter, reordering, duplication and
// a bottleneck of a given rate with a finite queue. Time is whatever the caller says it is, so a
// test clock drives it as well as the real one.
#include <cstddef>
#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "quil/platform/net.h"

namespace quil::rendezvous {

struct Impairment {
  double loss = 0;              // share of datagrams dropped, 0..1
  uint64_t delay_us = 0;        // added to every datagram
  uint64_t jitter_us = 0;       // and a further uniform 0..jitter
  double reorder = 0;           // share held back by reorder_us, so later datagrams overtake them
  uint64_t reorder_us = 10'000;
  double duplicate = 0;         // share sent twice
  uint64_t rate_bps = 0;        // bottleneck rate; 0: none
  size_t queue_bytes = 64 * 1024;  // what waits for the bottleneck; more is dropped at the tail

  bool active() const {
    return loss > 0 || delay_us > 0 || jitter_us > 0 || reorder > 0 || duplicate > 0 || rate_bps > 0;
  }
};

// "loss=0.1,delay_ms=20,jitter_ms=5,reorder=0.05,reorder_ms=10,dup=0.01,rate_kbps=2000,queue_bytes=65536";
// any subset, in any order.
tl::expected<Impairment, std::string> parse_impairment(std::string_view text);

struct LinkItem {
  quil::net::Addr addr;
  std::vector<uint8_t> bytes;
};

struct LinkStats {
  uint64_t passed = 0;
  uint64_t lost = 0;
  uint64_t queue_drops = 0;
  uint64_t duplicated = 0;
  uint64_t reordered = 0;
};

class ImpairedLink {
public:
  explicit ImpairedLink(uint64_t seed) : rng_(seed) {}

  void set(const Impairment& i) { cfg_ = i; }
  const Impairment& get() const { return cfg_; }
  const LinkStats& stats() const { return stats_; }

  // Puts a datagram on the link at `now` (µs); returns how many copies will come out.
  int push(uint64_t now, const quil::net::Addr& addr, std::vector<uint8_t> bytes);
  // Appends the datagrams due at `now`, in the order they leave the link.
  void pop_due(uint64_t now, std::vector<LinkItem>& out);
  // When the next datagram is due; UINT64_MAX when none waits.
  uint64_t next_due() const { return held_.empty() ? UINT64_MAX : held_.front().release; }
  size_t held() const { return held_.size(); }

private:
  struct Held {
    uint64_t release;
    uint64_t seq;
    LinkItem item;
    bool operator>(const Held& o) const { return release != o.release ? release > o.release : seq > o.seq; }
  };
  double chance() { return std::uniform_real_distribution<double>(0.0, 1.0)(rng_); }

  Impairment cfg_;
  LinkStats stats_;
  std::mt19937_64 rng_;
  uint64_t busy_until_ = 0;  // when the bottleneck has sent what it holds
  uint64_t seq_ = 0;
  std::vector<Held> held_;  // a heap, earliest first
};

}  // namespace quil::rendezvous
