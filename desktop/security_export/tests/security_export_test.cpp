// The backup-codes file: its checks, its exact content, the dialog's outcomes; the environment text.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "quil/desktop/security_export/security_export.h"

namespace quil::desktop {
namespace {

namespace fs = std::filesystem;

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

struct Dir {
  fs::path path;
  Dir() {
    char t[] = "/tmp/quil-export-XXXXXX";
    path = mkdtemp(t);
  }
  ~Dir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

tl::expected<std::string, std::string> save(std::optional<std::string> choice, const std::string& content) {
  asio::io_context io;
  SaveDialog dialog = [choice](auto done) { done(choice); };
  auto f = asio::co_spawn(io, security_export_save(dialog, content), asio::use_future);
  io.run();
  return f.get();
}

TEST(SecurityExport, ChecksComeBeforeAnyDialog) {
  const std::string limit(kMaxExportBytes, 'a');
  struct Case {
    std::string kind, text;
    bool ok;
  };
  for (const Case& c : std::vector<Case>{{"backup-codes", limit, true},
                                         {"backup-codes", limit + "a", false},
                                         {"backup-codes", " \n\t\n", false},
                                         {"backup-codes", "", false},
                                         {"backup-codes", std::string("ab\0cd", 5), false},
                                         {"recovery", "1234-5678", false},
                                         {"Backup-codes", "1234-5678", false}})
    EXPECT_EQ(security_export_text(c.kind, c.text).has_value(), c.ok) << c.kind << " " << c.text.size();
  EXPECT_EQ(security_export_text("x", "y").error(), "invalid-export");
}

TEST(SecurityExport, ContentIsTheHeaderThenTheCodesAsTheyStand) {
  EXPECT_EQ(security_export_text("backup-codes", "  a1b2 ").value(),
            "Quilmar - 2FA backup codes\nEach code can be used once.\n\n  a1b2 \n");
  EXPECT_EQ(security_export_text("backup-codes", "a\nb\n").value(),
            "Quilmar - 2FA backup codes\nEach code can be used once.\n\na\nb\n\n");
}

TEST(SecurityExport, DialogOutcomes) {
  Dir d;
  const auto file = d.path / "codes.txt";
  EXPECT_EQ(save(std::nullopt, "c").value(), "cancelled");
  EXPECT_TRUE(fs::is_empty(d.path));
  EXPECT_EQ(save(file.string(), "first, longer").value(), "saved");
  EXPECT_EQ(save("file://" + file.string(), "second").value(), "saved");  // truncated, not appended
  EXPECT_EQ(slurp(file), "second");
  EXPECT_EQ(save("file://localhost" + (d.path / "with%20space.txt").string(), "x").value(), "saved");
  EXPECT_EQ(slurp(d.path / "with space.txt"), "x");
  EXPECT_EQ(save("file://server/share/codes.txt", "x").error(), "save-failed");
  EXPECT_EQ(save((d.path / "missing" / "codes.txt").string(), "x").error(), "save-failed");
  if (geteuid() != 0) {  // root writes anywhere
    fs::create_directory(d.path / "ro");
    chmod((d.path / "ro").c_str(), 0500);
    EXPECT_EQ(save((d.path / "ro" / "codes.txt").string(), "x").error(), "save-failed");
  }
}

TEST(FeedbackOsVersion, TwoLinesFromOsReleaseAndUname) {
  Dir d;
  std::ofstream(d.path / "os-release") << "NAME=\"Debian GNU/Linux\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n";
  const std::string text = feedback_os_version("Quilmar", "1.0.59", "quilmar-app.desktop", {d.path / "os-release"});
  EXPECT_EQ(text.rfind("app: Quilmar 1.0.59 (quilmar-app.desktop)\nsystem: Debian GNU/Linux 12 (bookworm) (Linux ", 0), 0u)
      << text;
  EXPECT_EQ(text.substr(text.size() - 9), ", x86_64\n");
  const std::string bare = feedback_os_version("Quilmar", "1.0.59", "quilmar-app.desktop", {d.path / "none"});
  EXPECT_NE(bare.find("\nsystem: Linux "), std::string::npos) << bare;
}

}  // namespace
}  // namespace quil::desktop
