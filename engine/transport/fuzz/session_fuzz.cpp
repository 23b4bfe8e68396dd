// Any records inside genuinely sealed session packets, into an up host session and an up viewer session
// on in-memory sockets. The input picks the side, then holds packets as [u8 packet-number step][u16
// length][records]. Checks: no crash, no sanitizer report, nothing sent larger than a datagram may be.
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "endpoint.h"
#include "packet.h"
#include "tests/harness.h"

namespace {

constexpr uint64_t kConn = 0x5e55;

// Reads every byte of a frame, so that the sanitizer sees a read past its end (the recorder of the
// test endpoint copies what the other callbacks are handed).
volatile uint8_t g_sink;
void read_frame(void*, const VideoFrame* f) {
  uint8_t x = 0;
  for (uint64_t i = 0; i < f->size; ++i) x ^= f->data[i];
  g_sink = x;
}

struct Side {
  kvxtest::TestEndpoint t;
  kvxtest::Keys keys;
  kvxtest::Peer peer;
  kvx::Addr peer_at;

  Side(uint32_t role, const char* peer_ip)
      : t(role, [](EndpointConfig& c) { c.on_video = read_frame; }),
        peer(keys, kConn, role == 2),
        peer_at(kvxtest::addr(peer_ip, 40000)) {}

  // A fresh session at the start of every input: the previous input's state says nothing.
  void fresh() {
    {
      auto l = t.lock();
      if (t.ep->up()) kvx::sess_close(t.ep, kvx::Closer::peer, nullptr, clock_now_us());
    }
    kvxtest::bring_up(t, kConn, peer_at, keys);
    peer.next_pn = 0;
    t.io->take_sent();
    t.rec = kvxtest::Recorder{};  // what the app saw is not kept from one input to the next
  }

  void feed(const uint8_t* records, size_t n, uint64_t step) {
    peer.next_pn += step;
    const kvxtest::Bytes dg = peer.next(kvxtest::Bytes(records, records + n));
    {
      auto l = t.lock();
      kvx::net_on_datagram(t.ep, dg.data(), dg.size(), peer_at, clock_now_us());
      if (t.ep->up()) kvx::net_tick(t.ep, clock_now_us());
    }
    for (auto& d : t.io->take_sent())
      if (d.bytes.size() > kvx::kMaxDatagram) std::abort();
  }
};

struct World {
  Side host{1, "10.0.0.2"};
  Side viewer{2, "10.0.0.1"};
};

World& world() {
  static World* w = new World();
  return *w;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  Side& s = data[0] & 1 ? world().viewer : world().host;
  s.fresh();
  size_t off = 1;
  while (size - off >= 3) {
    const uint64_t step = data[off];
    const size_t len = std::min<size_t>(kvx::get_u16(data + off + 1), size - off - 3);
    off += 3;
    s.feed(data + off, std::min(len, kvx::kMaxPlaintext - 4), step);
    off += len;
  }
  return 0;
}
