#include <gtest/gtest.h>

#include "files_fixture.h"
#include "quil/agent/paths.h"

using namespace quil;
using namespace quil::agent;
using namespace quil::agent::testing;
namespace fs = std::filesystem;

// --- the table ---

TEST(TransferTable, UploadStatesAndTheSmoothedRate) {
  RunFixture f;
  const std::string id = f.table->create("s-1", true, 7, std::nullopt, TransferState::ready_to_paste, {}, 2);
  EXPECT_EQ(id, "t1");
  EXPECT_EQ(json::compact_text(files_transfer_json(*f.table->get(id))),
            R"({"bytes_per_second":0.0,"got":0,"state":"ready_to_paste","total":0,"transfer":"t1"})");
  EXPECT_FALSE(f.table->running("s-1"));  // ready to paste is not moving yet

  f.report(R"({"send":7,"state":"run","got":1000,"total":4000})");
  EXPECT_EQ(f.table->get(id)->state, TransferState::in_progress);
  EXPECT_TRUE(f.table->running("s-1"));
  // 0.05 s or less after the sample: `got` moves, the rate and the sample do not.
  f.clock.advance_ms(50);
  f.report(R"({"send":7,"got":1500})");
  EXPECT_EQ(f.table->get(id)->got, 1500u);
  EXPECT_EQ(f.table->get(id)->bytes_per_second, 0.0);
  f.clock.advance_ms(50);  // 0.1 s after the sample, and fewer bytes than then: no progress, not a negative rate
  f.report(R"({"send":7,"got":500})");
  EXPECT_EQ(f.table->get(id)->bytes_per_second, 0.0);
  f.clock.advance_ms(1000);
  f.report(R"({"send":7,"got":1500})");
  EXPECT_DOUBLE_EQ(f.table->get(id)->bytes_per_second, 1000.0);
  f.clock.advance_ms(500);
  f.report(R"({"send":7,"got":2500})");  // 2000 a second now: 0.7 x 1000 + 0.3 x 2000
  EXPECT_DOUBLE_EQ(f.table->get(id)->bytes_per_second, 1300.0);
  f.report(R"({"send":7,"state":"done","got":4000,"path":"/x"})");
  auto t = *f.table->get(id);
  EXPECT_EQ(t.state, TransferState::done);
  EXPECT_EQ(t.path, "/x");
  EXPECT_EQ(json::compact_text(files_transfer_json(t)),
            R"({"bytes_per_second":1300.0,"got":4000,"state":"done","total":4000,"transfer":"t1"})");
}

TEST(TransferTable, UnknownReportsAreDroppedAndEndsKeepTheirError) {
  RunFixture f;
  const std::string up = f.table->create("s-1", true, 7, std::nullopt, TransferState::in_progress, {}, 1);
  const std::string other = f.table->create("s-2", true, 8, std::nullopt, TransferState::in_progress, {}, 1);
  f.report(R"({"send":99,"state":"failed"})");
  f.report(R"({"send":8,"state":"failed"})");  // offer 8 belongs to another session
  f.report(R"({"save":3,"state":"done"})");   // no download awaits a number: not parked
  f.report(R"({"send":"7","state":"failed"})");
  f.report(R"([1,2])");
  EXPECT_EQ(f.table->get(up)->state, TransferState::in_progress);
  EXPECT_EQ(f.table->get(other)->state, TransferState::in_progress);
  EXPECT_EQ(f.table->parked(), 0u);
  EXPECT_FALSE(f.table->get("t9"));
  EXPECT_FALSE(f.table->get("x1"));
  f.table->set_state("t9", TransferState::failed);  // unknown: nothing changes

  f.report(R"({"send":7,"state":"failed","error":"disk"})");
  EXPECT_EQ(f.table->get(up)->error, "\"disk\"");
  f.report(R"({"send":8,"state":"failed"})", "s-2");
  EXPECT_EQ(f.table->get(other)->error, std::nullopt);
  // A cancelled transfer takes no more progress.
  const std::string c = f.table->create("s-1", true, 9, std::nullopt, TransferState::cancelled, {}, 1);
  f.report(R"({"send":9,"state":"run","got":5})");
  EXPECT_EQ(f.table->get(c)->state, TransferState::cancelled);
  EXPECT_EQ(f.table->get(c)->got, 0u);
}

