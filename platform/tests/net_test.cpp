#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "in_ci.h"
#include "quil/platform/net.h"

using namespace quil::net;

namespace {

const Addr kLoop4 = Addr::v4(127, 0, 0, 1);

Addr loop_of(const UdpSocket& s) {
  auto local = s.local_address();
  EXPECT_TRUE(local);
  Addr a = s.family() == Family::v4 ? kLoop4 : *parse_ip("::1");
  a.port = local ? local->port : 0;
  return a;
}

// Waits for one datagram (the loopback delivers at once; the wait only guards against a slow host).
std::string receive(UdpSocket& s, WakePair& w, Addr* from) {
  auto ready = wait_readable(s, w, 5'000'000);
  EXPECT_TRUE(ready && ready->socket);
  char buf[2048];
  auto n = s.recv_from(buf, sizeof buf, from);
  EXPECT_TRUE(n) << (n ? "" : n.error().text());
  return n ? std::string(buf, *n) : std::string();
}

int sockopt(const UdpSocket& s, int name) {
  int v = 0;
  socklen_t len = sizeof v;
  getsockopt(s.native_handle(), SOL_SOCKET, name, &v, &len);
  return v;
}

long proc_number(const char* path) {
  long v = 0;
  std::ifstream(path) >> v;
  return v;
}

}  // namespace

TEST(IpText, ParsesAndFormatsNumericAddressesOnly) {
  struct Case {
    const char* in;
    Family family;
    const char* out;
  } cases[] = {
      {"192.0.2.1", Family::v4, "192.0.2.1"},
      {"64:ff9b::c633:6407", Family::v6, "64:ff9b::c633:6407"},
      {"64:FF9B:0:0:0:0:0:1", Family::v6, "64:ff9b::1"},
      {"::ffff:10.0.0.1", Family::v6, "::ffff:10.0.0.1"},
      {"", Family::none, ""},
      {"localhost", Family::none, ""},
      {"192.0.2.1:80", Family::none, ""},
      {" 192.0.2.1", Family::none, ""},
      {"64:ff9b::/96", Family::none, ""},
      {"1.2.3.4.5", Family::none, ""},
  };
  for (const auto& c : cases) {
    auto a = parse_ip(c.in);
    EXPECT_EQ(a ? a->family : Family::none, c.family) << c.in;
    if (a) {
      EXPECT_EQ(ip_text(*a), c.out) << c.in;
    }
  }
  Addr a = Addr::v4(198, 51, 100, 7, 9);
  EXPECT_EQ(Addr::v4(a.v4_net(), 9), a);
  EXPECT_EQ(ip_text(a), "198.51.100.7");
  EXPECT_TRUE(parse_ip("::ffff:1.2.3.4")->is_v4_mapped());
  EXPECT_FALSE(parse_ip("::1.2.3.4")->is_v4_mapped());
  // A zero byte does not end the text: what follows it still counts.
  EXPECT_FALSE(parse_ip(std::string_view("192.0.2.1\0.5", 11)));
  EXPECT_FALSE(parse_ip(std::string_view("::1\0", 4)));
}

TEST(Udp, Ipv4RoundTripOverLoopback) {
  auto a = UdpSocket::open(Family::v4);
  auto b = UdpSocket::open(Family::v4);
  auto w = WakePair::open();
  ASSERT_TRUE(a && b && w);
  Addr to_b = loop_of(*b);
  EXPECT_NE(to_b.port, 0);

  char buf[16];
  Addr from;
  auto empty = b->recv_from(buf, sizeof buf, &from);
  ASSERT_FALSE(empty);
  EXPECT_TRUE(empty.error().would_block());

  auto sent = a->send_to(to_b, "hello", 5);
  ASSERT_TRUE(sent);
  EXPECT_EQ(*sent, 5u);
  EXPECT_EQ(receive(*b, *w, &from), "hello");
  EXPECT_EQ(from, loop_of(*a));

  // A datagram longer than the buffer is cut, not spilled into the next receive.
  ASSERT_TRUE(a->send_to(to_b, "0123456789abcdefXYZ", 19));
  ASSERT_TRUE(wait_readable(*b, *w, 5'000'000)->socket);
  auto n = b->recv_from(buf, sizeof buf, &from);
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string(buf, *n), "0123456789abcdef");
  EXPECT_TRUE(b->recv_from(buf, sizeof buf, &from).error().would_block());
}

