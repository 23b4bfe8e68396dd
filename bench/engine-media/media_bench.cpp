// Frame latency of synthetic video and sound through the engine and our relay, beside the same frames
// over one TCP connection through the same impairments.
//
// The host sends 60 frames a second (a key frame of about 150 KB every 2 s, about 20 KB otherwise,
// scaled down when the rate the engine reports through on_rate is lower, as an encoder would) and a
// 120-byte sound packet every 10 ms. The engine's session runs through the local rendezvous server and
// relay (tools/rendezvous) on loopback, with the profile's impairments on the relayed paths and the
// profile's ticket rate. Both sides register, look up and bind at the relay as they always do; the
// traffic keys are then put in place directly, where the handshake would put them.
//
// TCP cannot pass a UDP relay, so its connection runs between two network namespaces whose TUN
// devices are joined by a forwarder in this process that applies the relay's ticket rate (the same
// one-second token bucket) and the same impairment code (quil::rendezvous::ImpairedLink) with the same
// settings. TCP sends the very frames of the engine's own run (the engine as it ships): their sizes
// follow that run's reported rate, so both carry the same bytes. The run with fixed parity is shown
// beside them; its frames are smaller (its parity comes out of the video's rate).
//
// The TCP rows need root (namespaces, TUN devices); without it only the engine runs.
// Beside the latency of every frame the rows give two narrower figures: the p99 of the frames that are
// not key frames, and the p99 of each frame's excess, its latency less its own transmission time at the
// path's narrowest rate and the path's one-way delay: what loss recovery and queueing behind earlier
// frames add, which a protocol can shorten (a 150 KB key frame through a 20 Mbit/s ticket takes 60 ms
// whatever carries it).
//
// The closing lines judge the engine as it ships (parity of its own choosing) against both TCP rows of
// the same run: at 1% loss its p99, and behind the 10 Mbit/s bottleneck its p50, p95 and frames a second
// (p50 and p95 at most 2x each row's, frames at least 0.95x).
//
// Usage: engine_media_bench [--seconds N] [--profile I[,J...]]   (N: run length, default 60 s; the engine logs
// to standard error)
#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "direct_session.h"
#include "relay_rig.h"
#include "korvex/engine.h"
#include "netns_thread.h"
#include "quil/rendezvous/impair.h"
#include "quil/rendezvous/udp_server.h"
#include "rendezvous.h"

