// End to end on loopback: quil-rendezvous relays a session between a host and a viewer endpoint; the
// host offers a large file and a folder of many small files, the viewer saves them, and what lands
// on disk has the same SHA-256 as what was offered, on a clean path and with 1 % loss each way.
// Cancelling mid-file leaves no ".part"; a file cut short while it is sent ends the save with -3.
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <fstream>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "eventually.h"
#include "harness.h"
#include "rendezvous.h"
#include "relay_side.h"
#include "rendezvous_program.h"

namespace {

namespace fs = std::filesystem;

#ifdef QUIL_E2E_SMALL
constexpr size_t kLargeFile = 8u << 20;
constexpr int kSmallFiles = 300;
#else
constexpr size_t kLargeFile = 64u << 20;
constexpr int kSmallFiles = 2000;
#endif

struct Side : quil_e2e::RelaySide<Side> {
  std::vector<uint32_t> offers;
  // The save's end: state 1 or a negative code, and the path.
  bool saved = false;
  int32_t save_state = 0;
  std::string save_path;
  uint64_t save_done = 0;
  std::function<void(uint64_t)> on_copying;  // once, at the first progress while copying

  Side(uint32_t role, uint16_t rv_port, const char* password) {
    wait_seconds = 60;
    EndpointConfig cfg = config(role, rv_port, password, role == 1 ? "fx-host" : "fx-viewer");
    cfg.on_offer = [](void* u, const TransferOffer* o) {
      static_cast<Side*>(u)->note([&](Side& s) { s.offers.push_back(o->offer); });
    };
    create(cfg);
  }
  ~Side() { destroy(); }
  static void progress(void* arg, uint32_t, uint64_t done, uint64_t, int32_t state, const char* path) {
    auto* s = static_cast<Side*>(arg);
    if (state == 0) {
      std::function<void(uint64_t)> f;
      {
        std::lock_guard<std::mutex> l(s->m);
        f.swap(s->on_copying);
      }
      if (f) f(done);
      return;
    }
    s->note([&](Side& me) {
      me.saved = true;
      me.save_state = state;
      me.save_path = path ? path : "";
      me.save_done = done;
    });
  }
};

int no_local_addresses(uint32_t*, int) { return 0; }

std::string sha256_file(const std::string& path) {
  crypto_hash_sha256_state st;
  crypto_hash_sha256_init(&st);
  std::ifstream in(path, std::ios::binary);
  std::vector<char> buf(1 << 20);
  while (in) {
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    crypto_hash_sha256_update(&st, reinterpret_cast<unsigned char*>(buf.data()), static_cast<size_t>(in.gcount()));
  }
  unsigned char out[32];
  crypto_hash_sha256_final(&st, out);
  char hex[65];
  for (int i = 0; i < 32; ++i) std::snprintf(hex + 2 * i, 3, "%02x", out[i]);
  return hex;
}

void write_random(const std::string& path, size_t n, uint32_t seed) {
  std::mt19937_64 g(seed);
  std::vector<uint64_t> words((n + 7) / 8);
  for (uint64_t& w : words) w = g();
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(words.data()), static_cast<std::streamsize>(n));
}

// Every file below root by relative path, with its SHA-256.
std::map<std::string, std::string> sums(const std::string& root) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root))
    if (e.is_regular_file()) out[fs::relative(e.path(), root).string()] = sha256_file(e.path().string());
  return out;
}

class TransferRelay : public ::testing::TestWithParam<const char*> {};

struct Session {
  quil_e2e::RendezvousProgram rv;
  std::unique_ptr<Side> host, viewer;

