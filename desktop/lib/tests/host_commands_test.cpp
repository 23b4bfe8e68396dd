// The blocked-list and device-grant commands through the dispatcher while no host runs in this
// process: the host folder's file is the blocked list, and grants need a host.
#include <gtest/gtest.h>

#include <asio/io_context.hpp>

#include "engine_commands.h"
#include "temp_dir.h"

namespace quil::desktop {
namespace {

json::Value obj(std::string_view text) { return *json::parse(text); }

TEST(BlockedCommandsThroughTheDispatcher, FileRouteAnswersAndRefusals) {
  quil::testing::TempDir dir;
  Engine engine{App{dir.path / "data", dir.path / "logs", "1.0.59", nullptr}};
  asio::io_context io;
  Dispatcher d{io.get_executor()};
  blocked_commands_register(d, engine, [](std::string_view owner) -> tl::expected<std::string, std::string> {
    if (owner != "inst-7") return tl::unexpected(std::string("unauthorized"));
    return std::string("acct-1");
  });
  auto call = [&](std::string name, std::string_view args) {
    std::string got = "<no answer>";
    d.invoke(Invocation{std::move(name), obj(args), "main"}, Responder([&](CommandResult r) {
               got = r ? "<ok " + json::compact_text(*r) + ">" : r.error().as_string();
             }));
    io.restart();
    io.run();
    return got;
  };
  const std::string pk(64, 'c');
  const std::string entries = R"([{"id":"b-K","key":"K","viewer_pk":")" + pk +
                              R"(","device":"laptop","since":"2026-12-01T10:00:00Z","extra":1}])";
  EXPECT_EQ(call("engine_set_blocks", R"({"entries":)" + entries + "}"), "unauthorized");
  EXPECT_EQ(call("engine_set_blocks", R"({"owner":"inst-6","entries":)" + entries + "}"), "unauthorized");
  EXPECT_EQ(call("engine_blocks_export", R"({"owner":"inst-7"})"), "<ok []>");
  EXPECT_EQ(call("engine_set_blocks", R"({"owner":"inst-7","entries":)" + entries + "}"), "<ok null>");
  EXPECT_EQ(call("engine_blocks_export", R"({"owner":"inst-7"})"),
            R"(<ok [{"account":null,"device":"laptop","id":"b-K","key":"K","reported":false,"since":"2026-12-01T10:00:00Z","viewer_pk":")" +
                pk + R"("}]>)");
  EXPECT_EQ(call("engine_blocked", "{}"), "the host is not started");
  EXPECT_EQ(call("engine_unblock", R"({"id":"b-K"})"), "the host is not started");

  // The grant commands need a host in this process.
  grant_commands_register(d, engine, [](std::string_view, const std::function<void()>& body) -> tl::expected<void, std::string> {
    body();
    return {};
  });
  EXPECT_EQ(call("engine_device_grants", "{}"), "the host is not started");
  EXPECT_EQ(call("engine_set_device_grant", R"({"id":"g-)" + std::string(64, 'a') +
                                                R"(","revision":0,"enabled":true,"perms":["view"]})"),
            "host-unavailable");

  // Host mode: the permissions need nothing here; the setters need a host, the mode check comes first.
  engine_commands_register(d, engine, {}, io.get_executor());
  EXPECT_EQ(call("engine_permissions", "{}"), R"(<ok {"accessibility":true,"screen_recording":true}>)");
  EXPECT_EQ(call("engine_ask_permission", R"({"kind":"camera"})"), "unknown permission");
  EXPECT_EQ(call("engine_set_address_mode", R"({"mode":"Rotating"})"), "unknown mode");
  EXPECT_EQ(call("engine_set_address_mode", R"({"mode":"rotating"})"), "the host is not started");
  EXPECT_EQ(call("engine_set_accept", R"({"on":false})"), "the host is not started");
  EXPECT_EQ(call("engine_returning", "{}"), "the host is not started");
  EXPECT_EQ(call("engine_revoke_returning", R"({"id":"p-1"})"), "the host is not started");
  // The password rule comes before the host: 11 characters, or a NUL, are "too short"; 12 pass it.
  EXPECT_EQ(call("engine_set_unattended", R"({"password":"12345678901"})"), "too short");
  EXPECT_EQ(call("engine_set_unattended", R"({"password":"1234567890\u00001"})"), "too short");
  EXPECT_EQ(call("engine_set_unattended", R"({"password":"123456789012"})"), "the host is not started");
  EXPECT_EQ(call("engine_clear_unattended", "{}"), "the host is not started");
}

TEST(UnattendedPassword, CountsCharactersNotBytes) {
  struct Case {
    std::string text;
    bool ok;
  } cases[] = {
      {"123456789012", true},
      {"12345678901", false},
      {"\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9", false},  // 11 characters, 22 bytes
      {"\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9", true},
      {std::string("12345678901\0" "2", 13), false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(unattended_password_acceptable(c.text), c.ok) << c.text.size();
}

}  // namespace
}  // namespace quil::desktop
