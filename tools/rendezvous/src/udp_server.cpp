#include "quil/rendezvous/udp_server.h"

#include <algorithm>

namespace quil::rendezvous {
namespace {
constexpr int kDatagramsPerRound = 256;  // then what is due goes out, even under a flood
constexpr uint64_t kIdleWaitUs = 100'000;
}  // namespace

tl::expected<std::unique_ptr<UdpServer>, std::string> UdpServer::start(const Addr& local, ServerConfig cfg,
                                                                        quil::Clock* clock) {
  std::unique_ptr<UdpServer> s(new UdpServer());
  auto sock = quil::net::UdpSocket::open_at(local);
  if (!sock) return tl::unexpected("cannot bind " + quil::net::ip_text(local) + ":" + std::to_string(local.port) +
                                   ": " + sock.error().text());
  auto wake = quil::net::WakePair::open();
  if (!wake) return tl::unexpected("no wake pair: " + wake.error().text());
  auto bound = sock->local_address();
  if (!bound) return tl::unexpected("no local address: " + bound.error().text());
  s->sock_ = std::move(*sock);
  s->wake_ = std::move(*wake);
  s->address_ = *bound;
  if (s->address_.family == quil::net::Family::v4 && s->address_.v4_net() == 0)
    s->address_ = Addr::v4(127, 0, 0, 1, bound->port);
  if (cfg.relay.family == quil::net::Family::none) cfg.relay = s->address_;
  s->clock_ = clock;
  s->server_ = std::make_unique<Server>(std::move(cfg), clock);
  try {
    s->thread_ = std::thread([p = s.get()] { p->run(); });
  } catch (const std::system_error& e) {
    return tl::unexpected(std::string("no thread: ") + e.what());
  }
  return s;
}

UdpServer::~UdpServer() { stop(); }

void UdpServer::stop() {
  stopping_ = true;
  wake_.wake();
  if (thread_.joinable()) thread_.join();
  sock_.close();
}

void UdpServer::run() {
  uint8_t buf[2048];
  while (!stopping_) {
    const uint64_t now = clock_ ? clock_->mono_us() : quil::mono_us();
    const uint64_t due = server_->next_due_us();
    // A test clock does not move by itself: then the thread only looks again when poked.
    uint64_t wait = due == UINT64_MAX ? kIdleWaitUs : due > now ? std::min(due - now, kIdleWaitUs) : 0;
    if (clock_ && due != UINT64_MAX && due > now) wait = kIdleWaitUs;
    auto ready = quil::net::wait_readable(sock_, wake_, wait);
    if (stopping_) break;
    if (ready && ready->wake) wake_.drain();
    for (int i = 0; i < kDatagramsPerRound; ++i) {
      Addr from;
      auto n = sock_.recv_from(buf, sizeof buf, &from);
      if (!n) break;
      server_->receive(buf, *n, from);
    }
    for (const Outgoing& o : server_->take_due()) (void)sock_.send_to(o.to, o.bytes.data(), o.bytes.size());
  }
}

}  // namespace quil::rendezvous
