// The drag helper: its command lines on their own, then tervane-host --catcher over pipes.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "in_ci.h"
#include "quil/engine/catcher.h"
#include "xvfb.h"

extern char** environ;

namespace quil::host {
namespace {

TEST(CatcherLine, Commands) {
  EXPECT_EQ(catcher_parse_line("catch 10 -20").kind, CatcherCommand::catch_at);
  EXPECT_EQ(catcher_parse_line("catch 10 -20").y, -20);
  EXPECT_EQ(catcher_parse_line("catch 10 20\r").kind, CatcherCommand::catch_at);  // numbers still match
  EXPECT_EQ(catcher_parse_line("hide").kind, CatcherCommand::hide);
  EXPECT_EQ(catcher_parse_line("hide\r").kind, CatcherCommand::ignore);
  EXPECT_EQ(catcher_parse_line("ungrip 5").id, 5);
  EXPECT_EQ(catcher_parse_line("catch x").kind, CatcherCommand::ignore);
  EXPECT_EQ(catcher_parse_line("").kind, CatcherCommand::ignore);
  // The worker's files for a grip: the count of URI lines that follow, 0 to 4,096.
  EXPECT_EQ(catcher_parse_line("grip-uris 3 2").kind, CatcherCommand::grip_uris);
  EXPECT_EQ(catcher_parse_line("grip-uris 3 2").id, 3);
  EXPECT_EQ(catcher_parse_line("grip-uris 3 2").count, 2);
  EXPECT_EQ(catcher_parse_line("grip-uris 3 0").kind, CatcherCommand::grip_uris);
  for (const char* bad : {"grip-uris 3 4097", "grip-uris 3 -1", "grip-uris 3", "grip-uris 3 2 x"})
    EXPECT_EQ(catcher_parse_line(bad).kind, CatcherCommand::ignore) << bad;
  struct Case {
    const char* line;
    CatcherCommand::Kind kind;
    size_t data;
    std::u16string name;
    std::string image;  // the name the drag image is chosen by
  };
  for (const auto& c : {Case{"grip 7 1 2 abcd -", CatcherCommand::grip, 2, u"", ""},
                        Case{"grip 7 1 2 abcd 612e747874", CatcherCommand::grip, 2, u"a.txt", "a.txt"},
                        Case{"grip 7 1 2 abcd c3a9", CatcherCommand::grip, 2, u"\u00e9", "\xc3\xa9"},
                        Case{"grip 7 1 2 abcd zz", CatcherCommand::grip, 2, u"", ""},  // costs the image only
                        Case{"grip 7 1 2 abcd ff", CatcherCommand::grip, 2, u"", ""},  // not UTF-8: likewise
                        Case{"grip 7 1 2 abc -", CatcherCommand::grip_failed, 0, u"", ""},
                        Case{"grip 7 1 2 ABCD -", CatcherCommand::grip_failed, 0, u"", ""},
                        Case{"grip 7 1 2 abcd", CatcherCommand::grip_failed, 0, u"", ""},
                        Case{"grip 7 1 2  -", CatcherCommand::grip_failed, 0, u"", ""}}) {
    CatcherCommand got = catcher_parse_line(c.line);
    EXPECT_EQ(got.kind, c.kind) << c.line;
    EXPECT_EQ(got.id, 7) << c.line;
    EXPECT_EQ(got.record.data.size(), c.data) << c.line;
    EXPECT_EQ(got.record.name, c.name) << c.line;
    EXPECT_EQ(got.record.image_name, c.image) << c.line;
  }
}

TEST(CatcherLine, HexAndTheUngrippedMark) {
  EXPECT_EQ(*clip_hex_decode("00ff10"), (std::vector<uint8_t>{0, 255, 16}));
  for (const char* bad : {"", "a", "0F", "0g", "+1"}) EXPECT_FALSE(clip_hex_decode(bad)) << bad;
  std::atomic<int32_t> highest{0};
  EXPECT_EQ(catcher_raise_ungripped(highest, 5), 5);
  EXPECT_EQ(catcher_raise_ungripped(highest, 3), 5);
}

TEST(CatcherAnswers, FilesAndGripReportsAreWholeLines) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  catcher_set_output(fds[1]);
  clip_catcher_report_files({"/home/ann/a.txt", "/home/ann/b c"});
  clip_catcher_report_grip(1, 4, 0);
  clip_catcher_report_grip(2, 4, 1);
  clip_catcher_report_grip(3, 4, kGripTimedOut);
  catcher_set_output(1);
  ::close(fds[1]);
  std::string got;
  char buf[512];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  EXPECT_EQ(got, "files 2\n/home/ann/a.txt\n/home/ann/b c\ngripped 4\ngrip-done 4 1\ngrip-failed 4 " +
                     std::to_string(kGripTimedOut) + "\n");
}

// tervane-host --catcher with its standard input and output on pipes, on `display` ("": none).
struct Helper {
  pid_t pid = -1;
  int in = -1, out = -1;
  std::string pending;
  explicit Helper(const std::string& display) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e)
      if (std::strncmp(*e, "DISPLAY=", 8) != 0) env.emplace_back(*e);
    if (!display.empty()) env.push_back("DISPLAY=" + display);
    std::vector<char*> envp;
    for (std::string& v : env) envp.push_back(v.data());
    envp.push_back(nullptr);
    int to[2], from[2];
    EXPECT_EQ(::pipe2(to, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(from, O_CLOEXEC), 0);
    pid = ::fork();
    if (pid == 0) {
      ::dup2(to[0], 0);
      ::dup2(from[1], 1);
      char* argv[] = {const_cast<char*>(TERVANE_HOST_PROGRAM), const_cast<char*>("--catcher"), nullptr};
      ::execve(TERVANE_HOST_PROGRAM, argv, envp.data());
      ::_exit(127);
    }
    ::close(to[0]);
    ::close(from[1]);
    in = to[1];
    out = from[0];
  }
  ~Helper() {
    if (in >= 0) ::close(in);
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    ::close(out);
  }
  void send(const std::string& line) {
    std::string b = line + "\n";
    size_t done = 0;
    while (done < b.size()) {
      ssize_t n = ::write(in, b.data() + done, b.size() - done);
      ASSERT_GT(n, 0);
      done += static_cast<size_t>(n);
    }
  }
  std::optional<std::string> line(int ms = 5000) {
    for (;;) {
      if (size_t lf = pending.find('\n'); lf != std::string::npos) {
        std::string l = pending.substr(0, lf);
        pending.erase(0, lf + 1);
        return l;
      }
      pollfd p{out, POLLIN, 0};
      if (::poll(&p, 1, ms) <= 0) return std::nullopt;
      char buf[4096];
      ssize_t n = ::read(out, buf, sizeof buf);
      if (n <= 0) return std::nullopt;
      pending.append(buf, static_cast<size_t>(n));
    }
  }
  int end_input() {
    ::close(in);
    in = -1;
    int status = -1;
    ::waitpid(pid, &status, 0);
    pid = -1;
    return status;
  }
};

