#pragma once
// Pieces the engine benchmarks share: a session between two endpoints through our relay, and the
// path TCP takes beside it (two network namespaces whose TUN devices are joined by a forwarder in
// this process, applying the relay's ticket rate and the same impairment code).
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "direct_session.h"
#include "endpoint.h"
#include "korvex/engine.h"
#include "netns_thread.h"
#include "quil/rendezvous/impair.h"

namespace benchrig {

using kvxtest::NamespaceThread;
using kvxtest::sh;
using quil::rendezvous::Impairment;

inline const char* const kHostIp = "10.88.0.1";
inline const char* const kViewerIp = "10.88.1.1";

inline uint64_t now_us() { return clock_now_us(); }

// 15 ms each way with 1 % of the datagrams lost.
inline Impairment lossy() {
  Impairment i;
  i.loss = 0.01;
  i.delay_us = 15'000;
  return i;
}
inline Impairment bottleneck(uint64_t bps) {
  Impairment i;
  i.rate_bps = bps;
  return i;
}

template <class F>
inline bool eventually(F done, uint64_t limit_us = 10'000'000) {
  const uint64_t until = now_us() + limit_us;
  while (!done() && now_us() < until) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  return done();
}

template <class F>
auto locked(Endpoint* ep, F f) {
  std::lock_guard<std::recursive_mutex> l(ep->lock);
  return f();
}

// Bringing a session up through the relay, in steps each side takes on its own (so that the two may
// live in different processes): the host registers and tells its node id; the viewer connects to it
// and both bind at the relay; the host takes the viewer's connection as its session with the keys
// handed in; then the viewer does.

// The host's node id once it has registered (0: it did not).
inline uint64_t relay_host_registered(kvxtest::DirectEndpoint& host) {
  if (!eventually([&] { return locked(host.ep, [&] { return host.ep->rv.registered != 0; }); })) return 0;
  return locked(host.ep, [&] { return host.ep->rv.node_id; });
}

// The viewer looks the host up and binds at the relay: the connection's id, or 0.
inline uint64_t relay_viewer_bound(kvxtest::DirectEndpoint& viewer, uint64_t host_node) {
  ConnectRequest req{};
  req.address = host_node;
  if (ep_connect(viewer.ep, &req) != 0) return 0;
  const uint64_t id = locked(viewer.ep, [&] { return viewer.ep->conn.conn_id; });
  if (!eventually([&] { return locked(viewer.ep, [&] { return viewer.ep->conn.relay_confirmed != 0; }); })) return 0;
  return id;
}

// The host's side of connection `id` once bound at the relay becomes its session, as an accepted
// request's does. false: it did not bind.
inline bool relay_host_up(kvxtest::DirectEndpoint& host, uint64_t id, const kvxtest::TrafficKeys& keys) {
  auto host_slot = [&]() -> kvx::RequestSlot* {
    for (uint32_t i = 0; i < host.ep->adm.slot_count; ++i)
      if (host.ep->adm.slots[i].conn.conn_id == id) return &host.ep->adm.slots[i];
    return nullptr;
  };
  if (!eventually([&] {
        return locked(host.ep, [&] {
          kvx::RequestSlot* s = host_slot();
          return s && s->conn.relay_confirmed != 0;
        });
      }))
    return false;
  locked(host.ep, [&] {
    kvx::RequestSlot* s = host_slot();
    host.ep->conn = s->conn;
    kvx::conn_wipe(s->conn);
    s->request_id = 0;
    host.up_with(host.ep->conn.relay, keys);
    return 0;
  });
  return true;
}

inline void relay_viewer_up(kvxtest::DirectEndpoint& viewer, const kvxtest::TrafficKeys& keys) {
  locked(viewer.ep, [&] {
    viewer.up_with(viewer.ep->conn.relay, keys);
    return 0;
  });
}

// Both sides in this process. "" or what went wrong.
inline std::string relay_up(kvxtest::DirectEndpoint& host, kvxtest::DirectEndpoint& viewer) {
  const uint64_t node = relay_host_registered(host);
  if (node == 0) return "the host did not register";
  const uint64_t id = relay_viewer_bound(viewer, node);
  if (id == 0) return "the viewer did not bind at the relay";
  const kvxtest::TrafficKeys keys;
  if (!relay_host_up(host, id, keys)) return "the host did not bind at the relay";
  relay_viewer_up(viewer, keys);
  return "";
}

// The relay's hold on one side: a token bucket of one second of the ticket's rate, full at the start.
class TicketBucket {
public:
  explicit TicketBucket(uint16_t kbps) : bucket_(kbps * 1000.0 / 8), tokens_(bucket_) {}
  bool pass(size_t n, uint64_t now) {
    if (bucket_ <= 0) return true;
    if (refill_) tokens_ = std::min(bucket_, tokens_ + static_cast<double>(now - refill_) * bucket_ / 1e6);
    refill_ = now;
    if (tokens_ < static_cast<double>(n)) return false;
    tokens_ -= static_cast<double>(n);
    return true;
  }

private:
  double bucket_, tokens_;
  uint64_t refill_ = 0;
};

// Moves IP packets between the host's and the viewer's TUN devices as the relay moves datagrams.
class TunRelay {
public:
  TunRelay(int host_fd, int viewer_fd, uint16_t ticket_kbps, const Impairment& h2v, const Impairment& v2h)
      : host_fd_(host_fd), viewer_fd_(viewer_fd), up_(ticket_kbps), down_(ticket_kbps), h2v_(1), v2h_(2) {
    h2v_.set(h2v);
    v2h_.set(v2h);
    thread_ = std::thread([this] { loop(); });
  }
  ~TunRelay() {
    running_ = false;
    thread_.join();
  }

private:
  void take(int fd, TicketBucket& bucket, quil::rendezvous::ImpairedLink& link, uint64_t now) {
    uint8_t buf[2048];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0)
      if (bucket.pass(static_cast<size_t>(n), now)) link.push(now, {}, std::vector<uint8_t>(buf, buf + n));
  }
  void give(int fd, quil::rendezvous::ImpairedLink& link, uint64_t now) {
    due_.clear();
    link.pop_due(now, due_);
    for (const auto& item : due_) (void)!::write(fd, item.bytes.data(), item.bytes.size());
  }
  void loop() {
    pollfd fds[2] = {{host_fd_, POLLIN, 0}, {viewer_fd_, POLLIN, 0}};
    while (running_) {
      uint64_t now = now_us();
      give(viewer_fd_, h2v_, now);
      give(host_fd_, v2h_, now);
      const uint64_t due = std::min(h2v_.next_due(), v2h_.next_due());
      const uint64_t wait = due > now ? std::min<uint64_t>(due - now, 5'000) : 0;
      timespec ts{0, static_cast<long>(wait * 1000)};
      if (ppoll(fds, 2, &ts, nullptr) <= 0) continue;
      now = now_us();
      take(host_fd_, up_, h2v_, now);
      take(viewer_fd_, down_, v2h_, now);
    }
  }

  int host_fd_, viewer_fd_;
  TicketBucket up_, down_;
  quil::rendezvous::ImpairedLink h2v_, v2h_;
  std::vector<quil::rendezvous::LinkItem> due_;
  std::atomic<bool> running_{true};
  std::thread thread_;
};

// A TUN device in the calling thread's namespace with a point-to-point address.
inline std::string make_tun(const char* name, const char* local, const char* peer, int* fd) {
  *fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK);
  if (*fd < 0) return std::string("cannot open /dev/net/tun: ") + std::strerror(errno);
  ifreq ifr{};
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
  std::strncpy(ifr.ifr_name, name, IFNAMSIZ - 1);
  if (ioctl(*fd, TUNSETIFF, &ifr) != 0) return std::string("cannot make a TUN device: ") + std::strerror(errno);
  if (!sh("ip link set lo up") || !sh(std::string("ip addr add ") + local + " peer " + peer + " dev " + name) ||
      !sh(std::string("ip link set ") + name + " up"))
    return "cannot address the TUN device";
  return "";
}

