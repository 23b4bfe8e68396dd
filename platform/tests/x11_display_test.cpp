// Displays are opened only on connections that reach the display's own X server, and a server that
// goes away marks its connections lost instead of ending the process. The tests' own Xvfbs keep off
// a display number another server or test holds.
#include "quil/platform/x11_display.h"

#include <gtest/gtest.h>
// Xlib after gtest: its macros (None, Bool) would break gtest's templates.
#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>
#include <X11/extensions/Xrender.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sys/stat.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "temp_dir.h"
#include "xvfb.h"

namespace quil::xdisplay {
namespace {

// What the report function was told.
std::mutex g_lines_lock;
std::vector<std::string> g_lines;
void remember(const char* text) {
  std::lock_guard<std::mutex> l(g_lines_lock);
  g_lines.emplace_back(text);
}
void forget_lines() {
  std::lock_guard<std::mutex> l(g_lines_lock);
  g_lines.clear();
}
bool told(const std::string& part) {
  std::lock_guard<std::mutex> l(g_lines_lock);
  for (const auto& line : g_lines)
    if (line.find(part) != std::string::npos) return true;
  return false;
}

const std::string kCookie = "Quilmar-cookie-1";  // 16 bytes

// An authority file whose one entry serves every display, and a server that reads it.
struct Authority {
  quil::testing::TempDir dir;
  std::string path = (dir.path / "auth").string();
  Authority() {
    auto field = [](const std::string& s) { return std::string{char(s.size() >> 8), char(s.size() & 0xff)} + s; };
    std::ofstream(path, std::ios::binary) << std::string("\xff\xff", 2) + field("") + field("") +
                                                 field("MIT-MAGIC-COOKIE-1") + field(kCookie);
    ::chmod(dir.path.c_str(), 0755);
    ::chmod(path.c_str(), 0644);
    ::setenv("XAUTHORITY", path.c_str(), 1);
  }
  ~Authority() { ::unsetenv("XAUTHORITY"); }
};

// A process of another user (nobody, when the test runs as root; else another process of ours) that
// binds the abstract name of display `number`, as any local user may, and passes on every byte it
// is sent. Connections it takes are closed after a second without a byte.
struct Impostor {
  pid_t pid = -1;
  int bytes = -1;  // read end: what it received
  explicit Impostor(const std::string& number) {
    int ready[2], out[2];
    EXPECT_EQ(::pipe(ready), 0);
    EXPECT_EQ(::pipe(out), 0);
    pid = ::fork();
    if (pid == 0) {
      if (::getuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(1);
      const int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
      const std::string name = "/tmp/.X11-unix/X" + number;
      sockaddr_un a{};
      a.sun_family = AF_UNIX;
      std::memcpy(a.sun_path + 1, name.data(), name.size());
      const auto len = socklen_t(offsetof(sockaddr_un, sun_path) + 1 + name.size());
      if (::bind(s, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(s, 8) != 0) ::_exit(1);
      [[maybe_unused]] ssize_t w = ::write(ready[1], "r", 1);
      for (;;) {
        const int c = ::accept(s, nullptr, nullptr);
        if (c < 0) continue;
        char buf[4096];
        pollfd p{c, POLLIN, 0};
        for (ssize_t n; ::poll(&p, 1, 1000) > 0 && (n = ::read(c, buf, sizeof buf)) > 0;)
          w = ::write(out[1], buf, size_t(n));
        ::close(c);
      }
    }
    ::close(ready[1]);
    ::close(out[1]);
    bytes = out[0];
    ::fcntl(bytes, F_SETFL, O_NONBLOCK);
    char c = 0;
    EXPECT_EQ(::read(ready[0], &c, 1), 1) << "the impostor did not bind the abstract name";
    ::close(ready[0]);
  }
  // Everything received so far (waiting up to `ms` for the first byte).
  std::string received(int ms) const {
    std::string all;
    pollfd p{bytes, POLLIN, 0};
    if (::poll(&p, 1, ms) <= 0) return all;
    char buf[4096];
    for (ssize_t n; (n = ::read(bytes, buf, sizeof buf)) > 0 || (n < 0 && errno == EAGAIN && ::poll(&p, 1, 300) > 0);)
      if (n > 0) all.append(buf, size_t(n));
    return all;
  }
  ~Impostor() {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    ::close(bytes);
  }
};

class XDisplayOpen : public ::testing::Test {
 protected:
  void SetUp() override { set_report(remember); }
  Authority auth;
};

TEST_F(XDisplayOpen, AnImpostorOnTheAbstractNameGetsNoByteAndTheDisplayIsRefused) {
  // The server listens on its file socket only, as some display managers start it.
  quil::testing::Xvfb x;
  QUIL_START_XVFB(x, "320x200x24", {"-nolisten", "local", "-auth", auth.path});
  Impostor impostor(x.number());

  // Xlib by name goes to the impostor first and hands it the cookie: the fault this guards against.
  Display* by_name = XOpenDisplay(x.display().c_str());
  EXPECT_EQ(by_name, nullptr);
  if (by_name) XCloseDisplay(by_name);
  EXPECT_NE(impostor.received(5000).find(kCookie), std::string::npos) << "the fixture's impostor got no cookie";

  std::string why;
  EXPECT_EQ(open(x.display().c_str(), &why), nullptr);
  EXPECT_NE(why.find("abstract socket is held by another process"), std::string::npos) << why;
  EXPECT_TRUE(told("display " + x.display() + " not opened: its abstract socket is held by another process"));
  EXPECT_EQ(impostor.received(300), "") << "the impostor was sent bytes";
  // "unix:n" is read from the same sockets.
  EXPECT_EQ(open(("unix:" + x.number()).c_str(), &why), nullptr);
  EXPECT_EQ(impostor.received(300), "");
}

TEST_F(XDisplayOpen, TheDisplaysOwnServerIsReachedOnEitherSocket) {
  struct Case {
    const char* what;
    std::vector<std::string> args;
  } cases[] = {
      {"file socket only", {"-nolisten", "local", "-auth", auth.path}},
      {"file and abstract sockets", {"-auth", auth.path}},
  };
  for (const Case& c : cases) {
    quil::testing::Xvfb x;
    QUIL_START_XVFB(x, "320x200x24", c.args);
    for (const std::string& name : {x.display(), "unix:" + x.number() + ".0"}) {
      std::string why;
      Display* d = open(name.c_str(), &why);
      ASSERT_NE(d, nullptr) << c.what << " " << name << ": " << why;
      EXPECT_EQ(DisplayWidth(d, DefaultScreen(d)), 320) << c.what;
      EXPECT_FALSE(lost(d));
      close(d);
    }
  }
}

TEST_F(XDisplayOpen, NoServerOrAnUnreadableNameIsRefused) {
  const std::pair<const char*, const char*> cases[] = {
      {":4093", "no X server of the system's serves /tmp/.X11-unix/X4093"},
      {"nonsense", "the display name cannot be read"},
      {":x1", "the display name cannot be read"},
  };
  for (const auto& [name, reason] : cases) {
    std::string why;
    EXPECT_EQ(open(name, &why), nullptr) << name;
    EXPECT_EQ(why, reason) << name;
  }
}

// The process goes on when the server of its displays ends, whichever thread notices first; each
// connection is marked lost and closes cleanly (XFixes's close hook included), round after round.
TEST_F(XDisplayOpen, AServerThatEndsLeavesLostConnectionsNotAnEndedProcess) {
  for (int round = 0; round < 20; ++round) {
    forget_lines();
    quil::testing::Xvfb x;
    QUIL_START_XVFB(x, "320x200x24", {"-auth", auth.path});
    std::vector<Display*> displays;
    for (int i = 0; i < 3; ++i) {
      Display* d = open(x.display().c_str());
      ASSERT_NE(d, nullptr);
      int event = 0, error = 0;
      XFixesQueryExtension(d, &event, &error);
      XFixesSelectSelectionInput(d, DefaultRootWindow(d), XInternAtom(d, "CLIPBOARD", False),
                                 XFixesSetSelectionOwnerNotifyMask);
      XSync(d, False);
      displays.push_back(d);
    }
    std::vector<std::thread> threads;
    for (size_t k = 0; k < displays.size(); ++k)
      threads.emplace_back([d = displays[k], own = k == 0] {
        // The way the engine's threads wait: poll the connection, read what came.
        for (int i = 0; i < 500 && !lost(d); ++i) {
          pollfd p{ConnectionNumber(d), POLLIN, 0};
          ::poll(&p, 1, 10);
          while (!lost(d) && XPending(d) > 0) {
            XEvent ev;
            XNextEvent(d, &ev);
          }
          XSync(d, False);
        }
        EXPECT_TRUE(lost(d));
        EXPECT_EQ(XPending(d), 0);
        if (own) close(d);  // on the thread that found it broken
      });
    x.stop();
    for (auto& t : threads) t.join();
    // The others on this thread, which must not wait for the threads that found them broken.
    for (size_t k = 1; k < displays.size(); ++k) close(displays[k]);
    EXPECT_TRUE(told("display " + x.display() + " lost")) << "round " << round;
  }
}

// A server that another program started on display `number`, listening on its file socket alone and
// taking no lock file (-displayfd), as an older copy of the tests' helper starts one. Ended with the
// object; `up` once it serves.
struct UnclaimedFileOnlyServer {
  pid_t pid = -1;
  bool up = false;
  UnclaimedFileOnlyServer(const std::string& number, const std::string& auth) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 3);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    std::vector<std::string> args = {"Xvfb", ":" + number, "-noreset", "-displayfd", "3", "-screen", "0", "320x200x24",
                                     "-nolisten", "tcp", "-nolisten", "local", "-auth", auth};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(fds[1]);
    if (rc != 0) pid = -1;
    // The whole line: a server whose newline finds the pipe closed ends on SIGPIPE.
    pollfd p{fds[0], POLLIN, 0};
    char c = 0;
    while (rc == 0 && !up && ::poll(&p, 1, 15000) > 0 && ::read(fds[0], &c, 1) == 1) up = c == '\n';
    ::close(fds[0]);
  }
  ~UnclaimedFileOnlyServer() {
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
  }
};

// With -displayfd a server takes no lock file, and one on its file socket alone holds no abstract
// name: another Xvfb of the tests on its number replaced its socket file and, ending, removed it,
// so that its display could no longer be checked and was refused while its clients stayed
// connected. The tests' next Xvfb takes another number, and the first display opens throughout.
TEST_F(XDisplayOpen, AnotherXvfbOfTheTestsLeavesAFileOnlyServersDisplayAlone) {
  const auto reaches_320 = [](const std::string& display, std::string* why) {
    Display* d = open(display.c_str(), why);
    const bool ok = d && DisplayWidth(d, DefaultScreen(d)) == 320;
    if (d) close(d);
    return ok;
  };
  for (const bool claimed : {true, false}) {
    const char* what = claimed ? "started by the tests' helper" : "started by another program";
    std::optional<quil::testing::Xvfb> helpers;
    std::optional<UnclaimedFileOnlyServer> others;
    std::string first;
    if (claimed) {
      helpers.emplace();
      QUIL_START_XVFB(*helpers, "320x200x24", {"-nolisten", "local", "-auth", auth.path});
      first = helpers->display();
    } else {
      // On the first number the helper would take, claimed until the server serves, so that no other
      // test of the machine starts there meanwhile; then the claim is let go, as that program holds none.
      for (int attempt = 0; attempt < 12 && !others; ++attempt) {
        const unsigned n = quil::testing::Xvfb::candidate(attempt);
        quil::testing::Xvfb::Claim hold(n);
        if (!hold.held() || !quil::testing::Xvfb::unused(n)) continue;
        others.emplace(std::to_string(n), auth.path);
        first = ":" + std::to_string(n);
      }
      ASSERT_TRUE(others && others->up) << what;
    }
    std::string why;
    ASSERT_TRUE(reaches_320(first, &why)) << what << ": " << why;
    {
      quil::testing::Xvfb second;
      QUIL_START_XVFB(second, "640x480x24", {"-auth", auth.path});
      EXPECT_NE(second.display(), first) << what;
      EXPECT_TRUE(reaches_320(first, &why)) << what << ", beside the second: " << why;
    }
    EXPECT_TRUE(reaches_320(first, &why)) << what << ", the second ended: " << why;
  }
}

// Two tests that pick one number at once: the one that claimed it first keeps it, even before its
// server holds either socket.
TEST(XvfbNumbers, ANumberAnotherTestHasClaimedIsNotTaken) {
  std::optional<quil::testing::Xvfb::Claim> hold;
  unsigned n = 0;
  for (int attempt = 0; attempt < 12 && !hold; ++attempt) {
    n = quil::testing::Xvfb::candidate(attempt);
    hold.emplace(n);
    if (!hold->held() || !quil::testing::Xvfb::unused(n)) hold.reset();
  }
  ASSERT_TRUE(hold) << "no free display number to claim";
  quil::testing::Xvfb x;
  QUIL_START_XVFB(x, "320x200x24");
  EXPECT_NE(x.display(), ":" + std::to_string(n));
}

// An authority file's entry: family, address, display number, kind, cookie.
std::string auth_entry(uint16_t family, const std::string& number, const std::string& cookie) {
  auto field = [](const std::string& s) { return std::string{char(s.size() >> 8), char(s.size() & 0xff)} + s; };
  return std::string{char(family >> 8), char(family & 0xff)} + field("somehost") + field(number) +
         field("MIT-MAGIC-COOKIE-1") + field(cookie);
}

// The console's X server comes back under a new number with a cookie of its own: the followed
// display opens with the cookie from that server's file, for its own connections alone.
TEST_F(XDisplayOpen, AFollowedDisplayOpensWithTheCookieOfItsServersFile) {
  const std::string other = "Another-cookie-2";  // 16 bytes
  quil::testing::TempDir dir;
  const std::string server_file = (dir.path / "server").string();
  std::ofstream(server_file, std::ios::binary) << auth_entry(0xffff, "", other);
  quil::testing::Xvfb x;
  QUIL_START_XVFB(x, "320x200x24", {"-auth", server_file});
  // Xlib's own reading ($XAUTHORITY, the fixture's cookie) is refused by this server.
  std::string why;
  EXPECT_EQ(open(x.display().c_str(), &why), nullptr);
  EXPECT_EQ(why, "the X server refused the connection");

  // The entry of another display number comes first, with a wrong cookie.
  const std::string followed_file = (dir.path / "followed").string();
  std::ofstream(followed_file, std::ios::binary)
      << auth_entry(256, std::to_string(std::stoul(x.number()) + 1), kCookie) + auth_entry(256, x.number(), other);
  follow(x.display(), followed_file);
  EXPECT_EQ(target().name, x.display());
  EXPECT_EQ(target().xauthority, followed_file);
  for (const char* name : {static_cast<const char*>(nullptr), "", x.display().c_str()}) {
    Display* d = open(name, &why);
    ASSERT_NE(d, nullptr) << (name ? name : "null") << ": " << why;
    EXPECT_EQ(DisplayWidth(d, DefaultScreen(d)), 320);
    close(d);
  }
  // Xlib's setting went back: its own opening still reads $XAUTHORITY.
  Display* plain = XOpenDisplay(x.display().c_str());
  EXPECT_EQ(plain, nullptr);
  if (plain) XCloseDisplay(plain);

  // A file with no entry for the display: refused before any connection.
  std::ofstream(followed_file, std::ios::binary | std::ios::trunc)
      << auth_entry(256, std::to_string(std::stoul(x.number()) + 1), other);
  follow(x.display(), followed_file);
  EXPECT_EQ(open(nullptr, &why), nullptr);
  EXPECT_EQ(why, "no cookie for it in " + followed_file);

  follow("", "");
  EXPECT_EQ(target().xauthority, auth.path);  // the environment's again
}

// Another client destroys a window of ours while we still draw on it: the errors that the requests
// made before we let go of it meet (the window, a drawable, the picture drawn with, which went with
// it) reach no error handler, on either side of reading the destruction; other errors, errors of
// windows not named, and errors of requests made after we let go reach it as before.
std::vector<std::pair<int, unsigned long>> g_errors;  // (code, resource) the handler was given
int count_error(Display*, XErrorEvent* e) {
  g_errors.emplace_back(e->error_code, e->resourceid);
  return 0;
}

TEST(XDisplayVanishing, ErrorsOfAWindowDestroyedFromOutsideAreDroppedUntilItIsLetGo) {
  quil::testing::Xvfb x;
  QUIL_START_XVFB(x, "320x200x24");
  Display* ours = XOpenDisplay(x.display().c_str());
  Display* other = XOpenDisplay(x.display().c_str());
  ASSERT_TRUE(ours && other);
  const XErrorHandler before = XSetErrorHandler(count_error);
  int render_event = 0, render_error = 0;
  ASSERT_TRUE(XRenderQueryExtension(ours, &render_event, &render_error));
  auto window = [&] {
    const Window w = XCreateSimpleWindow(ours, DefaultRootWindow(ours), 0, 0, 40, 40, 0, 0, 0);
    XSelectInput(ours, w, StructureNotifyMask);
    XMapWindow(ours, w);
    return w;
  };
  const Window named = window(), unnamed = window();
  XRenderPictFormat* format = XRenderFindVisualFormat(ours, DefaultVisual(ours, DefaultScreen(ours)));
  ASSERT_NE(format, nullptr);
  const Picture picture = XRenderCreatePicture(ours, named, format, 0, nullptr);
  const Picture unnamed_picture = XRenderCreatePicture(ours, unnamed, format, 0, nullptr);
  survive_destroy(ours, named);
  XSync(ours, False);

  XDestroyWindow(other, named);
  XDestroyWindow(other, unnamed);
  XSync(other, False);
  // Drawing goes on before the destruction is read (the errors and the notice come in one read)...
  GC gc = XCreateGC(ours, DefaultRootWindow(ours), 0, nullptr);
  XFillRectangle(ours, named, gc, 0, 0, 10, 10);
  XRenderFreePicture(ours, picture);
  XMapWindow(ours, named);
  XSync(ours, False);
  EXPECT_TRUE(g_errors.empty()) << g_errors.size() << " errors, the first " << g_errors[0].first;
  // ... and after it, until the program lets go; another kind of error is not dropped meanwhile.
  XEvent e;
  while (XPending(ours)) XNextEvent(ours, &e);
  XRenderFreePicture(ours, picture);
  XSetWindowBorderWidth(ours, named, 2);
  XGetAtomName(ours, Atom(0x7ffffff));
  XSync(ours, False);
  ASSERT_EQ(g_errors.size(), 1u);
  EXPECT_EQ(g_errors[0].first, BadAtom);
  g_errors.clear();

  // The window not named was never excused.
  XFillRectangle(ours, unnamed, gc, 0, 0, 10, 10);
  XSync(ours, False);
  ASSERT_EQ(g_errors.size(), 1u);
  EXPECT_EQ(g_errors[0], (std::pair<int, unsigned long>{BadDrawable, unnamed}));
  g_errors.clear();

  // Let go: the same requests are the program's own errors again (a picture names no window: until
  // then any picture's was excused).
  destroy_handled(ours, named);
  XMapWindow(ours, named);
  XRenderFreePicture(ours, unnamed_picture);
  XSync(ours, False);
  ASSERT_EQ(g_errors.size(), 2u);
  EXPECT_EQ(g_errors[0], (std::pair<int, unsigned long>{BadWindow, named}));
  EXPECT_EQ(g_errors[1].first, render_error + 1);  // BadPicture
  g_errors.clear();

  XFreeGC(ours, gc);
  XSetErrorHandler(before);
  XCloseDisplay(other);
  XCloseDisplay(ours);
}

}  // namespace
}  // namespace quil::xdisplay
