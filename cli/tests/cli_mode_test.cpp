// The command-line mode in-process against the stand-in, and the saving of pictures.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>

#include "harness.h"
#include "quil/base/base64.h"
#include "quil/bridge/bridge.h"
#include "standin.h"

using namespace quil;
using namespace quil::bridge;
using namespace quil::bridge::testing;
namespace fs = std::filesystem;

namespace {

std::string read_text(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

struct CliRun {
  TempDir dir;
  EnvGuard env{{"QUIL_USER_TEMP_DIR", (dir.path / "tmp").native()}};
  std::optional<DesktopStandin> desktop;
  BridgeSettings settings;

  explicit CliRun(bool serve = true) {
    settings.pipe_name = (dir.path / "agent.sock").native();
    settings.marker_path = dir.path / "marker";
    settings.default_pipe = false;
    settings.launch = [] { return false; };
    if (serve) desktop.emplace(StandinOptions{dir.path / "agent.sock"});
  }

  struct Out {
    std::optional<int> code;
    std::string out, err;
  };
  Out run(std::vector<std::string> args, std::string_view input = "") {
    StdPipe in(true), out(false), err(false);
    // Fed beside the run: an input larger than the pipe holds waits for the run to read it.
    std::thread feeder([&] {
      in.write(input);
      in.close_test_end();
    });
    args.insert(args.begin(), "quilmar-cli");
    Out o;
    o.code = bridge_run(args, BridgeIo{in.fd(), out.fd(), err.fd()}, settings);
    feeder.join();
    out.close_code_end();
    err.close_code_end();
    for (auto& l : out.lines()) o.out += l + "\n";
    for (auto& l : err.lines()) o.err += l + "\n";
    return o;
  }
  // The arguments the desktop received in the last call line.
  std::string last_args() {
    auto lines = desktop->received();
    if (lines.empty()) return "<none>";
    return json::compact_text(*json::parse(lines.back())->find("args"));
  }
};

}  // namespace

TEST(CliMode, UsageAndTheCatalogue) {
  CliRun r;
  EXPECT_FALSE(r.run({}).code);
  EXPECT_FALSE(r.run({"--MCP"}).code);
  EXPECT_FALSE(r.run({"--help"}).code);
  auto usage = r.run({"--cli"});
  EXPECT_EQ(usage.code, 2);
  EXPECT_EQ(usage.err, kCliUsage);
  EXPECT_EQ(usage.out, "");
  auto tools = r.run({"--cli", "tools", "ignored"});
  EXPECT_EQ(tools.code, 0);
  EXPECT_EQ(tools.out, json::pretty_text(agent::tools_catalogue()) + "\n");
  EXPECT_EQ(tools.err, "");
  EXPECT_EQ(r.desktop->connections(), 0u);
}

TEST(CliMode, OneCallLineWithTheArgumentsAsGiven) {
  CliRun r;
  auto o = r.run({"--cli", "list_computers"});
  EXPECT_EQ(o.code, 0);
  EXPECT_EQ(o.out, "{\n  \"content\": [\n    {\n      \"text\": \"list_computers {}\",\n      \"type\": \"text\"\n    }\n  ],\n"
                   "  \"isError\": false\n}\n");
  EXPECT_EQ(r.desktop->received().back(),
            R"({"id":1,"call":"list_computers","args":{},"client":{"name":"quilmar-cli","version":"1.0.59","cwd":")" +
                bridge_client_cwd().value() + R"("},"progress":null})");
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"act", "not-json"}, "{}"},
      {{"act", "[1, 2]", "ignored"}, "[1,2]"},
      {{"act", " \"text\" "}, "\"text\""},
      {{"act", "null"}, "null"},
      {{"act", ""}, "{}"},
      {{"act", "{} {}"}, "{}"},
      {{"act", "-"}, "{}"},
  };
  for (const auto& [args, want] : cases) {
    std::vector<std::string> a = {"--cli"};
    a.insert(a.end(), args.begin(), args.end());
    r.run(a);
    EXPECT_EQ(r.last_args(), want) << args.back();
  }
  r.run({"--cli", "act", "-"}, R"({"b":[true]})");
  EXPECT_EQ(r.last_args(), R"({"b":[true]})");
  r.run({"--cli", "act", "-"}, "{\"b\":\"\xFF\"}");  // not UTF-8: read as empty
  EXPECT_EQ(r.last_args(), "{}");
  // Longer than a call may be: read to its end but not kept, so read as empty too.
  r.run({"--cli", "act", "-"}, R"({"b":")" + std::string(agent::kAgentCallLineMaxBytes, 'b') + R"("})");
  EXPECT_EQ(r.last_args(), "{}");
}

