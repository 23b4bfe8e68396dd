#include <gtest/gtest.h>

#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <optional>

#include "quil/agent/paths.h"
#include "quil/platform/user_files.h"
#include "temp_dir.h"

using namespace quil;
using namespace quil::agent;

namespace {

// A home folder of its own: HOME and XDG_CONFIG_HOME point into a temporary folder while it lives.
struct TempHome {
  quil::testing::TempDir dir;
  fs::path home = fs::canonical(dir.path) / "home";
  std::optional<std::string> old_home, old_config;
  TempHome() {
    if (const char* h = std::getenv("HOME")) old_home = h;
    if (const char* c = std::getenv("XDG_CONFIG_HOME")) old_config = c;
    fs::create_directories(home / ".config");
    setenv("HOME", home.c_str(), 1);
    unsetenv("XDG_CONFIG_HOME");
  }
  ~TempHome() {
    if (old_home) setenv("HOME", old_home->c_str(), 1); else unsetenv("HOME");
    if (old_config) setenv("XDG_CONFIG_HOME", old_config->c_str(), 1);
  }
  void user_dirs(const std::string& text) { std::ofstream(home / ".config" / "user-dirs.dirs") << text; }
  fs::path file(const fs::path& rel, const std::string& body = "x") {
    fs::create_directories((home / rel).parent_path());
    std::ofstream(home / rel) << body;
    return home / rel;
  }
  std::vector<std::string> roots(std::optional<fs::path> project = std::nullopt) {
    std::vector<std::string> out;
    for (const auto& r : files_caller_roots(home, project)) out.push_back(r.string());
    return out;
  }
};

}  // namespace

TEST(Paths, DefaultRootsFollowTheFolderListOfThisHomeOnly) {
  TempHome t;
  EXPECT_EQ(files_default_roots(t.home),
            (std::vector<fs::path>{t.home / "Downloads", t.home / "Desktop", t.home / "Quilmar"}));
  t.user_dirs("XDG_DESKTOP_DIR=\"$HOME/Рабочий стол\"\n# XDG_DOWNLOAD_DIR=\"/x\"\nXDG_DOWNLOAD_DIR=\"/srv/dl\"\n");
  EXPECT_EQ(files_default_roots(t.home),
            (std::vector<fs::path>{"/srv/dl", t.home / "Рабочий стол", t.home / "Quilmar"}));
  EXPECT_EQ(files_download_dir(t.home, std::nullopt), fs::path("/srv/dl/Quilmar"));
  EXPECT_EQ(files_download_dir(t.home, fs::path("/data/in")), fs::path("/data/in"));
  // Another home folder than the person's: its own subfolders, whatever the list says.
  const fs::path other = t.dir.path / "other";
  fs::create_directories(other);
  EXPECT_EQ(files_default_roots(other)[0], other / "Downloads");
}

TEST(Paths, ProjectFolderQualifiesUnlessHomeRootHiddenSystemOrGone) {
  TempHome t;
  const fs::path proj = t.home / "work" / "app";
  fs::create_directories(proj);
  fs::create_directories(t.home / ".hidden" / "p");
  EXPECT_EQ(t.roots(proj).front(), proj.string());
  EXPECT_EQ(t.roots(proj).size(), 4u);
  for (const fs::path& refused : {t.home, fs::path("/"), t.home / ".hidden" / "p", fs::path("/usr/share"),
                                  fs::path("/etc"), t.home / "gone"})
    EXPECT_EQ(t.roots(refused).size(), 3u) << refused;
}