  // The relay's own rate cap (20 Mbit/s by default) is lifted: the engine's pacing is under test.
  explicit Session(std::vector<std::string> impair) : rv(with_no_cap(std::move(impair))) {
    kvx::rv_set_local_address_source(no_local_addresses);
    setenv("KORVEX_RV_KA_MS", "100", 0);  // idle endpoints look at their timers often: the host registers at once
    if (rv.port() == 0) return;
    host = std::make_unique<Side>(1, rv.port(), "correct horse");
    viewer = std::make_unique<Side>(2, rv.port(), nullptr);
  }
  static std::vector<std::string> with_no_cap(std::vector<std::string> args) {
    args.insert(args.end(), {"--relay-rate", "0"});
    return args;
  }
  ~Session() {
    viewer.reset();
    host.reset();
    kvx::rv_set_local_address_source(nullptr);
  }
  ::testing::AssertionResult connect() {
    if (rv.port() == 0) return ::testing::AssertionFailure() << "quil-rendezvous did not start";
    std::string id;
    if (!host->wait([&](Side& s) { return !(id = s.first_status(KVX_STATUS_REGISTERED)).empty(); }))
      return ::testing::AssertionFailure() << "host not registered";
    unsigned a = 0, b = 0, c = 0;
    if (std::sscanf(id.c_str(), "%u %u %u", &a, &b, &c) != 3) return ::testing::AssertionFailure() << id;
    ConnectRequest req{};
    req.address = a * 1'000'000ull + b * 1000 + c;
    req.password = "correct horse";
    if (ep_connect(viewer->ep, &req) != 0) return ::testing::AssertionFailure() << "connect refused";
    if (!viewer->wait([](Side& s) { return s.up > 0; }) || !host->wait([](Side& s) { return s.up > 0; }))
      return ::testing::AssertionFailure() << "no session";
    // Each side says it takes files.
    (void)quil::testing::eventually([&] { return ep_fx_ready(host->ep) && ep_fx_ready(viewer->ep); }, 10000);
    if (!ep_fx_ready(host->ep)) return ::testing::AssertionFailure() << "the viewer takes no files";
    return ::testing::AssertionSuccess();
  }
  // Offers the paths and waits for the viewer to hear of the offer; its number, or 0.
  uint32_t offer(const std::vector<std::string>& paths) {
    std::vector<TransferItemSpec> specs;
    for (const std::string& p : paths) {
      TransferItemSpec s{};
      s.kind = fs::is_directory(p) ? 1 : 0;
      s.path = p.c_str();
      s.size = s.kind == 0 ? fs::file_size(p) : 0;
      specs.push_back(s);
    }
    const uint32_t n = ep_fx_set_items(host->ep, specs.data(), static_cast<int32_t>(specs.size()));
    if (n == 0 || ep_fx_announce(host->ep, n, 1, "", 0, 0) != 0) return 0;
    if (!viewer->wait([&](Side& s) { return std::find(s.offers.begin(), s.offers.end(), n) != s.offers.end(); }))
      return 0;
    return n;
  }
  int save(uint32_t offer, const std::string& folder, int seconds = 240) {
    viewer->note([](Side& s) { s.saved = false; });
    const int key = ep_fx_start_save(viewer->ep, offer, folder.c_str(), Side::progress, viewer.get());
    if (key <= 0) return key;
    if (!viewer->wait([](Side& s) { return s.saved; }, seconds)) return -999;
    return viewer->save_state;
  }
};

TEST_P(TransferRelay, ALargeFileAndManySmallOnesArriveWhole) {
  const double loss = std::atof(GetParam());
  std::vector<std::string> impair;
  if (loss > 0) {
    const std::string l = "loss=" + std::string(GetParam());
    impair = {"--impair", "h2v:" + l, "--impair", "v2h:" + l, "--seed", "11"};
  }
  Session s(impair);
  ASSERT_TRUE(s.connect());
  const std::string src = kvxtest::temp_dir(), dst = kvxtest::temp_dir();
  write_random(src + "/large.bin", kLargeFile, 1);
  fs::create_directories(src + "/many/deeper");
  for (int i = 0; i < kSmallFiles; ++i)
    write_random(src + (i % 10 == 0 ? "/many/deeper/f" : "/many/f") + std::to_string(i), 100 + (i * 37) % 20'000, i);

  const uint32_t n = s.offer({src + "/large.bin", src + "/many"});
  ASSERT_NE(n, 0u);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(s.save(n, dst), 1);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("saved %zu MiB and %d small files in %.2f s at %s loss\n", kLargeFile >> 20, kSmallFiles, seconds, GetParam());
  EXPECT_EQ(s.viewer->save_path, dst + "/large.bin");
  EXPECT_EQ(sums(dst), sums(src));
  fs::remove_all(src);
  fs::remove_all(dst);
}

INSTANTIATE_TEST_SUITE_P(Loss, TransferRelay, ::testing::Values("0", "0.01"));

TEST(TransferRelayEnds, CancelLeavesNoPartAndACutFileEndsWithChanged) {
  Session s({});
  ASSERT_TRUE(s.connect());
  const std::string src = kvxtest::temp_dir();
  write_random(src + "/big.bin", kLargeFile, 2);
  const uint32_t n = s.offer({src + "/big.bin"});
  ASSERT_NE(n, 0u);

  // Cancelled while the file is on its way.
  const std::string dst1 = kvxtest::temp_dir();
  int key = 0;
  s.viewer->on_copying = [&](uint64_t) { ep_fx_cancel_save(s.viewer->ep, key); };
  s.viewer->note([](Side& v) { v.saved = false; });
  key = ep_fx_start_save(s.viewer->ep, n, dst1.c_str(), Side::progress, s.viewer.get());
  ASSERT_GT(key, 0);
  ASSERT_TRUE(s.viewer->wait([](Side& v) { return v.saved; }));
  EXPECT_EQ(s.viewer->save_state, -6);
  EXPECT_TRUE(fs::is_empty(dst1));

  // Cut short on the host while it is sent.
  const std::string dst2 = kvxtest::temp_dir();
  s.viewer->on_copying = [&](uint64_t) { truncate((src + "/big.bin").c_str(), 100'000); };
  EXPECT_EQ(s.save(n, dst2), -3);
  EXPECT_TRUE(fs::is_empty(dst2));
  fs::remove_all(src);
  fs::remove_all(dst1);
  fs::remove_all(dst2);
}

}  // namespace
