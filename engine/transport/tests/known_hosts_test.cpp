// The viewer's known_hosts file: host keys pinned by numeric id on first use.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "harness.h"
#include "known_hosts.h"

namespace {

std::string hex_of(const uint8_t k[32]) {
  std::string s;
  char b[3];
  for (int i = 0; i < 32; ++i) {
    std::snprintf(b, sizeof b, "%02x", k[i]);
    s += b;
  }
  return s;
}

struct KnownHosts : ::testing::Test {
  std::string dir = kvxtest::temp_dir();
  uint8_t key[32], other[32];
  void SetUp() override {
    for (int i = 0; i < 32; ++i) {
      key[i] = static_cast<uint8_t>(0xa0 + i);
      other[i] = static_cast<uint8_t>(i);
    }
  }
  std::string file() const {
    std::ifstream f(dir + "/known_hosts");
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
  }
  void write(const std::string& text) const { std::ofstream(dir + "/known_hosts") << text; }
  int check(uint64_t id, const uint8_t* k) const { return kvx::known_hosts_check(dir.c_str(), id, k); }
};

TEST_F(KnownHosts, FirstKeyIsPinnedAndAnotherRefused) {
  EXPECT_EQ(check(123456, key), 0);
  EXPECT_EQ(file(), "123456 " + hex_of(key) + "\n");
  EXPECT_EQ(check(123456, key), 0);
  EXPECT_EQ(check(123456, other), -1);
  EXPECT_EQ(check(777, other), 0);  // another id is another host
  EXPECT_EQ(file(), "123456 " + hex_of(key) + "\n777 " + hex_of(other) + "\n");
  const std::string before = file();
  EXPECT_EQ(check(0, other), 0);  // no numeric id: never looked up or written
  EXPECT_EQ(file(), before);
}

TEST_F(KnownHosts, StoredTextMustMatchExactly) {
  std::string upper = hex_of(key);
  for (char& c : upper) c = static_cast<char>(std::toupper(c));
  write("5 " + upper + "\n");
  EXPECT_EQ(check(5, key), -1);  // written in upper case: counts as another key
}

TEST_F(KnownHosts, ReadingStopsAtALineThatDoesNotParse) {
  write("1 " + hex_of(other) + "\nnot a line\n2 " + hex_of(other) + "\n");
  EXPECT_EQ(check(2, key), 0);  // id 2 is past the bad line: absent, appended
  EXPECT_EQ(check(2, key), 0);
  const std::string text = file();
  EXPECT_NE(text.find("\n2 " + hex_of(key) + "\n"), std::string::npos);
  EXPECT_EQ(check(1, key), -1);
}

TEST_F(KnownHosts, AppendingAfterALastLineWithoutItsEnd) {
  write("9 " + hex_of(other));
  EXPECT_EQ(check(10, key), 0);
  EXPECT_EQ(file(), "9 " + hex_of(other) + "\n10 " + hex_of(key) + "\n");
  EXPECT_EQ(check(9, other), 0);  // host 9 keeps its own key
}

TEST_F(KnownHosts, UnwritableFolderIsPassedOver) {
  EXPECT_EQ(kvx::known_hosts_check((dir + "/missing/folder").c_str(), 3, key), 0);
}

}  // namespace