// A bridge started above the person's files may not offer them all: the top folders of the file
// system, a folder holding a home (the person's or, from the password database, another user's), and
// a mounted drive's root are refused; a folder inside the home still qualifies.
TEST(Paths, ProjectAboveHomesOrAtTheTopIsRefused) {
  TempHome t;
  const fs::path proj = t.home / "src" / "app";
  const fs::path others = t.dir.path / "homes";
  fs::create_directories(proj);
  fs::create_directories(others / "bob" / "notes");
  const fs::path canonical_others = fs::canonical(others);
  const std::vector<fs::path> homes{canonical_others / "bob"};
  struct Case {
    fs::path project;
    bool refused;
  } cases[] = {
      {"/", true},
      {"/home", true},
      {"/tmp", true},
      {"/mnt", true},
      {fs::canonical(t.dir.path), true},  // holds the person's home
      {canonical_others, true},           // holds bob's home
      {canonical_others / "bob", true},
      {proj, false},
      {t.home / "src", false},
      {canonical_others / "bob" / "notes", false},
  };
  for (const auto& c : cases) EXPECT_EQ(files_project_refused(c.project, t.home, homes), c.refused) << c.project;
  // Homes come from the password database: root's at least (a system folder, but it exists).
  const auto known = files_user_homes();
  EXPECT_NE(std::find(known.begin(), known.end(), fs::canonical("/root")), known.end());
  // A user's runtime folder and a mounted file system's root, where the system has them.
  const fs::path run = "/run/user/" + std::to_string(::getuid());
  if (fs::is_directory(run)) {
    EXPECT_TRUE(files_project_refused(run, t.home, homes));
  }
  const fs::path drive = t.home / "drive";
  fs::create_directories(drive / "photos");
  if (::mount("tmpfs", drive.c_str(), "tmpfs", 0, "size=64k") == 0) {
    fs::create_directories(drive / "photos");
    EXPECT_TRUE(files_project_refused(drive, t.home, homes));
    EXPECT_FALSE(files_project_refused(drive / "photos", t.home, homes));
    ::umount(drive.c_str());
  }  // else: no right to mount here (not root, or a container without it); the rest stands
  // Through the roots a bridge's working folder gives.
  for (const fs::path& above : {fs::path("/home"), fs::path("/tmp"), fs::path("/")})
    EXPECT_EQ(t.roots(above).size(), 3u) << above;
  EXPECT_EQ(t.roots(proj).front(), proj.string());
}

TEST(Paths, UploadPathTable) {
  TempHome t;
  const fs::path a = t.file("Desktop/a.txt");
  t.file("Desktop/.env");
  t.file(".ssh/id_ed25519");
  t.file("Downloads/sub/b.txt");
  t.file("secret.txt");
  const fs::path colon = t.file("Desktop/at 12:30.txt");
  fs::create_symlink(t.home / "secret.txt", t.home / "Desktop" / "link.txt");
  fs::create_symlink(t.home, t.home / "Downloads" / "up");
  ASSERT_EQ(::mkfifo((t.home / "Desktop" / "pipe").c_str(), 0600), 0);
  const auto roots = t.roots();
  struct Case {
    std::string given;
    std::optional<fs::path> accepted;
    std::string refusal;
  } cases[] = {
      {"~/Desktop/a.txt", a, ""},
      {(t.home / "Desktop").string(), t.home / "Desktop", ""},
      {(t.home / "Downloads/sub/../sub/b.txt").string(), t.home / "Downloads/sub/b.txt", ""},
      {"~/Desktop/at 12:30.txt", colon, ""},
      {"Desktop/a.txt", std::nullopt, "Desktop/a.txt: give the full path"},
      {"~", std::nullopt, "~: give the full path"},
      {"~/Desktop/none.txt", std::nullopt, "~/Desktop/none.txt: not found"},
      {"~/Desktop/.env", std::nullopt, "~/Desktop/.env: hidden and system folders are never sent"},
      {"~/.ssh/id_ed25519", std::nullopt, "~/.ssh/id_ed25519: hidden and system folders are never sent"},
      {"~/secret.txt", std::nullopt,
       "~/secret.txt: outside the folders the user allows (project, Downloads, Desktop, ~/Quilmar, the ones added "
       "in Quilmar)"},
      // A link inside a root leads nowhere outside it: it is judged by where it leads.
      {"~/Desktop/link.txt", std::nullopt,
       "~/Desktop/link.txt: outside the folders the user allows (project, Downloads, Desktop, ~/Quilmar, the ones "
       "added in Quilmar)"},
      {"~/Downloads/up/secret.txt", std::nullopt,
       "~/Downloads/up/secret.txt: outside the folders the user allows (project, Downloads, Desktop, ~/Quilmar, the "
       "ones added in Quilmar)"},
      {"~/Desktop/pipe", std::nullopt, "~/Desktop/pipe: a device, not a file"},
      {"//./pipe/x", std::nullopt, "//./pipe/x: a device, not a file"},
      {"/dev/null", std::nullopt, "/dev/null: a device, not a file"},
  };
  for (const auto& c : cases) {
    auto r = files_check_upload_paths(c.given, roots, t.home);
    if (c.accepted) {
      ASSERT_TRUE(r) << c.given << ": " << r.error();
      EXPECT_EQ(*r, *c.accepted);
    } else {
      ASSERT_FALSE(r) << c.given;
      EXPECT_EQ(r.error(), c.refusal);
    }
  }
}

