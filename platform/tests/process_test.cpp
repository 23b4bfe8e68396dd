#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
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

// What was opened runs, even when its name has been given to another file since; with the
// environment, folder and descriptors asked for, and an exec that fails reported as such.
TEST(Process, OpenedImageRunsWhateverTheNameNowHolds) {
  const fs::path dir = fs::temp_directory_path() / ("quil-image-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const fs::path prog = dir / "prog", out = dir / "out";
  auto script = [&](const fs::path& p, const std::string& body) {
    std::ofstream(p, std::ios::trunc) << "#!/bin/sh\n" << body << "\n";
    ::chmod(p.c_str(), 0755);
  };
  // Open, not close-on-exec, and above the numbers the child is given: still it must not leak.
  const int null_fd = ::open("/dev/null", O_RDONLY);
  const int stray = ::fcntl(null_fd, F_DUPFD, 50);
  ::close(null_fd);
  const std::string fd = "/proc/$$/fd/" + std::to_string(stray);
  script(prog, "echo checked \"$ONLY\" \"$(pwd)\" $(test -e " + fd + " && echo leaked || echo closed) > " +
                   out.string() + "; echo three >&3");
  const int image = ::open(prog.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  ASSERT_GE(image, 0);
  script(dir / "swap", "echo swapped > " + out.string());
  fs::rename(dir / "swap", prog);  // the name now leads to another file
  int three[2];
  ASSERT_EQ(::pipe2(three, O_CLOEXEC), 0);
  proc::ImageStart start{{prog.string()}, {"ONLY=yes", "PATH=/usr/bin:/bin"}, dir, three[1]};
  auto pid = proc::spawn_image(image, start);
  ::close(three[1]);
  ::close(stray);
  ASSERT_TRUE(pid) << pid.error();
  int status = 0;
  ASSERT_EQ(::waitpid(*pid, &status, 0), *pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  std::ifstream in(out);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(text, "checked yes " + dir.string() + " closed\n");
  char buf[16] = {};
  EXPECT_EQ(::read(three[0], buf, sizeof buf), 6);
  ::close(three[0]);
  ::close(image);

  // A file the system cannot run: the start fails, with the exec's reason.
  std::ofstream(dir / "data") << "not a program";
  ::chmod((dir / "data").c_str(), 0755);
  const int data = ::open((dir / "data").c_str(), O_RDONLY | O_CLOEXEC);
  auto failed = proc::spawn_image(data, {{"data"}, {}, {}, -1});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), ENOEXEC);
  ::close(data);
  fs::remove_all(dir);
}

TEST(Process, RunToTheEndCollectsBothStreamsAndTheExitCode) {
  auto missing = proc::run_collect("/nonexistent/program", {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), ENOENT);
  // Arguments arrive as they are (no shell); much output on both streams cannot stall the run.
  auto r = proc::run_collect("/bin/sh", {"-c", "printf '%s|' \"$@\"; head -c 200000 /dev/zero >&2; exit 3", "sh",
                                         "it's", "a b", "$HOME"});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->code, 3);
  EXPECT_EQ(r->out, "it's|a b|$HOME|");
  EXPECT_EQ(r->err.size(), 200000u);
  auto killed = proc::run_collect("/bin/sh", {"-c", "kill -9 $$"});
  ASSERT_TRUE(killed);
  EXPECT_EQ(killed->code, 128 + 9);
}