struct Network {
  NamespaceThread host_ns, viewer_ns;
  int host_tun = -1, viewer_tun = -1;

  std::string make() {
    std::string why = host_ns.start();
    if (why.empty()) why = viewer_ns.start();
    if (why.empty()) why = host_ns.run([&] { return make_tun("kvxmh", kHostIp, kViewerIp, &host_tun); });
    if (why.empty()) why = viewer_ns.run([&] { return make_tun("kvxmv", kViewerIp, kHostIp, &viewer_tun); });
    return why;
  }
  ~Network() {
    if (host_tun >= 0) ::close(host_tun);
    if (viewer_tun >= 0) ::close(viewer_tun);
  }
};

// A listener in the viewer's namespace and a client socket in the host's, for a TCP connection across
// the forwarder. "" or what went wrong.
inline std::string tcp_sockets(Network& net, const sockaddr_in& address, int* listener, int* client) {
  const std::string why = net.viewer_ns.run([&]() -> std::string {
    *listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(*listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (bind(*listener, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 || listen(*listener, 1) != 0)
      return std::string("tcp listen: ") + std::strerror(errno);
    return "";
  });
  net.host_ns.run([&] {
    *client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    return std::string();
  });
  return why;
}

// Pins a TCP socket's congestion control ("cubic", "bbr"): "" or why not (root may pick any the
// kernel has; bbr may need its module).
inline std::string pin_congestion_control(int fd, const char* name) {
  if (setsockopt(fd, IPPROTO_TCP, TCP_CONGESTION, name, socklen_t(std::strlen(name))) != 0)
    return std::string("congestion control ") + name + ": " + std::strerror(errno);
  char got[16] = {};
  socklen_t len = sizeof got;
  if (getsockopt(fd, IPPROTO_TCP, TCP_CONGESTION, got, &len) != 0 || std::strncmp(got, name, sizeof got) != 0)
    return std::string("congestion control ") + name + " did not hold";
  return "";
}

// --seconds N and --profile I, or --profile I,J,... for several profiles in one run (their closing
// lines then come from the same run, under the same load).
struct BenchArgs {
  double seconds;
  std::vector<int> profiles;  // empty: all

  bool wants(int i) const { return profiles.empty() || std::find(profiles.begin(), profiles.end(), i) != profiles.end(); }
};
inline BenchArgs bench_args(int argc, char** argv, double default_seconds) {
  BenchArgs a{default_seconds, {}};
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--seconds") == 0) a.seconds = std::strtod(argv[i + 1], nullptr);
    if (std::strcmp(argv[i], "--profile") == 0) {
      for (const char* p = argv[i + 1];;) {
        char* end = nullptr;
        const long n = std::strtol(p, &end, 10);
        if (end == p) break;
        if (n >= 0 && n < 1000) a.profiles.push_back(static_cast<int>(n));
        if (*end != ',') break;
        p = end + 1;
      }
    }
  }
  if (!(a.seconds > 0 && a.seconds <= 600)) a.seconds = default_seconds;
  return a;
}

}  // namespace benchrig
