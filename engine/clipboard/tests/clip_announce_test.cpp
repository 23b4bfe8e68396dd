// Announcing what was copied here: files, folders and pictures become one offer; a new copy withdraws
// the previous offer; a picture file is read under the checked-path rules.
#include <gtest/gtest.h>
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "clip_announce.h"
#include "console_user.h"
#include "in_ci.h"
#include "quil/platform/file_identity.h"
#include "clip_picture.h"

using namespace kvx::clip;

namespace {

struct FakeOffers : ClipOfferLink {
  int ready = 1;
  int announce_answer = 0;
  uint32_t next = 0;
  std::vector<std::vector<std::pair<uint32_t, uint64_t>>> offers;  // kind and size of each item
  std::vector<std::string> log;
  int fx_ready() override { return ready; }
  uint32_t set_items(const TransferItemSpec* items, int32_t count) override {
    std::vector<std::pair<uint32_t, uint64_t>> o;
    for (int i = 0; i < count; ++i) {
      uint64_t size = items[i].size;
      if (items[i].make_picture) {
        uint8_t* png = nullptr;
        uint64_t len = 0;
        size = items[i].make_picture(items[i].arg, &png, &len) == 0 ? len : 0;
        std::free(png);
      }
      o.emplace_back(items[i].kind, size);
      if (items[i].release) items[i].release(items[i].arg);
    }
    offers.push_back(o);
    log.push_back("set " + std::to_string(++next));
    return next;
  }
  int announce(uint32_t offer, uint32_t kind, const char* text, int32_t, int32_t) override {
    log.push_back("announce " + std::to_string(offer) + " kind " + std::to_string(kind) + " '" + text + "'");
    return announce_answer;
  }
  void cancel_offer(uint32_t offer) override { log.push_back("cancel " + std::to_string(offer)); }
};

struct Dir {
  std::string path;
  Dir() {
    char t[] = "/tmp/clipannXXXXXX";
    path = mkdtemp(t);
  }
  ~Dir() { std::system(("rm -rf '" + path + "'").c_str()); }
  std::string file(const std::string& name, const std::string& text) {
    std::ofstream(path + "/" + name, std::ios::binary) << text;
    return path + "/" + name;
  }
};

TEST(ClipAnnounce, FilesFoldersAndLinksBecomeOneOffer) {
  Dir d;
  ClipCopied c;
  c.has_file_list = true;
  c.text = "notes";
  c.paths = {d.file("a", "1"), d.file("b", "22"), d.file("c", "333"), d.path + "/sub", d.path + "/link",
             d.path + "/missing"};
  mkdir((d.path + "/sub").c_str(), 0700);
  ASSERT_EQ(symlink((d.path + "/sub").c_str(), (d.path + "/link").c_str()), 0);
  FakeOffers link;
  ClipAnnouncer state;
  std::vector<int> acts;
  auto act = [](void* ctx, int on) {
    static_cast<std::vector<int>*>(ctx)->push_back(on);
    return 0;
  };
  EXPECT_EQ(clip_announce_copied_files(state, link, c, act, &acts), 1);
  EXPECT_EQ(acts, (std::vector<int>{1, 0}));
  ASSERT_EQ(link.offers.size(), 1u);
  EXPECT_EQ(link.offers[0], (std::vector<std::pair<uint32_t, uint64_t>>{{0, 1}, {0, 2}, {0, 3}, {1, 0}}));
  EXPECT_EQ(link.log, (std::vector<std::string>{"set 1", "announce 1 kind 1 'notes'"}));

  // A new copy withdraws the previous offer, also when the new one is only text.
  ClipCopied text_only;
  text_only.text = "just text";
  EXPECT_EQ(clip_announce_copied_files(state, link, text_only, nullptr, nullptr), 0);
  EXPECT_EQ(link.log.back(), "cancel 1");
  EXPECT_EQ(state.clipboard_offer, 0u);

  // Only the first 4,096 paths are offered.
  ClipCopied many;
  many.paths.assign(5000, d.path + "/a");
  EXPECT_EQ(clip_announce_copied_files(state, link, many, nullptr, nullptr), 1);
  EXPECT_EQ(link.offers.back().size(), 4096u);
  EXPECT_EQ(state.clipboard_offer, 2u);
}

TEST(ClipAnnounce, NothingOrFailure) {
  Dir d;
  FakeOffers link;
  ClipAnnouncer state;
  ClipCopied files;
  files.has_file_list = true;
  files.paths = {d.file("a", "x")};
  // The peer takes no files: nothing announced, the text goes as text.
  link.ready = 0;
  EXPECT_EQ(clip_announce_copied_files(state, link, files, nullptr, nullptr), 0);
  EXPECT_TRUE(link.log.empty());
  // Nothing readable.
  link.ready = 1;
  ClipCopied gone;
  gone.has_file_list = true;
  gone.paths = {d.path + "/nope"};
  EXPECT_EQ(clip_announce_copied_files(state, link, gone, nullptr, nullptr), -1);
  EXPECT_TRUE(link.log.empty());
  // An announcement that is not taken leaves no offer behind.
  link.announce_answer = -20;
  EXPECT_EQ(clip_announce_copied_files(state, link, files, nullptr, nullptr), -1);
  EXPECT_EQ(link.log, (std::vector<std::string>{"set 1", "announce 1 kind 1 ''", "cancel 1"}));
  EXPECT_EQ(state.clipboard_offer, 0u);
}

TEST(ClipAnnounce, APictureBecomesAPngItem) {
  FakeOffers link;
  ClipAnnouncer state;
  ClipCopied pic;
  pic.picture_format = "DIB";
  pic.picture.assign(40 + 8, 0);
  pic.picture[0] = 40, pic.picture[4] = 2, pic.picture[8] = 1, pic.picture[12] = 1, pic.picture[14] = 24;
  EXPECT_EQ(clip_announce_copied_files(state, link, pic, nullptr, nullptr), 1);
  ASSERT_EQ(link.offers.back().size(), 1u);
  EXPECT_EQ(link.offers.back()[0].first, 2u);
  EXPECT_GT(link.offers.back()[0].second, 8u);  // a PNG was made
  ClipCopied none;
  EXPECT_EQ(clip_announce_copied_files(state, link, none, nullptr, nullptr), 0);
  EXPECT_EQ(link.log.back(), "cancel 1");
}

TEST(ClipAnnounce, DragsAreAnnouncedAndWithdrawnWhenNotTaken) {
  Dir d;
  FakeOffers link;
  uint32_t offer = 0;
  EXPECT_EQ(clip_announce_drag(link, {d.file("a", "x")}, 3, 0, 0, nullptr, nullptr, &offer), 0);
  EXPECT_EQ(offer, 1u);
  EXPECT_EQ(link.log.back(), "announce 1 kind 3 ''");
  link.announce_answer = -1;
  EXPECT_EQ(clip_announce_drag(link, {d.path + "/a"}, 4, 5, 6, nullptr, nullptr, &offer), -1);
  EXPECT_EQ(link.log.back(), "cancel 2");
  EXPECT_EQ(clip_announce_drag(link, {}, 2, 0, 0, nullptr, nullptr, &offer), -1);
}

// A host running as root announces what was copied, or dragged out, as the person at the console: a
// file in root's closed folder is not even seen, the person's own goes (their contents are read later,
// as the person too, by the transfer engine).
TEST(ClipAnnounce, AsRootPathsAreReadAsThePersonAtTheConsole) {
  if (geteuid() != 0) QUIL_COMPONENT_MISSING("needs root: the host reads as the person as root");
  using quil::testing::kNobody;
  quil::testing::ConsoleUser console(kNobody);
  Dir d;
  ::chmod(d.path.c_str(), 0755);
  mkdir((d.path + "/closed").c_str(), 0700);
  const std::string roots = d.file("closed/roots", "root's"), theirs = d.file("theirs", "the person's");
  ASSERT_EQ(::chown(theirs.c_str(), kNobody, kNobody), 0);
  // What the host hands the announcers: the person at the console, else nobody.
  const ClipActAsUser as_person = [](void*, int on) {
    if (!on) return quil::fsid::restore(), 0;
    return quil::fsid::act_as_session_person() ? 0 : -1;
  };
  ClipCopied c;
  c.has_file_list = true;
  c.paths = {roots, theirs};
  FakeOffers link;
  ClipAnnouncer state;
  EXPECT_EQ(clip_announce_copied_files(state, link, c, as_person, nullptr), 1);
  ASSERT_EQ(link.offers.size(), 1u);
  EXPECT_EQ(link.offers[0], (std::vector<std::pair<uint32_t, uint64_t>>{{0, 12}}));
  uint32_t offer = 0;
  int items = 0;
  EXPECT_EQ(clip_announce_drag(link, {roots, theirs}, 3, 0, 0, as_person, nullptr, &offer, &items), 0);
  EXPECT_EQ(items, 1);
  EXPECT_EQ(clip_announce_drag(link, {roots}, 3, 0, 0, as_person, nullptr, &offer, &items), -1)
      << "root's file dragged out for the person";
  EXPECT_EQ(static_cast<uid_t>(::setfsuid(static_cast<uid_t>(-1))), 0u) << "acting ended";
}

TEST(ClipUriList, FileUrisOnly) {
  EXPECT_EQ(clip_paths_of_uri_list("# comment\r\nfile:///tmp/a%20b.txt\r\nhttp://x/y\r\nfile://localhost/etc/"
                                   "hosts\nfile://other/c\nfile:///bad%2\nfile:///nul%00\nfile:///%C3%A9\n"),
            (std::vector<std::string>{"/tmp/a b.txt", "/etc/hosts", "/\xC3\xA9"}));
  EXPECT_EQ(clip_uri_of_path("/tmp/a b/é"), "file:///tmp/a%20b/%C3%A9");
  EXPECT_EQ(clip_paths_of_uri_list(clip_uri_of_path("/x/100%/y z")), (std::vector<std::string>{"/x/100%/y z"}));
}

TEST(ClipFilePicture, ReadUnderTheCheckedPathRules) {
  Dir d;
  std::vector<uint8_t> png;
  const uint8_t px[4] = {1, 2, 3, 255};
  ASSERT_EQ(clip_png_encode(px, 1, 1, png), 0);
  const std::string real = d.file("pic.png", std::string(png.begin(), png.end()));
  ClipPictureBlock* b = clip_file_picture_read(real);
  ASSERT_NE(b, nullptr);
  EXPECT_TRUE(b->png);
  TransferItemSpec s = clip_file_picture_spec(b);
  uint8_t* out = nullptr;
  uint64_t len = 0;
  ASSERT_EQ(s.make_picture(s.arg, &out, &len), 0);
  EXPECT_EQ(std::vector<uint8_t>(out, out + len), png);
  std::free(out);
  s.release(s.arg);

  ASSERT_EQ(symlink(real.c_str(), (d.path + "/link.png").c_str()), 0);
  const std::string hidden = d.file(".p.png", "x");
  mkdir((d.path + "/in").c_str(), 0700);
  d.file("in/p.png", std::string(png.begin(), png.end()));
  ASSERT_EQ(symlink((d.path + "/in").c_str(), (d.path + "/linked").c_str()), 0);
  const std::string empty = d.file("empty.png", "");
  for (const std::string& refused : {d.path + "/link.png", hidden, d.path + "/linked/p.png", empty, d.path + "/none.png",
                                     d.path})
    EXPECT_EQ(clip_file_picture_read(refused), nullptr) << refused;

  clip_picture_block_free(clip_file_picture_read(d.path + "/in/p.png"));
  // A BMP file is made into PNG.
  std::string bmp(14 + 40 + 4, '\0');
  bmp[0] = 'B', bmp[1] = 'M', bmp[14] = 40, bmp[18] = 1, bmp[22] = 1, bmp[26] = 1, bmp[28] = 24;
  ClipPictureBlock* bb = clip_file_picture_read(d.file("p.bmp", bmp));
  ASSERT_NE(bb, nullptr);
  EXPECT_FALSE(bb->png);
  ASSERT_EQ(clip_file_picture_provider(bb, &out, &len), 0);
  EXPECT_TRUE(clip_is_png(out, len));
  std::free(out);
  clip_picture_block_free(bb);
}

}  // namespace
