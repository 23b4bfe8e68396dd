#include <gtest/gtest.h>

#include "files_fixture.h"
#include "service_fixture.h"

using namespace quil;
using namespace quil::agent;
using namespace quil::agent::testing;
namespace fs = std::filesystem;

namespace {

const CallerInfo kAgent{"claude-code", "2.0", "/usr/bin/bash", std::nullopt, 1, false};

struct FileTools : ::testing::Test {
  TestClock clock;
  ScopedClock scoped{clock};
  ServiceFixture f;
  std::shared_ptr<FakeHost> host = std::make_shared<FakeHost>();
  Script script{clock};
  AgentService* svc = nullptr;
  std::shared_ptr<AgentSession> session;
  fs::path home;

  void SetUp() override {
    f.write_policy(R"({"enabled":true,"allowed":["pc-1"],
                       "clients":[{"at":"2026-03-07 09.05.41","path":"/usr/bin/bash","name":"claude-code"}]})");
    ServiceConfig c = f.config();
    c.host = host;
    c.sleep = [this](uint64_t us) { script.advance(us); };
    c.free_space = [](const fs::path&) { return std::optional<uint64_t>(UINT64_MAX); };
    svc = &f.make(c);
    home = c.home;
    for (const char* d : {"Desktop", "Downloads"}) fs::create_directories(home / d);
    std::ofstream(home / "Desktop" / "a.txt") << "abc";
    std::ofstream(home / ".bashrc") << "#";
    session = svc->registry().create(
        SessionInit{"s-1", "pc-1", "Office PC", "windows", kAgent.name, kAgent.path, 1, false, true});
    svc->registry().add(session);
  }
  json::Value call(const std::string& tool, const std::string& args, const ProgressReporter* progress = nullptr) {
    return tools_dispatch(*svc, kAgent, tool, json::parse(args).value(), std::make_shared<std::atomic<bool>>(false),
                          progress);
  }
  std::vector<std::string> journal_results() {
    std::vector<std::string> out;
    for (const auto& v : svc->journal().read_recent(50))
      out.push_back(v.find("action")->as_string() + " " + v.find("result")->as_string());
    return out;
  }
};

}  // namespace

TEST_F(FileTools, ProgressEveryTwoSecondsForTheNewestTransferAndOneJournalRecord) {
  {
    std::lock_guard lock(session->act_m);
    session->act.geometry = PictureGeometry{1920, 1080, 960, 540};
  }
  std::vector<std::string> lines;
  ProgressReporter progress = [&](uint64_t done, std::optional<uint64_t> total, std::string message) {
    lines.push_back(std::to_string(script.elapsed_ms()) + " " + std::to_string(done) + "/" +
                    (total ? std::to_string(*total) : "-") + " " + message);
  };
  script.at(1000, [&] { svc->transfers()->event("s-1", json::parse(R"({"send":7,"state":"run","got":10})").value()); });
  script.at(3000, [&] {
    svc->transfers()->event("s-1", json::parse(R"({"send":7,"got":50,"total":100})").value());
  });
  script.at(5000, [&] { svc->transfers()->event("s-1", json::parse(R"({"send":7,"state":"done","got":100})").value()); });
  auto r = call("upload_files", R"({"session":"s-1","paths":["~/Desktop/a.txt"],"drop_at":[10,10]})", &progress);
  EXPECT_EQ(text_of(r), "t1: Done");
  EXPECT_EQ(lines, (std::vector<std::string>{"2000 10/- transfer t1", "4000 50/100 transfer t1"}));
  EXPECT_EQ(journal_results(), std::vector<std::string>{"upload_files done"});
  EXPECT_EQ(host->last_at, std::make_pair(20, 20));

  // A call that ends within 2 s reports nothing; a clipboard upload is journaled as ready to paste.
  lines.clear();
  host->peer = "offer 7";
  r = call("upload_files", R"({"session":"s-1","paths":["~/Desktop/a.txt"]})", &progress);
  EXPECT_EQ(structured(r), R"({"items":1,"state":"ready_to_paste","transfer":"t2"})");
  EXPECT_TRUE(lines.empty());
  EXPECT_EQ(journal_results().back(), "upload_files ready_to_paste");
}

TEST_F(FileTools, SessionAndArgumentRefusals) {
  // Not the caller's session, or no session string: refused as the registry does, not journaled.
  EXPECT_EQ(structured(call("download_files", R"({"session":"s-9"})")).find(R"("error":"session_closed")"), 1u);
  EXPECT_EQ(structured(call("download_files", R"({"session":5})")).find(R"("error":"session_closed")"), 1u);
  EXPECT_EQ(structured(call("upload_files", "{}")).find(R"("error":"session_closed")"), 1u);
  EXPECT_TRUE(journal_results().empty());
  // The person took control: refused before the arguments are read.
  svc->registry().pause("s-1", svc->registry().next_stamp());
  EXPECT_EQ(text_of(call("upload_files", R"({"session":"s-1","paths":"x"})")).rfind("paused_by_human: ", 0), 0u);
  EXPECT_TRUE(journal_results().empty());
  svc->registry().resume("s-1");
  // A bad argument on a usable session is answered and journaled as an error.
  EXPECT_EQ(text_of(call("upload_files", R"({"session":"s-1","paths":"x"})")).rfind("bad_request: ", 0), 0u);
  EXPECT_EQ(text_of(call("upload_files", R"({"session":"s-1","paths":["~/.bashrc"]})")),
            "path_not_allowed: ~/.bashrc: hidden and system folders are never sent");
  EXPECT_EQ(journal_results(), (std::vector<std::string>{"upload_files error", "upload_files error"}));
}

TEST_F(FileTools, DownloadIntoThePerComputerFolderAndSessionEndCancels) {
  host->clip = RemoteClipboardState{R"({"items":[{"name":"r.pdf"}]})", 2, 9, true, 3};
  const fs::path folder = home / "Downloads" / "Quilmar" / "Office PC" / "in";
  script.at(200, [&] {
    std::ofstream(folder / "r.pdf") << "pdf";
    svc->view_event("s-1", "transfer", R"({"save":5,"state":"done","got":3,"total":3})");
  });
  auto r = call("download_files", R"({"session":"s-1","to":"in"})");
  if (text_of(r).find("still going") != std::string::npos) {
    // The report travels through the view-event worker in real time, and the call's own waits
    // passed on the test clock before it came: wait for it, then ask by transfer.
    for (int i = 0; i < 2000 && svc->transfers()->get("t1")->state == TransferState::in_progress; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    r = call("download_files", R"({"session":"s-1","transfer":"t1"})");
  }
  EXPECT_EQ(text_of(r), "Saved 1 item(s) into " + folder.string());
  EXPECT_EQ(journal_results().back(), "download_files done");

  // A session that ends takes its running transfers with it.
  svc->transfers()->create("s-1", true, 11, std::nullopt, TransferState::ready_to_paste, {}, 1);
  svc->registry().finish(*session, true, "released");
  EXPECT_EQ(svc->transfers()->get("t2")->state, TransferState::cancelled);
  EXPECT_TRUE(host->has("cancel offer 11"));
}