TEST(Paths, AddedRootAboveSystemFoldersStillRefusesThem) {
  TempHome t;
  auto roots = t.roots();
  roots.push_back("/");
  auto r = files_check_upload_paths("/etc/passwd", roots, t.home);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "/etc/passwd: hidden and system files and folders are never sent");
  // A plain folder under that root is fine.
  const fs::path f = t.file("Music/song.ogg");
  EXPECT_EQ(files_check_upload_paths(f.string(), roots, t.home).value_or(""), f);
}

TEST(Paths, WindowsFormsAndReservedNames) {
  struct Form {
    std::string_view path;
    std::optional<std::string_view> reason;
  } forms[] = {
      {"C:/Users/a/file.txt", std::nullopt},
      {"//./COM1", kReasonDevice},
      {"\\\\?\\GLOBALROOT\\Device", kReasonDevice},
      {"\\\\?\\Volume{1234}\\x", kReasonDevice},
      {"C:\\a\\file.txt:secret", kReasonStream},
      {"name:stream", kReasonStream},
      {"\\\\server\\share\\a.txt", std::nullopt},
      {"\\\\?\\UNC\\server\\share\\a.txt", std::nullopt},
      {"\\\\?\\C:\\a.txt", std::nullopt},
  };
  for (const auto& f : forms) EXPECT_EQ(winpaths_check_plain_file(f.path), f.reason) << f.path;
  for (std::string_view n : {"con.txt", "Lpt5", "NUL .log", "CONIN$", "conout$", "aux", "COM9"})
    EXPECT_TRUE(files_reserved_name(n)) << n;
  for (std::string_view n : {"CONFIG", "COM10", "COM0", "LPT0", "console", "a.con"})
    EXPECT_FALSE(files_reserved_name(n)) << n;
}

TEST(Paths, DownloadTargetNames) {
  const fs::path dl = "/dl";
  EXPECT_EQ(files_download_target(dl, "Office", std::string("report"), "x").value(), fs::path("/dl/Office/report"));
  EXPECT_EQ(files_download_target(dl, "Office", std::nullopt, "2026-03-07 09.05.41").value(),
            fs::path("/dl/Office/2026-03-07 09.05.41"));
  EXPECT_TRUE(files_download_target(dl, "x", std::string(64, 'a'), "d"));
  for (const std::string& bad : {std::string("a/b"), std::string(".."), std::string("../x"), std::string(".hid"),
                                 std::string("end."), std::string("end "), std::string("con"),
                                 std::string("CONIN$"), std::string(65, 'a'), std::string("a:b"),
                                 std::string(""), std::string("a\tb")})
    EXPECT_FALSE(files_download_target(dl, "x", bad, "d")) << bad;
  EXPECT_EQ(files_download_target(dl, "x", std::string(1 << 20, 'a'), "d").error(),
            "to \"" + std::string(64, 'a') +
                "\u2026\": one folder name: no slashes or :*?\"<>|, not hidden, not a device's name like CON");
  EXPECT_EQ(files_check_upload_paths(std::string(1 << 20, 'p'), {}, "/h").error(),
            std::string(64, 'p') + "\u2026: give the full path");
  EXPECT_EQ(files_download_target(dl, "x", std::string("a\"b\\c\n"), "d").error(),
            "to \"a\\\"b\\\\c\\n\": one folder name: no slashes or :*?\"<>|, not hidden, not a device's name like CON");
  struct Case {
    std::string_view name, folder;
  } computers[] = {{"  .Lab PC?  ", "Lab PC_"},
                   {"...", "computer"},
                   {"aux", "_aux"},
                   {"../../etc", "_.._etc"},
                   {"Office\u00a0PC", "Office\u00a0PC"},
                   {"\u3000Офис ", "Офис"}};
  for (const auto& c : computers) EXPECT_EQ(files_computer_folder(c.name), c.folder) << c.name;
  EXPECT_EQ(files_computer_folder(std::string(70, 'z')), std::string(64, 'z'));
}

