// The viewer commands through the dispatcher: arguments read from the front end's JSON, the engine's
// answers passed on, and the state messages of a connection reaching its channel.
#include <gtest/gtest.h>

#include <asio/io_context.hpp>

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

struct ViewCommands : ::testing::Test {
  quil::testing::TempDir dir;
  Engine engine{App{dir.path / "data", dir.path / "logs", "1.0.59", nullptr}};
  std::shared_ptr<NoAdmission> account = std::make_shared<NoAdmission>();
  asio::io_context io;
  Dispatcher d{io.get_executor()};
  std::vector<std::string> tabs_closed;
  ViewCommands() {
    view_commands_register(d, engine, [this] { return account; },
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
       args({{"attemptId", "11111111-2222-4333-8444-555555555555"}, {"address", "123"}, {"onState", "__CHANNEL__:7"}}),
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

}  // namespace
}  // namespace quil::desktop
