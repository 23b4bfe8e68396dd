// The presence question on a network that has only IPv6: a network namespace made for the test, whose
// loopback keeps ::1 and the NAT64 address of 127.0.0.1 (64:ff9b::7f00:1) but no IPv4 address, whose
// resolver (/etc/netns/<ns>/resolv.conf) names the DNS64 stand-in of tools/dns64 on ::1, and a presence
// server listening on the synthesized address. The test runs itself again inside the namespace.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include "in_ci.h"
#include "quil/desktop/engine/presence.h"
#include "quil/tools/dns64.h"

namespace quil::desktop {
namespace {

using namespace std::chrono_literals;

constexpr const char* kInner = "QUIL_NAT64_INNER";

int run(const std::string& cmd) { return std::system(cmd.c_str()); }

void inside_the_namespace() {
  ASSERT_EQ(run("ip link set lo up"), 0);
  ASSERT_EQ(run("ip addr del 127.0.0.1/8 dev lo"), 0);
  ASSERT_EQ(run("ip -6 addr add 64:ff9b::7f00:1/128 dev lo nodad"), 0);

  std::atomic<bool> stop{false};
  net::Addr dns_at = *net::parse_ip("::1");
  dns_at.port = 53;
  auto dns = net::UdpSocket::open_at(dns_at);
  ASSERT_TRUE(dns) << dns.error().text();
  const std::array<uint8_t, 12> prefix = {0, 0x64, 0xff, 0x9b};
  std::thread dns_thread([&] { tools::dns64_serve(*dns, prefix, stop); });

  auto server = net::UdpSocket::open_at(*net::parse_ip("64:ff9b::7f00:1"));
  ASSERT_TRUE(server) << server.error().text();
  const uint16_t port = server->local_address()->port;
  std::vector<net::Addr> peers;
  std::thread server_thread([&] {
    auto wake = net::WakePair::open();
    while (!stop) {
      auto r = net::wait_readable(*server, *wake, 20'000);
      if (!r || !r->socket) continue;
      uint8_t buf[1200];
      net::Addr from;
      auto n = server->recv_from(buf, sizeof buf, &from);
      if (!n || *n < 12 || buf[0] != 0x9B) continue;
      peers.push_back(from);
      const size_t ticket = buf[9] | (buf[10] << 8);
      const uint8_t count = buf[11 + ticket];
      std::vector<uint8_t> out = {0x9C};
      out.insert(out.end(), buf + 1, buf + 9);
      out.insert(out.end(), {0, count});
      for (uint8_t i = 0; i < count; ++i) out.insert(out.end(), {1, 7, 0});
      (void)server->send_to(from, out.data(), out.size());
    }
  });

  const net::Addr v4 = net::Addr::v4(127, 0, 0, 1, port);
  auto route = view_nat64_discover(v4);
  ASSERT_TRUE(route) << route.error();
  EXPECT_EQ(net::ip_text(route->to), "64:ff9b::7f00:1");
  EXPECT_EQ(route->to.port, port);

  std::vector<PresenceTarget> targets = {PresenceTarget{std::nullopt, 123456789}};
  auto found = presence_lookup("127.0.0.1", port, std::vector<uint8_t>{1, 2}, targets, 800ms);
  stop = true;
  server_thread.join();
  dns_thread.join();
  ASSERT_TRUE(found) << found.error();
  ASSERT_EQ(found->size(), 1u);
  EXPECT_TRUE((*found)[0].online);
  EXPECT_GE((*found)[0].rtt_ms.value_or(0), 7u);
  ASSERT_FALSE(peers.empty());
  EXPECT_EQ(peers.back().family, net::Family::v6);
  EXPECT_FALSE(peers.back().is_v4_mapped());
}

TEST(Nat64Namespace, PresenceGoesToTheSynthesizedAddress) {
  if (std::getenv(kInner)) return inside_the_namespace();
  if (geteuid() != 0) QUIL_COMPONENT_MISSING("a network namespace needs root");
  const std::string ns = "quil-nat64-" + std::to_string(getpid());
  if (run("ip netns add " + ns + " 2>/dev/null") != 0) QUIL_COMPONENT_MISSING("ip netns add failed");
  const std::filesystem::path etc = "/etc/netns/" + ns;
  struct Cleanup {
    std::string ns;
    std::filesystem::path etc;
    ~Cleanup() {
      run("ip netns del " + ns + " 2>/dev/null");
      std::error_code ec;
      std::filesystem::remove_all(etc, ec);
    }
  } cleanup{ns, etc};
  std::filesystem::create_directories(etc);
  std::ofstream(etc / "resolv.conf") << "nameserver ::1\noptions timeout:1 attempts:2\n";
  char self[4096] = {};
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  ASSERT_GT(n, 0);
  const std::string cmd = "timeout 60 ip netns exec " + ns + " env " + kInner + "=1 " + std::string(self, size_t(n)) +
                          " --gtest_filter=Nat64Namespace.* 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[512];
  while (size_t got = fread(buf, 1, sizeof buf, p)) out.append(buf, got);
  const int status = pclose(p);
  EXPECT_EQ(status, 0) << out;
  EXPECT_NE(out.find("[  PASSED  ] 1 test"), std::string::npos) << out;
}

}  // namespace
}  // namespace quil::desktop