TEST(CatcherProcess, GripsUngripsAndEndsWithItsInput) {
  // The grip's window needs a display.
  quil::testing::Xvfb x;
  QUIL_START_XVFB(x, "640x480x24");
  Helper h(x.display());
  h.send("catch 100 200");
  h.send("hide");
  h.send("nonsense");
  h.send("grip 1 10 20 abcd -");
  EXPECT_EQ(h.line(), "gripped 1");
  h.send("grip 2 0 0 abc -");  // DATA of odd length
  EXPECT_EQ(h.line(), "grip-failed 2");
  h.send("grip 3 0 0 ABCD -");  // upper-case DATA
  EXPECT_EQ(h.line(), "grip-failed 3");
  h.send("grip 4 0 0 abcd");  // no NAME
  EXPECT_EQ(h.line(), "grip-failed 4");
  h.send("ungrip 5");  // lets grip 1 go
  EXPECT_EQ(h.line(), "grip-failed 1 " + std::to_string(kGripCancelled));
  h.send("ungrip 3");  // nothing held: no answer
  h.send("grip 6 0 0 0102 612e747874");
  EXPECT_EQ(h.line(), "gripped 6");
  h.send("grip 7 0 0 0102 -");  // replaces grip 6
  EXPECT_EQ(h.line(), "grip-failed 6 " + std::to_string(kGripReplaced));
  EXPECT_EQ(h.line(), "gripped 7");
  // A 70,000-byte line is cut to its first 65,535 bytes and still read: its NAME is cut off.
  h.send("grip 8 0 0 " + std::string(69'989, 'a') + " -");
  EXPECT_EQ(h.line(), "grip-failed 8");
  const int status = h.end_input();
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// Without a display the helper still answers every command, but nothing is gripped: a grip fails at
// once (its window is not on the screen), so the worker never presses the button on the program that
// lies where the grip would be.
TEST(CatcherProcess, WithoutADisplayAGripFailsAtOnce) {
  Helper h(":9876");  // no server there
  h.send("catch 100 200");
  h.send("grip 1 10 20 abcd 612e747874");
  EXPECT_EQ(h.line(), "grip-failed 1 " + std::to_string(kGripNoWindow));
  h.send("grip 2 0 0 abc -");  // one that does not decode is told as before
  EXPECT_EQ(h.line(), "grip-failed 2");
  h.send("ungrip 3");  // nothing held: no answer
  h.send("grip 4 0 0 0102 -");
  EXPECT_EQ(h.line(), "grip-failed 4 " + std::to_string(kGripNoWindow));
  const int status = h.end_input();
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace quil::host
