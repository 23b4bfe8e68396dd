#include "quil/platform/net.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace quil::net {
namespace {

tl::unexpected<NetError> sys_error(int code) { return tl::unexpected(NetError{NetError::Kind::system, code}); }
tl::unexpected<NetError> last_error() { return sys_error(errno); }

// Fills a system address from ours. A v6 socket reaches IPv4 peers through ::ffff:a.b.c.d.
socklen_t to_sockaddr(const Addr& a, Family socket_family, sockaddr_storage* ss) {
  std::memset(ss, 0, sizeof *ss);
  if (a.family == Family::v4 && socket_family == Family::v4) {
    auto* s = reinterpret_cast<sockaddr_in*>(ss);
    s->sin_family = AF_INET;
    s->sin_port = htons(a.port);
    std::memcpy(&s->sin_addr, a.ip, 4);
    return sizeof *s;
  }
  if (socket_family == Family::v6 && (a.family == Family::v4 || a.family == Family::v6)) {
    auto* s = reinterpret_cast<sockaddr_in6*>(ss);
    s->sin6_family = AF_INET6;
    s->sin6_port = htons(a.port);
    if (a.family == Family::v4) {
      s->sin6_addr.s6_addr[10] = 0xff;
      s->sin6_addr.s6_addr[11] = 0xff;
      std::memcpy(&s->sin6_addr.s6_addr[12], a.ip, 4);
    } else {
      std::memcpy(&s->sin6_addr, a.ip, 16);
      s->sin6_scope_id = a.scope_id;
    }
    return sizeof *s;
  }
  return 0;
}

Addr from_sockaddr(const sockaddr* sa) {
  Addr a;
  if (sa == nullptr) return a;
  if (sa->sa_family == AF_INET) {
    const auto* s = reinterpret_cast<const sockaddr_in*>(sa);
    a.family = Family::v4;
    a.port = ntohs(s->sin_port);
    std::memcpy(a.ip, &s->sin_addr, 4);
  } else if (sa->sa_family == AF_INET6) {
    const auto* s = reinterpret_cast<const sockaddr_in6*>(sa);
    a.family = Family::v6;
    a.port = ntohs(s->sin6_port);
    std::memcpy(a.ip, &s->sin6_addr, 16);
    a.scope_id = s->sin6_scope_id;
  }
  return a;
}

int close_quietly(int fd) {
  if (fd >= 0) ::close(fd);
  return -1;
}

}  // namespace

// ---- addresses

Addr Addr::v4(uint32_t ip_net, uint16_t port) {
  Addr a;
  a.family = Family::v4;
  a.port = port;
  std::memcpy(a.ip, &ip_net, 4);
  return a;
}

Addr Addr::v4(uint8_t a0, uint8_t a1, uint8_t a2, uint8_t a3, uint16_t port) {
  Addr a;
  a.family = Family::v4;
  a.port = port;
  a.ip[0] = a0;
  a.ip[1] = a1;
  a.ip[2] = a2;
  a.ip[3] = a3;
  return a;
}

Addr Addr::v6(const uint8_t (&bytes)[16], uint16_t port, uint32_t scope_id) {
  Addr a;
  a.family = Family::v6;
  a.port = port;
  std::memcpy(a.ip, bytes, 16);
  a.scope_id = scope_id;
  return a;
}

uint32_t Addr::v4_net() const {
  uint32_t v = 0;
  if (family == Family::v4) std::memcpy(&v, ip, 4);
  return v;
}

bool Addr::is_v4_mapped() const {
  static const uint8_t head[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return family == Family::v6 && std::memcmp(ip, head, 12) == 0;
}

std::optional<Addr> parse_ip(std::string_view text) {
  char buf[INET6_ADDRSTRLEN];
  // The system reads up to a zero byte: one inside the text would hide what follows it.
  if (text.empty() || text.size() >= sizeof buf || text.find('\0') != std::string_view::npos) return std::nullopt;
  std::memcpy(buf, text.data(), text.size());
  buf[text.size()] = 0;
  Addr a;
  if (inet_pton(AF_INET, buf, a.ip) == 1) {
    a.family = Family::v4;
    return a;
  }
  if (inet_pton(AF_INET6, buf, a.ip) == 1) {
    a.family = Family::v6;
    return a;
  }
  return std::nullopt;
}

std::string ip_text(const Addr& a) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (a.family == Family::v4) inet_ntop(AF_INET, a.ip, buf, sizeof buf);
  if (a.family == Family::v6) inet_ntop(AF_INET6, a.ip, buf, sizeof buf);
  return buf;
}

bool NetError::would_block() const {
  return kind == Kind::system && (code == EAGAIN || code == EWOULDBLOCK);
}

