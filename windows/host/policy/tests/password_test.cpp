// The permanent password on the fake engine: the rule, apply, confirm, store, roll back, and the
// events that follow. The file goes through the machine protection stand-in.
#include <gtest/gtest.h>

#include <filesystem>

#include "policy_fixture.h"

using namespace quil;
using namespace quil::host;
using namespace quil::host::testing;

namespace {

std::string set_line(std::string_view password) {
  return R"({"t":"set_unattended","command_id":"c1","connection_generation":7,"password":")" +
         std::string(password) + R"("})";
}
const std::string kClear = R"({"t":"clear_unattended","command_id":"c1","connection_generation":7})";

std::string stored(Policy& p) {
  auto s = unattended_load(p.folders.state);
  return s ? std::string(reinterpret_cast<const char*>(s->data()), s->size()) : std::string("<none>");
}

const json::Value& result_of(const std::vector<json::Value>& e) {
  for (const auto& v : e)
    if (text(v, "t") == "password_result") return v;
  static const json::Value none;
  ADD_FAILURE() << "no password_result in " << Hosting::kinds(e);
  return none;
}

}  // namespace

TEST(PasswordRule, CharactersBytesAndZeroBytes) {
  struct Case {
    std::string text;
    bool ok;
  };
  const std::vector<Case> cases = {
      {std::string(12, 'a'), true},
      {std::string(11, 'a'), false},
      {"ééééééééééé", false},   // 11 characters in 22 bytes
      {"éééééééééééé", true},   // 12 characters
      {std::string(127, 'a'), true},
      {std::string(128, 'a'), false},  // the engine would refuse it at login
      {std::string("abcdef\0ghijkl", 13), false},
  };
  for (const auto& c : cases) EXPECT_EQ(password_acceptable(c.text), c.ok) << c.text.size();
}

TEST(Password, SetThenClearChangesEngineFileAndStatusTogether) {
  Policy p;
  p.start();
  (void)p.events();
  p.admin(set_line("correct horse battery"));
  auto e = p.events();
  EXPECT_EQ(Hosting::kinds(e), "status,password_result");
  EXPECT_TRUE(result_of(e).find("enabled")->as_bool());
  EXPECT_FALSE(result_of(e).find("error"));
  EXPECT_EQ(p.engine.password.value_or(""), "correct horse battery");
  EXPECT_EQ(stored(p), "correct horse battery");
  {
    std::lock_guard g(p.w->bridge_lock);
    EXPECT_TRUE(p.w->bridge.permanent_password);
  }
  p.admin(kClear);
  e = p.events();
  EXPECT_FALSE(result_of(e).find("enabled")->as_bool());
  EXPECT_FALSE(p.engine.password);
  EXPECT_FALSE(std::filesystem::exists(p.folders.state / "unattended.bin"));
  // Clearing again: nothing to delete, still a success.
  p.admin(kClear);
  EXPECT_FALSE(result_of(p.events()).find("error"));
}

TEST(Password, RefusalsLeaveEverythingAsItWas) {
  struct Case {
    const char* name;
    std::string line;
    std::function<void(Policy&)> stage;
    const char* error;
    bool admin = true;
  };
  const std::vector<Case> cases = {
      {"eleven characters", set_line("elevenchars"), nullptr, "password-invalid"},
      {"over 127 bytes", set_line(std::string(128, 'x')), nullptr, "password-invalid"},
      {"not an administrator", set_line("correct horse battery"), nullptr, "admin-required", false},
      {"no engine", set_line("correct horse battery"),
       [](Policy& p) { ASSERT_TRUE(bridge_engine_stop(*p.w, false).has_value()); }, "host-password-unavailable"},
      {"a temporary assistance", set_line("correct horse battery"), [](Policy& p) { p.w->assistance_in_force = true; },
       "host-password-unavailable"},
      {"the engine refuses it", set_line("correct horse battery"), [](Policy& p) { p.engine.set_password_fails = true; },
       "host-password-unavailable"},
      {"the engine answers unknown", set_line("correct horse battery"),
       [](Policy& p) { p.engine.has_password_answers = {7}; }, "host-password-unavailable"},
      {"the file cannot be written", set_line("correct horse battery"),
       [](Policy& p) { std::filesystem::create_directories(p.folders.state / "unattended.tmp" / "x"); },
       "host-password-save-failed"},
      {"the second confirmation fails", set_line("correct horse battery"),
       [](Policy& p) { p.engine.has_password_answers = {1, 7}; }, "host-password-unavailable"},
      {"clearing: the file cannot be removed", kClear,
       [](Policy& p) {
         std::filesystem::remove(p.folders.state / "unattended.bin");
         std::filesystem::create_directories(p.folders.state / "unattended.bin" / "x");
       },
       "host-password-save-failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Policy p;
    p.start();
    p.admin(set_line("previous password"));
    (void)p.events();
    if (c.stage) c.stage(p);
    if (c.admin)
      p.admin(c.line);
    else
      p.command(c.line);
    auto e = p.events();
    EXPECT_EQ(text(result_of(e), "error"), c.error);
    {
      std::lock_guard g(p.w->bridge_lock);
      ASSERT_TRUE(p.w->bridge.permanent_password);
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(p.w->bridge.permanent_password->data()),
                            p.w->bridge.permanent_password->size()),
                "previous password");
    }
    if (std::filesystem::is_regular_file(p.folders.state / "unattended.bin")) {
      EXPECT_EQ(stored(p), "previous password");
    }
    if (p.w->engine_handle.load()) {
      EXPECT_EQ(p.engine.password.value_or("<none>"), "previous password");
    }
  }
}

TEST(Password, NoCommandIdStillChangesAndSendsStatusOnly) {
  Policy p;
  p.start();
  (void)p.events();
  p.admin(R"({"t":"set_unattended","password":"correct horse battery"})");
  EXPECT_EQ(Hosting::kinds(p.events()), "status");
  EXPECT_EQ(stored(p), "correct horse battery");
}

TEST(Password, ANewPasswordBumpsThePolicyRevision) {
  Policy p;
  p.start();
  p.command(owner_binding_line("acct"));
  (void)p.events();
  p.admin(set_line("correct horse battery"));
  auto e = p.events();
  EXPECT_EQ(Hosting::kinds(e), "access_policy,status,password_result");
  EXPECT_EQ(number(e[0], "revision"), 2u);
}