TEST(CliMode, TheExitCodeFollowsIsErrorAndOnlyTheResultIsPrinted) {
  CliRun r;
  struct C {
    std::string result;
    int code;
  };
  const C cases[] = {
      {R"({"isError":true})", 1}, {R"({"isError":"true"})", 0}, {R"({"content":[]})", 0}, {"5", 0}, {"null", 0}};
  for (const auto& c : cases) {
    auto o = r.run({"--cli", "act", R"({"result":)" + c.result + "}"});
    EXPECT_EQ(o.code, c.code) << c.result;
    EXPECT_EQ(o.out, json::pretty_text(json::parse(c.result).value()) + "\n");
  }
  // Progress, greetings and odd lines are not printed; a result for another id is still the answer.
  auto o = r.run({"--cli", "act",
                  R"({"lines":["{\"progress\":null,\"done\":1,\"message\":\"m\"}","{\"quilmar\":7,\"version\":\"x\"}",)"
                  R"("not json","{\"id\":9,\"result\":{\"x\":1}}"],"no_result":true})"});
  EXPECT_EQ(o.code, 0);
  EXPECT_EQ(o.out, "{\n  \"x\": 1\n}\n");
}

TEST(CliMode, AClosedConnectionOrNoDesktopIsAToolError) {
  CliRun r;
  auto o = r.run({"--cli", "act", R"({"drop":true})"});
  EXPECT_EQ(o.code, 1);
  EXPECT_EQ(o.out, json::pretty_text(agent::tool_error_result(agent::ToolErrorCode::session_closed,
                                                              "Quilmar closed the connection")) +
                       "\n");
  CliRun none(false);
  o = none.run({"--cli", "act"});
  EXPECT_EQ(o.code, 1);
  EXPECT_EQ(o.out, json::pretty_text(agent::tool_error_result(agent::ToolErrorCode::disabled, kMsgNotRunning)) + "\n");
}

