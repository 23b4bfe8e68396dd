#include <gtest/gtest.h>

#include <cstdlib>

#include "files_fixture.h"
#include "quil/agent/clipboard.h"

using namespace quil;
using namespace quil::agent;
using namespace quil::agent::testing;
namespace fs = std::filesystem;

namespace {

struct Clipboard : ::testing::Test {
  RunFixture f;
  fs::path run_dir = f.dir.path / "run";
  std::optional<std::string> old_temp;
  void SetUp() override {
    if (const char* t = std::getenv("QUIL_USER_TEMP_DIR")) old_temp = t;
    setenv("QUIL_USER_TEMP_DIR", run_dir.c_str(), 1);
  }
  void TearDown() override {
    if (old_temp) setenv("QUIL_USER_TEMP_DIR", old_temp->c_str(), 1); else unsetenv("QUIL_USER_TEMP_DIR");
  }
  void clip(std::string text, uint8_t kind, bool fresh = true, uint64_t seq = 4, uint32_t offer = 12) {
    f.host->clip = RemoteClipboardState{std::move(text), seq, offer, fresh, kind};
  }
  ClipboardStepResult read(std::optional<uint64_t> after = std::nullopt, uint64_t wait_ms = 0, bool save = false) {
    return clipboard_tool(f.ctx(), after, wait_ms, 1366, save);
  }
  fs::path computer_folder() { return f.home / "Downloads" / "Quilmar" / "Office PC"; }
};

std::string content_text(const ClipboardReadOk& r) { return r.content.find("text")->as_string(); }

}  // namespace