TEST(TransferTable, EarlyDownloadReportWaitsForItsSaveNumberAndMarksOutsideTheLock) {
  RunFixture f;
  std::vector<fs::path> marked;
  std::shared_ptr<AgentTransfers> table;
  table = std::make_shared<AgentTransfers>([&](const fs::path& p) -> tl::expected<void, std::string> {
    // The table is free while marking: reading it here would hang otherwise.
    EXPECT_TRUE(table->get("t1")->marking);
    marked.push_back(p);
    return {};
  });
  const std::string id = table->create("s-1", false, 4, std::nullopt, TransferState::in_progress, f.dir.path, 1);
  table->event("s-1", json::parse(R"({"save":5,"state":"done","got":3,"total":3})").value());
  EXPECT_EQ(table->parked(), 1u);
  EXPECT_EQ(table->get(id)->state, TransferState::in_progress);
  EXPECT_TRUE(table->update(id, 5));
  EXPECT_EQ(table->parked(), 0u);
  auto t = *table->get(id);
  EXPECT_EQ(t.state, TransferState::done);
  EXPECT_TRUE(t.marked);
  EXPECT_EQ(marked, std::vector<fs::path>{f.dir.path});
  // A finished download takes no more reports.
  table->event("s-1", json::parse(R"({"save":5,"state":"failed"})").value());
  EXPECT_EQ(table->get(id)->state, TransferState::done);
  EXPECT_FALSE(table->update("t7", 1));
}

TEST(TransferTable, MarkingFailureFailsTheDownload) {
  RunFixture f;
  AgentTransfers table([](const fs::path&) { return tl::expected<void, std::string>(tl::unexpect, "no room"); });
  const std::string id = table.create("s-1", false, 4, 2u, TransferState::in_progress, f.dir.path, 1);
  table.event("s-1", json::parse(R"({"save":2,"state":"done"})").value());
  EXPECT_EQ(table.get(id)->state, TransferState::failed);
  EXPECT_EQ(table.get(id)->error, "download-origin marking failed: no room");
  // Without a folder there is nothing to mark.
  const std::string bare = table.create("s-1", false, 4, 3u, TransferState::in_progress, std::nullopt, 1);
  table.event("s-1", json::parse(R"({"save":3,"state":"done"})").value());
  EXPECT_EQ(table.get(bare)->error, "download-origin marking failed: download folder missing");
}

TEST(TransferTable, ParkedQueueHoldsSixtyFour) {
  RunFixture f;
  const std::string a = f.table->create("s-1", false, 1, std::nullopt, TransferState::in_progress, {}, 1);
  const std::string b = f.table->create("s-1", false, 2, std::nullopt, TransferState::in_progress, {}, 1);
  for (int i = 0; i < 64; ++i) f.report(R"({"save":)" + std::to_string(100 + i) + R"(,"got":1})");
  f.report(R"({"save":100,"got":2})");  // a parked key is replaced, not added
  f.report(R"({"save":2147483648,"got":2})");  // beyond the range: dropped
  EXPECT_EQ(f.table->parked(), 64u);
  EXPECT_EQ(f.table->get(a)->state, TransferState::in_progress);
  f.report(R"({"save":500,"got":1})");
  for (const auto& id : {a, b}) {
    EXPECT_EQ(f.table->get(id)->state, TransferState::failed);
    EXPECT_EQ(f.table->get(id)->error, "download completion queue exceeded");
  }
  // Nothing of the session waits any more: its parked reports do not keep the queue full.
  EXPECT_EQ(f.table->parked(), 0u);
}

TEST(TransferTable, SessionEndCancelsItsRunningTransfers) {
  RunFixture f;
  const std::string up = f.table->create("s-1", true, 7, std::nullopt, TransferState::ready_to_paste, {}, 1);
  const std::string down = f.table->create("s-1", false, 3, 5u, TransferState::in_progress, {}, 1);
  const std::string done = f.table->create("s-1", true, 8, std::nullopt, TransferState::done, {}, 1);
  const std::string other = f.table->create("s-2", true, 9, std::nullopt, TransferState::in_progress, {}, 1);
  f.table->cancel_session("s-1", *f.host);
  EXPECT_EQ(f.host->log, (std::vector<std::string>{"cancel offer 7", "cancel save 5"}));
  EXPECT_EQ(f.table->get(up)->state, TransferState::cancelled);
  EXPECT_EQ(f.table->get(down)->state, TransferState::cancelled);
  EXPECT_EQ(f.table->get(done)->state, TransferState::done);
  EXPECT_EQ(f.table->get(other)->state, TransferState::in_progress);
}

