// The viewer commands through the dispatcher: arguments read from the front end's JSON, the engine's
// answers passed on, and the state messages of a connection reaching its channel.
#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <fstream>

#include "quil/base/clock.h"
#include "quil/platform/picture_codec.h"
#include "quil/desktop/lib/dispatcher.h"
#include "temp_dir.h"
#include "view_commands.h"

namespace quil::desktop {
namespace {

class NoAdmission final : public ConnectAccount {
public:
  int admissions = 0;
  tl::expected<void, std::string> signed_in() override { return tl::unexpected(std::string("signed_out")); }
  asio::awaitable<tl::expected<account::Ticket, std::string>> admit(std::string, std::optional<std::array<uint8_t, 32>>,
                                                                    bool) override {
    ++admissions;
    co_return tl::unexpected(std::string("network"));
  }
  tl::expected<bool, std::string> register_view(const AttemptStep& s) override { return s(); }
};

struct Events final : EventEmitter {
  std::vector<std::pair<std::string, std::string>> got;
  void emit(std::string_view name, std::string_view json) override { got.emplace_back(name, json); }
};

// A shell whose Downloads folder is a folder of the test's; what it was asked to show is kept.
class FolderShell final : public ViewShell {
public:
  explicit FolderShell(std::filesystem::path downloads) : downloads_(std::move(downloads)) {}
  tl::expected<void, std::string> post(std::function<void()> fn) override {
    fn();
    return {};
  }
  std::optional<uint64_t> main_window() override { return std::nullopt; }
  tl::expected<std::filesystem::path, std::string> downloads_dir() override { return downloads_; }
  tl::expected<void, std::string> show_item(const std::filesystem::path& file) override {
    shown.push_back(file);
    return {};
  }
  std::vector<std::filesystem::path> shown;

private:
  std::filesystem::path downloads_;
};

struct ViewCommands : ::testing::Test {
  quil::testing::TempDir dir;
  std::shared_ptr<Events> events = std::make_shared<Events>();
  Engine engine{App{dir.path / "data", dir.path / "logs", "1.0.59", events}};
  std::shared_ptr<NoAdmission> account = std::make_shared<NoAdmission>();
  asio::io_context io;
  Dispatcher d{io.get_executor()};
  std::vector<std::string> tabs_closed;
  ViewCommands() {
    view_commands_register(d, engine, io.get_executor(), [this] { return account; },
                           [this](const std::string& id) { tabs_closed.push_back(id); });
  }