TEST(CliMode, PicturesAreSavedAsFilesAndTheirItemsReplaced) {
  CliRun r;
  const std::string png = base64_encode(std::string_view("\x89PNG-bytes"));
  const std::string result = R"({"content":[{"text":"ok","type":"text"},)"
                             R"({"data":")" + png + R"(","mimeType":"image/png","type":"image"},)"
                             R"({"data":"AAEC","mimeType":"image/jpeg","type":"image"},)"
                             R"({"data":"AAEC","mimeType":"image/webp","type":"image"},)"
                             R"({"data":"AAEC","type":"image"},)"
                             R"({"type":"image"},)"
                             R"({"data":"not base64!","type":"image"},)"
                             R"({"data":"AAEC","type":"Image"}],)"
                             R"("isError":false,"structuredContent":{"type":"image"}})";
  auto o = r.run({"--cli", "act", R"({"result":)" + result + "}"});
  EXPECT_EQ(o.code, 0);
  json::Value printed = json::parse(o.out).value();
  const json::Array& items = printed.find("content")->as_array();
  ASSERT_EQ(items.size(), 8u);
  const fs::path folder = r.dir.path / "tmp" / "quilmar-cli";
  struct stat st {};
  ASSERT_EQ(::stat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // The stamp and the run's tag are shared by every picture of the result; the index counts all
  // elements. The tag starts with the process's id.
  const std::string name1 = fs::path(items[1].find("path")->as_string()).filename().native();
  ASSERT_GE(name1.size(), 6u);
  const std::string stamp = name1.substr(0, name1.size() - 6);  // without "-1.png"
  EXPECT_NE(stamp.find("-" + std::to_string(::getpid()) + "-"), std::string::npos) << stamp;
  auto saved = [&](size_t i, const char* ext, json::Value mime) {
    json::Value v;
    v.set("mimeType", std::move(mime));
    v.set("path", (folder / (stamp + "-" + std::to_string(i) + "." + ext)).native());
    v.set("type", "image_file");
    return v;
  };
  EXPECT_EQ(items[0], json::parse(R"({"text":"ok","type":"text"})").value());
  EXPECT_EQ(items[1], saved(1, "png", "image/png"));
  EXPECT_EQ(items[2], saved(2, "jpg", "image/jpeg"));
  EXPECT_EQ(items[3], saved(3, "jpg", "image/webp"));
  EXPECT_EQ(items[4], saved(4, "jpg", nullptr));
  EXPECT_EQ(items[5], saved(5, "jpg", nullptr));  // no data: an empty file
  EXPECT_EQ(items[6], json::parse(R"({"data":"not base64!","type":"image"})").value());
  EXPECT_EQ(items[7], json::parse(R"({"data":"AAEC","type":"Image"})").value());
  EXPECT_EQ(read_text(folder / (stamp + "-1.png")), "\x89PNG-bytes");
  EXPECT_EQ(read_text(folder / (stamp + "-2.jpg")), std::string("\x00\x01\x02", 3));
  EXPECT_EQ(read_text(folder / (stamp + "-5.jpg")), "");
  ASSERT_EQ(::stat((folder / (stamp + "-1.png")).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(*printed.find("structuredContent"), json::parse(R"({"type":"image"})").value());
  // Printed with the saved item's members in key order.
  EXPECT_NE(o.out.find("      \"mimeType\": \"image/png\",\n      \"path\": "), std::string::npos);
}

TEST(CliMode, RunsSavingAtTheSameMomentNeverShareAPictureName) {
  TempDir dir;
  const std::string result_text =
      R"({"content":[{"data":"AAEC","mimeType":"image/png","type":"image"}],"isError":false})";
  // Two runs in the same millisecond, each with its own tag as its process would make it.
  std::set<std::string> paths;
  for (int run = 0; run < 2; ++run) {
    json::Value r = json::parse(result_text).value();
    save_pictures(r, dir.path, 1000, picture_run_tag());
    paths.insert(r.find("content")->as_array()[0].find("path")->as_string());
  }
  EXPECT_EQ(paths.size(), 2u);
  const std::string tag = picture_run_tag();
  EXPECT_EQ(tag.rfind(std::to_string(::getpid()) + "-", 0), 0u) << tag;
  EXPECT_NE(tag, picture_run_tag());
}

TEST(CliMode, PicturesNeverGoThroughAPlantedLinkOrIntoAnotherUsersFolder) {
  TempDir dir;
  const json::Value result =
      json::parse(R"({"content":[{"data":"AAEC","mimeType":"image/png","type":"image"}],"isError":false})").value();

  // A link planted where the picture folder should be: nothing is written through it.
  fs::create_directory(dir.path / "victim");
  fs::create_directory_symlink(dir.path / "victim", dir.path / "linked");
  json::Value r1 = result;
  save_pictures(r1, dir.path / "linked", 123, "9-ab");
  EXPECT_EQ(r1, result);
  EXPECT_TRUE(fs::is_empty(dir.path / "victim"));

  // A link planted at the very file name in the user's own folder: replaced, its target untouched.
  fs::create_directory(dir.path / "own");
  { std::ofstream(dir.path / "target") << "keep"; }
  fs::create_symlink(dir.path / "target", dir.path / "own" / "123-9-ab-0.png");
  json::Value r2 = result;
  save_pictures(r2, dir.path / "own", 123, "9-ab");
  EXPECT_EQ(r2.find("content")->as_array()[0].find("type")->as_string(), "image_file");
  EXPECT_EQ(read_text(dir.path / "target"), "keep");
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(dir.path / "own" / "123-9-ab-0.png")));
  EXPECT_EQ(read_text(dir.path / "own" / "123-9-ab-0.png"), std::string("\x00\x01\x02", 3));

  if (::geteuid() == 0) {  // a folder of another user (only root can make one here)
    fs::create_directory(dir.path / "theirs");
    ASSERT_EQ(::chown((dir.path / "theirs").c_str(), 65534, 65534), 0);
    fs::permissions(dir.path / "theirs", fs::perms::all);
    json::Value r3 = result;
    save_pictures(r3, dir.path / "theirs", 123, "9-ab");
    EXPECT_EQ(r3, result);
    EXPECT_TRUE(fs::is_empty(dir.path / "theirs"));
  }
}
