// The other computer's copy as X11 programs paste it: the targets a promise offers, the picture's
// bytes, and the files saved into a private folder at the first request, pulled through two transfer
// engines back to back. The X11 window is a fake that keeps what the bridge gave it.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/fsuid.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <mutex>

#include "clip_announce.h"
#include "clip_paste_fixture.h"
#include "clip_picture.h"
#include "clip_x11_bridge.h"
#include "console_user.h"
#include "host_clip.h"
#include "in_ci.h"
#include "quil/platform/file_identity.h"

using namespace kvx::clip;
using cliptest::Paste;
using cliptest::pattern;
namespace fs = std::filesystem;

namespace {

// Only the promise side is real: what the window offers and the value it would make at a request.
class FakeWindow final : public quil::clip::X11Clipboard {
 public:
  std::vector<std::string> offered;
  Render render;
  Hold hold;
  int drops = 0;
  bool refuse = false;
  uint64_t tickets = 0;
  std::vector<uint64_t> held;                                  // tickets held, in order
  std::map<uint64_t, std::optional<std::string>> answers;      // what answer() gave them

  // The value made at once, or nothing (a refusal, or a request held: see `held`).
  std::optional<std::string> ask(const std::string& target) {
    if (hold && hold(target, ++tickets)) {
      held.push_back(tickets);
      return std::nullopt;
    }
    return render ? render(target) : std::nullopt;
  }
  void answer(uint64_t ticket, std::optional<std::string> value) override { answers[ticket] = std::move(value); }

