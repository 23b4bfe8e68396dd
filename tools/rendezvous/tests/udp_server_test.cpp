// The server on real loopback sockets, and the quil-rendezvous program as a process of its own.
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "client.h"
#include "quil/rendezvous/udp_server.h"

using namespace quil::rendezvous;
using namespace rvtest;
using quil::net::Family;
using quil::net::UdpSocket;
using quil::net::WakePair;

extern char** environ;

namespace {

// A loopback socket of a test peer.
struct Peer {
  UdpSocket sock;
  WakePair wake;
  Addr addr;

  Peer() {
    auto s = UdpSocket::open_at(Addr::v4(127, 0, 0, 1, 0));
    auto w = WakePair::open();
    EXPECT_TRUE(s && w);
    sock = std::move(*s);
    wake = std::move(*w);
    addr = *sock.local_address();
  }
  void send(const Bytes& d, const Addr& to) { ASSERT_TRUE(sock.send_to(to, d.data(), d.size())); }
  // The next datagram of `type` within five seconds (others are skipped); empty when none came.
  Bytes receive(uint8_t type, Addr* from = nullptr) {
    for (int i = 0; i < 50; ++i) {
      auto ready = quil::net::wait_readable(sock, wake, 100'000);
      if (!ready || !ready->socket) continue;
      uint8_t buf[2048];
      Addr src;
      auto n = sock.recv_from(buf, sizeof buf, &src);
      if (n && *n > 0 && buf[0] == type) {
        if (from) *from = src;
        return Bytes(buf, buf + *n);
      }
    }
    return {};
  }
};

}  // namespace

TEST(UdpServer, RegistersLooksUpAndRelaysOverLoopback) {
  auto started = UdpServer::start(Addr::v4(127, 0, 0, 1, 0), ServerConfig{});
  ASSERT_TRUE(started) << started.error();
  UdpServer& server = **started;
  const Addr at = server.address();
  ASSERT_NE(at.port, 0);
  EXPECT_EQ(server.server().relay_address(), at);

  Peer host_peer, viewer;
  TestHost host(1, host_peer.addr);
  host_peer.send(host.hello(), at);
  Bytes c = host_peer.receive(rv::kChallenge);
  ASSERT_TRUE(rv::parse_challenge(c.data(), c.size(), host.token));
  host_peer.send(host.registration(), at);
  Bytes r = host_peer.receive(rv::kRegistered);
  rv::Registered ok;
  ASSERT_TRUE(rv::parse_registered(r.data(), r.size(), &ok));
  EXPECT_EQ(ok.seen, host_peer.addr);

  const uint64_t conn = 0x0123456789abcdef;
  const uint8_t viewer_key[32] = {2};
  viewer.send(lookup(conn, ok.id, viewer_key, 0), at);
  Bytes a = viewer.receive(rv::kLookupAnswer);
  rv::LookupAnswer ans;
  ASSERT_TRUE(rv::parse_lookup_answer(a.data(), a.size(), &ans));
  ASSERT_EQ(ans.status, 0);
  EXPECT_EQ(ans.candidates.a[0], host_peer.addr);
  EXPECT_EQ(ans.relay, at);
  Bytes nb = host_peer.receive(rv::kViewerNotice);
  rv::ViewerNotice notice;
  ASSERT_TRUE(rv::parse_viewer_notice(nb.data(), nb.size(), &notice));
  EXPECT_EQ(notice.candidates.a[0], viewer.addr);

  // Each side probes, takes its cookie and probes again with it.
  for (auto [peer, role, ticket] : {std::tuple{&viewer, rv::kRoleViewer, ans.ticket},
                                    std::tuple{&host_peer, rv::kRoleHost, notice.ticket}}) {
    peer->send(relay_probe(conn, role, ticket), at);
    Bytes first = peer->receive(kvx::kDgRelayAnswer);
    uint8_t cookie[16];
    ASSERT_TRUE(rv::relay_answer_cookie(first.data(), first.size(), cookie));
    peer->send(relay_probe(conn, role, ticket, cookie), at);
    ASSERT_FALSE(peer->receive(kvx::kDgRelayAnswer).empty());
  }
  EXPECT_EQ(server.server().relay_bindings(), 1u);
  const Bytes p = session_packet(conn, 1, 700);
  host_peer.send(p, at);
  Addr from;
  EXPECT_EQ(viewer.receive(kvx::kDgSession, &from), p);
  EXPECT_EQ(from, at);
  viewer.send(p, at);
  EXPECT_EQ(host_peer.receive(kvx::kDgSession), p);
  server.stop();
}

TEST(UdpServer, ATestClockHoldsImpairedDatagramsUntilItMoves) {
  quil::TestClock clock;
  ServerConfig cfg;
  cfg.impair[static_cast<int>(Path::out)].delay_us = 200'000;
  auto started = UdpServer::start(Addr::v4(127, 0, 0, 1, 0), cfg, &clock);
  ASSERT_TRUE(started) << started.error();
  Peer peer;
  TestHost host(3, peer.addr);
  peer.send(host.hello(), (*started)->address());
  auto ready = quil::net::wait_readable(peer.sock, peer.wake, 300'000);
  EXPECT_TRUE(ready && !ready->socket) << "the answer waits for the test clock";
  clock.advance_ms(200);
  (*started)->poke();
  EXPECT_FALSE(peer.receive(rv::kChallenge).empty());
}

TEST(Program, PrintsItsPortAndAnswersUntilTerminated) {
  int out[2];
  ASSERT_EQ(pipe(out), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  char prog[] = QUIL_RENDEZVOUS_PROGRAM;
  char port_flag[] = "--port", zero[] = "0", quiet_flag[] = "--log", devnull[] = "/dev/null";
  char* argv[] = {prog, port_flag, zero, quiet_flag, devnull, nullptr};
  pid_t pid;
  ASSERT_EQ(posix_spawn(&pid, prog, &actions, nullptr, argv, environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);

  FILE* from_child = fdopen(out[0], "r");
  ASSERT_NE(from_child, nullptr);
  char line[128] = {};
  ASSERT_NE(std::fgets(line, sizeof line, from_child), nullptr);
  unsigned port = 0;
  ASSERT_EQ(std::sscanf(line, "listening on 127.0.0.1:%u", &port), 1) << line;
  ASSERT_NE(port, 0u);

  Peer peer;
  TestHost host(2, peer.addr);
  peer.send(host.hello(), Addr::v4(127, 0, 0, 1, static_cast<uint16_t>(port)));
  EXPECT_FALSE(peer.receive(rv::kChallenge).empty());

  kill(pid, SIGTERM);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  std::fclose(from_child);
}