TEST(Udp, SocketBoundToLoopbackKeepsItsAddress) {
  auto server = UdpSocket::open_at(kLoop4);
  auto client = UdpSocket::open(Family::v4);
  auto w = WakePair::open();
  ASSERT_TRUE(server && client && w);
  auto local = server->local_address();
  ASSERT_TRUE(local);
  EXPECT_EQ(quil::net::ip_text(*local), "127.0.0.1");
  EXPECT_NE(local->port, 0);
  ASSERT_TRUE(client->send_to(*local, "ping", 4));
  Addr from;
  EXPECT_EQ(receive(*server, *w, &from), "ping");

  // The same port cannot be taken twice.
  auto again = UdpSocket::open_at(*local);
  ASSERT_FALSE(again);
  EXPECT_FALSE(again.error().would_block());
}

// A Debian system has IPv6 and its loopback unless it was switched off: under CI its absence fails
// these tests; elsewhere (a container without it) they skip with the reason.
TEST(Udp, DualStackSocketTalksToIpv4Peers) {
  auto v6 = UdpSocket::open(Family::v6);
  if (!v6 && v6.error().code == EAFNOSUPPORT) QUIL_COMPONENT_MISSING("this system has no IPv6");
  auto v4 = UdpSocket::open(Family::v4);
  auto w = WakePair::open();
  ASSERT_TRUE(v6 && v4 && w);
  EXPECT_EQ(v6->family(), Family::v6);
  Addr to_v6 = kLoop4;
  to_v6.port = v6->local_address()->port;

  ASSERT_TRUE(v4->send_to(to_v6, "ping", 4));
  Addr from;
  EXPECT_EQ(receive(*v6, *w, &from), "ping");
  EXPECT_TRUE(from.is_v4_mapped());
  EXPECT_EQ(ip_text(from), "::ffff:127.0.0.1");
  EXPECT_EQ(from.port, v4->local_address()->port);

  // Answering to a plain IPv4 address goes out as the mapped one.
  ASSERT_TRUE(v6->send_to(loop_of(*v4), "pong", 4));
  EXPECT_EQ(receive(*v4, *w, &from), "pong");
  EXPECT_EQ(from, (Addr{Family::v4, to_v6.port, {127, 0, 0, 1}}));
}

TEST(Udp, Ipv6RoundTripOverLoopback) {
  auto a = UdpSocket::open(Family::v6);
  if (!a && a.error().code == EAFNOSUPPORT) QUIL_COMPONENT_MISSING("this system has no IPv6");
  auto b = UdpSocket::open(Family::v6);
  auto w = WakePair::open();
  ASSERT_TRUE(a && b && w);
  auto sent = a->send_to(loop_of(*b), "six", 3);
  if (!sent && (sent.error().code == EADDRNOTAVAIL || sent.error().code == ENETUNREACH))
    QUIL_COMPONENT_MISSING("no IPv6 loopback here: " + sent.error().text());
  ASSERT_TRUE(sent);
  Addr from;
  EXPECT_EQ(receive(*b, *w, &from), "six");
  EXPECT_EQ(ip_text(from), "::1");
}

