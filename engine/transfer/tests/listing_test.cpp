// Listings (built and read), checked opening, and the name rules of saving.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>

#include "fx_harness.h"
#include "fx_save.h"
#include "fx_state.h"

using namespace fxtest;

namespace {

void touch(const std::string& path, const std::string& text = "x") { std::ofstream(path) << text; }

kvx::OfferSource source(uint8_t kind, const std::string& path, const std::string& name) {
  kvx::OfferSource s;
  s.kind = kind;
  s.path = path;
  s.name = name;
  return s;
}

std::vector<std::string> names_of(const kvx::BuiltListing& b) {
  std::vector<std::string> out;
  size_t pos = 0;
  kvx::ListingEntry e;
  while (kvx::fx_next_listing_entry(b.bytes.data(), b.bytes.size(), &pos, &e) == 1) out.push_back(e.name);
  return out;
}

std::vector<uint8_t> entry_bytes(uint8_t kind, const std::string& name, uint16_t m_field) {
  std::vector<uint8_t> b;
  b.push_back(kind);
  put64(b, 5);
  put64(b, 6);
  b.push_back(static_cast<uint8_t>(m_field));
  b.push_back(static_cast<uint8_t>(m_field >> 8));
  b.insert(b.end(), name.begin(), name.end());
  return b;
}

}  // namespace

TEST(ListingReader, EntriesAndMalformedNames) {
  struct Case {
    const char* what;
    std::vector<uint8_t> entry;
    int rc;
  } cases[] = {
      {"plain", entry_bytes(0, "a/b.txt", 7), 1},
      {"dot dot", entry_bytes(0, "x/../y", 6), -1},
      {"double slash", entry_bytes(0, "x//y", 4), -1},
      {"leading slash", entry_bytes(0, "/x", 2), -1},
      {"backslash", entry_bytes(0, "a\\b", 3), -1},
      {"trailing slash", entry_bytes(1, "a/", 2), -1},
      {"dot", entry_bytes(1, "a/.", 3), -1},
      {"control byte", entry_bytes(0, "a\x1f", 2), -1},
      {"kind 3", entry_bytes(3, "a", 1), -1},
      {"empty name", entry_bytes(0, "", 0), -1},
      {"name past the end", entry_bytes(0, "abc", 4), -1},
      {"dot file", entry_bytes(0, ".profile", 8), 1},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> b;
    put32(b, 1);
    b.insert(b.end(), c.entry.begin(), c.entry.end());
    size_t pos = 0;
    kvx::ListingEntry e;
    const int rc = kvx::fx_next_listing_entry(b.data(), b.size(), &pos, &e);
    EXPECT_EQ(rc, c.rc) << c.what;
    EXPECT_EQ(pos, rc == 1 ? b.size() : 4u) << c.what;  // only a good entry moves
    if (rc == 1) {
      EXPECT_EQ(kvx::fx_next_listing_entry(b.data(), b.size(), &pos, &e), 0) << c.what;
    }
  }
  size_t pos = 0;
  kvx::ListingEntry e;
  const uint8_t three[3] = {};
  EXPECT_EQ(kvx::fx_next_listing_entry(three, 3, &pos, &e), -1);
}

TEST(ListingBuilder, OrderDepthDotsLinksAndLongNames) {
  TempDir t;
  const std::string root = t / "top";
  mkdir(root.c_str(), 0755);
  for (const char* n : {"b", "a", "C", ".env"}) touch(root + "/" + n);
  symlink("/etc/passwd", (root + "/link").c_str());
  mkfifo((root + "/fifo").c_str(), 0644);
  // Names the listing cannot carry whole: five nested folders of 220-byte names pass 1023 bytes.
  std::string longer = root + "/long";
  mkdir(longer.c_str(), 0755);
  for (char c : std::string("ABCDE")) {
    longer += "/" + std::string(220, c);
    mkdir(longer.c_str(), 0755);
  }
  touch(longer + "/f");
  std::string deep = root + "/d";
  for (int level = 1; level <= 70; ++level) {
    mkdir(deep.c_str(), 0755);
    deep += "/d";
  }
  std::vector<kvx::OfferSource> plain{source(1, root, "top")};
  const kvx::BuiltListing p = kvx::fx_build_listing(plain, false);
  ASSERT_EQ(p.state, kvx::kFxListingBuilt);
  std::vector<std::string> got = names_of(p);
  ASSERT_GE(got.size(), 6u);
  // Left out, never cut: the reader takes every entry to the end.
  size_t pos = 0, entries = 0;
  kvx::ListingEntry e;
  int rc;
  while ((rc = kvx::fx_next_listing_entry(p.bytes.data(), p.bytes.size(), &pos, &e)) == 1) ++entries;
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(entries, got.size());
  for (const std::string& n : got) EXPECT_LE(n.size(), 1023u);
  EXPECT_EQ(std::count_if(got.begin(), got.end(), [](const std::string& n) { return n.rfind("top/long/", 0) == 0; }), 4);
  EXPECT_EQ(std::vector<std::string>(got.begin(), got.begin() + 6),
            (std::vector<std::string>{"top", "top/.env", "top/C", "top/a", "top/b", "top/d"}));
  // Folders d at levels 1..65 appear; only the 64 first are entered.
  size_t folders = 0, longest = 0;
  for (const std::string& n : got)
    if (n.rfind("top/d", 0) == 0) {
      ++folders;
      longest = std::max(longest, n.size());
    }
  EXPECT_EQ(folders, 65u);
  EXPECT_EQ(longest, 3 + 65 * 2u);
  EXPECT_EQ(p.total, 4u);  // four one-byte files; no link, no FIFO, no cut name

  std::vector<kvx::OfferSource> checked{source(1, root, "top")};
  const kvx::BuiltListing c = kvx::fx_build_listing(checked, true);
  got = names_of(c);
  EXPECT_EQ(std::count(got.begin(), got.end(), "top/.env"), 0);
  EXPECT_EQ(std::count(got.begin(), got.end(), "top/a"), 1);

  // Offered in checked mode through a link, or spelt with another case: left out.
  symlink(root.c_str(), (t / "alias").c_str());
  std::vector<kvx::OfferSource> linked{source(1, t / "alias", "alias"), source(0, t / "TOP/a", "a"),
                                       source(0, root + "/a", "a")};
  got = names_of(kvx::fx_build_listing(linked, true));
  EXPECT_EQ(got, std::vector<std::string>{"a"});
}