TEST(TransferTable, ProgressText) {
  AgentTransfer up;
  up.id = "t3", up.session = "s-1", up.upload = true, up.state = TransferState::in_progress;
  up.got = 5u << 20, up.total = 20u << 20, up.bytes_per_second = 2.5 * 1048576;
  AgentTransfer down;
  down.id = "t4", down.session = "s-1", down.state = TransferState::in_progress;
  AgentTransfer done = up;
  done.id = "t5", done.state = TransferState::done;
  AgentTransfer elsewhere = up;
  elsewhere.session = "s-2";
  AgentTransfer huge = up;
  huge.id = "t6", huge.got = UINT64_MAX / 2, huge.total = UINT64_MAX;
  EXPECT_EQ(mcp_transfer_progress_text({up, down, done, elsewhere, huge}, "s-1"),
            (std::vector<std::string>{"upload t3: 25%, 5 of 20 MB, 2.5 MB/s", "download t4: 0%, 0 of 0 MB, 0.0 MB/s",
                                      "upload t6: 49%, 8796093022208 of 17592186044416 MB, 2.5 MB/s"}));
  EXPECT_TRUE(mcp_transfer_progress_text({done}, "s-1").empty());
}

TEST(TransferTable, EndedDownloadPrunesItsEmptyFoldersButNotTheRoot) {
  RunFixture f;
  TransferRoots roots = f.ctx().roots;
  const fs::path folder = roots.download_dir / "Office PC" / "call";
  fs::create_directories(folder);
  AgentTransfer t;
  t.id = "t2", t.state = TransferState::cancelled, t.folder = folder;
  auto r = files_download_result(roots, t);
  EXPECT_EQ(text_of(r), "transfer_failed: t2 ended: Cancelled ");
  EXPECT_FALSE(fs::exists(roots.download_dir / "Office PC"));
  EXPECT_TRUE(fs::exists(roots.download_dir));
  t.state = TransferState::in_progress;
  EXPECT_EQ(text_of(files_download_result(roots, t)), "t2 still going: call download_files with transfer t2 to wait");
}

// --- the runs ---

TEST(UploadRun, OneToAHundredPathsIntoTheRemoteClipboard) {
  RunFixture f;
  std::vector<std::string> paths;
  for (int i = 0; i < 101; ++i) paths.push_back(f.file("Desktop/f" + std::to_string(i)).string());
  UploadArgs args{"s-1", paths, std::nullopt, std::nullopt, false};
  auto r = files_upload_run(f.ctx(), args, std::nullopt);
  EXPECT_EQ(text_of(r), "bad_request: give 1 to 100 paths, or a transfer to wait for");
  args.paths = std::vector<std::string>{};
  EXPECT_EQ(text_of(files_upload_run(f.ctx(), args, std::nullopt)), text_of(r));
  EXPECT_TRUE(f.host->log.empty());

  paths.pop_back();
  args.paths = paths;
  f.host->peer = "offer 7";
  r = files_upload_run(f.ctx(), args, std::nullopt);
  EXPECT_FALSE(is_error(r));
  EXPECT_EQ(text_of(r), "100 item(s) are the remote clipboard now (t1): paste them where they belong (ctrl+v on "
                        "Windows, cmd+v on macOS).");
  EXPECT_EQ(structured(r), R"({"items":100,"state":"ready_to_paste","transfer":"t1"})");
  EXPECT_EQ(f.host->last_paths.size(), 100u);
  EXPECT_EQ(f.host->last_at, std::nullopt);
}