TEST_F(Clipboard, TextInlineUpToTheLimitElseAFileWithItsBeginning) {
  clip(std::string(204'800, 'a'), 1);
  auto r = read();
  ASSERT_TRUE(r);
  EXPECT_EQ(json::compact_text(r->details), R"({"kind":"text","length":204800})");
  EXPECT_EQ(content_text(*r).size(), 204'800u);

  // 204,801 bytes, most of them two-byte characters: the beginning counts characters.
  std::string text = "a";
  for (int i = 0; i < 102'400; ++i) text += "\u00e9";
  clip(text, 1);
  r = read();
  ASSERT_TRUE(r);
  const fs::path file = r->details.find("file")->as_string();
  EXPECT_EQ(file.parent_path(), computer_folder());
  EXPECT_EQ(file.filename().string().rfind("clipboard-", 0), 0u);
  EXPECT_EQ(r->details.find("length")->as_u64(), 102'401u);
  std::string beginning = "a";
  for (int i = 0; i < 2047; ++i) beginning += "\u00e9";
  EXPECT_EQ(content_text(*r), "The clipboard holds 102401 characters; all of it is in " + file.string() +
                                  ". Its beginning:\n" + beginning);
  std::ifstream in(file);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), text);
  // A second read in the same second gets a file of its own.
  auto again = read();
  ASSERT_TRUE(again);
  EXPECT_NE(again->details.find("file")->as_string(), file.string());
}

TEST_F(Clipboard, EmptyStaleAndTheWaitForANewerCopy) {
  clip("", 0);
  EXPECT_EQ(content_text(*read()), "The remote clipboard is empty.");
  clip("x", 9);  // an unknown kind reads as empty
  EXPECT_EQ(json::compact_text(read()->details), R"({"kind":"empty"})");
  clip("old", 1, false);
  auto r = read(3, 1500);  // the sequence is already above 3: no wait
  EXPECT_EQ(f.script.elapsed_ms(), 0u);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, ToolErrorCode::clipboard_not_fresh);
  // Nothing newer comes: the old content after 1.5 s.
  r = read(4, 1500);
  EXPECT_EQ(f.script.elapsed_ms(), 1500u);
  EXPECT_FALSE(r);
  f.script.at(1800, [&] { clip("new", 1, true, 5); });
  r = read(4, 1500);
  ASSERT_TRUE(r);
  EXPECT_EQ(content_text(*r), "new");
  EXPECT_EQ(f.script.elapsed_ms(), 1800u);
  f.host->clip.reset();
  EXPECT_EQ(read().error().message, "the session is over");
}

TEST_F(Clipboard, FilesByName) {
  struct Case {
    std::string text, details, content;
  } cases[] = {
      {"", R"({"kind":"files","yours":true})",
       "The remote clipboard holds the files you uploaded; nothing was copied there since."},
      {R"({"items":[{"name":"a.txt"},{"size":3},{"name":"b"}]})",
       R"({"items":[{"name":"a.txt"},{"size":3},{"name":"b"}],"kind":"files"})",
       "2 item(s) copied there: a.txt, b. download_files saves them on this computer."},
      {R"({"count":2})", R"({"items":[],"kind":"files"})",
       "0 item(s) copied there: . download_files saves them on this computer."},
      {"not json", R"({"items":[],"kind":"files"})",
       "0 item(s) copied there: . download_files saves them on this computer."},
  };
  for (const auto& c : cases) {
    clip(c.text, 3);
    auto r = read();
    ASSERT_TRUE(r);
    EXPECT_EQ(json::compact_text(r->details), c.details);
    EXPECT_EQ(content_text(*r), c.content);
  }
}

TEST_F(Clipboard, PictureThroughAPrivateFolderKeptWhenAsked) {
  // The kept copy is marked as downloaded; when that fails the picture is still the answer, with a
  // note that says so.
  struct Case {
    const char* marking_failure;  // null: marked
    const char* note;             // null: none
  };
  for (const Case c : {Case{nullptr, nullptr},
                       Case{"Operation not permitted", " download-origin marking failed: Operation not permitted"}}) {
    SCOPED_TRACE(c.marking_failure ? c.marking_failure : "marked");
    // The save into the private folder is marked as it finishes; then the kept copy.
    std::vector<fs::path> marked;
    f.table = std::make_shared<AgentTransfers>([&](const fs::path& p) -> tl::expected<void, std::string> {
      if (p.parent_path() == run_dir) return {};
      marked.push_back(p);
      if (c.marking_failure) return tl::unexpected(std::string(c.marking_failure));
      return {};
    });
    clip("", 2);
    fs::path tmp;
    f.script.at(f.script.elapsed_ms() + 200, [&] {
      tmp = *f.table->get("t1")->folder;
      std::ofstream(tmp / "picture.png") << "PIC-bytes";
      f.report(R"({"save":5,"state":"done","got":9,"total":9,"path":")" + (tmp / "picture.png").string() + R"("})");
    });
    auto r = read(std::nullopt, 0, true);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(tmp.parent_path(), run_dir);
    EXPECT_EQ(tmp.filename().string().rfind("quilmar-clip-" + std::to_string(::getpid()) + "-12-", 0), 0u);
    EXPECT_FALSE(fs::exists(tmp));  // removed after the read
    EXPECT_EQ(fs::status(run_dir).permissions() & fs::perms::all, fs::perms::owner_all);
    const fs::path kept = r->details.find("file")->as_string();
    EXPECT_EQ(kept.parent_path(), computer_folder());
    EXPECT_EQ(kept.extension(), ".png");
    EXPECT_EQ(marked, std::vector<fs::path>{kept});
    const json::Value* note = r->details.find("note");
    EXPECT_EQ(note ? note->as_string() : "(none)", c.note ? c.note : "(none)");
    EXPECT_EQ(r->details.find("width")->as_u64(), 640u);
    EXPECT_EQ(r->content.find("mimeType")->as_string(), "image/jpeg");
    EXPECT_TRUE(f.host->has("rescale 1366 80"));
  }
}

TEST_F(Clipboard, PictureFailures) {
  clip("", 2);
  // The engine fails it: refused once it says so.
  f.script.at(100, [&] { f.report(R"({"save":5,"state":"failed"})"); });
  auto r = read();
  EXPECT_EQ(r.error().message, "the picture did not come within 20 s");
  EXPECT_EQ(f.script.elapsed_ms(), 100u);
  EXPECT_FALSE(f.host->has("cancel save 5"));
  // Nothing comes: refused after 20 s, and the save is stopped.
  r = read();
  EXPECT_EQ(r.error().message, "the picture did not come within 20 s");
  EXPECT_EQ(f.script.elapsed_ms(), 20'100u);
  EXPECT_TRUE(f.host->has("cancel save 5"));
  EXPECT_EQ(f.table->get("t2")->state, TransferState::cancelled);
  // A file that is no picture (each save has a number of its own).
  f.host->next_save = 6;
  f.script.at(20'200, [&] {
    const fs::path tmp = *f.table->get("t3")->folder;
    std::ofstream(tmp / "x.png") << "nope";
    f.report(R"({"save":6,"state":"done","path":")" + (tmp / "x.png").string() + R"("})");
  });
  EXPECT_EQ(read().error().message, "not a picture");
  // A path the save did not write into its folder is not read.
  f.host->next_save = 7;
  f.script.at(20'300, [&] { f.report(R"({"save":7,"state":"done","path":"/etc/passwd"})"); });
  EXPECT_EQ(read().error().message, "the picture did not land in its folder");
  f.host->next_save.reset();
  r = read();
  EXPECT_EQ(r.error().code, ToolErrorCode::clipboard_disabled);
  EXPECT_EQ(f.table->get("t5")->state, TransferState::failed);
  EXPECT_TRUE(fs::is_empty(run_dir));
}

TEST_F(Clipboard, WriteTextPictureOrFiles) {
  auto w = agent_clipboard_write_run(f.ctx(), std::string("hello"), std::nullopt, std::nullopt);
  ASSERT_TRUE(w);
  EXPECT_EQ(w->word, "text 4f9f2cab");
  EXPECT_EQ(json::compact_text(w->details), R"({"kind":"text","length":5})");
  EXPECT_TRUE(f.host->has("text hello"));
  f.host->take_text = false;
  EXPECT_EQ(agent_clipboard_write_run(f.ctx(), std::string("x"), std::nullopt, std::nullopt).error().code,
            ToolErrorCode::clipboard_disabled);

  f.file("Desktop/a.png");
  f.file("Desktop/b.txt");
  f.file("c.txt");
  auto bad = agent_clipboard_write_run(f.ctx(), std::nullopt, std::nullopt,
                                       std::vector<std::string>{"~/Desktop/b.txt", "~/c.txt"});
  EXPECT_EQ(bad.error().code, ToolErrorCode::path_not_allowed);
  EXPECT_FALSE(f.host->has("offer 1"));
  EXPECT_FALSE(f.table->get("t1"));

  w = agent_clipboard_write_run(f.ctx(), std::nullopt, std::string("~/Desktop/a.png"), std::nullopt);
  ASSERT_TRUE(w);
  EXPECT_EQ(w->word, "offer 7");
  EXPECT_EQ(json::compact_text(w->details), R"({"kind":"picture","offer":7})");
  EXPECT_TRUE(f.host->has("offer 1 picture"));
  w = agent_clipboard_write_run(f.ctx(), std::nullopt, std::nullopt,
                                std::vector<std::string>{"~/Desktop/a.png", "~/Desktop/b.txt"});
  ASSERT_TRUE(w);
  EXPECT_EQ(json::compact_text(w->details), R"({"items":2,"kind":"files","transfer":"t1"})");
  EXPECT_EQ(f.table->get("t1")->state, TransferState::ready_to_paste);
  EXPECT_EQ(agent_clipboard_write_run(f.ctx(), std::nullopt, std::nullopt, std::nullopt).error().message,
            "give text, image_path or file_paths");
  f.host->next_offer.reset();
  EXPECT_EQ(agent_clipboard_write_run(f.ctx(), std::nullopt, std::string("~/Desktop/a.png"), std::nullopt)
                .error()
                .message,
            "the host does not take files or pictures in this session");
}
