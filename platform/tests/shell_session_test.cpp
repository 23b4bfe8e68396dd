// One running copy per user, and the autostart entry, in temporary folders.
#include <gtest/gtest.h>

#include <fstream>
#include <mutex>
#include <sstream>

#include "eventually.h"
#include "quil/platform/desktop_session.h"
#include "quil/platform/local_socket.h"
#include "quil/platform/single_instance.h"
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
  EXPECT_EQ(quil::session::desktop_exec_quote("100%$`\"\\"), "\"100%%\\$\\`\\\"\\\\\"");
  ASSERT_TRUE(quil::session::autostart_disable(entry));
  EXPECT_FALSE(quil::session::autostart_is_enabled(entry));
}

}  // namespace

TEST(FileManager, ItemUriEncodesEverythingButPlainPathBytes) {
  EXPECT_EQ(quil::session::file_uri("/home/p/Downloads/report-1_a.pdf"), "file:///home/p/Downloads/report-1_a.pdf");
  EXPECT_EQ(quil::session::file_uri("/tmp/a b/%#?.txt"), "file:///tmp/a%20b/%25%23%3F.txt");
  EXPECT_EQ(quil::session::file_uri("/Загрузки"), "file:///%D0%97%D0%B0%D0%B3%D1%80%D1%83%D0%B7%D0%BA%D0%B8");
}
