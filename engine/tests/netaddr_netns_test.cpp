// The interface list, the IPv4 reachability check and NAT64 discovery, each against a network the
// test builds itself: a thread enters fresh network and mount namespaces, creates interfaces
// with known addresses and puts its own /etc/hosts and /etc/resolv.conf in place. The machine's own
// network is never touched. Needs the right to make namespaces (root); skips itself otherwise.
#include <gtest/gtest.h>

#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <thread>

#include "netaddr.h"

using namespace kvx;
using quil::net::ip_text;

namespace {

namespace fs = std::filesystem;

bool sh(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0; }

// A link of our own (a veth pair, which every kernel has): `up` switches it on, `carrier` switches
// on its other end so that it carries traffic.
bool add_link(const std::string& name, bool up, bool carrier) {
  return sh("ip link add " + name + " type veth peer name " + name + "p") &&
         (!carrier || sh("ip link set " + name + "p up")) && (!up || sh("ip link set " + name + " up"));
}

void write_text(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::trunc) << text; }

// A private network on a thread of its own. run() gives the reason when it cannot be made.
class PrivateNetwork {
public:
  PrivateNetwork() {
    char tmpl[] = "/tmp/quil-netns-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) return;
    dir_ = tmpl;
    write_text(dir_ / "hosts", "127.0.0.1 localhost\n");
    // DNS questions go to the namespace's own loopback and are refused at once, so a name missing
    // from hosts fails fast.
    write_text(dir_ / "resolv.conf", "nameserver 127.0.0.1\noptions timeout:1 attempts:1\n");
  }
  ~PrivateNetwork() {
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  void set_hosts(const std::string& lines) { write_text(dir_ / "hosts", "127.0.0.1 localhost\n" + lines); }

  std::string run(const std::function<void()>& body) {
    std::string reason;
    std::thread t([&] { reason = enter(body); });
    t.join();
    return reason;
  }

private:
  std::string enter(const std::function<void()>& body) {
    if (dir_.empty()) return "no temporary folder";
    if (unshare(CLONE_NEWNET | CLONE_NEWNS) != 0)
      return std::string("cannot make network namespaces here: ") + std::strerror(errno);
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
      return std::string("cannot make the mounts private: ") + std::strerror(errno);
    for (const char* f : {"hosts", "resolv.conf"}) {
      std::string target = std::string("/etc/") + f;
      if (mount((dir_ / f).c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0)
        return "cannot cover " + target + ": " + std::strerror(errno);
    }
    if (!sh("ip link set lo up")) return "the ip command does not work here";
    body();
    return "";
  }

  fs::path dir_;
};

std::set<std::string> texts(const uint32_t* addrs, int n) {
  std::set<std::string> out;
  for (int i = 0; i < n; i++) out.insert(ip_text(Addr::v4(addrs[i])));
  return out;
}

}  // namespace

TEST(NetAddrNetns, LocalAddressesAreTheUpOnesWithoutLoopback) {
  PrivateNetwork net;
  std::string skip = net.run([] {
    uint32_t addrs[16];
    EXPECT_EQ(net_local_addresses(addrs, 16), 0) << "only loopback so far";

    ASSERT_TRUE(add_link("q0", true, true));
    ASSERT_TRUE(add_link("q1", false, true));
    ASSERT_TRUE(add_link("q2", true, true));
    ASSERT_TRUE(add_link("q3", true, false));
    for (const char* cmd : {"ip addr add 10.1.0.1/24 dev q0", "ip addr add 10.1.0.2/24 dev q0",
                            "ip addr add 10.1.0.3/24 dev q0", "ip addr add 10.1.0.4/24 dev q0",
                            "ip addr add 10.1.0.5/24 dev q0", "ip addr add 127.5.0.1/8 dev q0",
                            "ip addr add fd00:1::1/64 dev q0 nodad", "ip addr add 10.2.0.1/24 dev q2",
                            "ip addr add 10.2.0.2/24 dev q2", "ip addr add 10.2.0.3/24 dev q2",
                            "ip addr add 10.9.0.1/24 dev q1", "ip addr add 10.8.0.1/24 dev q3"})
      ASSERT_TRUE(sh(cmd)) << cmd;

    const std::set<std::string> up = {"10.1.0.1", "10.1.0.2", "10.1.0.3", "10.1.0.4",
                                      "10.1.0.5", "10.2.0.1", "10.2.0.2", "10.2.0.3"};
    int n = net_local_addresses(addrs, 16);
    EXPECT_EQ(texts(addrs, n), up);
    EXPECT_EQ(n, 8);

    n = net_local_addresses(addrs, 6);
    EXPECT_EQ(n, 6);
    auto some = texts(addrs, n);
    EXPECT_EQ(some.size(), 6u);
    EXPECT_TRUE(std::includes(up.begin(), up.end(), some.begin(), some.end()));

    // The platform's list itself: every address with the state of its interface.
    auto list = quil::net::interface_addresses();
    ASSERT_TRUE(list);
    int seen = 0;
    for (const auto& e : *list) {
      if (e.name == "lo") {
        EXPECT_TRUE(e.loopback && e.up);
        seen |= 1;
      } else if (e.name == "q0") {
        EXPECT_TRUE(!e.loopback && e.up);
        seen |= e.addr.family == quil::net::Family::v6 && ip_text(e.addr) == "fd00:1::1" ? 8 : 2;
      } else if (e.name == "q1" || e.name == "q3") {
        EXPECT_FALSE(e.up) << e.name;
        seen |= 4;
      }
    }
    EXPECT_EQ(seen, 15);
  });
  if (!skip.empty()) GTEST_SKIP() << skip;
}

TEST(NetAddrNetns, Ipv4ReachableNeedsARoutableSource) {
  PrivateNetwork net;
  std::string skip = net.run([] {
    ASSERT_TRUE(add_link("q0", true, true));
    ASSERT_TRUE(sh("ip addr add 10.1.0.1/24 dev q0"));
    EXPECT_EQ(net_ipv4_reachable(Addr::v4(10, 1, 0, 200, 21700)), 1) << "on the link";
    EXPECT_EQ(net_ipv4_reachable(Addr::v4(192, 0, 2, 1, 21700)), 0) << "no route at all";

    // A route whose only source is a link-local address does not count.
    for (const char* cmd : {"ip addr add 169.254.7.7/16 dev q0", "ip route add default dev q0 src 169.254.7.7"})
      ASSERT_TRUE(sh(cmd)) << cmd;
    EXPECT_EQ(net_ipv4_reachable(Addr::v4(192, 0, 2, 1, 21700)), 0) << "link-local source";

    ASSERT_TRUE(sh("ip route replace default dev q0 src 10.1.0.1"));
    EXPECT_EQ(net_ipv4_reachable(Addr::v4(192, 0, 2, 1, 21700)), 1);
  });
  if (!skip.empty()) GTEST_SKIP() << skip;
}

TEST(NetAddrNetns, Nat64DiscoveryFromIpv4onlyArpa) {
  struct Case {
    const char* hosts;
    int len;
    const char* prefix;
  } cases[] = {
      {"64:ff9b::c000:aa ipv4only.arpa\n64:ff9b::c000:ab ipv4only.arpa\n", 96, "64:ff9b::"},
      // Only the second well-known address answers, under a /64.
      {"2001:db8:1:2:c0:0:ab00:0 ipv4only.arpa\n", 64, "2001:db8:1:2::"},
      // An answer that embeds nothing is passed over.
      {"2001:db8::1 ipv4only.arpa\n2001:db8:122:344::c000:aa ipv4only.arpa\n", 96, "2001:db8:122:344::"},
      {"::ffff:192.0.0.170 ipv4only.arpa\n", 0, "::"},
      {"", 0, "::"},
  };
  PrivateNetwork net;
  for (const auto& c : cases) {
    net.set_hosts(c.hosts);
    std::string skip = net.run([&] {
      Nat64Prefix p;
      p.len = 7;
      EXPECT_EQ(nat64_discover(&p), c.len) << c.hosts;
      EXPECT_EQ(p.len, c.len) << c.hosts;
      EXPECT_EQ(ip_text(Addr::v6(p.addr)), c.prefix) << c.hosts;
    });
    if (!skip.empty()) GTEST_SKIP() << skip;
  }
}