  std::string call(std::string name, json::Value payload) {
    std::string got = "<no answer>";
    d.invoke(Invocation{std::move(name), std::move(payload), "main"}, Responder([&](CommandResult r) {
               if (r)
                 got = "<ok " + json::compact_text(*r) + ">";
               else
                 got = r.error().is_string() ? r.error().as_string() : json::compact_text(r.error());
             }));
    io.restart();
    io.run();
    return got;
  }
};

json::Value args(std::initializer_list<std::pair<const char*, json::Value>> kv) {
  json::Value v = json::Object{};
  for (auto& [k, val] : kv) v.set(k, val);
  return v;
}

TEST_F(ViewCommands, AnswersOfTheEngine) {
  struct Case {
    std::string name;
    json::Value payload;
    std::string want;
  } cases[] = {
      {"engine_control", args({{"id", "x"}, {"key", "display"}, {"value", "1"}}), "no such session"},
      {"engine_control", args({{"id", "x"}, {"key", std::string("a\0b", 3)}, {"value", "1"}}),
       "nul byte found in provided data at position: 1"},
      {"engine_stats", args({{"id", "x"}}), "no such session"},
      {"engine_focus", args({{"id", "x"}}), "no such session"},
      {"engine_follow", args({{"id", "x"}, {"onState", "__CHANNEL__:7"}}), "no such session"},
      {"engine_surface", args({{"id", "x"}, {"rect", nullptr}}), "no such session"},
      {"engine_session_options", args({{"id", "x"}, {"scroll", 50}}), "no such session"},
      {"engine_files_cancel", args({{"id", "x"}, {"save", -3}}), "no such session"},
      {"engine_overlays", args({{"holes", json::Array{}}, {"dim", false}}), "no event loop"},
      {"engine_pair_address", args({{"secret", std::string(63, 'a')}}), "bad secret"},
      {"engine_reveal_log", args({}), "no event loop"},
      {"engine_close", args({{"id", "never-opened"}}), "<ok null>"},
      {"engine_connect",
       args({{"attemptId", "not-a-uuid"}, {"address", "123"}, {"onState", "__CHANNEL__:7"}}),
       "assistance-attempt-invalid"},
      {"engine_connect",
       args({{"attemptId", "11111111-2222-4333-8444-555555555555"}, {"address", "123"}, {"agent", "a"},
             {"onState", "__CHANNEL__:7"}}),
       "signed_out"},
      {"engine_connect",
       args({{"attemptId", "11111111-2222-4333-8444-555555555556"}, {"address", "123"},
             {"pair", args({{"secret", std::string(64, 'a')}, {"host_key", std::string(63, 'b')}})},
             {"onState", "__CHANNEL__:7"}}),
       "not_found"},
  };
  for (auto& c : cases) EXPECT_EQ(call(c.name, c.payload), c.want) << c.name << " " << json::compact_text(c.payload);
  EXPECT_EQ(account->admissions, 0);
  // The agent side hears of the closed tab (its session there ends), also when no view was open.
  EXPECT_EQ(tabs_closed, std::vector<std::string>{"never-opened"});
  auto address = call("engine_pair_address", args({{"secret", std::string(64, 'A')}}));
  EXPECT_NE(address.find("\"rotates_at\""), std::string::npos) << address;
}

TEST_F(ViewCommands, ConfigSnapshotCancelAndArgumentRules) {
  EXPECT_EQ(call("engine_config", args({})), R"(<ok {"connect_attempts":true,"host":true,"viewer":true}>)");
  EXPECT_EQ(call("engine_snapshot", args({{"id", "x"}})), "no such session");
  // The smooth-scrolling level is an integer: 1.5 is refused before the body runs.
  const std::string smooth = call("engine_session_options", args({{"id", "x"}, {"smooth", 1.5}}));
  EXPECT_NE(smooth.find("`smooth`"), std::string::npos) << smooth;
  EXPECT_EQ(call("engine_session_options", args({{"id", "x"}, {"gameMouse", true}, {"smooth", 2}})), "no such session");
  // A rectangle's radii are four numbers.
  const std::string radii = call(
      "engine_surface", args({{"id", "x"}, {"rect", args({{"x", 1}, {"y", 1}, {"width", 1}, {"height", 1},
                                                           {"radii", json::Array{1, 2, 3}}})}}));
  EXPECT_NE(radii, "no such session");

  // A cancel before the connection was asked for: answered at once, and the connection later refused.
  const std::string attempt = "12345678-aaaa-4bbb-8ccc-123456789abc";
  EXPECT_EQ(call("engine_assistance_cancel", args({{"attemptId", attempt}})), "<ok null>");
  EXPECT_EQ(call("engine_connect", args({{"attemptId", attempt}, {"address", "123"}, {"onState", "__CHANNEL__:1"}})),
            "assistance-attempt-reused");
  EXPECT_EQ(call("engine_assistance_cancel", args({{"attemptId", "12345678"}})), "assistance-attempt-invalid");
  EXPECT_EQ(account->admissions, 0);
}

int64_t num(const json::Value* v) { return v ? json::from_value<int64_t>(*v).value_or(999) : 999; }

TEST_F(ViewCommands, FailedSavesAreNumberedDownwardsAndReported) {
  engine.view_shell = std::make_shared<FolderShell>(dir.path / "Downloads");
  EXPECT_EQ(call("engine_files_save", args({{"id", "gone"}, {"offer", 3}})), "no such session");
  EXPECT_EQ(call("engine_files_save", args({{"id", "gone"}, {"offer", 3}})), "no such session");
  ASSERT_EQ(events->got.size(), 2u);
  std::vector<int64_t> numbers;
  for (auto& [name, payload] : events->got) {
    EXPECT_EQ(name, "engine-session-control");
    auto v = json::parse(payload);
    ASSERT_TRUE(v);
    EXPECT_EQ(v->find("id")->as_string(), "gone");
    EXPECT_EQ(v->find("key")->as_string(), "transfer");
    auto inner = json::parse(v->find("value")->as_string());
    ASSERT_TRUE(inner) << payload;
    EXPECT_EQ(inner->find("state")->as_string(), "failed");
    EXPECT_EQ(num(inner->find("got")), 0);
    EXPECT_EQ(json::to_text(*inner->find("error")), R"("no such session")");
    numbers.push_back(num(inner->find("save")));
  }
  // The first failure of the process is -1; each one after it is one lower.
  EXPECT_EQ(numbers, (std::vector<int64_t>{-1, -2}));
}

TEST_F(ViewCommands, RevealOnlyWhatLiesInDownloads) {
  const auto downloads = dir.path / "Downloads";
  std::filesystem::create_directories(downloads / "sub");
  std::ofstream(downloads / "sub" / "a.txt") << "a";
  std::ofstream(dir.path / "outside.txt") << "b";
  std::filesystem::create_symlink(dir.path / "outside.txt", downloads / "link.txt");
  auto shell = std::make_shared<FolderShell>(downloads);
  engine.view_shell = shell;
  const std::string d = downloads.string();
  struct Case {
    std::string path, want;
  } cases[] = {
      {d + "/sub/a.txt", "<ok null>"},
      {d + "/sub/../sub/a.txt", "not a saved file"},  // back into the folder, still refused
      {d + "/../outside.txt", "not a saved file"},
      {(dir.path / "outside.txt").string(), "not a saved file"},
      {d + "/link.txt", "not a saved file"},  // a link out of the folder
      {d + "/missing.txt", "not a saved file"},
      {d + "-other/a.txt", "not a saved file"},
  };
  for (const Case& c : cases) EXPECT_EQ(call("engine_reveal_saved", args({{"path", c.path}})), c.want) << c.path;
  EXPECT_EQ(shell->shown, std::vector<std::filesystem::path>{downloads / "sub" / "a.txt"});
}

TEST_F(ViewCommands, PairAddressOfThisMinuteAndItsEnd) {
  TestClock clock;
  ScopedClock scoped(clock);
  for (size_t n : {63u, 65u}) EXPECT_EQ(call("engine_pair_address", args({{"secret", std::string(n, 'a')}})), "bad secret");
  EXPECT_EQ(call("engine_pair_address", args({{"secret", std::string(63, 'a') + "g"}})), "bad secret");
  struct Case {
    uint64_t wall_us;
    const char* rotates_at;
  } cases[] = {
      {1'765'000'000'500'000, "2025-12-06T05:47:00Z"},  // 05:46:40.5: 19.5 s ahead
      {1'765'000'020'000'000, "2025-12-06T05:48:00Z"},  // on the minute: a whole minute ahead
      {1'765'000'079'999'999, "2025-12-06T05:48:00Z"},
  };
  for (const Case& c : cases) {
    clock.set_wall_us(c.wall_us);
    const std::string answer = call("engine_pair_address", args({{"secret", std::string(64, 'A')}}));
    ASSERT_GT(answer.size(), 5u);
    auto v = json::parse(answer.substr(4, answer.size() - 5));
    ASSERT_TRUE(v);
    EXPECT_EQ(v->find("rotates_at")->as_string(), c.rotates_at);
    const std::string address = v->find("address")->as_string();
    EXPECT_EQ(address.size(), 9u);
    EXPECT_EQ(address.find_first_not_of("0123456789"), std::string::npos) << address;
  }
}

// A picture of `w` x `h` as a PNG file.
void write_png(const std::filesystem::path& file, int w, int h) {
  std::vector<uint8_t> bgra(size_t(w) * size_t(h) * 4);
  for (size_t i = 0; i < bgra.size(); i += 4) bgra[i + 1] = uint8_t(i / 4 % 251), bgra[i + 3] = 255;
  std::vector<uint8_t> png;
  ASSERT_TRUE(picture::encode(bgra.data(), w, h, 0, &png));
  std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(png.data()), std::streamsize(png.size()));
}

TEST(OwnWallpaper, SmallWholeJpegOrNothing) {
  quil::testing::TempDir dir;
  write_png(dir.path / "wide.png", 1000, 600);
  write_png(dir.path / "tall.png", 300, 900);
  write_png(dir.path / "tiny.png", 20, 10);
  std::ofstream(dir.path / "text.png") << "not a picture";
  struct Case {
    const char* file;
    size_t capacity;
    int w, h;  // 0: no picture
  } cases[] = {
      {"wide.png", kOwnWallpaperMax, 480, 288}, {"tall.png", kOwnWallpaperMax, 160, 480},
      {"tiny.png", kOwnWallpaperMax, 20, 10},   {"wide.png", 200, 0, 0},  // fits at no quality
      {"text.png", kOwnWallpaperMax, 0, 0},     {"missing.png", kOwnWallpaperMax, 0, 0},
  };
  for (const Case& c : cases) {
    const auto jpeg = own_wallpaper_jpeg(dir.path / c.file, c.capacity);
    if (c.w == 0) {
      EXPECT_TRUE(jpeg.empty()) << c.file;
      continue;
    }
    ASSERT_GE(jpeg.size(), 3u) << c.file;
    EXPECT_LE(jpeg.size(), c.capacity);
    EXPECT_EQ(jpeg[0], 0xFF);
    EXPECT_EQ(jpeg[1], 0xD8);
    auto back = picture::decode(jpeg.data(), jpeg.size());
    ASSERT_TRUE(back) << c.file;
    EXPECT_EQ(back->width, c.w) << c.file;
    EXPECT_EQ(back->height, c.h) << c.file;
  }
}

// The command reads the file the desktop's background setting names (here a schema of the test's
// own with the memory backend, so the schema's default is the setting).
TEST_F(ViewCommands, OwnWallpaperFromTheBackgroundSetting) {
  const auto schemas = dir.path / "schemas";
  std::filesystem::create_directories(schemas);
  write_png(dir.path / "bg.png", 800, 500);
  std::ofstream(schemas / "org.gnome.desktop.background.gschema.xml")
      << "<schemalist><schema id='org.gnome.desktop.background' path='/org/gnome/desktop/background/'>"
         "<key name='picture-uri' type='s'><default>'file://"
      << (dir.path / "bg.png").string() << "'</default></key></schema></schemalist>";
  ASSERT_EQ(std::system(("glib-compile-schemas " + schemas.string()).c_str()), 0);
  setenv("GSETTINGS_SCHEMA_DIR", schemas.c_str(), 1);
  setenv("GSETTINGS_BACKEND", "memory", 1);
  const std::string got = call("engine_own_wallpaper", args({}));
  EXPECT_EQ(got.rfind("<ok \"data:image/jpeg;base64,/9j/", 0), 0u) << got.substr(0, 80);
}

}  // namespace
}  // namespace quil::desktop
