// File-transfer throughput: the host endpoint offers a file, the viewer endpoint pulls it through a
// receive stream, the session running through our relay (tools/rendezvous, in this process) with the
// profile's impairments and no ticket cap. Beside it, one TCP connection copies bytes for the same
// time through the same impairments (two network namespaces joined by relay_rig.h's TUN forwarder).
//
// TCP runs twice, with CUBIC and with BBR pinned: the machine's default differs between systems and
// under loss the two differ by two orders of magnitude.
// Goals (reported, never pass/fail), against each: clean loopback at least 0.75 × min(TCP, 200 Mbit/s);
// a 50 Mbit/s bottleneck at least 0.9 × TCP; a 30 ms round trip with 1 % loss at least 2 × TCP-CUBIC
// and at least 0.8 × min(TCP-BBR, 200 Mbit/s, the engine's ceiling).
// Usage: transfer_bench [--seconds N] [--profile I[,J...]]   (the engine logs to standard error)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "fx.h"
#include "quil/rendezvous/udp_server.h"
#include "relay_rig.h"
#include "rendezvous.h"

namespace {

using namespace benchrig;

constexpr uint16_t kTcpPort = 40'124;
constexpr double kCeiling = 200e6;  // the transfer rate controller's ceiling

struct Profile {
  const char* name;
  Impairment h2v, v2h;
  double goal[2];  // × the TCP figure, CUBIC and BBR
  bool capped[2];  // the TCP figure counts at most the engine's ceiling
};

const Profile kProfiles[] = {
    {"clean loopback", {}, {}, {0.75, 0.75}, {true, true}},
    {"50 Mbit/s bottleneck", bottleneck(50'000'000), {}, {0.9, 0.9}, {false, false}},
    {"30 ms round trip + 1% loss", lossy(), lossy(), {2.0, 0.8}, {false, true}},
};
constexpr const char* kCongestion[2] = {"cubic", "bbr"};

struct Side : kvxtest::DirectEndpoint {
  std::string open(uint32_t role, uint16_t rv_port) {
    EndpointConfig cfg{};
    cfg.role = role;
    cfg.rv_host = "127.0.0.1";
    cfg.rv_port = rv_port;
    cfg.route_mode = role == 2 ? 2 : 0;
    cfg.node_name = role == 1 ? "bench-host" : "bench-viewer";
    return DirectEndpoint::open(cfg);
  }
};

int no_local_addresses(uint32_t*, int) { return 0; }

// Bits per second the viewer read in `seconds` (or until the file ended); 0 when it could not run.
double run_engine(const Profile& p, double seconds, const std::string& file) {
  quil::rendezvous::ServerConfig cfg;
  cfg.relay_rate_kbps = 0;
  cfg.seed = 7;
  cfg.impair[static_cast<int>(quil::rendezvous::Path::host_to_viewer)] = p.h2v;
  cfg.impair[static_cast<int>(quil::rendezvous::Path::viewer_to_host)] = p.v2h;
  auto server = quil::rendezvous::UdpServer::start(kvx::Addr::v4(127, 0, 0, 1, 0), cfg);
  if (!server) {
    std::fprintf(stderr, "relay: %s\n", server.error().c_str());
    return 0;
  }
  Side host, viewer;
  if (!host.open(1, (*server)->address().port).empty() || !viewer.open(2, (*server)->address().port).empty()) return 0;
  const std::string why = relay_up(host, viewer);
  if (!why.empty() || !eventually([&] { return ep_fx_ready(host.ep) && ep_fx_ready(viewer.ep); })) {
    std::fprintf(stderr, "engine: %s\n", why.empty() ? "the sides do not take files" : why.c_str());
    return 0;
  }
  TransferItemSpec spec{};
  spec.kind = 0;
  spec.path = file.c_str();
  const uint32_t offer = ep_fx_set_items(host.ep, &spec, 1);
  const int stream = offer ? ep_fx_open_stream(viewer.ep, offer, 1, 0) : -1;
  if (stream <= 0) return 0;
  std::vector<uint8_t> buf(1 << 20);
  uint64_t got = 0;
  const uint64_t t0 = now_us(), end = t0 + static_cast<uint64_t>(seconds * 1e6);
  uint64_t last = t0;
  while (now_us() < end) {
    const int64_t r = ep_fx_read(viewer.ep, stream, buf.data(), buf.size(), 1000);
    if (r == kvx::kFxErrTimeout) continue;
    if (r <= 0) break;
    got += static_cast<uint64_t>(r);
    last = now_us();
  }
  ep_fx_close_stream(viewer.ep, stream);
  host.close();
  viewer.close();
  return last > t0 ? static_cast<double>(got) * 8e6 / static_cast<double>(last - t0) : 0;
}

double run_tcp(Network& net, const Profile& p, double seconds, const char* cc) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(kTcpPort);
  inet_pton(AF_INET, kViewerIp, &address.sin_addr);
  int listener = -1, client = -1;
  std::string why = tcp_sockets(net, address, &listener, &client);
  if (why.empty()) why = pin_congestion_control(client, cc);
  TunRelay relay(net.host_tun, net.viewer_tun, 0, p.h2v, p.v2h);
  if (!why.empty() || connect(client, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    std::fprintf(stderr, "tcp: %s\n", why.empty() ? std::strerror(errno) : why.c_str());
    ::close(client);
    ::close(listener);
    return 0;
  }
  const int server = accept(listener, nullptr, nullptr);
  std::atomic<bool> sending{true};
  std::thread writer([&] {
    std::vector<char> block(1 << 16, 'x');
    while (sending)
      if (::send(client, block.data(), block.size(), MSG_NOSIGNAL) <= 0) break;
  });
  std::vector<char> buf(1 << 20);
  uint64_t got = 0;
  const uint64_t t0 = now_us(), end = t0 + static_cast<uint64_t>(seconds * 1e6);
  timeval tv{0, 200'000};
  setsockopt(server, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  while (now_us() < end) {
    const ssize_t n = ::recv(server, buf.data(), buf.size(), 0);
    if (n > 0) got += static_cast<uint64_t>(n);
    if (n == 0) break;
  }
  const uint64_t t1 = now_us();
  sending = false;
  ::shutdown(client, SHUT_RDWR);
  writer.join();
  ::close(client);
  ::close(server);
  ::close(listener);
  return static_cast<double>(got) * 8e6 / static_cast<double>(t1 - t0);
}

}  // namespace

int main(int argc, char** argv) {
  const BenchArgs args = bench_args(argc, argv, 10);
  const double seconds = args.seconds;
  kvx::rv_set_local_address_source(no_local_addresses);
  // A file larger than any run can move: the stream reads it for the whole run.
  char tmpl[] = "/tmp/kvx-fx-bench-XXXXXX";
  const int fd = mkstemp(tmpl);
  const std::string file = tmpl;
  if (fd < 0 || ftruncate(fd, static_cast<off_t>(std::min(seconds * kCeiling / 8 * 1.2, 8e9))) != 0) {
    std::fprintf(stderr, "no room for the file\n");
    return 1;
  }
  ::close(fd);

  Network net;
  const std::string why = net.make();
  if (!why.empty()) std::printf("TCP rows left out: %s (they need root for namespaces and TUN devices)\n", why.c_str());
  std::printf("File-transfer throughput over %.0f s a run (Mbit/s read by the receiving program).\n", seconds);
  std::printf("  %-28s %10s %10s %10s  %-22s %s\n", "", "engine", "tcp cubic", "tcp bbr", "ratio cubic (goal)",
              "ratio bbr (goal)");
  for (int i = 0; i < static_cast<int>(std::size(kProfiles)); ++i) {
    if (!args.wants(i)) continue;
    const Profile& p = kProfiles[i];
    const double engine = run_engine(p, seconds, file);
    double tcp[2] = {0, 0};
    char ratio[2][32] = {"-", "-"};
    for (int k = 0; k < 2; ++k) {
      tcp[k] = why.empty() ? run_tcp(net, p, seconds, kCongestion[k]) : 0;
      const double against = p.capped[k] ? std::min(tcp[k], kCeiling) : tcp[k];
      if (against > 0) std::snprintf(ratio[k], sizeof ratio[k], "%.2f (>= %.2f)", engine / against, p.goal[k]);
    }
    std::printf("  %-28s %10.1f %10.1f %10.1f  %-22s %s\n", p.name, engine / 1e6, tcp[0] / 1e6, tcp[1] / 1e6,
                ratio[0], ratio[1]);
    std::fflush(stdout);
  }
  ::unlink(file.c_str());
  kvx::rv_set_local_address_source(nullptr);
  return 0;
}