namespace {

using namespace benchrig;
using quil::rendezvous::Impairment;

constexpr uint64_t kFrameUs = 16'667;
constexpr uint64_t kSoundUs = 10'000;
constexpr size_t kKeyBytes = 150'000;
constexpr size_t kFrameBytes = 20'000;
constexpr size_t kSoundBytes = 120;
constexpr uint32_t kKeyEvery = 120;  // 2 s
constexpr double kNominalRate = (kKeyBytes + (kKeyEvery - 1) * kFrameBytes) * 8.0 / 2.0;
constexpr uint64_t kDrainUs = 1'000'000;
constexpr uint16_t kTcpPort = 40'123;

struct Profile {
  const char* name;
  Impairment h2v, v2h;    // the relayed paths
  uint16_t ticket_kbps;   // the relay's rate, per side
  double limit;           // the narrowest rate on the way, bit/s
};

struct Plan {
  size_t size;
  bool key;
};

constexpr double kDefaultSeconds = 60;

const Profile kProfiles[] = {
    {"clean loopback", {}, {}, 20'000, 20e6},
    {"30 ms round trip + 1% loss", lossy(), lossy(), 20'000, 20e6},
    {"10 Mbit/s bottleneck", bottleneck(10'000'000), {}, 20'000, 10e6},
    {"2 Mbit/s relay ticket", {}, {}, 2'000, 2e6},
};

void sleep_until_us(uint64_t t) {
  const uint64_t now = now_us();
  if (t > now) std::this_thread::sleep_for(std::chrono::microseconds(t - now));
}

// Frames every 16.7 ms and sound every 10 ms from t0 on, until `frames` frames went: sound(seq) and
// frame(index) are called at their times.
template <class Sound, class Frame>
void run_schedule(uint64_t t0, size_t frames, Sound sound, Frame frame) {
  uint64_t next_sound = t0;
  for (size_t i = 0; i < frames;) {
    const uint64_t frame_due = t0 + i * kFrameUs;
    if (next_sound < frame_due) {
      sleep_until_us(next_sound);
      sound(static_cast<uint32_t>((next_sound - t0) / kSoundUs));
      next_sound += kSoundUs;
      continue;
    }
    sleep_until_us(frame_due);
    frame(i++);
  }
}

// ---- Results --------------------------------------------------------------------------------------

struct Result {
  bool ran = false;
  std::vector<double> latency_ms;  // frames delivered by the end of the drain
  std::vector<double> non_key_ms;  // the same, of the frames that are not key frames
  std::vector<double> excess_ms;   // each one's latency less its transmission time and the one-way delay
  double seconds = 0;
  uint64_t repairs = 0;  // datagrams (engine) or segments (TCP) sent again
  uint64_t rebuilt = 0;  // fragments rebuilt from parity
  uint64_t key_requests = 0;
  double fec_share = -1;  // parity fragments among all fragments sent
  double bits = 0;        // what reached the receiving program while frames were sent
  double sound_delivered = 0;
};

double percentile(std::vector<double> v, double q) {
  if (v.empty()) return NAN;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(q * static_cast<double>(v.size())))];
}

// The latencies of the frames that arrived by `until` (frame n as frames[n], numbered from 1), of
// those that are not key frames, and each one's excess over what the path itself takes: its size at
// the path's narrowest rate and the one-way delay of the host's side.
void frame_latencies(const std::vector<uint64_t>& sent, const std::vector<uint64_t>& arrived,
                     const std::vector<Plan>& frames, uint64_t until, const Profile& p, Result& r) {
  const double one_way_ms = static_cast<double>(p.h2v.delay_us) / 1000;
  for (size_t n = 1; n < sent.size() && n < arrived.size() && n < frames.size(); ++n) {
    if (!arrived[n] || !sent[n] || arrived[n] > until) continue;
    const double ms = static_cast<double>(arrived[n] - sent[n]) / 1000;
    r.latency_ms.push_back(ms);
    if (!frames[n].key) r.non_key_ms.push_back(ms);
    const double own_ms = static_cast<double>(frames[n].size) * 8 / p.limit * 1000;
    r.excess_ms.push_back(std::max(0.0, ms - own_ms - one_way_ms));
  }
}

void print_row(const char* what, const Result& r, const Profile& p) {
  if (!r.ran) {
    std::printf("  %-24s (did not run)\n", what);
    return;
  }
  char fec[16] = "-";
  if (r.fec_share >= 0) std::snprintf(fec, sizeof fec, "%.1f%%", r.fec_share * 100);
  const double mbps = r.bits / r.seconds / 1e6;
  std::printf("  %-24s %8.1f %8.1f %8.1f %8.1f %8.1f %6.1f %8llu %8llu %6llu %8s  %5.1f%%  %3.0f%% (%.2f Mbit/s)\n",
              what, percentile(r.latency_ms, 0.5), percentile(r.latency_ms, 0.95), percentile(r.latency_ms, 0.99),
              percentile(r.non_key_ms, 0.99), percentile(r.excess_ms, 0.99),
              static_cast<double>(r.latency_ms.size()) / r.seconds, static_cast<unsigned long long>(r.repairs),
              static_cast<unsigned long long>(r.rebuilt), static_cast<unsigned long long>(r.key_requests), fec,
              r.sound_delivered * 100, mbps * 1e6 / p.limit * 100, mbps);
}

// ---- The engine through the relay ---------------------------------------------------------------

struct Side : kvxtest::DirectEndpoint {
  std::atomic<uint32_t> rate{4'000'000};
  std::atomic<uint64_t> key_requests{0};
  std::atomic<bool> key_wanted{false};
  std::mutex m;
  std::vector<uint64_t> arrived;  // viewer: by frame number
  uint64_t sounds = 0;

  std::string open(uint32_t role, uint16_t rv_port) {
    EndpointConfig cfg{};
    cfg.role = role;
    cfg.rv_host = "127.0.0.1";
    cfg.rv_port = rv_port;
    cfg.route_mode = role == 2 ? 2 : 0;  // the viewer goes through the relay only
    cfg.node_name = role == 1 ? "bench-host" : "bench-viewer";
    cfg.user = this;
    cfg.on_rate = [](void* u, uint32_t bps) { static_cast<Side*>(u)->rate = bps; };
    cfg.on_key_frame = [](void* u, uint32_t, uint64_t) {
      auto* s = static_cast<Side*>(u);
      ++s->key_requests;
      s->key_wanted = true;
    };
    cfg.on_video = [](void* u, const VideoFrame* f) {
      auto* s = static_cast<Side*>(u);
      std::lock_guard<std::mutex> l(s->m);
      if (f->frame < s->arrived.size()) s->arrived[f->frame] = now_us();
    };
    cfg.on_sound = [](void* u, const uint8_t*, uint64_t, uint32_t, int64_t) {
      auto* s = static_cast<Side*>(u);
      std::lock_guard<std::mutex> l(s->m);
      ++s->sounds;
    };
    return DirectEndpoint::open(cfg);
  }
};

// Both endpoints made, then the session through the relay (relay_rig.h). "" or what went wrong.
std::string relay_session(Side& host, Side& viewer, uint16_t rv_port) {
  if (!host.open(1, rv_port).empty() || !viewer.open(2, rv_port).empty()) return "cannot create the endpoints";
  return relay_up(host, viewer);
}

int no_local_addresses(uint32_t*, int) { return 0; }

// One run through the engine. With an empty plan the frames follow the reported rate and the plan is
// recorded; otherwise the plan is replayed.
Result run_engine(const Profile& p, double seconds, const char* fixed_fec, std::vector<Plan>* plan) {
  if (fixed_fec)
    setenv("KORVEX_FEC", fixed_fec, 1);
  else
    unsetenv("KORVEX_FEC");
  Result r;
  r.seconds = seconds;
  quil::rendezvous::ServerConfig cfg;
  cfg.relay_rate_kbps = p.ticket_kbps;
  cfg.seed = 7;
  cfg.impair[static_cast<int>(quil::rendezvous::Path::host_to_viewer)] = p.h2v;
  cfg.impair[static_cast<int>(quil::rendezvous::Path::viewer_to_host)] = p.v2h;
  auto server = quil::rendezvous::UdpServer::start(kvx::Addr::v4(127, 0, 0, 1, 0), cfg);
  if (!server) {
    std::fprintf(stderr, "relay: %s\n", server.error().c_str());
    return r;
  }
  Side host, viewer;
  const size_t frames = static_cast<size_t>(seconds * 1e6 / kFrameUs) + 1;
  viewer.arrived.assign(frames + 1, 0);
  const std::string why = relay_session(host, viewer, (*server)->address().port);
  if (!why.empty()) {
    std::fprintf(stderr, "engine: %s\n", why.c_str());
    return r;
  }

  std::vector<uint8_t> bytes(kKeyBytes);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 2654435761u >> 13);
  const bool replay = !plan->empty();
  std::vector<uint64_t> sent(frames + 1, 0);
  std::vector<Plan> sent_frames(frames + 1, Plan{0, false});
  uint64_t data_fragments = 0;
  const uint64_t t0 = now_us(), end = t0 + static_cast<uint64_t>(seconds * 1e6);
  auto received = [&] { return locked(viewer.ep, [&] { return viewer.ep->s.counters.bytes_received; }); };
  const uint64_t bytes_at_start = received();
  run_schedule(
      t0, frames, [&](uint32_t seq) { sess_send_audio(host.ep, bytes.data(), kSoundBytes, seq, now_us()); },
      [&](size_t i) {
        Plan f;
        if (replay && i < plan->size()) {
          f = (*plan)[i];
        } else {
          f.key = i % kKeyEvery == 0 || host.key_wanted.exchange(false);
          const double scale = std::min(1.0, host.rate.load() / kNominalRate);
          f.size = static_cast<size_t>(static_cast<double>(f.key ? kKeyBytes : kFrameBytes) * scale);
          if (!replay) plan->push_back(f);
        }
        const auto number = static_cast<uint32_t>(i + 1);
        sent_frames[number] = f;
        sent[number] = now_us();
        if (sess_send_video_frame(host.ep, bytes.data(), f.size, number, f.key ? KVX_FRAME_KEY : 0, 0, sent[number]) == 0)
          data_fragments += (f.size + kvx::kFragmentData - 1) / kvx::kFragmentData;
      });
  r.bits = static_cast<double>(received() - bytes_at_start) * 8;
  sleep_until_us(end + kDrainUs);

  locked(host.ep, [&] {
    r.repairs = host.ep->s.counters.ready_sent;
    const uint64_t parity = host.ep->s.video.parity_sent;
    r.fec_share = parity + data_fragments ? static_cast<double>(parity) / static_cast<double>(parity + data_fragments) : 0;
    return 0;
  });
  r.rebuilt = locked(viewer.ep, [&] { return viewer.ep->s.video.rebuilt; });
  r.key_requests = host.key_requests;
  {
    std::lock_guard<std::mutex> l(viewer.m);
    frame_latencies(sent, viewer.arrived, sent_frames, end + kDrainUs, p, r);
    r.sound_delivered = static_cast<double>(viewer.sounds) / std::ceil(seconds * 1e6 / kSoundUs);
  }
  host.close();
  viewer.close();
  r.ran = true;
  return r;
}

// ---- TCP through the same impairments --------------------------------------------------------------

// Message: u8 kind (1 video, 2 sound), u32 payload length, u32 number, u64 capture time, payload.
constexpr size_t kTcpHeader = 17;

Result run_tcp(Network& net, const Profile& p, double seconds, const std::vector<Plan>& plan, const char* cc) {
  Result r;
  r.seconds = seconds;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(kTcpPort);
  inet_pton(AF_INET, kViewerIp, &address.sin_addr);
  int listener = -1, client = -1;
  std::string why = tcp_sockets(net, address, &listener, &client);
  TunRelay relay(net.host_tun, net.viewer_tun, p.ticket_kbps, p.h2v, p.v2h);
  int one = 1;
  setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (why.empty()) why = pin_congestion_control(client, cc);
  if (why.empty() && connect(client, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
    why = std::string("tcp connect: ") + std::strerror(errno);
  if (!why.empty()) {
    std::fprintf(stderr, "%s\n", why.c_str());
    ::close(client);
    ::close(listener);
    return r;
  }
  const int server = accept(listener, nullptr, nullptr);

  const size_t frames = static_cast<size_t>(seconds * 1e6 / kFrameUs) + 1;
  std::vector<uint64_t> sent(frames + 1, 0), arrived(frames + 1, 0);
  std::vector<Plan> sent_frames(frames + 1, Plan{0, false});
  std::atomic<uint64_t> sounds{0}, received{0};
  std::thread reader([&] {
    std::vector<uint8_t> buf;
    uint8_t chunk[65536];
    for (;;) {
      const ssize_t n = recv(server, chunk, sizeof chunk, 0);
      if (n <= 0) return;
      received += static_cast<uint64_t>(n);
      buf.insert(buf.end(), chunk, chunk + n);
      size_t off = 0;
      while (buf.size() - off >= kTcpHeader) {
        const uint32_t len = kvx::get_u32(buf.data() + off + 1);
        if (buf.size() - off < kTcpHeader + len) break;
        const uint32_t number = kvx::get_u32(buf.data() + off + 5);
        if (buf[off] == 1 && number < arrived.size())
          arrived[number] = now_us();
        else if (buf[off] == 2)
          ++sounds;
        off += kTcpHeader + len;
      }
      buf.erase(buf.begin(), buf.begin() + static_cast<long>(off));
    }
  });
  std::mutex m;
  std::condition_variable cv;
  std::deque<std::vector<uint8_t>> queue;
  bool done = false;
  std::thread writer([&] {
    for (;;) {
      std::vector<uint8_t> msg;
      {
        std::unique_lock<std::mutex> l(m);
        cv.wait(l, [&] { return done || !queue.empty(); });
        if (queue.empty()) return;
        msg = std::move(queue.front());
        queue.pop_front();
      }
      size_t off = 0;
      while (off < msg.size()) {
        const ssize_t n = send(client, msg.data() + off, msg.size() - off, MSG_NOSIGNAL);
        if (n <= 0) return;
        off += static_cast<size_t>(n);
      }
    }
  });
  // Queues one message for the writer; returns its capture time.
  auto post = [&](uint8_t kind, uint32_t number, size_t len) {
    std::vector<uint8_t> msg(kTcpHeader + len, static_cast<uint8_t>(number));
    msg[0] = kind;
    kvx::put_u32(msg.data() + 1, static_cast<uint32_t>(len));
    kvx::put_u32(msg.data() + 5, number);
    const uint64_t t = now_us();
    kvx::put_u64(msg.data() + 9, t);
    std::lock_guard<std::mutex> l(m);
    queue.push_back(std::move(msg));
    cv.notify_all();
    return t;
  };

  const uint64_t t0 = now_us(), end = t0 + static_cast<uint64_t>(seconds * 1e6);
  const uint64_t bytes_at_start = received;
  run_schedule(
      t0, frames, [&](uint32_t seq) { post(2, seq, kSoundBytes); },
      [&](size_t i) {
        const bool key = i % kKeyEvery == 0;
        const Plan f = i < plan.size() ? plan[i] : Plan{key ? kKeyBytes : kFrameBytes, key};
        const auto number = static_cast<uint32_t>(i + 1);
        sent_frames[number] = f;
        sent[number] = post(1, number, f.size);
      });
  r.bits = static_cast<double>(received - bytes_at_start) * 8;
  sleep_until_us(end + kDrainUs);
  tcp_info info{};
  socklen_t info_len = sizeof info;
  if (getsockopt(client, IPPROTO_TCP, TCP_INFO, &info, &info_len) == 0) r.repairs = info.tcpi_total_retrans;
  {
    std::lock_guard<std::mutex> l(m);
    done = true;
    queue.clear();
    cv.notify_all();
  }
  shutdown(client, SHUT_RDWR);
  shutdown(server, SHUT_RDWR);
  writer.join();
  reader.join();
  ::close(client);
  ::close(server);
  ::close(listener);
  frame_latencies(sent, arrived, sent_frames, end + kDrainUs, p, r);
  r.sound_delivered = static_cast<double>(sounds.load()) / std::ceil(seconds * 1e6 / kSoundUs);
  r.ran = true;
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  const BenchArgs args = bench_args(argc, argv, kDefaultSeconds);
  const double seconds = args.seconds;
  kvx::rv_set_local_address_source(no_local_addresses);

  Network net;
  const std::string why = net.make();
  if (!why.empty()) std::printf("TCP rows left out: %s (they need root for namespaces and TUN devices)\n", why.c_str());
  std::printf("Frames from capture to the viewer's hand-over (engine) or last byte read (TCP); %.0f s a run, "
              "frames delivered within %.0f s after the end counted.\n"
              "p99 nk: p99 of the frames that are not key frames; p99 ex: p99 of each frame's latency less its own\n"
              "transmission time at the narrowest rate on the way and the one-way delay (what recovery and queueing add);\n"
              "repairs: datagrams (engine) or segments (TCP) sent again; rebuilt: fragments rebuilt from parity;\n"
              "keys: key frames asked for; fec: parity among all fragments; sound: packets delivered; use: what\n"
              "reached the receiving program, against the narrowest rate on the way.\n",
              seconds, kDrainUs / 1e6);
  // The yardsticks of the goals, per congestion control (0 CUBIC, 1 BBR).
  double p99_engine_lossy = NAN, p99_tcp_lossy[2] = {NAN, NAN}, fps_engine_lossy = 0;
  double p50_engine_narrow = NAN, p50_tcp_narrow[2] = {NAN, NAN};
  double p95_engine_narrow = NAN, p95_tcp_narrow[2] = {NAN, NAN}, fps_engine_narrow = 0, fps_tcp_narrow[2] = {0, 0};
  struct Narrow {
    const char* profile;
    const char* run;
    double engine_nk, tcp_nk, engine_ex, tcp_ex;
  };
  std::vector<Narrow> narrow;
  for (int i = 0; i < static_cast<int>(std::size(kProfiles)); ++i) {
    if (!args.wants(i)) continue;
    const Profile& p = kProfiles[i];
    std::printf("\n%d. %s\n  %-24s %8s %8s %8s %8s %8s %6s %8s %8s %6s %8s  %6s  %s\n", i, p.name, "", "p50 ms",
                "p95 ms", "p99 ms", "p99 nk", "p99 ex", "fps", "repairs", "rebuilt", "keys", "fec", "sound", "use");
    // TCP replays the frames of the engine's own run (their sizes follow that run's rate, and its key
    // frames include those the viewer asked for): the yardstick carries the very bytes the engine did.
    std::vector<Plan> fixed, own;
    const Result fec = run_engine(p, seconds, "0.25", &fixed);
    const Result engine = run_engine(p, seconds, nullptr, &own);
    const std::vector<Plan>& plan = own;
    // TCP with each congestion control pinned: the machine's default differs between systems (BBR
    // here, CUBIC on a stock Debian) and the two differ by two orders of magnitude under loss.
    const Result tcp[2] = {why.empty() ? run_tcp(net, p, seconds, plan, "cubic") : Result{},
                           why.empty() ? run_tcp(net, p, seconds, plan, "bbr") : Result{}};
    print_row("engine", engine, p);
    print_row("engine KORVEX_FEC=0.25", fec, p);
    print_row("tcp cubic, same frames", tcp[0], p);
    print_row("tcp bbr, same frames", tcp[1], p);
    std::fflush(stdout);
    // The engine's own run, whose very frames TCP carried.
    for (int k = 0; k < 2; ++k)
      if (engine.ran && tcp[k].ran)
        narrow.push_back({p.name, k ? "engine/bbr" : "engine/cubic", percentile(engine.non_key_ms, 0.99),
                          percentile(tcp[k].non_key_ms, 0.99), percentile(engine.excess_ms, 0.99),
                          percentile(tcp[k].excess_ms, 0.99)});
    if (i == 1 && engine.ran) {
      // The goal judges what ships: the engine's own run, parity chosen by the engine (the fixed-parity
      // run is in the table above).
      p99_engine_lossy = percentile(engine.latency_ms, 0.99);
      fps_engine_lossy = static_cast<double>(engine.latency_ms.size()) / engine.seconds;
      for (int k = 0; k < 2; ++k)
        if (tcp[k].ran) p99_tcp_lossy[k] = percentile(tcp[k].latency_ms, 0.99);
    }
    if (i == 2 && engine.ran) {
      p50_engine_narrow = percentile(engine.latency_ms, 0.5);
      p95_engine_narrow = percentile(engine.latency_ms, 0.95);
      fps_engine_narrow = static_cast<double>(engine.latency_ms.size()) / engine.seconds;
      for (int k = 0; k < 2; ++k) {
        if (!tcp[k].ran) continue;
        p50_tcp_narrow[k] = percentile(tcp[k].latency_ms, 0.5);
        p95_tcp_narrow[k] = percentile(tcp[k].latency_ms, 0.95);
        fps_tcp_narrow[k] = static_cast<double>(tcp[k].latency_ms.size()) / tcp[k].seconds;
      }
    }
  }
  unsetenv("KORVEX_FEC");
  kvx::rv_set_local_address_source(nullptr);
  if (!narrow.empty()) {
    std::printf("\nThe engine beside TCP from this run, p99 ms (engine / TCP = ratio):\n  %-28s %-13s %-26s %s\n", "",
                "", "frames that are not key", "excess over the path's own time");
    for (const Narrow& n : narrow)
      std::printf("  %-28s %-13s %6.1f / %6.1f = %5.2f      %6.1f / %6.1f = %5.2f\n", n.profile, n.run, n.engine_nk,
                  n.tcp_nk, n.engine_nk / n.tcp_nk, n.engine_ex, n.tcp_ex, n.engine_ex / n.tcp_ex);
  }
  if (!std::isnan(p99_engine_lossy) && !std::isnan(p99_tcp_lossy[0]) && !std::isnan(p99_tcp_lossy[1]))
    std::printf("\nAt 1%% loss and 30 ms: the engine's p99 frame latency (%.1f fps) %.1f ms against TCP-CUBIC's "
                "%.1f ms = %.2f (goal <= 0.5) and TCP-BBR's %.1f ms = %.2f (goal <= 1).\n",
                fps_engine_lossy, p99_engine_lossy, p99_tcp_lossy[0], p99_engine_lossy / p99_tcp_lossy[0],
                p99_tcp_lossy[1], p99_engine_lossy / p99_tcp_lossy[1]);
  if (!std::isnan(p50_engine_narrow) && !std::isnan(p50_tcp_narrow[0]) && !std::isnan(p50_tcp_narrow[1]))
    std::printf("Behind 10 Mbit/s: the engine's p50 frame latency %.1f ms against TCP-CUBIC's %.1f ms = %.2f and "
                "TCP-BBR's %.1f ms = %.2f (goal <= 2 each).\n",
                p50_engine_narrow, p50_tcp_narrow[0], p50_engine_narrow / p50_tcp_narrow[0], p50_tcp_narrow[1],
                p50_engine_narrow / p50_tcp_narrow[1]);
  if (!std::isnan(p95_engine_narrow) && !std::isnan(p95_tcp_narrow[0]) && !std::isnan(p95_tcp_narrow[1]) &&
      fps_tcp_narrow[0] > 0 && fps_tcp_narrow[1] > 0)
    std::printf("Behind 10 Mbit/s: the engine's p95 frame latency %.1f ms against TCP-CUBIC's %.1f ms = %.2f and TCP-BBR's "
                "%.1f ms = %.2f (goal <= 2 each), frames a second %.1f against %.1f = %.2f and %.1f = %.2f "
                "(goal >= 0.95 each).\n",
                p95_engine_narrow, p95_tcp_narrow[0], p95_engine_narrow / p95_tcp_narrow[0], p95_tcp_narrow[1],
                p95_engine_narrow / p95_tcp_narrow[1], fps_engine_narrow, fps_tcp_narrow[0],
                fps_engine_narrow / fps_tcp_narrow[0], fps_tcp_narrow[1], fps_engine_narrow / fps_tcp_narrow[1]);
  return 0;
}