TEST(Udp, OpenAskedPortAndBuffersAndRefusals) {
  auto a = UdpSocket::open(Family::v4);
  ASSERT_TRUE(a);
  // The port asked for is the one bound: a second socket on it is refused with the system's reason.
  auto clash = UdpSocket::open(Family::v4, a->local_address()->port);
  ASSERT_FALSE(clash);
  EXPECT_EQ(clash.error().code, EADDRINUSE);
  EXPECT_FALSE(clash.error().text().empty());

  // Linux reports twice what was granted; the grant is the asked size or the system's ceiling.
  long want = UdpSocket::kBufferBytes;
  long rmax = proc_number("/proc/sys/net/core/rmem_max"), wmax = proc_number("/proc/sys/net/core/wmem_max");
  EXPECT_GE(sockopt(*a, SO_RCVBUF) / 2, std::min(want, rmax));
  EXPECT_GE(sockopt(*a, SO_SNDBUF) / 2, std::min(want, wmax));

  EXPECT_FALSE(UdpSocket::open(Family::none));
  Addr v6 = *parse_ip("::1");
  v6.port = 9;
  EXPECT_EQ(a->send_to(v6, "x", 1).error().code, EAFNOSUPPORT);
  EXPECT_EQ(a->send_to(Addr{}, "x", 1).error().code, EAFNOSUPPORT);
}

TEST(Udp, ConnectRevealsTheSourceAddress) {
  auto s = UdpSocket::open(Family::v4);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->local_address()->v4_net(), 0u);
  ASSERT_TRUE(s->connect(Addr::v4(127, 0, 0, 1, 9)));
  EXPECT_EQ(ip_text(*s->local_address()), "127.0.0.1");
}

// What a batch's datagram came to, in a form two outcomes can be compared by.
std::string outcome(const tl::expected<size_t, NetError>& r) {
  return r ? "took " + std::to_string(*r) : "refused: " + r.error().text();
}

TEST(UdpBatch, ArrivesWholeAndInOrderAtAnySize) {
  // Sizes around our per-call run of 64 and past the kernel's per-call ceiling of 1024.
  for (size_t count : {1u, 64u, 65u, 1100u}) {
    auto a = UdpSocket::open(Family::v4);
    auto b = UdpSocket::open(Family::v4);
    auto w = WakePair::open();
    ASSERT_TRUE(a && b && w);
    // Loopback drops what the receiving buffer cannot hold: the largest batch needs about 1.5 MB.
    if (count > 1000 && sockopt(*b, SO_RCVBUF) / 2 < 2'000'000) {
      // The socket forces the size it asks for when run as root; only without root does the
      // system's net.core.rmem_max cap it.
      ASSERT_NE(::geteuid(), 0u) << "root was not given the receive buffer the socket asked for";
      GTEST_SKIP() << "the receive buffer is capped by net.core.rmem_max without root";
    }
    std::vector<std::string> texts;
    for (size_t i = 0; i < count; ++i) texts.push_back("datagram " + std::to_string(i));
    std::vector<UdpSocket::Outgoing> items;
    for (const std::string& t : texts) items.push_back({loop_of(*b), t.data(), t.size()});
    std::vector<tl::expected<size_t, NetError>> results(count);
    EXPECT_EQ(a->send_batch(items.data(), count, results.data()), count);
    for (size_t i = 0; i < count; ++i) EXPECT_EQ(outcome(results[i]), outcome(texts[i].size())) << i;
    Addr from;
    for (size_t i = 0; i < count; ++i) ASSERT_EQ(receive(*b, *w, &from), texts[i]) << "of " << count;
    char buf[64];
    EXPECT_TRUE(b->recv_from(buf, sizeof buf, &from).error().would_block());
  }
}