TEST(CheckedOpen, RefusesLinksDotsAndOtherSpellings) {
  TempDir t;
  const std::string root = t / "r";
  mkdir(root.c_str(), 0755);
  mkdir((root + "/sub").c_str(), 0755);
  mkdir((root + "/.hidden").c_str(), 0755);
  touch(root + "/sub/f");
  touch(root + "/.hidden/f");
  touch(t / "outside");
  symlink((t / "outside").c_str(), (root + "/sub/planted").c_str());
  symlink((root + "/sub").c_str(), (root + "/via").c_str());
  mkfifo((root + "/fifo").c_str(), 0644);
  struct Case {
    std::string path;
    std::string root;
    bool opens;
  } cases[] = {
      {root + "/sub/f", root, true},
      {root, root, true},
      {root + "/sub/planted", root, false},  // a link at the end
      {root + "/via/f", root, false},        // a link on the way
      {root + "/.hidden/f", root, false},
      {root + "/sub//f", root, false},
      {root + "/sub/./f", root, false},
      {root + "/fifo", root, false},
      {root + "/subx", root + "/sub", false},  // not below the root
      {root + "/sub/f", root + "/", false},
      {t.path + "/./r/sub/f", t.path + "/./r", false},  // the root spelt another way
      {"relative/f", "relative", false},
      {root + "/sub/\xff", root, false},
  };
  for (const Case& c : cases) {
    const int fd = kvx::fx_open_checked(c.path, c.root);
    EXPECT_EQ(fd >= 0, c.opens) << c.path << " under " << c.root;
    if (fd >= 0) close(fd);
  }
}

TEST(SaveNames, SanitisingAndUniqueCandidates) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"con.txt", "_on.txt"}, {"LPT1", "_PT1"}, {"COM10", "COM10"}, {"file. ", "file__"}, {"a?b", "a_b"},
      {"nul", "_ul"},         {"Aux.", "_ux_"}, {"com3.log", "_om3.log"}, {"console", "console"}, {"x<>:|*\"", "x______"},
  };
  for (const Case& c : cases) {
    std::string s = c.in;
    kvx::fx_sanitize_name(s);
    EXPECT_EQ(s, c.out) << c.in;
  }
  EXPECT_EQ(kvx::fx_candidate_name("a.txt", 2, false), "a (2).txt");
  EXPECT_EQ(kvx::fx_candidate_name(".profile", 2, false), ".profile (2)");
  EXPECT_EQ(kvx::fx_candidate_name("docs.v1", 3, true), "docs.v1 (3)");

  TempDir t;
  touch(t / "a.txt");
  mkdir((t / "docs").c_str(), 0755);
  int fd = -1;
  EXPECT_EQ(kvx::fx_create_unique(t.path, "a.txt", false, &fd), t / "a (2).txt");
  ASSERT_GE(fd, 0);
  close(fd);
  EXPECT_EQ(access((t / "a (2).txt.part").c_str(), F_OK), 0);
  EXPECT_EQ(kvx::fx_create_unique(t.path + "/", "docs", true, &fd), t / "docs (2)");
  // Renaming into place never replaces: a name taken meanwhile moves on to the next free one.
  touch(t / "a (2).txt", "someone else's");
  EXPECT_EQ(kvx::fx_finish_part(t / "a (2).txt"), t / "a (2) (2).txt");
  std::ifstream kept(t / "a (2).txt");
  std::string text;
  std::getline(kept, text);
  EXPECT_EQ(text, "someone else's");
}
