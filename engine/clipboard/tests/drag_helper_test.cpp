// The line protocol against the real helper process (tervane-host --catcher).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>

#include "console_user.h"
#include "drag_helper.h"
#include "in_ci.h"
#include "korvex/engine.h"
#include "log_lines.h"
#include "staged_program.h"
#include "xvfb.h"

using namespace kvx::clip;

namespace {

struct Seen {
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::tuple<int, int32_t, int32_t>> events;
  static void on_event(void* ctx, int kind, int32_t grip, int32_t value) {
    auto* s = static_cast<Seen*>(ctx);
    std::lock_guard g(s->m);
    s->events.emplace_back(kind, grip, value);
    s->cv.notify_all();
  }
  static void on_files(void*, const std::vector<std::string>&) {}
  bool wait_for(size_t n, int ms = 10'000) {
    std::unique_lock g(m);
    return cv.wait_for(g, std::chrono::milliseconds(ms), [&] { return events.size() >= n; });
  }
};

// "nobody" at the console, so that a test running as root sees its helper run as that person.
quil::testing::ConsoleUser g_console(quil::testing::kNobody);

// Run as root, the helper runs as that person: a copy staged where they may run it, as an installed
// program would be (the build folder may lie in a folder only root can enter).
quil::testing::StagedProgram g_program(TERVANE_HOST_PROGRAM, "tervane-host");

// The engine's log, where a helper that did not start says why. Opened at first use, not while
// globals are made: the engine's own log state may not be made yet then.
struct TestLog {
  std::filesystem::path folder, file;
  TestLog() {
    char tmpl[] = "/tmp/quil-drag-log-XXXXXX";
    if (!::mkdtemp(tmpl)) return;
    folder = tmpl;
    file = folder / "engine.log";
    if (log_open(file.c_str()) != 0) file.clear();
  }
  ~TestLog() {
    std::error_code ec;
    if (!folder.empty()) std::filesystem::remove_all(folder, ec);
  }
  std::string text() const {
    std::ifstream in(file);
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
  }
};
TestLog& test_log() {
  static TestLog log;
  return log;
}

// The staged helper started for `seen`; when it does not start, `why` holds what the engine logged.
DragHelper* start_helper(Seen& seen, std::string& why) {
  if (!g_program.ok()) {
    why = "the helper was not staged: " + g_program.error;
    return nullptr;
  }
  const size_t before = test_log().text().size();
  DragHelper* h = clip_drag_helper_new(g_program.path.string(), Seen::on_files, Seen::on_event, &seen);
  if (!h) why = quil::testing::drag_helper_failure(test_log().text().substr(before));
  return h;
}

uid_t uid_of(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("Uid:", 0) == 0) return static_cast<uid_t>(std::stoul(line.substr(4)));
  return static_cast<uid_t>(-1);
}

TEST(DragHelperProcess, AsRootTheHelperRunsAsThePersonAtTheConsole) {
  Seen seen;
  std::string why;
  DragHelper* h = start_helper(seen, why);
  ASSERT_NE(h, nullptr) << why;
  EXPECT_EQ(uid_of(h->pid), geteuid() == 0 ? quil::testing::kNobody : geteuid());
  const uint8_t data[1] = {7};
  EXPECT_EQ(clip_drag_grip(h, 1, 0, 0, data, 1, nullptr), 0);
  EXPECT_TRUE(seen.wait_for(1));
  EXPECT_EQ(clip_drag_helper_stop(h), 0);
  if (geteuid() != 0) return;
  // Nobody at the console: no helper at all, rather than one with root's rights.
  g_console.set(std::nullopt);
  EXPECT_EQ(start_helper(seen, why), nullptr);
  EXPECT_NE(why.find("no person in this session for the drag helper"), std::string::npos) << why;
  g_console.set(quil::testing::kNobody);
}

