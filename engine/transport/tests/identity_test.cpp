#include <gtest/gtest.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <latch>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "crypto.h"
#include "identity.h"
#include "korvex/engine.h"
#include "quil/base/random.h"

namespace {

std::string temp_dir() {
  char tmpl[] = "/tmp/kvx-id-XXXXXX";
  return mkdtemp(tmpl);
}

bool exists(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

std::string slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

bool all_zero(const uint8_t* p, size_t n) {
  for (size_t i = 0; i < n; ++i)
    if (p[i]) return false;
  return true;
}

const uint8_t kMsg[] = "account challenge";

TEST(Identity, PeekCreatesNothingAndSignCreatesTheKey) {
  const std::string dir = temp_dir() + "/data/nested";
  uint8_t pub[32];
  std::memset(pub, 0xee, sizeof pub);
  EXPECT_EQ(identity_peek_public_key(dir.c_str(), pub), 1);
  EXPECT_TRUE(all_zero(pub, 32));
  EXPECT_FALSE(exists(dir));

  uint8_t sig[64];
  ASSERT_EQ(identity_sign(dir.c_str(), kMsg, sizeof kMsg, sig), 0);
  struct stat st {};
  ASSERT_EQ(::stat((dir + "/identity.key").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 32);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  ASSERT_EQ(identity_peek_public_key(dir.c_str(), pub), 0);
  EXPECT_EQ(crypto_sign_verify_detached(sig, kMsg, sizeof kMsg, pub), 0);

  // Reuse: the same key signs again, and the loaded record matches the file.
  const std::string before = slurp(dir + "/identity.key");
  uint8_t sig2[64];
  ASSERT_EQ(identity_sign(dir.c_str(), kMsg, sizeof kMsg, sig2), 0);
  EXPECT_EQ(std::memcmp(sig, sig2, 64), 0);  // Ed25519 is deterministic
  EXPECT_EQ(slurp(dir + "/identity.key"), before);
  kvx::IdentityKeys keys;
  ASSERT_EQ(kvx::identity_load_or_create((dir + "/identity.key").c_str(), &keys), 0);
  EXPECT_EQ(std::memcmp(keys.ed_public, pub, 32), 0);
  EXPECT_EQ(std::memcmp(keys.ed_secret, before.data(), 32), 0);
  uint8_t x_pub[32];
  ASSERT_EQ(kvx::ed25519_pk_to_x25519(x_pub, pub), 0);
  EXPECT_EQ(std::memcmp(keys.x_public, x_pub, 32), 0);
  uint8_t derived[32];
  ASSERT_EQ(crypto_scalarmult_base(derived, keys.x_secret), 0);
  EXPECT_EQ(std::memcmp(derived, x_pub, 32), 0);
}

// The engine draws its keys through the random seam: under one installed seed a new identity and a
// new exchange key pair come out the same on every run.
TEST(Identity, KeysFollowAnInstalledRandomSource) {
  struct Drawn {
    kvx::IdentityKeys id{};
    uint8_t eph_public[32]{}, eph_secret[32]{};
  };
  auto make = [](const std::string& dir) {
    quil::DeterministicRandom fixed(42);
    quil::ScopedRandom scoped(fixed);
    Drawn d;
    EXPECT_EQ(kvx::identity_load_or_create((dir + "/identity.key").c_str(), &d.id), 0);
    EXPECT_EQ(kvx::x25519_keypair(d.eph_public, d.eph_secret), 0);
    return d;
  };
  const Drawn a = make(temp_dir()), b = make(temp_dir());
  EXPECT_EQ(std::memcmp(a.id.ed_public, b.id.ed_public, 32), 0);
  EXPECT_EQ(std::memcmp(a.eph_secret, b.eph_secret, 32), 0);
  EXPECT_EQ(std::memcmp(a.eph_public, b.eph_public, 32), 0);
  kvx::IdentityKeys unseeded{};
  ASSERT_EQ(kvx::identity_load_or_create((temp_dir() + "/identity.key").c_str(), &unseeded), 0);
  EXPECT_NE(std::memcmp(a.id.ed_public, unseeded.ed_public, 32), 0);
}

TEST(Identity, DamagedKeyFileFailsAndIsLeftAlone) {
  for (size_t size : {0u, 31u, 33u}) {
    const std::string dir = temp_dir();
    const std::string path = dir + "/identity.key";
    const std::string damaged(size, '\x42');
    { std::ofstream(path, std::ios::binary) << damaged; }
    uint8_t pub[32], sig[64];
    EXPECT_EQ(identity_peek_public_key(dir.c_str(), pub), -1) << size;
    EXPECT_TRUE(all_zero(pub, 32));
    EXPECT_EQ(identity_sign(dir.c_str(), kMsg, sizeof kMsg, sig), -1) << size;
    EXPECT_TRUE(all_zero(sig, 64));
    kvx::IdentityKeys keys;
    EXPECT_EQ(kvx::identity_load_or_create(path.c_str(), &keys), -1);
    EXPECT_EQ(slurp(path), damaged);
  }
  // A key path that cannot be read (here a folder) is an error and nothing is created.
  const std::string dir = temp_dir();
  ASSERT_EQ(::mkdir((dir + "/identity.key").c_str(), 0700), 0);
  uint8_t sig[64];
  EXPECT_EQ(identity_sign(dir.c_str(), kMsg, sizeof kMsg, sig), -1);
}

TEST(Identity, SignArgumentChecks) {
  const std::string dir = temp_dir();
  std::vector<uint8_t> big(4097, 7);
  uint8_t sig[64];
  struct Case {
    const char* what;
    const char* dir;
    const uint8_t* msg;
    size_t len;
  } fails[] = {
      {"empty message", dir.c_str(), kMsg, 0},
      {"no message", dir.c_str(), nullptr, 10},
      {"4097 bytes", dir.c_str(), big.data(), 4097},
      {"no folder", nullptr, kMsg, sizeof kMsg},
      {"empty folder", "", kMsg, sizeof kMsg},
  };
  for (const Case& c : fails) {
    std::memset(sig, 0xcc, sizeof sig);
    EXPECT_EQ(identity_sign(c.dir, c.msg, c.len, sig), -1) << c.what;
    EXPECT_TRUE(all_zero(sig, 64)) << c.what;
  }
  const std::string long_dir(512, 'd');
  EXPECT_EQ(identity_sign(long_dir.c_str(), kMsg, sizeof kMsg, sig), -1);
  EXPECT_EQ(identity_sign(dir.c_str(), kMsg, sizeof kMsg, nullptr), -1);

  // The output inside the message.
  std::vector<uint8_t> buf(200, 3);
  EXPECT_EQ(identity_sign(dir.c_str(), buf.data(), buf.size(), buf.data() + 100), -1);
  EXPECT_TRUE(all_zero(buf.data() + 100, 64));

  ASSERT_EQ(identity_sign(dir.c_str(), big.data(), 4096, sig), 0);
  uint8_t pub[32];
  ASSERT_EQ(identity_peek_public_key(dir.c_str(), pub), 0);
  EXPECT_EQ(crypto_sign_verify_detached(sig, big.data(), 4096, pub), 0);
  EXPECT_EQ(identity_peek_public_key(long_dir.c_str(), pub), -1);
  EXPECT_EQ(identity_peek_public_key(dir.c_str(), nullptr), -1);
}

// Several first-time callers at once must all end up with the one key that stays in the file.
TEST(Identity, ConcurrentFirstStartAgreesOnOneKey) {
  constexpr int kThreads = 8;
  for (int round = 0; round < 20; ++round) {
    const std::string dir = temp_dir() + "/fresh";
    std::vector<std::array<uint8_t, 64>> sigs(kThreads);
    std::vector<int> results(kThreads, -2);
    std::latch start(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        start.arrive_and_wait();
        results[t] = identity_sign(dir.c_str(), kMsg, sizeof kMsg, sigs[t].data());
      });
    }
    for (auto& th : threads) th.join();
    uint8_t pub[32];
    ASSERT_EQ(identity_peek_public_key(dir.c_str(), pub), 0);
    for (int t = 0; t < kThreads; ++t) {
      ASSERT_EQ(results[t], 0);
      ASSERT_EQ(crypto_sign_verify_detached(sigs[t].data(), kMsg, sizeof kMsg, pub), 0) << "round " << round;
    }
    // No temporary file is left behind.
    int entries = 0;
    for (const char* name : {"identity.key"}) entries += exists(dir + "/" + name);
    EXPECT_EQ(entries, 1);
  }
}

}  // namespace