TEST(Paths, MarkingRefusesLinksAndKeepsEarlierMarks) {
  quil::testing::TempDir t;
  const fs::path root = t.path / "in";
  fs::create_directories(root / "a");
  std::ofstream(root / "a" / "one.txt") << "1";
  std::ofstream(root / "b.txt") << "2";
  EXPECT_TRUE(files_mark_download_tree(root));
  char buf[64] = {};
  const ssize_t n = ::getxattr((root / "b.txt").c_str(), "user.xdg.origin.url", buf, sizeof buf);
  if (n >= 0) {  // where the file system has user attributes
    EXPECT_EQ(std::string(buf, size_t(n)), "about:internet");
  }
  EXPECT_EQ(std::ofstream::traits_type::eof(), std::ifstream(root / "b.txt").ignore(1).peek());  // content untouched

  fs::create_symlink("/etc", root / "c-link");
  auto r = files_mark_download_tree(root);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "download path became a symbolic link");
  EXPECT_FALSE(files_mark_download_tree(root / "c-link"));
}

TEST(Paths, PruningStopsBelowTheDownloadRoot) {
  quil::testing::TempDir t;
  const fs::path base = t.path / "Quilmar";
  fs::create_directories(base / "Office" / "call");
  files_prune_empty_dirs(base / "Office" / "call", base);
  EXPECT_FALSE(fs::exists(base / "Office"));
  EXPECT_TRUE(fs::exists(base));  // the root stays, even empty
  files_prune_empty_dirs(base, base);
  EXPECT_TRUE(fs::exists(base));
  // Outside the base nothing goes; a folder with something in it stops the walk.
  fs::create_directories(t.path / "other");
  files_prune_empty_dirs(t.path / "other", base);
  EXPECT_TRUE(fs::exists(t.path / "other"));
  fs::create_directories(base / "Lab" / "x");
  std::ofstream(base / "Lab" / "keep.txt") << "k";
  files_prune_empty_dirs(base / "Lab" / "x", base);
  EXPECT_FALSE(fs::exists(base / "Lab" / "x"));
  EXPECT_TRUE(fs::exists(base / "Lab" / "keep.txt"));
}

TEST(Paths, TreeSizeCountsFilesNotLinks) {
  quil::testing::TempDir t;
  fs::create_directories(t.path / "d" / "e");
  std::ofstream(t.path / "d" / "a") << "12345";
  std::ofstream(t.path / "d" / "e" / "b") << "123";
  fs::create_symlink(t.path / "d" / "a", t.path / "d" / "l");
  // A sparse file counts by its length.
  { std::ofstream(t.path / "d" / "sparse"); }
  fs::resize_file(t.path / "d" / "sparse", 1 << 20);
  EXPECT_EQ(files_tree_size(t.path / "d"), 8u + (1u << 20));
  EXPECT_EQ(files_tree_size(t.path / "none"), 0u);
}