std::string NetError::text() const {
  if (kind == Kind::resolver) return gai_strerror(code);
  return std::strerror(code);
}

// ---- UDP socket

UdpSocket::~UdpSocket() { close(); }

UdpSocket::UdpSocket(UdpSocket&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), family_(std::exchange(other.family_, Family::none)) {}

UdpSocket& UdpSocket::operator=(UdpSocket&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = std::exchange(other.fd_, -1);
    family_ = std::exchange(other.family_, Family::none);
  }
  return *this;
}

void UdpSocket::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  family_ = Family::none;
}

tl::expected<UdpSocket, NetError> UdpSocket::open(Family family, uint16_t port) {
  Addr any;
  any.family = family;
  any.port = port;
  return open_at(any);
}

tl::expected<UdpSocket, NetError> UdpSocket::open_at(const Addr& local) {
  const Family family = local.family;
  if (family != Family::v4 && family != Family::v6) return sys_error(EAFNOSUPPORT);
  int domain = family == Family::v4 ? AF_INET : AF_INET6;
  int fd = ::socket(domain, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_UDP);
  if (fd < 0) return last_error();
  UdpSocket s;
  s.fd_ = fd;
  s.family_ = family;

  // Bursts of video must not be dropped while the network thread is busy. The forcing options pass
  // the system's ceiling when we are allowed to; otherwise the plain ones get what the ceiling allows.
  int bytes = kBufferBytes;
  if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &bytes, sizeof bytes) != 0)
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
  if (setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &bytes, sizeof bytes) != 0)
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes);

  if (family == Family::v6) {
    static const uint8_t kAny6[16] = {};
    int v6only = std::memcmp(local.ip, kAny6, 16) == 0 ? 0 : 1;
    if (setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &v6only, sizeof v6only) != 0) return last_error();
  }
  sockaddr_storage ss;
  socklen_t len = to_sockaddr(local, family, &ss);
  if (len == 0) return sys_error(EAFNOSUPPORT);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) return last_error();
  return s;
}

tl::expected<Addr, NetError> UdpSocket::local_address() const {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return last_error();
  return from_sockaddr(reinterpret_cast<sockaddr*>(&ss));
}

tl::expected<void, NetError> UdpSocket::connect(const Addr& to) {
  sockaddr_storage ss;
  socklen_t len = to_sockaddr(to, family_, &ss);
  if (len == 0) return sys_error(EAFNOSUPPORT);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&ss), len) != 0) return last_error();
  return {};
}

tl::expected<size_t, NetError> UdpSocket::send_to(const Addr& to, const void* data, size_t len) {
  sockaddr_storage ss;
  socklen_t sl = to_sockaddr(to, family_, &ss);
  if (sl == 0) return sys_error(EAFNOSUPPORT);
  ssize_t n;
  do {
    n = ::sendto(fd_, data, len, MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&ss), sl);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return last_error();
  return static_cast<size_t>(n);
}

size_t UdpSocket::send_batch(const Outgoing* items, size_t count, tl::expected<size_t, NetError>* results) {
  // Datagrams handed to one system call at most (the kernel's own ceiling is higher); the arrays stay
  // on the stack.
  constexpr size_t kPerCall = 64;
  mmsghdr msgs[kPerCall];
  iovec iov[kPerCall];
  sockaddr_storage dest[kPerCall];
  size_t taken = 0;
  size_t i = 0;
  while (i < count) {
    // The run from i whose addresses this socket can express; the first it cannot ends the run and is
    // refused on its own, as send_to refuses it.
    size_t n = 0;
    for (; n < kPerCall && i + n < count; ++n) {
      const Outgoing& o = items[i + n];
      const socklen_t sl = to_sockaddr(o.to, family_, &dest[n]);
      if (sl == 0) break;
      iov[n] = iovec{const_cast<void*>(o.data), o.len};
      msgs[n] = mmsghdr{};
      msgs[n].msg_hdr.msg_name = &dest[n];
      msgs[n].msg_hdr.msg_namelen = sl;
      msgs[n].msg_hdr.msg_iov = &iov[n];
      msgs[n].msg_hdr.msg_iovlen = 1;
    }
    if (n == 0) {
      results[i++] = sys_error(EAFNOSUPPORT);
      continue;
    }
    int sent;
    do {
      sent = ::sendmmsg(fd_, msgs, static_cast<unsigned>(n), MSG_NOSIGNAL);
    } while (sent < 0 && errno == EINTR);
    // The call stops at the first datagram the system refuses and, when some went before it, keeps the
    // reason to itself: the refused one starts the next call, which then fails with its reason.
    if (sent <= 0) {
      results[i++] = last_error();
      continue;
    }
    for (size_t k = 0; k < static_cast<size_t>(sent); ++k) {
      results[i + k] = static_cast<size_t>(msgs[k].msg_len);
      if (msgs[k].msg_len == items[i + k].len) ++taken;
    }
    i += static_cast<size_t>(sent);
  }
  return taken;
}