TEST(UploadRun, RefusedPathMakesNoOffer) {
  RunFixture f;
  f.file("Desktop/ok.txt");
  f.file("elsewhere.txt");
  UploadArgs args{"s-1", std::vector<std::string>{"~/Desktop/ok.txt", "~/elsewhere.txt"}, std::nullopt, std::nullopt,
                  false};
  RunContext c = f.ctx();
  auto r = files_upload_run(c, args, std::nullopt);
  EXPECT_EQ(text_of(r).rfind("path_not_allowed: ~/elsewhere.txt: outside the folders", 0), 0u) << text_of(r);
  EXPECT_TRUE(f.host->log.empty());
  f.host->next_offer.reset();
  args.paths = std::vector<std::string>{"~/Desktop/ok.txt"};
  EXPECT_EQ(text_of(files_upload_run(c, args, std::nullopt)),
            "files_disabled: the remote computer does not take files in this session (its clipboard and files "
            "permission)");
}

TEST(UploadRun, UnconfirmedClipboardWithdrawsTheOfferAfterThreeSeconds) {
  RunFixture f;
  f.file("Desktop/a");
  f.host->is_busy = true;  // the channel never goes idle, and no reply comes
  UploadArgs args{"s-1", std::vector<std::string>{"~/Desktop/a"}, std::nullopt, std::nullopt, false};
  auto r = files_upload_run(f.ctx(), args, std::nullopt);
  EXPECT_EQ(text_of(r), "transfer_failed: the files did not get into the remote clipboard (busy there, or the "
                        "network): call upload_files again");
  EXPECT_GE(f.script.elapsed_ms(), 3000u);
  EXPECT_LE(f.script.elapsed_ms(), 3100u);
  EXPECT_TRUE(f.host->has("cancel offer 7"));
  EXPECT_FALSE(f.table->get("t1"));
}

// A host that cannot land the files (running as root with nobody signed in at its screen) answers
// the offer with its failure: the call says why at once, withdraws the offer and leaves no record.
// Its transfer, once promised, ends with the host's failure report: no upload is left waiting.
TEST(UploadRun, FilesTheHostRefusesFailAtOnceWithTheReason) {
  RunFixture f;
  f.file("Desktop/a");
  f.host->peer = "offer 7 failed";
  UploadArgs args{"s-1", std::vector<std::string>{"~/Desktop/a"}, std::nullopt, std::nullopt, false};
  auto r = files_upload_run(f.ctx(), args, std::nullopt);
  EXPECT_TRUE(is_error(r));
  EXPECT_EQ(text_of(r), "transfer_failed: " + std::string(kMsgFilesRefused));
  EXPECT_LT(f.script.elapsed_ms(), 100u);
  EXPECT_TRUE(f.host->has("cancel offer 7"));
  EXPECT_FALSE(f.table->get("t1"));
  EXPECT_TRUE(f.table->progress_lines("s-1").empty());

  f.host->next_offer = 8;
  f.host->peer = "offer 8";
  r = files_upload_run(f.ctx(), args, std::nullopt);
  EXPECT_EQ(structured(r), R"({"items":1,"state":"ready_to_paste","transfer":"t1"})");
  EXPECT_EQ(f.table->progress_lines("s-1").size(), 1u);
  // Pasted where the files cannot be saved: the host tells the paste began and failed.
  f.report(R"({"send":8,"got":0,"total":0,"state":"run","error":0,"copy":1,"begin":true})");
  f.report(R"({"send":8,"got":0,"total":0,"state":"failed","error":4,"copy":1})");
  EXPECT_EQ(f.table->get("t1")->state, TransferState::failed);
  EXPECT_TRUE(f.table->progress_lines("s-1").empty());
  args.paths.reset();
  args.transfer = "t1";
  EXPECT_EQ(text_of(files_upload_run(f.ctx(), args, std::nullopt)), "t1: Failed");
}