  bool listening() const override { return true; }
  bool alive() const override { return true; }
  int fd() const override { return -1; }
  std::vector<quil::clip::OwnerChange> pump() override { return {}; }
  uint32_t sequence() const override { return 0; }
  std::optional<quil::clip::OwnerChange> poll_owner() override { return std::nullopt; }
  bool superseded(const quil::clip::OwnerChange&) override { return false; }
  bool owned_by_us() override { return render != nullptr; }
  std::vector<std::string> targets(int) override { return offered; }
  std::optional<std::string> read(const char*, int) override { return std::nullopt; }
  std::optional<std::string> read_text(int) override { return std::nullopt; }
  bool set_text(const std::string&, const std::vector<std::pair<std::string, std::string>>&) override { return true; }
  bool set_promise(const std::vector<std::string>& targets, Render r, Hold h) override {
    if (refuse) return false;
    offered = targets;
    render = std::move(r);
    hold = std::move(h);
    return true;
  }
  void drop_promise() override {
    ++drops;
    offered.clear();
    render = nullptr;
    hold = nullptr;
  }
  bool promising() const override { return render != nullptr; }
};

std::string read_file(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// A clock that moves on by `g_step` at every look: the save's deadline is read from it.
std::atomic<uint64_t> g_now{0}, g_step{0};
uint64_t test_clock() { return g_now.fetch_add(g_step.load()); }

}  // namespace

TEST(ClipSavedNames, UnsafePartsAreRefused) {
  const struct {
    std::u16string name;
    std::vector<std::string> parts;  // empty: refused
  } cases[] = {
      {u"a.txt", {"a.txt"}},
      {u"dir\\inner\\b.bin", {"dir", "inner", "b.bin"}},
      {u"\u00e9t\u00e9.txt", {"\xc3\xa9t\xc3\xa9.txt"}},
      {u"..", {}},
      {u"a\\..\\b", {}},
      {u".", {}},
      {u"", {}},
      {u"a\\\\b", {}},
      {u"a\\", {}},
      {u"a/b", {}},
      {std::u16string(1, char16_t(0xD800)) + u"x", {}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> parts;
    const bool ok = clip_split_saved_name(c.name, parts);
    EXPECT_EQ(ok, !c.parts.empty()) << c.parts.size();
    if (ok) {
      EXPECT_EQ(parts, c.parts);
    }
  }
}

TEST(ClipOwnedOffers, KeepTheirNamesWhenMoved) {
  TransferOfferItem items[] = {{0, 3, "a"}, {2, 0, "image.png"}};
  TransferOffer o{9, 1, 0, 0, "text", 2, items};
  std::vector<ClipOwnedOffer> kept;
  kept.emplace_back(o);
  kept.reserve(8);  // moves the kept offer: its short names move with it
  const TransferOffer& v = kept[0].view();
  EXPECT_EQ(v.offer, 9u);
  EXPECT_STREQ(v.text, "text");
  ASSERT_EQ(v.count, 2);
  EXPECT_STREQ(v.items[0].name, "a");
  EXPECT_STREQ(v.items[1].name, "image.png");
}

TEST_F(Paste, FilesAreSavedOnceAtTheFirstRequestAndAnsweredAsUris) {
  const std::string big = pattern(200'000), small = pattern(10);
  fs::create_directories(dir / "src/folder");
  write(dir / "src/a file.bin", big);
  write(dir / "src/folder/inner.txt", small);
  const TransferOffer& o = offer({path_spec(0, dir / "src/a file.bin"), path_spec(1, dir / "src/folder")});
  FakeWindow window;
  ClipX11Bridge bridge({dir / "saves"});
  ASSERT_EQ(bridge.put(window, holder, o), 0);
  EXPECT_EQ(window.offered,
            (std::vector<std::string>{kTargetUriList, kTargetCopiedFiles, quil::clip::kPasswordHintTarget}));
  EXPECT_EQ(window.ask(quil::clip::kPasswordHintTarget), "secret") << "clipboard histories leave it alone";
  EXPECT_EQ(opened.load(), 0) << "nothing is pulled when the promise is put";
  EXPECT_FALSE(fs::exists(dir / "saves"));

  const auto uris = window.ask(kTargetUriList);
  ASSERT_TRUE(uris);
  const auto paths = clip_paths_of_uri_list(*uris);
  ASSERT_EQ(paths.size(), 2u) << *uris;
  EXPECT_EQ(fs::path(paths[0]).filename(), "a file.bin");
  EXPECT_EQ(read_file(paths[0]), big);
  EXPECT_EQ(read_file(fs::path(paths[1]) / "inner.txt"), small);
  EXPECT_EQ(fs::path(paths[0]).parent_path().string(), bridge.saved_folder());
  struct stat st {};
  ASSERT_EQ(stat(bridge.saved_folder().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(stat((dir / "saves").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // What was saved in it takes the modes a copy would: pasted on, a file keeps a reader's mode.
  // The umask as the kernel tells it (setting it to read it back would race the bridge's threads).
  mode_t mask = 022;
  {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
      if (line.rfind("Umask:", 0) == 0) mask = mode_t(std::stoul(line.substr(6), nullptr, 8));
  }
  ASSERT_EQ(stat(paths[0].c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0666u & ~mask);
  ASSERT_EQ(stat(paths[1].c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0777u & ~mask);
  // The paste ran as one asynchronous operation: the offering side heard it begin.
  ASSERT_FALSE(sent.empty());
  EXPECT_NE(sent[0].find("\"begin\":true"), std::string::npos) << sent[0];

  // Later requests answer the same files without pulling again.
  const int pulls = opened.load();
  EXPECT_EQ(window.ask(kTargetUriList), uris);
  EXPECT_EQ(*window.ask(kTargetCopiedFiles), "copy\n" + clip_uri_of_path(paths[0]) + "\n" + clip_uri_of_path(paths[1]));
  EXPECT_EQ(opened.load(), pulls);
  EXPECT_EQ(bridge.counts().saves.load(), 1u);

  // Revoked: the window lets the selection go and the old render makes nothing.
  auto old = window.render;
  bridge.revoke(window, holder);
  EXPECT_EQ(window.drops, 1);
  EXPECT_FALSE(old(kTargetUriList));
}

TEST_F(Paste, ASaveThatPassesItsDeadlineIsRemovedAndTriedAgainLater) {
  write(dir / "f.bin", pattern(300'000));
  const TransferOffer& o = offer({path_spec(0, dir / "f.bin")});
  FakeWindow window;
  ClipX11Options options{dir / "saves", 1000, test_clock};
  ClipX11Bridge bridge(options);
  ASSERT_EQ(bridge.put(window, holder, o), 0);
  // Each look at the clock moves it on by 10 s: the first chunk already finds the time up.
  g_now = 0;
  g_step = 10'000'000;
  EXPECT_FALSE(window.ask(kTargetUriList));
  EXPECT_EQ(bridge.counts().saves_failed.load(), 1u);
  EXPECT_TRUE(fs::is_empty(dir / "saves")) << "the partial save is removed";
  EXPECT_EQ(bridge.saved_folder(), "");
  // The clock stands still now: the next request saves the offer whole.
  g_step = 0;
  const auto uris = window.ask(kTargetUriList);
  ASSERT_TRUE(uris);
  EXPECT_EQ(read_file(clip_paths_of_uri_list(*uris).at(0)), pattern(300'000));
}

TEST_F(Paste, APictureOnlyOfferGivesItsPngAtTheRequest) {
  std::vector<uint8_t> bgra(4 * 5 * 4, 0x7F), png;
  ASSERT_EQ(clip_png_encode(bgra.data(), 4, 5, png), 0);
  auto* block = new ClipPictureBlock{png, true};
  TransferItemSpec spec{};
  spec.kind = 2;
  spec.name = "image.png";
  spec.make_picture = clip_picture_provider;
  spec.arg = block;
  spec.release = clip_picture_block_free;
  TransferOffer o = offer({spec});
  o.text = "with a caption";
  FakeWindow window;
  ClipX11Bridge bridge({dir / "saves"});
  ASSERT_EQ(bridge.put(window, holder, o), 0);
  EXPECT_EQ(window.offered, (std::vector<std::string>{kTargetPng, "UTF8_STRING", quil::clip::kPasswordHintTarget}));
  EXPECT_EQ(opened.load(), 0);
  EXPECT_EQ(window.ask(kTargetPng), std::string(png.begin(), png.end()));
  EXPECT_EQ(window.ask("UTF8_STRING"), "with a caption");
  EXPECT_FALSE(window.ask(kTargetUriList));
  EXPECT_FALSE(fs::exists(dir / "saves"));
}

TEST_F(Paste, AWindowThatDoesNotGetTheSelectionLeavesNoPromise) {
  write(dir / "f.bin", "x");
  const TransferOffer& o = offer({path_spec(0, dir / "f.bin")});
  FakeWindow window;
  window.refuse = true;
  ClipX11Bridge bridge({dir / "saves"});
  EXPECT_EQ(bridge.put(window, holder, o), -1);
  EXPECT_EQ(clip_current_promise(), nullptr);
}

namespace {

// The clipboard thread as the test plays it: what the bridge posts waits here until run().
struct Posted {
  std::mutex m;
  std::vector<std::function<void(quil::clip::X11Clipboard&)>> tasks;
  bool post(std::function<void(quil::clip::X11Clipboard&)> task) {
    std::lock_guard g(m);
    tasks.push_back(std::move(task));
    return true;
  }
  // Waits (bounded) for a posted task and runs every one on `cb`; false when none came.
  bool run(quil::clip::X11Clipboard& cb, int ms = 20'000) {
    std::vector<std::function<void(quil::clip::X11Clipboard&)>> now;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (now.empty() && std::chrono::steady_clock::now() < end) {
      {
        std::lock_guard g(m);
        now.swap(tasks);
      }
      if (now.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    for (auto& t : now) t(cb);
    return !now.empty();
  }
};

}  // namespace

// A paste's save runs on a worker: the requests are held and the clipboard thread is free at once;
// every held request is answered when the save ends, through the clipboard thread.
TEST_F(Paste, AHeldPasteIsSavedOnAWorkerAndAnsweredWhenDone) {
  write(dir / "f.bin", pattern(3'000'000));
  const TransferOffer& o = offer({path_spec(0, dir / "f.bin")});
  FakeWindow window;
  Posted posted;
  ClipX11Options options{dir / "saves"};
  options.post = [&](auto task) { return posted.post(std::move(task)); };
  ClipX11Bridge bridge(options);
  ASSERT_EQ(bridge.put(window, holder, o), 0);
  EXPECT_FALSE(window.ask(kTargetUriList));
  EXPECT_FALSE(window.ask(kTargetCopiedFiles));
  ASSERT_EQ(window.held.size(), 2u) << "a save made inside the request blocks the clipboard thread";
  EXPECT_TRUE(window.answers.empty());
  EXPECT_EQ(window.ask("UTF8_STRING"), std::nullopt);  // the thread answers other requests meanwhile
  ASSERT_TRUE(posted.run(window));
  ASSERT_EQ(window.answers.size(), 2u);
  const auto& uris = window.answers[window.held[0]];
  ASSERT_TRUE(uris);
  const auto paths = clip_paths_of_uri_list(*uris);
  ASSERT_EQ(paths.size(), 1u);
  EXPECT_EQ(read_file(paths[0]), pattern(3'000'000));
  EXPECT_EQ(window.answers[window.held[1]], "copy\n" + clip_uri_of_path(paths[0]));
  // Saved now: answered at once, from the same files.
  EXPECT_EQ(window.ask(kTargetUriList), uris);
  EXPECT_EQ(bridge.counts().saves.load(), 1u);

  // A promise that goes while its save runs leaves no files behind.
  const TransferOffer& again = offer({path_spec(0, dir / "f.bin")});
  ASSERT_EQ(bridge.put(window, holder, again), 0);
  EXPECT_FALSE(window.ask(kTargetUriList));
  bridge.revoke(window, holder);
  ASSERT_TRUE(posted.run(window));
  EXPECT_EQ(window.answers.size(), 2u) << "a request of a promise gone is refused when it goes, not answered";
  size_t folders = 0;
  for (const auto& e : fs::directory_iterator(dir / "saves")) folders += e.is_directory();
  EXPECT_EQ(folders, 1u);
}

// A host running as root saves a paste for the person at the console: in their own temporary folder,
// everything owned by them (root's runtime folder is closed to them). Nobody there: no save.
TEST_F(Paste, AsRootAPasteIsSavedInThePersonsFolderAndIsTheirs) {
  if (geteuid() != 0) QUIL_COMPONENT_MISSING("needs root: the host saves for the person as root");
  using quil::testing::kNobody;
  quil::testing::ConsoleUser console(kNobody);
  unsetenv("QUIL_USER_TEMP_DIR");
  EXPECT_EQ(clip_paste_root(), fs::path("/run/user/65534/quilmar-clipboard"));
  ::chmod(dir.path.c_str(), 0755);
  const fs::path person_tmp = dir / "person-tmp";  // the person's runtime folder
  fs::create_directory(person_tmp);
  ASSERT_EQ(::chown(person_tmp.c_str(), kNobody, kNobody), 0);
  ::chmod(person_tmp.c_str(), 0700);
  setenv("QUIL_USER_TEMP_DIR", person_tmp.c_str(), 1);
  EXPECT_EQ(clip_paste_root(), person_tmp / "quilmar-clipboard");

  fs::create_directories(dir / "src/folder");
  write(dir / "src/folder/inner.txt", "inner");
  const TransferOffer& o = offer({path_spec(1, dir / "src/folder")});
  FakeWindow window;
  ClipX11Options options;
  options.save_root_now = clip_paste_root;
  options.act = [](void*, int on) {
    if (on) return quil::fsid::act_as_session_person() ? 0 : -1;
    quil::fsid::restore();
    return 0;
  };
  ClipX11Bridge bridge(options);
  ASSERT_EQ(bridge.put(window, holder, o), 0);
  const auto uris = window.ask(kTargetUriList);
  ASSERT_TRUE(uris);
  const auto paths = clip_paths_of_uri_list(*uris);
  ASSERT_EQ(paths.size(), 1u);
  EXPECT_EQ(fs::path(bridge.saved_folder()).parent_path(), person_tmp / "quilmar-clipboard");
  for (const fs::path& p : {person_tmp / "quilmar-clipboard", fs::path(bridge.saved_folder()), fs::path(paths[0]),
                            fs::path(paths[0]) / "inner.txt"}) {
    struct stat st {};
    ASSERT_EQ(stat(p.c_str(), &st), 0) << p;
    EXPECT_EQ(st.st_uid, kNobody) << p;
  }
  EXPECT_EQ(read_file(fs::path(paths[0]) / "inner.txt"), "inner");
  EXPECT_EQ(::geteuid(), 0u);
  EXPECT_EQ(static_cast<uid_t>(::setfsuid(static_cast<uid_t>(-1))), 0u) << "the thread acts as root again";

  console.set(std::nullopt);
  EXPECT_EQ(clip_paste_root(), fs::path());
  const TransferOffer& again = offer({path_spec(1, dir / "src/folder")});
  EXPECT_EQ(bridge.put(window, holder, again), -1) << "files nobody at the console could be given";
  EXPECT_EQ(window.ask(kTargetUriList), uris) << "the previous promise stays";
  unsetenv("QUIL_USER_TEMP_DIR");
}

// Files that cannot land are refused when offered, and a paste whose save cannot even begin ends
// the other side's transfer as failed: no transfer there waits for a paste that never comes. What
// can land still does: a picture needs no folder.
TEST_F(Paste, FilesThatCannotLandAreRefusedOrFailTheirTransfer) {
  write(dir / "f.bin", pattern(1000));
  FakeWindow window;
  bool person = false;
  ClipX11Options options;
  options.save_root_now = [&] { return person ? fs::path(dir / "saves") : fs::path(); };
  ClipX11Bridge bridge(options);

  EXPECT_EQ(bridge.put(window, holder, offer({path_spec(0, dir / "f.bin")})), -1);
  EXPECT_TRUE(window.offered.empty()) << "nothing promised";
  EXPECT_EQ(opened.load(), 0);
  EXPECT_TRUE(sent.empty());
  std::vector<uint8_t> bgra(4 * 4 * 4, 0x7F), png;
  ASSERT_EQ(clip_png_encode(bgra.data(), 4, 4, png), 0);
  TransferItemSpec picture{};
  picture.kind = 2;
  picture.name = "image.png";
  picture.make_picture = clip_picture_provider;
  picture.arg = new ClipPictureBlock{png, true};
  picture.release = clip_picture_block_free;
  ASSERT_EQ(bridge.put(window, holder, offer({picture})), 0) << "a picture lands in memory";
  EXPECT_EQ(window.offered.at(0), kTargetPng);

  // Offered while someone was there, pasted after they left.
  person = true;
  ASSERT_EQ(bridge.put(window, holder, offer({path_spec(0, dir / "f.bin")})), 0);
  person = false;
  EXPECT_FALSE(window.ask(kTargetUriList));
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_NE(sent[0].find("\"state\":\"run\""), std::string::npos) << sent[0];
  EXPECT_NE(sent[1].find("\"state\":\"failed\""), std::string::npos) << sent[1];
  EXPECT_EQ(bridge.counts().saves_failed.load(), 1u);
  person = true;
  const auto uris = window.ask(kTargetUriList);
  ASSERT_TRUE(uris) << "asked again once someone is there";
  EXPECT_EQ(read_file(clip_paths_of_uri_list(*uris).at(0)), pattern(1000));
}
