// Cost of a session packet through the engine (queue, seal, send, receive, open, dispatch) beside
// the raw ChaCha20-Poly1305 work on the same sizes, and of one sending pass.
#include <benchmark/benchmark.h>
#include <sodium.h>

#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "endpoint.h"
#include "packet.h"
#include "pacing.h"
#include "session.h"

namespace {

constexpr size_t kBody = 1162;  // the largest record: a full 1200-byte datagram

// Keeps the last datagram sent; nothing is allocated per packet.
class BenchIo final : public kvx::NetIo {
public:
  uint16_t local_port() const override { return 1; }
  bool send_to(const kvx::Addr&, const uint8_t* d, size_t n) override {
    std::memcpy(last, d, n);
    len = n;
    ++count;
    return true;
  }
  bool recv_from(uint8_t*, size_t, size_t*, kvx::Addr*) override { return false; }
  void wait(uint64_t, bool* r, bool* w) override { *r = *w = false; }
  void wake() override {}
  void drain() override {}
  uint8_t last[kvx::kMaxDatagram];
  size_t len = 0;
  uint64_t count = 0;
};

struct Ends {
  std::string dir = [] {
    char t[] = "/tmp/kvx-bench-XXXXXX";
    return std::string(mkdtemp(t));
  }();
  BenchIo* host_io = nullptr;
  Endpoint* host = nullptr;
  Endpoint* viewer = nullptr;
  kvx::Addr host_addr = kvx::Addr::v4(10, 0, 0, 1, 4000);
  kvx::Addr viewer_addr = kvx::Addr::v4(10, 0, 0, 2, 5000);

  Endpoint* make(uint32_t role, BenchIo** io_out) {
    EndpointConfig cfg{};
    cfg.role = role;
    cfg.data_dir = dir.c_str();
    auto io = std::make_unique<BenchIo>();
    if (io_out) *io_out = io.get();
    kvx::EndpointOptions opts;
    opts.io = std::move(io);
    opts.start_thread = false;
    return kvx::ep_create_ex(&cfg, nullptr, nullptr, nullptr, std::move(opts));
  }
  Ends() {
    host = make(1, &host_io);
    viewer = make(2, nullptr);
    kvx::AeadContext v2h, h2v;
    uint8_t loss[32];
    randombytes_buf(&v2h, sizeof v2h);
    randombytes_buf(&h2v, sizeof h2v);
    randombytes_buf(loss, sizeof loss);
    for (Endpoint* ep : {host, viewer}) {
      ep->conn.conn_id = 0x1234567;
      ep->conn.peer = ep == host ? viewer_addr : host_addr;
      ep->conn.state = kvx::kStateHandshake;
      kvx::conn_install_traffic(ep, v2h, h2v, loss);
      kvx::sess_up(ep, clock_now_us());
      kvx::queue_clear(ep->queues[kvx::kQueueUrgent]);
    }
  }
  ~Ends() {
    ep_destroy(host);
    ep_destroy(viewer);
  }
};

// The AEAD alone: seal a full plaintext with its 15-byte header as associated data, then open it.
void BM_RawAeadSealOpen(benchmark::State& state) {
  if (sodium_init() < 0) state.SkipWithError("no libsodium");  // picks the vector implementations
  uint8_t key[32], nonce[12] = {}, dg[kvx::kMaxDatagram], pt[kvx::kMaxPlaintext];
  randombytes_buf(key, sizeof key);
  std::memset(pt, 7, sizeof pt);
  uint64_t pn = 0;
  for (auto _ : state) {
    std::memcpy(nonce + 4, &pn, 8);
    unsigned long long clen = 0, mlen = 0;
    crypto_aead_chacha20poly1305_ietf_encrypt(dg + 15, &clen, pt, sizeof pt, dg, 15, nullptr, nonce, key);
    if (crypto_aead_chacha20poly1305_ietf_decrypt(pt, &mlen, nullptr, dg + 15, clen, dg, 15, nonce, key) != 0)
      state.SkipWithError("open failed");
    ++pn;
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(sizeof pt));
}
BENCHMARK(BM_RawAeadSealOpen);

// One reliable media record per packet: queued, sealed and sent by the host, then received, checked
// against the replay window, opened and walked by the viewer.
void BM_EngineSealOpen(benchmark::State& state) {
  Ends e;
  std::vector<uint8_t> body(kBody, 7);
  for (auto _ : state) {
    const uint64_t now = clock_now_us();
    kvx::sess_queue_record(e.host, kvx::kQueueMedia, kvx::kRecVideo, body.data(), body.size(), 1);
    kvx::QueuedRecord* r = kvx::queue_pop(e.host->queues[kvx::kQueueMedia]);
    kvx::sess_seal_send(e.host, r, now);
    kvx::record_free(r);
    kvx::net_on_session_data(e.viewer, e.host_io->last, e.host_io->len, e.host_addr, now);
  }
  if (e.viewer->s.counters.packets_received != static_cast<uint64_t>(state.iterations()))
    state.SkipWithError("packets lost");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kvx::kMaxPlaintext));
}
BENCHMARK(BM_EngineSealOpen);

// One sending pass over 64 queued media records (a large budget, so every one goes out).
void BM_PacingPass(benchmark::State& state) {
  Ends e;
  std::vector<uint8_t> body(kBody, 7);
  constexpr int kRecords = 64;
  for (auto _ : state) {
    state.PauseTiming();
    for (int i = 0; i < kRecords; ++i)
      kvx::sess_queue_record(e.host, kvx::kQueueMedia, kvx::kRecVideo, body.data(), body.size(), 1);
    e.host->s.pacing.pacing_rate = 1e12;  // a budget cap far above what the pass sends
    e.host->s.pacing.budget = 1e9;
    state.ResumeTiming();
    kvx::sess_pace_send(e.host, clock_now_us());
  }
  if (e.host->queues[kvx::kQueueMedia].count != 0) state.SkipWithError("records left behind");
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kRecords);
}
BENCHMARK(BM_PacingPass);

}  // namespace

BENCHMARK_MAIN();
