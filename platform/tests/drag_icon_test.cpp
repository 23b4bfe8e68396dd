// The drag image's icon: the configured icon theme's picture of the file's type (or one it inherits),
// at the size nearest the image's, and a drawn page when no theme has one.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "drag_feedback.h"
#include "quil/platform/picture_codec.h"
#include "temp_dir.h"

namespace {

namespace fs = std::filesystem;

void write_png(const fs::path& p, int size, uint8_t blue, uint8_t green, uint8_t red) {
  std::vector<uint8_t> px(size_t(size) * size * 4);
  for (size_t i = 0; i < px.size(); i += 4) px[i] = blue, px[i + 1] = green, px[i + 2] = red, px[i + 3] = 255;
  std::vector<uint8_t> png;
  ASSERT_TRUE(quil::picture::encode(px.data(), size, size, 0, &png));
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(png.data()), std::streamsize(png.size()));
}

struct EnvSwap {
  std::vector<std::pair<std::string, std::optional<std::string>>> old;
  void set(const char* name, const std::string& value) {
    const char* v = std::getenv(name);
    old.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
    setenv(name, value.c_str(), 1);
  }
  ~EnvSwap() {
    for (auto it = old.rbegin(); it != old.rend(); ++it)
      it->second ? (void)setenv(it->first.c_str(), it->second->c_str(), 1) : (void)unsetenv(it->first.c_str());
  }
};

TEST(DragIcon, TheConfiguredThemesIconOfTheTypeOrADrawnPage) {
  quil::testing::TempDir t;
  // "Mine" (the configured theme) has nothing of its own and inherits "Base", which has the plain text
  // icon at 16 and 36 pixels (red and blue).
  const fs::path icons = t.path / "data" / "icons";
  fs::create_directories(icons / "Mine");
  std::ofstream(icons / "Mine" / "index.theme") << "[Icon Theme]\nName=Mine\nInherits=Base\nDirectories=\n";
  fs::create_directories(icons / "Base");
  std::ofstream(icons / "Base" / "index.theme")
      << "[Icon Theme]\nName=Base\nDirectories=16x16/mimetypes,36x36/mimetypes\n\n"
         "[16x16/mimetypes]\nSize=16\nType=Fixed\n\n[36x36/mimetypes]\nSize=36\nType=Fixed\n";
  write_png(icons / "Base" / "16x16" / "mimetypes" / "text-plain.png", 16, 0, 0, 255);
  write_png(icons / "Base" / "36x36" / "mimetypes" / "text-plain.png", 36, 255, 0, 0);
  fs::create_directories(t.path / "config" / "gtk-3.0");
  std::ofstream(t.path / "config" / "gtk-3.0" / "settings.ini") << "[Settings]\ngtk-icon-theme-name = Mine\n";

  EnvSwap env;
  env.set("HOME", (t.path / "home").string());
  env.set("XDG_CONFIG_HOME", (t.path / "config").string());
  env.set("XDG_DATA_HOME", (t.path / "data").string());
  // The system's folders stay, for the type database; the configured theme comes first.
  env.set("XDG_DATA_DIRS", "/usr/local/share:/usr/share");

  const auto file = quil::xdnd::drag_icon_file("notes.txt", 32);
  ASSERT_TRUE(file.has_value());
  EXPECT_EQ(*file, icons / "Base" / "36x36" / "mimetypes" / "text-plain.png");
  const auto px = quil::xdnd::drag_icon_pixels("folder\\notes.txt", 32);
  ASSERT_EQ(px.size(), 32u * 32 * 4);
  const uint8_t* mid = &px[(16 * 32 + 16) * 4];
  EXPECT_EQ(std::vector<uint8_t>(mid, mid + 4), (std::vector<uint8_t>{255, 0, 0, 255}));

  // No theme anywhere with a generic file's icon (only ours remain): a drawn page, opaque inside and
  // clear at its folded corner.
  env.set("XDG_DATA_DIRS", (t.path / "none").string());
  EXPECT_EQ(quil::xdnd::drag_icon_file("", 32), std::nullopt);
  const auto page = quil::xdnd::drag_icon_pixels("", 32);
  ASSERT_EQ(page.size(), 32u * 32 * 4);
  EXPECT_EQ(page[(16 * 32 + 16) * 4 + 3], 255);
  EXPECT_EQ(page[(2 * 32 + 24) * 4 + 3], 0);
  bool drawn = false;
  (void)quil::xdnd::drag_icon_pixels("report.pdf", 32, &drawn);  // a type our theme has no icon for
  EXPECT_TRUE(drawn);
}

TEST(DragIcon, TheDrawnPageSaysTheExtension) {
  struct Case {
    const char* name;
    const char* label;
  };
  for (const Case& c : {Case{"report.pdf", "PDF"}, Case{"dir\\notes.Txt", "TXT"}, Case{"a/b.tar.gz", "GZ"},
                        Case{"archive.jpeg2", ""}, Case{".profile", ""}, Case{"noext", ""}, Case{"x.\xc3\xa9", ""},
                        Case{"", ""}})
    EXPECT_EQ(quil::xdnd::drag_page_label(c.name), c.label) << c.name;
}

}  // namespace