TEST(UdpBatch, RefusedDatagramsFailAloneAsSingleSendsDo) {
  auto a = UdpSocket::open(Family::v4);
  auto b = UdpSocket::open(Family::v4);
  auto w = WakePair::open();
  ASSERT_TRUE(a && b && w);
  const Addr to_b = loop_of(*b);
  Addr v6 = *parse_ip("::1");
  v6.port = to_b.port;
  const std::string too_long(70'000, 'x');  // past the largest UDP datagram: the kernel refuses it
  const UdpSocket::Outgoing items[] = {
      {to_b, "first", 5},    {to_b, too_long.data(), too_long.size()},
      {to_b, "second", 6},   {v6, "no v6 here", 10},  // refused before the system is asked
      {to_b, "third", 5},    {Addr{}, "nowhere", 7},
      {to_b, too_long.data(), too_long.size()},      {to_b, "fourth", 6},
  };
  constexpr size_t kCount = std::size(items);

  std::vector<std::string> single, single_arrived;
  for (const auto& item : items) single.push_back(outcome(a->send_to(item.to, item.data, item.len)));
  Addr from;
  for (int i = 0; i < 4; ++i) single_arrived.push_back(receive(*b, *w, &from));

  std::vector<tl::expected<size_t, NetError>> results(kCount);
  EXPECT_EQ(a->send_batch(items, kCount, results.data()), 4u);
  for (size_t i = 0; i < kCount; ++i) EXPECT_EQ(outcome(results[i]), single[i]) << i;
  EXPECT_EQ(results[1].error().code, EMSGSIZE);
  EXPECT_EQ(results[3].error().code, EAFNOSUPPORT);
  std::vector<std::string> arrived;
  for (int i = 0; i < 4; ++i) arrived.push_back(receive(*b, *w, &from));
  EXPECT_EQ(arrived, single_arrived);
  EXPECT_EQ(arrived, (std::vector<std::string>{"first", "second", "third", "fourth"}));
  char buf[64];
  EXPECT_TRUE(b->recv_from(buf, sizeof buf, &from).error().would_block());

  // Nothing to send is no call at all.
  EXPECT_EQ(a->send_batch(items, 0, results.data()), 0u);
}

TEST(Wake, ManyWakesMakeOneReadableStateUntilDrained) {
  auto s = UdpSocket::open(Family::v4);
  auto w = WakePair::open();
  ASSERT_TRUE(s && w);
  auto idle = wait_readable(*s, *w, 0);
  ASSERT_TRUE(idle);
  EXPECT_FALSE(idle->socket || idle->wake);

  for (int i = 0; i < 10; i++) w->wake();
  auto r = wait_readable(*s, *w, 0);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->wake);
  EXPECT_FALSE(r->socket);
  w->drain();
  EXPECT_FALSE(wait_readable(*s, *w, 0)->wake);
}

TEST(Wake, AnotherThreadEndsALongWait) {
  auto s = UdpSocket::open(Family::v4);
  auto w = WakePair::open();
  ASSERT_TRUE(s && w);
  std::thread waker([&] { w->wake(); });
  // Without the wake this would wait an hour; the test's time-out would catch a lost wake.
  auto r = wait_readable(*s, *w, 3'600'000'000ull);
  waker.join();
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->wake);
}

TEST(Resolve, NumericAndLocalNamesGiveAddressesOfTheAskedFamily) {
  auto lit = resolve("192.0.2.1", 21700, Family::v4);
  ASSERT_TRUE(lit);
  ASSERT_EQ(lit->size(), 1u);
  EXPECT_EQ((*lit)[0], Addr::v4(192, 0, 2, 1, 21700));

  auto local = resolve("localhost", 9, Family::v4);
  ASSERT_TRUE(local) << local.error().text();
  EXPECT_EQ(ip_text(local->front()), "127.0.0.1");
  EXPECT_EQ(local->front().port, 9);

  auto six = resolve("64:ff9b::1", 0, Family::v6);
  ASSERT_TRUE(six);
  EXPECT_EQ(ip_text(six->front()), "64:ff9b::1");

  // An IPv4 answer is never dressed up as IPv6, nor the other way round.
  EXPECT_FALSE(resolve("192.0.2.1", 0, Family::v6));
  EXPECT_FALSE(resolve("64:ff9b::1", 0, Family::v4));
  auto none = resolve("", 0, Family::v4);
  ASSERT_FALSE(none);
  EXPECT_FALSE(none.error().text().empty());
}
