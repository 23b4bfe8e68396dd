// The host's accessibility reader inside a GTK program with the toolkit's accessibility bridge on, as
// the desktop program hosts: the reader runs on a thread of its own while the program's main loop
// draws, changes its window and answers other readers on the same connection. A program of its own:
// which way the reader runs is chosen once per process.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "a11y_bus.h"
#include "field_read.h"
#include "inspect_walk.h"
#include "korvex/host.h"
#include "xvfb.h"

// After ours: Xlib names a type of its own Status.
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#undef Status

#ifndef QUIL_FIELD_WINDOW
#error "the window program's path is given by the build"
#endif

namespace {

using namespace kvx::host;

// A walk of `window`'s tree; the reply's lines, or "" when the walk failed.
std::string walk(UiaSession* s, uint64_t window) {
  std::unique_ptr<InspectWalk> w(inspect_walk_new());
  InspectTransform t;
  t.screen_w = 1280, t.screen_h = 800, t.pic_w = 1280, t.pic_h = 800;
  inspect_walk_init(w.get(), t, nullptr, clock_now_us());
  if (uia_walk_front_window(s, window, w.get()) != 0) return "";
  std::string reply(kInspectReplySize, '\0');
  reply.resize(inspect_format_reply(w.get(), "1", "ok", "", "", reply.data(), reply.size()));
  return reply;
}

TEST(AtspiInGtkProgram, ReadsItsOwnAndAnotherWindowWhileTheMainLoopChangesItsOwn) {
  quil::testing::Xvfb x;
  QUIL_START_XVFB(x, "1280x800x24");
  quil::testing::A11yBus bus;
  if (std::string why = bus.start(x.display()); !why.empty()) QUIL_COMPONENT_MISSING(why);
  pid_t other_pid = 0;
  if (std::string why = bus.start_window({QUIL_FIELD_WINDOW, "--title", "The other program"}, &other_pid);
      !why.empty())
    QUIL_COMPONENT_MISSING(why);

  // This process becomes a GTK program with the bridge on (the bus above is its session bus).
  ::setenv("DISPLAY", x.display().c_str(), 1);
  ::setenv("GTK_A11Y", "atspi", 1);
  gdk_set_allowed_backends("x11");
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(win), "Own window");
  gtk_window_set_default_size(GTK_WINDOW(win), 400, 200);
  GtkWidget* entry = gtk_entry_new();
  atk_object_set_name(gtk_widget_get_accessible(entry), "Own field");
  gtk_entry_set_text(GTK_ENTRY(entry), "typed 0");
  gtk_container_add(GTK_CONTAINER(win), entry);
  gtk_widget_show_all(win);
  while (!gtk_widget_get_mapped(win)) gtk_main_iteration();
  const uint64_t own = gdk_x11_window_get_xid(gtk_widget_get_window(win));

  // The other program's window, by its title.
  Display* dpy = XOpenDisplay(x.display().c_str());
  ASSERT_NE(dpy, nullptr);
  auto other_window = [&]() -> uint64_t {
    Window root = 0, parent = 0, *kids = nullptr;
    unsigned n = 0;
    uint64_t found = 0;
    if (!XQueryTree(dpy, DefaultRootWindow(dpy), &root, &parent, &kids, &n)) return 0;
    for (unsigned i = 0; i < n && !found; ++i) {
      char* name = nullptr;
      if (XFetchName(dpy, kids[i], &name) && name) {
        if (std::string(name) == "The other program") found = kids[i];
        XFree(name);
      }
    }
    if (kids) XFree(kids);
    return found;
  };
  uint64_t other = 0;
  for (int i = 0; i < 100 && !other; ++i) {
    other = other_window();
    if (!other) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  XCloseDisplay(dpy);
  ASSERT_NE(other, 0u);

  // The reader's thread; the main loop meanwhile keeps changing the field, so that the bridge sends
  // its announcements on the connection while the reader reads.
  std::atomic<int> done{0};
  std::string own_reply, other_reply, failed;
  std::thread reader([&] {
    UiaSession s;
    s.client = quil::uia::open_atspi_client(x.display().c_str(), 500);
    s.timeout_ms = 500;
    s.clock = clock_now_us;
    if (!s.client) failed = "the accessibility bus does not answer";
    for (int i = 0; i < 20 && failed.empty(); ++i) {
      own_reply = walk(&s, own);
      other_reply = walk(&s, other);
      if (own_reply.find("\tOwn field\t") == std::string::npos) failed = "own window, pass " + std::to_string(i) + ": " + own_reply;
      else if (other_reply.find("\tName\tHello world\n") == std::string::npos)
        failed = "other window, pass " + std::to_string(i) + ": " + other_reply;
    }
    s.client.reset();
    done = 1;
  });
  int typed = 0;
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(90);
  while (!done && std::chrono::steady_clock::now() < give_up) {
    while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
    gtk_entry_set_text(GTK_ENTRY(entry), ("typed " + std::to_string(++typed)).c_str());
    g_main_context_iteration(nullptr, FALSE);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // What the reader left to release on the main context.
  for (int i = 0; i < 100 && done; ++i) g_main_context_iteration(nullptr, FALSE);
  ASSERT_TRUE(done) << "the reader did not finish within 90 s";
  reader.join();
  EXPECT_EQ(failed, "");

  // Another program's reader (a screen reader, another host) still gets this window's tree: the
  // bridge answers on the main loop, whatever the reader in this process did with the connection.
  std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  std::string out = (std::filesystem::temp_directory_path() / ("quil-atspi-gtk-" + std::to_string(::getpid()))).string();
  ::setenv("QUIL_READ_WINDOW", std::to_string(own).c_str(), 1);
  std::string filter = "--gtest_filter=AtspiInGtkProgram.DISABLED_ReadAnotherProgramsWindow";
  const char* argv[] = {self.c_str(), filter.c_str(), "--gtest_also_run_disabled_tests", nullptr};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t child = 0;
  ASSERT_EQ(posix_spawn(&child, self.c_str(), &fa, nullptr, const_cast<char**>(argv), environ), 0);
  posix_spawn_file_actions_destroy(&fa);
  ::unsetenv("QUIL_READ_WINDOW");
  int status = 0;
  bool ended = false;
  const auto child_limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!ended && std::chrono::steady_clock::now() < child_limit) {
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    ended = ::waitpid(child, &status, WNOHANG) == child;
    if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (!ended) {
    ::kill(child, SIGKILL);
    ::waitpid(child, &status, 0);
  }
  std::string got;
  if (std::FILE* f = std::fopen(out.c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) got.append(buf, n);
    std::fclose(f);
  }
  std::filesystem::remove(out);
  EXPECT_TRUE(ended && WIFEXITED(status) && WEXITSTATUS(status) == 0) << got;
  EXPECT_NE(got.find("\tOwn field\t"), std::string::npos) << got;
  gtk_widget_destroy(win);
}

// The other program of the test above (run by it alone): reads the window QUIL_READ_WINDOW names.
TEST(AtspiInGtkProgram, DISABLED_ReadAnotherProgramsWindow) {
  const char* w = std::getenv("QUIL_READ_WINDOW");
  ASSERT_NE(w, nullptr);
  UiaSession s;
  s.client = quil::uia::open_atspi_client(nullptr, 2000);
  ASSERT_TRUE(s.client);
  s.timeout_ms = 2000;
  s.clock = clock_now_us;
  const std::string reply = walk(&s, std::strtoull(w, nullptr, 10));
  std::printf("%s\n", reply.c_str());
  EXPECT_NE(reply.find("\tOwn field\t"), std::string::npos);
}

}  // namespace