// The helper for the person gets nothing of the root host but its two pipes: the person's HOME and
// USER, the display with its authority and the person's runtime folder, and no other descriptor.
TEST(DragHelperProcess, AsRootTheHelperGetsACleanEnvironmentAndOnlyItsPipes) {
  if (geteuid() != 0) QUIL_COMPONENT_MISSING("needs root: the helper is started for the person as root");
  setenv("QUIL_HOST_ONLY", "the host's own", 1);
  setenv("XAUTHORITY", "/run/the-session/Xauthority", 1);
  const int leaked = fcntl(open("/dev/null", O_RDONLY), F_DUPFD, 900);  // no close-on-exec
  ASSERT_GE(leaked, 900);
  Seen seen;
  std::string why;
  DragHelper* h = start_helper(seen, why);
  ASSERT_NE(h, nullptr) << why;
  // Read once the helper has answered, so that the process is the helper's own program and not the
  // host's fork still on its way to it (read that early, its environment once came out empty).
  const uint8_t data[1] = {7};
  EXPECT_EQ(clip_drag_grip(h, 1, 0, 0, data, 1, nullptr), 0);
  ASSERT_TRUE(seen.wait_for(1));
  std::ifstream in("/proc/" + std::to_string(h->pid) + "/environ", std::ios::binary);
  std::vector<std::string> env;
  for (std::string v; std::getline(in, v, '\0');) env.push_back(v);
  std::sort(env.begin(), env.end());
  std::vector<std::string> want{"HOME=/nonexistent", "USER=nobody", "XAUTHORITY=/run/the-session/Xauthority",
                                "XDG_RUNTIME_DIR=/run/user/65534"};
  if (const char* d = getenv("DISPLAY"); d && *d) want.push_back(std::string("DISPLAY=") + d);
  std::sort(want.begin(), want.end());
  EXPECT_EQ(env, want);
  EXPECT_NE(access(("/proc/" + std::to_string(h->pid) + "/fd/" + std::to_string(leaked)).c_str(), F_OK), 0)
      << "the host's descriptor reached the helper";
  EXPECT_EQ(clip_drag_helper_stop(h), 0);
  close(leaked);
  unsetenv("QUIL_HOST_ONLY");
  unsetenv("XAUTHORITY");
}

TEST(DragHelperProcess, GripReplaceUngripTimeOutAndGone) {
  // Gripped only with the grip's window on a screen: the helper's display.
  quil::testing::Xvfb x;
  QUIL_START_XVFB(x, "640x480x24");
  const char* was = getenv("DISPLAY");
  const std::string display_before = was ? was : "";
  setenv("DISPLAY", x.display().c_str(), 1);
  Seen seen;
  std::string why;
  DragHelper* h = start_helper(seen, why);
  if (display_before.empty()) unsetenv("DISPLAY");
  else setenv("DISPLAY", display_before.c_str(), 1);
  ASSERT_NE(h, nullptr) << why;
  EXPECT_EQ(clip_drag_helper_alive(h), 1);
  const uint8_t data[3] = {1, 2, 3};
  EXPECT_EQ(clip_drag_grip(h, 1, 10, 10, data, 3, "a.txt"), 0);
  ASSERT_TRUE(seen.wait_for(1));
  EXPECT_EQ(clip_drag_grip(h, 2, 10, 10, data, 3, nullptr), 0);  // replaces grip 1
  ASSERT_TRUE(seen.wait_for(3));
  clip_drag_ungrip(h, 1);  // below the held grip: nothing
  clip_drag_ungrip(h, 2);
  ASSERT_TRUE(seen.wait_for(4));
  EXPECT_EQ(clip_drag_grip(h, 3, 0, 0, data, 0, nullptr), -1);
  // A grip no button takes within 5 s times out (the helper's own clock).
  EXPECT_EQ(clip_drag_grip(h, 4, 0, 0, data, 1, nullptr), 0);
  ASSERT_TRUE(seen.wait_for(6, 15'000));
  {
    std::lock_guard g(seen.m);
    using E = std::tuple<int, int32_t, int32_t>;
    EXPECT_EQ(seen.events, (std::vector<E>{E{kDragGripped, 1, 0}, E{kDragGripFailed, 1, int32_t(0x800700AAu)},
                                           E{kDragGripped, 2, 0}, E{kDragGripFailed, 2, int32_t(0x800704C7u)},
                                           E{kDragGripped, 4, 0}, E{kDragGripFailed, 4, int32_t(0x800705B4u)}}));
  }
  // Stopping closes its input: it ends by itself and the reader reports it gone.
  EXPECT_EQ(clip_drag_helper_stop(h), 0);
  std::lock_guard g(seen.m);
  ASSERT_EQ(seen.events.size(), 7u);
  EXPECT_EQ(std::get<0>(seen.events.back()), kDragHelperGone);
}

TEST(DragHelperProcess, AProgramThatDoesNotStart) {
  Seen seen;
  EXPECT_EQ(clip_drag_helper_new("/nonexistent/tervane-host", Seen::on_files, Seen::on_event, &seen), nullptr);
}

}  // namespace
