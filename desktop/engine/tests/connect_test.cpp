// The viewer connection's pure parts: addresses, keys and endpoint texts; the engine's status texts
// turned into state messages; and the view operations' answers when no view is open.
#include <gtest/gtest.h>

#include <fstream>

#include "engine_fixture.h"
#include "quil/base/clock.h"
#include "quil/desktop/engine/connect.h"
#include "quil/desktop/engine/native.h"

namespace quil::desktop {
namespace {

using test::Recorder;

std::array<uint8_t, 32> key_of(uint8_t b) {
  std::array<uint8_t, 32> k{};
  for (size_t i = 0; i < k.size(); ++i) k[i] = static_cast<uint8_t>(b + i);
  return k;
}

TEST(Addresses, DerivationMatchesTheEngineAndTheHostCheck) {
  const auto k = key_of(3);
  host::Key32 secret;
  std::copy(k.begin(), k.end(), secret.begin());
  for (uint32_t minute : {0u, 1u, 29'000'000u, UINT32_MAX}) {
    std::set<uint32_t> seen;
    for (uint8_t c = 0; c < 3; ++c) {
      const uint32_t a = address_derive(k, host::kPairAddressKind, minute, c);
      EXPECT_GE(a, 100000000u);
      EXPECT_LE(a, 999999999u);
      EXPECT_EQ(a, rv_minute_address(k.data(), 113, minute, c));
      EXPECT_TRUE(host::pairs_address_matches(secret, a, minute));
      EXPECT_EQ(address_parse_or_derive("whatever 42", &k, minute, c), a);
      seen.insert(a);
    }
    EXPECT_EQ(seen.size(), 3u) << "candidates give unrelated addresses";
  }
  EXPECT_NE(address_derive(k, 113, 1, 0), address_derive(k, 113, 1u << 24, 0));
  EXPECT_EQ(unix_minute_of(0), 0u);
  EXPECT_EQ(unix_minute_of(60ull << 32), UINT32_MAX);
  EXPECT_EQ(unix_minute_of((60ull << 32) - 61), UINT32_MAX - 1);
}

TEST(Addresses, TextsKeysAndEndpoints) {
  struct AddressCase {
    std::string text;
    std::optional<uint64_t> address;
  } addresses[] = {
      {"+00 12 345 678", 12345678},
      {"123-456-789", 123456789},
      {"abc", std::nullopt},
      {"", std::nullopt},
      {"адрес 7", 7},
      {std::string(21, '9'), std::nullopt},
      {"18446744073709551615", UINT64_MAX},
  };
  for (const auto& c : addresses) EXPECT_EQ(address_parse_or_derive(c.text, nullptr, 5, 0), c.address) << c.text;

  const std::string hex(64, 'a');
  struct KeyCase {
    std::string text;
    bool ok;
  } keys[] = {{hex, true},        {std::string(64, 'A'), true}, {hex.substr(1), false},
              {hex + "a", false}, {hex.substr(1) + "g", false}, {hex.substr(2) + "\xc3\xa9", false}};
  for (const auto& c : keys) EXPECT_EQ(hex_key32_parse(c.text).has_value(), c.ok) << c.text;
  EXPECT_EQ(hex_key32_parse(std::string(64, 'A')), hex_key32_parse(hex));
  EXPECT_FALSE(hex_key_pair_parse(hex, hex.substr(1)));
  EXPECT_TRUE(hex_key_pair_parse(hex, hex));

  struct EndpointCase {
    std::string text;
    ServerEndpoint want;
  } endpoints[] = {
      {"rv.example:21700", {"rv.example", 21700}},
      {"rv.example", {"rv.example", 0}},
      {"rv.example:", {"rv.example:", 0}},
      {"rv.example:70000", {"rv.example:70000", 0}},
      {"rv.example:+21700", {"rv.example", 21700}},
      {"rv.example:+", {"rv.example:+", 0}},
      {"a:b:21700", {"a:b", 21700}},        // splits at the last colon
      {"::1", {"::1", 0}},                  // a bare IPv6 address is never split
      {"fe80::1:2170", {"fe80::1:2170", 0}},
      {"[::1]:21700", {"::1", 21700}},
      {"[::1]", {"::1", 0}},
      {"[::1]:x", {"[::1]:x", 0}},
      {"127.0.0.1:9", {"127.0.0.1", 9}},
  };
  for (const auto& c : endpoints) EXPECT_EQ(relay_endpoint_parse(c.text), c.want) << c.text;
}

TEST(Addresses, PairAddressNowAndItsCommand) {
  const auto k = key_of(9);
  const auto at0 = records::pair_address_now(k, 0);
  EXPECT_EQ(at0.rotates_at, "1970-01-01T00:01:00Z");
  EXPECT_EQ(at0.address, std::to_string(address_derive(k, 113, 0, 0)));
  TestClock clock(1, 0);
  ScopedClock scoped(clock);
  auto r = native_pair_address(hex_encode(k.data(), 32));
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, at0);
  for (std::string bad : {std::string(63, 'a'), std::string(65, 'a'), std::string(63, 'a') + "z"})
    EXPECT_EQ(native_pair_address(bad).error(), "bad secret");
}

// ---- state messages

const char* kRelayNearer = "через реле (оно ближе: 12 мс против 40 мс)";

TEST(StateMessages, ClassifierTable) {
  struct Case {
    ViewEventFlags flags;
    int kind;
    std::string text;
    ViewEventOutcome::Kind outcome;
    std::string want;  // the message's state/path/detail, compact; or the candidate for a redial
  };
  using K = ViewEventOutcome::Kind;
  const ViewEventFlags none{}, pw{false, true, false, 0}, pair0{false, false, true, 0}, pair1{false, false, true, 1},
      pair2{false, false, true, 2}, up{true, false, false, 0}, probe{false, false, false, 0, true};
  const Case cases[] = {
      {none, 3, "поиск удалённого места…", K::send, R"({"path":null,"state":"resolving"})"},
      {none, 4, "соединение…", K::send, R"({"detail":{"deadline_ms":1200},"path":null,"state":"punching"})"},
      {none, 5, "ожидание подтверждения на удалённой стороне… код сверки 123 456", K::send,
       R"({"detail":{"sas":"123 456","timeout_s":60},"path":null,"state":"awaiting_host"})"},
      {none, 5, "код 12  34", K::send, R"({"detail":{"sas":"12 34","timeout_s":60},"path":null,"state":"awaiting_host"})"},
      {none, 5, "нет кода", K::send, R"({"detail":{"sas":"","timeout_s":60},"path":null,"state":"awaiting_host"})"},
      {none, 6, kRelayNearer, K::connected, R"({"detail":{"session_id":"S"},"path":"relay","state":"connected"})"},
      {none, 6, "напрямую 10.0.0.2", K::connected, R"({"detail":{"session_id":"S"},"path":"direct","state":"connected"})"},
      {up, 6, "напрямую", K::nothing, ""},
      {pw, 7, "неверный пароль", K::send, R"({"detail":{"auth":"wrong"},"path":null,"state":"auth"})"},
      {none, 7, "неверный пароль", K::send, R"({"detail":{"auth":"required"},"path":null,"state":"auth"})"},
      {none, 7, "удалённое место принимает только вход по паролю", K::send,
       R"({"detail":{"auth":"required","password_only":true},"path":null,"state":"auth"})"},
      {pw, 7, "удалённое место принимает только вход по паролю", K::send,
       R"({"detail":{"auth":"absent","password_only":true},"path":null,"state":"auth"})"},
      {none, 7, "удаленное место не пускает ИИ-агентов", K::send,
       R"({"detail":{"reason":"agent_disabled"},"path":null,"state":"failed"})"},
      {none, 7, "запрос не подтверждён вовремя", K::send, R"({"detail":{"reason":"timeout"},"path":null,"state":"failed"})"},
      {none, 7, "удалённое место занято другим сеансом", K::send, R"({"detail":{"reason":"busy"},"path":null,"state":"failed"})"},
      {none, 7, "вход по паролю временно заблокирован", K::send, R"({"detail":{"reason":"locked"},"path":null,"state":"failed"})"},
      {none, 7, "нет", K::send, R"({"detail":{"reason":"rejected"},"path":null,"state":"failed"})"},
      {pw, 7, "слишком много неверных паролей, повторите через 30 с", K::send,
       R"({"detail":{"reason":"locked"},"path":null,"state":"failed"})"},
      {pw, 8, "удалённое место не подтвердило пароль", K::send, R"({"detail":{"auth":"absent"},"path":null,"state":"auth"})"},
      {none, 8, "нужен пароль", K::send, R"({"detail":{"auth":"required"},"path":null,"state":"auth"})"},
      // A probe's two answers: that computer has a password, or it has none.
      {probe, 8, "нужен пароль", K::send, R"({"detail":{"auth":"required"},"path":null,"state":"auth"})"},
      {probe, 8, "удалённое место не подтвердило пароль", K::send, R"({"detail":{"auth":"absent"},"path":null,"state":"auth"})"},
      {pair0, 8, "по этому адресу другой компьютер", K::redial, "1"},
      {pair1, 8, "по этому адресу другой компьютер", K::redial, "2"},
      {pair2, 8, "по этому адресу другой компьютер", K::send, R"({"detail":{"reason":"pair_gone"},"path":null,"state":"failed"})"},
      {none, 8, "по этому адресу другой компьютер", K::send, R"({"detail":{"reason":"unreachable"},"path":null,"state":"failed"})"},
      {none, 8, "запрос не подтверждён вовремя", K::send, R"({"detail":{"reason":"timeout"},"path":null,"state":"failed"})"},
      {none, 8, "сервер адресов не отвечает", K::send, R"({"detail":{"reason":"rendezvous"},"path":null,"state":"failed"})"},
      {none, 8, "не удалось установить соединение (NAT/сеть)", K::send,
       R"({"detail":{"reason":"unreachable"},"path":null,"state":"failed"})"},
      {none, 8, "удалённая сторона не отвечает", K::send, R"({"detail":{"reason":"unreachable"},"path":null,"state":"failed"})"},
      {none, 8, "удалённое место не в сети", K::send, R"({"detail":{"reason":"offline"},"path":null,"state":"failed"})"},
      {pair0, 8, "такого адреса нет", K::send, R"({"detail":{"reason":"pair_gone"},"path":null,"state":"failed"})"},
      {none, 8, "такого адреса нет", K::send, R"({"detail":{"reason":"not_found"},"path":null,"state":"failed"})"},
      {none, 8, "ключ удалённого места изменился — возможна подмена", K::send,
       R"({"detail":{"reason":"host_key_changed"},"path":null,"state":"failed"})"},
      {none, 8, "нет билета на подключение: войдите в аккаунт", K::send,
       R"({"detail":{"reason":"service"},"path":null,"state":"failed"})"},
      {up, 8, "удалённое место не в сети", K::ended, ""},
      {up, 9, "сеанс завершён", K::ended, ""},
      {none, 9, "сеанс завершён", K::nothing, ""},
      {none, 1, "123 456 789", K::nothing, ""},
      {none, 2, "x", K::nothing, ""},
      {none, 10, "x", K::nothing, ""},
  };
  for (const auto& c : cases) {
    const auto o = view_event_to_state(c.flags, c.kind, c.text, "S");
    EXPECT_EQ(o.kind, c.outcome) << c.kind << " " << c.text;
    if (o.kind == K::redial) {
      EXPECT_EQ(std::to_string(o.candidate), c.want) << c.text;
    }
    if (o.kind == K::send || o.kind == K::connected) {
      EXPECT_EQ(json::compact_text(o.state), c.want) << c.text;
    }
  }
  EXPECT_TRUE(view_event_to_state(none, 6, kRelayNearer, "S").relay);
}

// Who ended a session, from the engine's texts of a session's end (the idle limit is this side's).
TEST(StateMessages, SessionEndReasons) {
  const std::pair<const char*, const char*> cases[] = {
      {"удалённая сторона завершила сеанс", "remote"},
      {"связь потеряна", "lost"},
      {"сеанс завершён", "you"},
      {"сеанс завершен: долго не было действий", "you"},
      {"удалённая сторона не отвечает", ""},
      {"", ""},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(session_end_reason(text), want) << text;
}

TEST(StateMessages, ControlKeysAndPairingOffers) {
  for (std::string k : {"os", "mouse-lock", "ctrl-alt-del", "transfer", "game-action"}) EXPECT_TRUE(control_key_known(k)) << k;
  for (std::string k : {"mouse-loc", "OS", "pair", "", "clipboard2"}) EXPECT_FALSE(control_key_known(k)) << k;
  const auto a = key_of(0), b = key_of(0xf0);
  EXPECT_EQ(pairing_offer_json("Дом", a, b),
            R"({"name":"Дом","secret":")" + hex_encode(a.data(), 32) + R"(","host_key":")" + hex_encode(b.data(), 32) + "\"}");
}

// ---- view operations with no view open

struct FakeShell final : ViewShell {
  std::filesystem::path downloads;
  std::vector<std::filesystem::path> shown;
  bool refuse = false;
  tl::expected<void, std::string> post(std::function<void()> fn) override {
    if (refuse) return tl::unexpected(std::string("the event loop is gone"));
    fn();
    return {};
  }
  std::optional<uint64_t> main_window() override { return 42; }
  tl::expected<std::filesystem::path, std::string> downloads_dir() override { return downloads; }
  tl::expected<void, std::string> show_item(const std::filesystem::path& p) override {
    shown.push_back(p);
    return {};
  }
};

struct Ops : ::testing::Test {
  quil::testing::TempDir dir;
  std::shared_ptr<Recorder> events = std::make_shared<Recorder>();
  Engine engine{App{dir.path / "data", dir.path / "logs", "1.0.59", events}};
  std::shared_ptr<FakeShell> shell = std::make_shared<FakeShell>();
  Ops() {
    shell->downloads = dir.path / "Downloads";
    std::filesystem::create_directories(shell->downloads);
    engine.view_shell = shell;
  }
};

TEST_F(Ops, CommandTableWithoutAView) {
  EXPECT_EQ(native_session_control(engine, "nope", "display", "1").error(), "no such session");
  EXPECT_EQ(native_session_control(engine, "nope", std::string("disp\0lay", 8), "1").error(),
            "nul byte found in provided data at position: 4");
  EXPECT_EQ(native_session_control(engine, "nope", "active", std::string("\0", 1)).error(),
            "nul byte found in provided data at position: 0");
  EXPECT_EQ(native_place_view(engine, "nope", std::nullopt).error(), "no such session");
  EXPECT_EQ(native_focus_view(engine, "nope").error(), "no such session");
  EXPECT_EQ(native_session_stats(engine, "nope").error(), "no such session");
  EXPECT_EQ(native_session_options(engine, "nope", {}).error(), "no such session");
  EXPECT_EQ(native_files_cancel(engine, "nope", 3).error(), "no such session");
  EXPECT_TRUE(native_set_overlays(engine, {{1, 2, 3, 4, 5}}, true));
  shell->refuse = true;
  EXPECT_EQ(native_set_overlays(engine, {}, false).error(), "the event loop is gone");
}

TEST_F(Ops, FailedSavesAreNumberedAndReported) {
  // The counter is process-wide: the first two failures in this process are -1 and -2.
  EXPECT_EQ(native_files_save(engine, "gone", 1).error(), "no such session");
  shell->downloads = std::string("/tmp/a\0b", 8);
  EXPECT_EQ(native_files_save(engine, "gone", 1).error(), "nul byte found in provided data at position: 6");
  std::lock_guard l(events->m);
  ASSERT_EQ(events->events.size(), 2u);
  EXPECT_EQ(events->events[0].first, "engine-session-control");
  EXPECT_EQ(events->events[0].second,
            R"({"id":"gone","key":"transfer","value":"{\"save\":-1,\"got\":0,\"total\":0,\"state\":\"failed\",\"error\":\"no such session\"}"})");
  EXPECT_EQ(events->events[1].second,
            R"({"id":"gone","key":"transfer","value":"{\"save\":-2,\"got\":0,\"total\":0,\"state\":\"failed\",\"error\":23}"})");
}

TEST_F(Ops, RevealOnlyWhatLiesInDownloads) {
  const auto inside = shell->downloads / "report.pdf";
  std::ofstream(inside) << "x";
  const auto outside = dir.path / "secret.txt";
  std::ofstream(outside) << "x";
  std::filesystem::create_symlink(outside, shell->downloads / "link.txt");
  EXPECT_TRUE(native_reveal_saved(engine, inside.string()));
  EXPECT_EQ(native_reveal_saved(engine, outside.string()).error(), "not a saved file");
  EXPECT_EQ(native_reveal_saved(engine, (shell->downloads / "link.txt").string()).error(), "not a saved file");
  EXPECT_EQ(native_reveal_saved(engine, (shell->downloads / ".." / "secret.txt").string()).error(), "not a saved file");
  EXPECT_EQ(native_reveal_saved(engine, (shell->downloads / "missing").string()).error(), "not a saved file");
  ASSERT_EQ(shell->shown.size(), 1u);
  EXPECT_EQ(shell->shown[0], std::filesystem::canonical(inside));
  EXPECT_TRUE(native_reveal_log(engine));
  EXPECT_EQ(shell->shown.back(), dir.path / "logs" / "engine.log");
}

TEST(Downloads, UserDirsFile) {
  EXPECT_EQ(xdg_download_dir("XDG_DESKTOP_DIR=\"$HOME/Desktop\"\nXDG_DOWNLOAD_DIR=\"$HOME/Загрузки\"\n", "/home/p"),
            std::filesystem::path("/home/p/Загрузки"));
  EXPECT_EQ(xdg_download_dir("XDG_DOWNLOAD_DIR=\"/srv/dl\"", "/home/p"), std::filesystem::path("/srv/dl"));
  EXPECT_EQ(xdg_download_dir("# XDG_DOWNLOAD_DIR=\"/x\"\nXDG_DOWNLOAD_DIR=\"relative\"", "/home/p"), std::nullopt);
  EXPECT_EQ(xdg_download_dir("", "/home/p"), std::nullopt);
}

}  // namespace
}  // namespace quil::desktop
