// One running copy per user, the autostart entry (in temporary folders), and how the shell paces a page
// it loads again and tells a software GL renderer.
#include <gtest/gtest.h>

#include <gio/gdesktopappinfo.h>
#include <glib.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>

#include "eventually.h"
#include "quil/platform/desktop_session.h"
#include "quil/platform/local_socket.h"
#include "quil/platform/shell.h"
#include "quil/platform/single_instance.h"
#include "quil/platform/updater.h"
#include "temp_dir.h"

namespace {

using quil::single::SingleInstance;

TEST(SingleInstance, SecondStartHandsItsArgumentsAndFolderToTheFirst) {
  quil::testing::TempDir t;
  std::mutex m;
  std::vector<std::pair<std::vector<std::string>, std::string>> got;
  auto first = SingleInstance::acquire(t.path / "run", "app.test", {"/bin/app"}, "/", [&](auto args, auto cwd) {
    std::lock_guard<std::mutex> l(m);
    got.emplace_back(std::move(args), std::move(cwd));
  });
  ASSERT_TRUE(first) << first.error();
  EXPECT_TRUE((*first)->primary());
  // A start that connects and says nothing holds up the next one for a short while only.
  auto silent = quil::local::LocalStream::connect(t.path / "run" / "app.test.sock");
  ASSERT_TRUE(silent);
  // A second lock of the same file is refused even inside one process (flock is per open file).
  const std::vector<std::string> args{"/bin/app", "--hidden", "a b", ""};
  auto second = SingleInstance::acquire(t.path / "run", "app.test", args, "/work dir", nullptr);
  ASSERT_TRUE(second) << second.error();
  EXPECT_FALSE((*second)->primary());
  ASSERT_TRUE(quil::testing::eventually([&] {
    std::lock_guard<std::mutex> l(m);
    return !got.empty();
  }));
  std::lock_guard<std::mutex> l(m);
  EXPECT_EQ(got.front().first, args);
  EXPECT_EQ(got.front().second, "/work dir");
}

TEST(SingleInstance, ReadsOnlyWholeMessages) {
  std::vector<std::string> args;
  std::string cwd;
  EXPECT_TRUE(quil::single::second_start_read(quil::single::second_start_message({"x", "--hidden"}, "/c"), args, cwd));
  EXPECT_EQ(args, (std::vector<std::string>{"x", "--hidden"}));
  for (std::string bad : {std::string(), std::string("/c"), std::string("/c\0", 3), std::string("/c\0x", 4)})
    EXPECT_FALSE(quil::single::second_start_read(bad, args, cwd)) << bad.size();
}

TEST(Autostart, EntryStartsTheProgramHiddenAndQuotesWhatNeedsIt) {
  quil::testing::TempDir t;
  const auto entry = t.path / "autostart" / "quilmar-app.desktop.desktop";
  EXPECT_FALSE(quil::session::autostart_is_enabled(entry));
  ASSERT_TRUE(quil::session::autostart_enable(entry, "Quilmar", "/opt/My Apps/tervane-desktop", {"--hidden"}));
  EXPECT_TRUE(quil::session::autostart_is_enabled(entry));
  std::ifstream in(entry);
  std::stringstream ss;
  ss << in.rdbuf();
  EXPECT_NE(ss.str().find("\nExec=\"/opt/My Apps/tervane-desktop\" --hidden\n"), std::string::npos) << ss.str();
  // The Exec rules' backslashes are themselves escaped as the entry file's string values are.
  EXPECT_EQ(quil::session::desktop_exec_quote("100%$`\"\\"), R"("100%%\\$\\`\\"\\\\")");
  ASSERT_TRUE(quil::session::autostart_disable(entry));
  EXPECT_FALSE(quil::session::autostart_is_enabled(entry));
}

// The entry as GNOME sessions load and start it, with GLib's own loader: a program in a folder whose name
// holds a blank, or what the Exec rules reserve (a per cent sign among them), starts with its arguments.
TEST(Autostart, GLibsLoaderTakesTheEntryAndStartsTheProgram) {
  for (const char* folder : {"My Apps", "Quil 100% \"apps\" $HOME `x` \\ \n"}) {
    SCOPED_TRACE(folder);
    quil::testing::TempDir t;
    const auto program = t.path / folder / "tervane-desktop";
    const auto seen = t.path / "started-with";
    std::filesystem::create_directories(program.parent_path());
    std::ofstream(program) << "#!/bin/sh\nprintf '%s|' \"$0\" \"$@\" \"$TERVANE_RV\" \"$QUIL_ACCOUNT_CA_FILE\" > '" << seen.string() << ".part' && mv '"
                           << seen.string() << ".part' '" << seen.string() << "'\n";
    std::filesystem::permissions(program, std::filesystem::perms::owner_all);
    const auto entry = t.path / "autostart" / "quilmar-app.desktop";
    // The services it was set up with, as its environment at log-in.
    ASSERT_TRUE(quil::session::autostart_enable(entry, "Quilmar", program, {"--hidden", "50% \"of\" it"},
                                                {{"TERVANE_RV", "127.0.0.1:21700"},
                                                 {"QUIL_ACCOUNT_CA_FILE", std::string(folder) + "/ca.pem"}}));
    GDesktopAppInfo* info = g_desktop_app_info_new_from_filename(entry.c_str());
    ASSERT_NE(info, nullptr) << "GLib's loader refused the entry";
    GError* e = nullptr;
    EXPECT_TRUE(g_app_info_launch(G_APP_INFO(info), nullptr, nullptr, &e)) << (e ? e->message : "");
    g_clear_error(&e);
    g_object_unref(info);
    ASSERT_TRUE(quil::testing::eventually([&] { return std::filesystem::exists(seen); }))
        << "the program never wrote the arguments it was started with";
    std::ifstream in(seen);
    const std::string got((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(got, program.string() + "|--hidden|50% \"of\" it|127.0.0.1:21700|" + folder + "/ca.pem|");
  }
}

// The argument list a desktop reads from an entry's Exec line: the file's string escapes, the
// quoting, then the field codes ("%%" is a per cent sign).
std::vector<std::string> exec_argv(const std::filesystem::path& entry) {
  std::vector<std::string> out;
  GKeyFile* f = g_key_file_new();
  GError* e = nullptr;
  gchar* exec = nullptr;
  if (g_key_file_load_from_file(f, entry.c_str(), G_KEY_FILE_NONE, &e))
    exec = g_key_file_get_string(f, "Desktop Entry", "Exec", &e);
  gchar** argv = nullptr;
  if (exec && g_shell_parse_argv(exec, nullptr, &argv, &e)) {
    for (gchar** a = argv; *a; ++a) {
      std::string arg;
      for (const char* c = *a; *c; ++c) {
        arg.push_back(*c);
        if (c[0] == '%' && c[1] == '%') ++c;
      }
      out.push_back(std::move(arg));
    }
  }
  if (e) ADD_FAILURE() << e->message;
  g_clear_error(&e);
  g_strfreev(argv);
  g_free(exec);
  g_key_file_free(f);
  return out;
}

// A package of one program file, as the updater unpacks it.
std::string one_file_tar(const std::string& name, const std::string& body) {
  std::string h(512, '\0');
  std::memcpy(h.data(), name.data(), name.size());
  std::snprintf(h.data() + 100, 8, "%07o", 0755);
  std::snprintf(h.data() + 124, 12, "%011zo", body.size());
  h[156] = '0';
  std::memcpy(h.data() + 257, "ustar", 6);
  std::memset(h.data() + 148, ' ', 8);
  unsigned sum = 0;
  for (char c : h) sum += static_cast<unsigned char>(c);
  std::snprintf(h.data() + 148, 8, "%06o", sum);
  std::string body_padded = body + std::string((512 - body.size() % 512) % 512, '\0');
  return h + body_padded + std::string(1024, '\0');
}

// Between an update and the restart the running program lies in the folder the update moved aside
// (and the next update deletes): the entry names the installed program, in a folder whose name holds
// what the Exec grammar reserves.
TEST(Autostart, WrittenWhileRunningFromTheOldFolderNamesTheInstalledProgram) {
  quil::testing::TempDir t;
  const auto base = t.path / "Quil 100% \"apps\" $HOME `x` \\ \n";
  const auto app = base / "app";
  std::filesystem::create_directories(app);
  std::ifstream in("/bin/sleep", std::ios::binary);
  const std::string program((std::istreambuf_iterator<char>(in)), {});
  ASSERT_FALSE(program.empty());
  std::ofstream(app / "tervane-desktop", std::ios::binary) << program;
  std::filesystem::permissions(app / "tervane-desktop", std::filesystem::perms::owner_all);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::execl((app / "tervane-desktop").c_str(), "tervane-desktop", "60", nullptr);
    ::_exit(127);
  }
  // The program runs once its image is the staged file.
  const auto exe_link = "/proc/" + std::to_string(child) + "/exe";
  ASSERT_TRUE(quil::testing::eventually([&] {
    std::error_code ec;
    return std::filesystem::read_symlink(exe_link, ec) == app / "tervane-desktop";
  }));
  ASSERT_TRUE(quil::updater::install_package(app, one_file_tar("tervane-desktop", program)));
  const auto running = std::filesystem::read_symlink(exe_link);
  EXPECT_EQ(running, base / "app.old" / "tervane-desktop");
  const auto installed = quil::updater::installed_program(running);
  EXPECT_EQ(installed, app / "tervane-desktop");
  // Outside an update's folders the running path stays as it is.
  EXPECT_EQ(quil::updater::installed_program(installed), installed);
  EXPECT_EQ(quil::updater::installed_program("/opt/x.old/none"), std::filesystem::path("/opt/x.old/none"));

  const auto entry = t.path / "autostart" / "quilmar-app.desktop.desktop";
  ASSERT_TRUE(quil::session::autostart_enable(entry, "Quilmar", installed, {"--hidden", "50% \"of\" it"}));
  // A per cent sign in the program's path: a shell starts it (GLib's loader would refuse it named first).
  EXPECT_EQ(exec_argv(entry), (std::vector<std::string>{"/bin/sh", "-c", "exec \"$0\" \"$@\"", installed.string(),
                                                        "--hidden", "50% \"of\" it"}));
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
}

// A page whose process keeps dying is loaded again ever more slowly, never faster than once a minute
// after the fourth end in a row; the first comes back at once.
TEST(PageRestart, WaitsLongerEachTimeUpToAMinute) {
  using std::chrono::milliseconds;
  const std::pair<unsigned, milliseconds> cases[] = {{0, milliseconds(250)},    {1, milliseconds(250)},
                                                     {2, milliseconds(1000)},   {3, milliseconds(4000)},
                                                     {4, milliseconds(16000)},  {5, milliseconds(60000)},
                                                     {6, milliseconds(60000)},  {4000000000u, milliseconds(60000)}};
  for (const auto& [ends, wait] : cases) EXPECT_EQ(quil::shell::page_restart_delay(ends), wait) << ends;
}

TEST(PageRestart, TellsSoftwareRenderersByName) {
  for (const char* soft : {"llvmpipe (LLVM 15.0.6, 256 bits)", "Gallium 0.4 on softpipe", "Software Rasterizer (swrast)",
                           "Google SwiftShader", "Microsoft Basic Render Driver", "LLVMPIPE"})
    EXPECT_TRUE(quil::shell::software_renderer(soft)) << soft;
  for (const char* device : {"", "Mesa Intel(R) UHD Graphics 620 (KBL GT2)", "AMD Radeon RX 6600 (radeonsi, navi23)",
                             "NVIDIA GeForce GTX 1060/PCIe/SSE2", "virgl (Virtio-GPU)"})
    EXPECT_FALSE(quil::shell::software_renderer(device)) << device;
}

}  // namespace

TEST(FileManager, ItemUriEncodesEverythingButPlainPathBytes) {
  EXPECT_EQ(quil::session::file_uri("/home/p/Downloads/report-1_a.pdf"), "file:///home/p/Downloads/report-1_a.pdf");
  EXPECT_EQ(quil::session::file_uri("/tmp/a b/%#?.txt"), "file:///tmp/a%20b/%25%23%3F.txt");
  EXPECT_EQ(quil::session::file_uri("/Загрузки"), "file:///%D0%97%D0%B0%D0%B3%D1%80%D1%83%D0%B7%D0%BA%D0%B8");
}
