#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "quil/platform/process.h"

namespace fs = std::filesystem;
using namespace quil;

TEST(Process, OwnExecutableAndImagesOfOtherProcesses) {
  auto self = proc::self_exe();
  ASSERT_TRUE(self);
  EXPECT_TRUE(self->is_absolute());
  EXPECT_TRUE(fs::exists(*self));
  EXPECT_EQ(proc::image_path(::getpid()), self);
  EXPECT_FALSE(proc::image_path(0));
  EXPECT_FALSE(proc::image_path(-1));
}

TEST(Process, AliveOnlyWhileRunning) {
  EXPECT_TRUE(proc::alive(static_cast<uint64_t>(::getpid())));
  EXPECT_FALSE(proc::alive(0));
  EXPECT_FALSE(proc::alive(99999999999ull));
  pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  // Ended but not yet reaped: a zombie is not alive.
  for (int i = 0; i < 500 && proc::alive(static_cast<uint64_t>(child)); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  EXPECT_FALSE(proc::alive(static_cast<uint64_t>(child)));
  int status;
  ::waitpid(child, &status, 0);
  EXPECT_FALSE(proc::alive(static_cast<uint64_t>(child)));
}

TEST(Process, DetachedStartHasNoTerminalNoDescriptorsAndReportsMissingPrograms) {
  auto missing = proc::spawn_detached("/nonexistent/program", {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), ENOENT);

  char tmpl[] = "/tmp/quil-proc-XXXXXX";
  fs::path dir = ::mkdtemp(tmpl);
  // The child lists its open descriptors and tells whether it leads a session of its own; a
  // descriptor inherited from here would show in the list.
  int keep[2];
  ASSERT_EQ(::pipe(keep), 0);
  ASSERT_EQ(::dup2(keep[0], 77), 77);  // not close-on-exec on purpose
  fs::path out = dir / "out";
  const std::string o = out.native();
  auto pid = proc::spawn_detached(
      "/bin/sh", {"-c", "ls /proc/self/fd > " + o + ".tmp; read -r a b c d e sid rest < /proc/$$/stat; "
                        "[ \"$sid\" = \"$$\" ] && echo leader >> " + o + ".tmp; mv " + o + ".tmp " + o});
  ASSERT_TRUE(pid) << pid.error();
  for (int i = 0; i < 1000 && !fs::exists(out); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ::close(keep[0]);
  ::close(keep[1]);
  ::close(77);
  std::ifstream f(out);
  std::string all((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  EXPECT_EQ(all.find("77\n"), std::string::npos) << all;
  EXPECT_EQ(all.rfind("0\n1\n2\n", 0), 0u) << all;
  EXPECT_NE(all.find("leader\n"), std::string::npos) << all;
  fs::remove_all(dir);
}