tl::expected<size_t, NetError> UdpSocket::recv_from(void* buf, size_t cap, Addr* from) {
  sockaddr_storage ss{};
  socklen_t sl = sizeof ss;
  ssize_t n;
  do {
    n = ::recvfrom(fd_, buf, cap, 0, reinterpret_cast<sockaddr*>(&ss), &sl);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return last_error();
  if (from != nullptr) *from = from_sockaddr(reinterpret_cast<sockaddr*>(&ss));
  return static_cast<size_t>(n);
}

// ---- wake pair: an eventfd, whose counter gathers any number of wakes into one readable state

WakePair::~WakePair() { close_quietly(fd_); }

WakePair::WakePair(WakePair&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

WakePair& WakePair::operator=(WakePair&& other) noexcept {
  if (this != &other) {
    close_quietly(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

tl::expected<WakePair, NetError> WakePair::open() {
  int fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (fd < 0) return last_error();
  WakePair w;
  w.fd_ = fd;
  return w;
}

void WakePair::wake() const {
  uint64_t one = 1;
  // EAGAIN means the counter is at its ceiling: a wake is pending anyway.
  while (::write(fd_, &one, sizeof one) < 0 && errno == EINTR) {
  }
}

void WakePair::drain() const {
  uint64_t count;
  while (::read(fd_, &count, sizeof count) < 0 && errno == EINTR) {
  }
}

// ---- waiting

tl::expected<Readable, NetError> wait_readable(const UdpSocket& sock, const WakePair& wake, uint64_t timeout_us) {
  pollfd fds[2] = {{sock.native_handle(), POLLIN, 0}, {wake.native_handle(), POLLIN, 0}};
  timespec ts{static_cast<time_t>(timeout_us / 1'000'000), static_cast<long>(timeout_us % 1'000'000) * 1000};
  int n = ppoll(fds, 2, &ts, nullptr);
  if (n < 0) {
    if (errno == EINTR) return Readable{};
    return last_error();
  }
  Readable r;
  r.socket = (fds[0].revents & (POLLIN | POLLERR | POLLHUP)) != 0;
  r.wake = (fds[1].revents & POLLIN) != 0;
  return r;
}

// ---- interfaces and names

tl::expected<std::vector<InterfaceAddr>, NetError> interface_addresses() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return last_error();
  std::vector<InterfaceAddr> out;
  for (ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
    if (i->ifa_addr == nullptr) continue;
    if (i->ifa_addr->sa_family != AF_INET && i->ifa_addr->sa_family != AF_INET6) continue;
    InterfaceAddr e;
    e.name = i->ifa_name ? i->ifa_name : "";
    e.addr = from_sockaddr(i->ifa_addr);
    e.addr.port = 0;
    // Up as a network adapter is up: switched on and with a working link.
    e.up = (i->ifa_flags & IFF_UP) && (i->ifa_flags & IFF_RUNNING);
    e.loopback = (i->ifa_flags & IFF_LOOPBACK) != 0;
    out.push_back(std::move(e));
  }
  freeifaddrs(list);
  return out;
}

tl::expected<std::vector<Addr>, NetError> resolve(const char* host, uint16_t port, Family family) {
  if (host == nullptr || *host == 0) return tl::unexpected(NetError{NetError::Kind::resolver, EAI_NONAME});
  if (family != Family::v4 && family != Family::v6) return sys_error(EAFNOSUPPORT);
  addrinfo hints{};
  hints.ai_family = family == Family::v4 ? AF_INET : AF_INET6;
  hints.ai_socktype = SOCK_DGRAM;
  hints.ai_protocol = IPPROTO_UDP;
  addrinfo* res = nullptr;
  int rc = getaddrinfo(host, nullptr, &hints, &res);
  if (rc != 0) {
    if (rc == EAI_SYSTEM) return last_error();
    return tl::unexpected(NetError{NetError::Kind::resolver, rc});
  }
  std::vector<Addr> out;
  for (addrinfo* r = res; r != nullptr; r = r->ai_next) {
    Addr a = from_sockaddr(r->ai_addr);
    if (a.family != family) continue;
    a.port = port;
    out.push_back(a);
  }
  freeaddrinfo(res);
  if (out.empty()) return tl::unexpected(NetError{NetError::Kind::resolver, EAI_NONAME});
  return out;
}

tl::expected<void, NetError> startup() { return {}; }

}  // namespace quil::net