TEST(UploadRun, DropAtMapsThePointAndWaitsForTheTransfer) {
  RunFixture f;
  f.file("Desktop/a", "abc");
  UploadArgs args{"s-1", std::vector<std::string>{"~/Desktop/a"}, Point{100, 50}, std::nullopt, false};
  EXPECT_EQ(text_of(files_upload_run(f.ctx(), args, std::nullopt)),
            "bad_request: take a screenshot first: drop_at is its pixels");
  DropGeometry geo{PictureGeometry{1920, 1080, 960, 540}, {3840, 2160}};
  args.drop_at = Point{960, 10};
  EXPECT_EQ(text_of(files_upload_run(f.ctx(), args, geo)),
            "bad_request: drop_at (960, 10) is outside the screenshot, which is 960x540 pixels");
  args.drop_at = Point{100, 50};
  f.script.at(1000, [&] { f.report(R"({"send":7,"state":"run","got":1,"total":3})"); });
  f.script.at(1500, [&] { f.report(R"({"send":7,"state":"done","got":3,"total":3})"); });
  auto r = files_upload_run(f.ctx(), args, geo);
  EXPECT_EQ(f.host->last_at, std::make_pair(400, 200));
  EXPECT_EQ(text_of(r), "t1: Done");
  EXPECT_FALSE(is_error(r));
  EXPECT_EQ(f.script.elapsed_ms(), 1500u);
  // A failed wait answers the same way, marked as an error.
  f.host->next_offer = 8;
  f.script.at(f.script.elapsed_ms() + 200, [&] { f.report(R"({"send":8,"state":"failed"})"); });
  r = files_upload_run(f.ctx(), args, geo);
  EXPECT_EQ(text_of(r), "t2: Failed");
  EXPECT_TRUE(is_error(r));
}

TEST(UploadRun, WaitAndCancelByTransfer) {
  RunFixture f;
  const std::string up = f.table->create("s-1", true, 7, std::nullopt, TransferState::done, {}, 1);
  const std::string down = f.table->create("s-1", false, 3, 5u, TransferState::in_progress, {}, 1);
  f.table->create("s-2", true, 9, std::nullopt, TransferState::in_progress, {}, 1);
  UploadArgs u{"s-1", std::nullopt, std::nullopt, down, false};
  EXPECT_EQ(text_of(files_upload_run(f.ctx(), u, std::nullopt)), "bad_request: no upload t2 in this session");
  u.transfer = "t3";
  EXPECT_EQ(text_of(files_upload_run(f.ctx(), u, std::nullopt)), "bad_request: no upload t3 in this session");
  DownloadArgs d{"s-1", std::nullopt, up, false};
  EXPECT_EQ(text_of(files_download_run(f.ctx(), d)), "bad_request: no download t1 in this session");
  // Cancelling works whatever the state was, a finished upload included.
  u.transfer = up;
  u.cancel = true;
  auto r = files_upload_run(f.ctx(), u, std::nullopt);
  EXPECT_EQ(text_of(r), "t1 cancelled");
  EXPECT_EQ(structured(r), R"({"state":"cancelled","transfer":"t1"})");
  EXPECT_TRUE(f.host->has("cancel offer 7"));
  EXPECT_EQ(f.table->get(up)->state, TransferState::cancelled);
  // Waiting on a download that keeps going answers "still going" after 45 s.
  d.transfer = down;
  r = files_download_run(f.ctx(), d);
  EXPECT_EQ(text_of(r), "t2 still going: call download_files with transfer t2 to wait");
  EXPECT_EQ(f.script.elapsed_ms(), 45000u);
}

struct DownloadRun : ::testing::Test {
  RunFixture f;
  DownloadArgs args{"s-1", std::nullopt, std::nullopt, false};
  void SetUp() override {
    f.host->clip = RemoteClipboardState{R"({"items":[{"name":"a.txt"},{"name":"b"}]})", 4, 12, true, 3};
  }
  fs::path folder(const std::string& name) { return f.home / "Downloads" / "Quilmar" / "Office PC" / name; }
};

TEST_F(DownloadRun, SavesTheRemoteFilesAndListsThem) {
  args.to = "report";
  f.script.at(300, [&] {
    std::ofstream(folder("report") / "a.txt") << "hello";
    fs::create_directories(folder("report") / "b");
    std::ofstream(folder("report") / "b" / "c") << "123";
    f.report(R"({"save":5,"state":"run","got":4,"total":8})");
  });
  f.script.at(700, [&] { f.report(R"({"save":5,"state":"done","got":8,"total":8})"); });
  auto r = files_download_run(f.ctx(), args);
  ASSERT_FALSE(is_error(r)) << text_of(r);
  EXPECT_EQ(text_of(r), "Saved 2 item(s) into " + folder("report").string());
  const std::string dir = folder("report").string();
  EXPECT_EQ(structured(r), R"({"bytes":8,"folder":")" + dir + R"(","items":[{"kind":"file","name":"a.txt","path":")" +
                               dir + R"(/a.txt","size":5},{"kind":"folder","name":"b","path":")" + dir +
                               R"(/b","size":3}],"state":"done"})");
  EXPECT_TRUE(f.host->has("save offer 12"));
  EXPECT_EQ(f.table->get("t1")->items, 2u);
  EXPECT_TRUE(f.table->get("t1")->marked);
}

TEST_F(DownloadRun, ClipboardRefusals) {
  struct Case {
    RemoteClipboardState clip;
    std::string text;
  } cases[] = {
      {{"hello", 1, 0, true, 1},
       "no_files: the remote clipboard holds no files: select them there and copy (ctrl+c or cmd+c), then call again"},
      {{"", 1, 3, true, 3},
       "no_files: the remote clipboard still holds the files you uploaded, nothing copied there since: select the "
       "files there and copy them (ctrl+c or cmd+c), then call again"},
      {{"{}", 1, 3, false, 3},
       "clipboard_not_fresh: those files were copied before you took control or in a pause: copy them again"},
  };
  for (const auto& c : cases) {
    f.host->clip = c.clip;
    const uint64_t before = f.script.elapsed_ms();
    EXPECT_EQ(text_of(files_download_run(f.ctx(), args)), c.text);
    EXPECT_EQ(f.script.elapsed_ms() - before, 3000u);  // it looked for fresh files for 3 s
  }
  f.host->clip.reset();
  EXPECT_EQ(text_of(files_download_run(f.ctx(), args)), "session_closed: the session is over");
  f.host->clip = RemoteClipboardState{"{}", 1, 3, true, 3};
  args.to = "../x";
  EXPECT_EQ(text_of(files_download_run(f.ctx(), args)),
            "bad_request: to \"../x\": one folder name: no slashes or :*?\"<>|, not hidden, not a device's name like CON");
  EXPECT_TRUE(f.host->log.empty());
}

TEST_F(DownloadRun, FreeSpaceOneByteShortCancels) {
  const uint64_t total = 500ull << 20;
  for (uint64_t spare : {uint64_t(0), uint64_t(1)}) {
    RunFixture g;
    g.host->clip = f.host->clip;
    g.free = total + kDiskReserve - 1 + spare;
    g.script.at(200, [&] { g.report(R"({"save":5,"state":"run","got":0,"total":)" + std::to_string(total) + "}"); });
    g.script.at(400, [&] { g.report(R"({"save":5,"state":"done","got":1,"total":1})"); });
    auto r = files_download_run(g.ctx(), args);
    if (spare == 0) {
      EXPECT_EQ(text_of(r), "disk_full: the files take 500 MB, which does not fit on this computer with 1 GB to spare; "
                            "ask the user to free some space, then call again");
      EXPECT_TRUE(g.host->has("cancel save 5"));
      EXPECT_EQ(g.table->get("t1")->state, TransferState::cancelled);
      EXPECT_TRUE(fs::is_empty(g.home / "Downloads" / "Quilmar"));
    } else {
      EXPECT_FALSE(is_error(r)) << text_of(r);
    }
  }
}

TEST_F(DownloadRun, RefusedSaveLeavesAFailedRecordAndNoFolder) {
  f.host->next_save.reset();
  EXPECT_EQ(text_of(files_download_run(f.ctx(), args)),
            "files_disabled: the remote computer does not give files in this session");
  EXPECT_EQ(f.table->get("t1")->state, TransferState::failed);
  EXPECT_TRUE(fs::is_empty(f.home / "Downloads" / "Quilmar"));
}

TEST_F(DownloadRun, EngineFailureEndsTheCall) {
  f.script.at(100, [&] { f.report(R"({"save":5,"state":"failed","error":{"code":5}})"); });
  auto r = files_download_run(f.ctx(), args);
  EXPECT_EQ(text_of(r), R"(transfer_failed: t1 ended: Failed {"code":5})");
  EXPECT_EQ(f.script.elapsed_ms(), 100u);
}
