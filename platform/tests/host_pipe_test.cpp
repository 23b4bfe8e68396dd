// Who may open the host pipe, who counts as an administrator, and who sits at the console.
#include "quil/platform/host_pipe.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>

#include "quil/platform/console_session.h"
#include "temp_dir.h"

namespace quil::local {
namespace {

TEST(HostPipeRule, AdmitsConsoleUserWorkerAndAdministrators) {
  const gid_t admins = 27;
  struct Case {
    uid_t uid;
    std::vector<gid_t> groups;
    std::optional<uid_t> console;
    bool admin, admitted;
  };
  const Case cases[] = {
      {0, {}, std::nullopt, true, true},          // root
      {1000, {100, 27}, std::nullopt, true, true},  // a member of the admin group, elevated or not
      {1000, {100}, 1000, false, true},             // the console user
      {1001, {100}, 1000, false, false},            // somebody else
      {1001, {100}, std::nullopt, false, false},    // nobody at the console
      {500, {}, std::nullopt, false, true},         // the worker's own user
  };
  for (const Case& c : cases) {
    PeerIdentity p{c.uid, 0, c.groups, is_administrator(c.uid, c.groups, admins)};
    EXPECT_EQ(p.is_admin, c.admin) << c.uid;
    EXPECT_EQ(host_pipe_admits(p, c.console, 500), c.admitted) << c.uid;
  }
  EXPECT_FALSE(is_administrator(1000, {27}, std::nullopt));
}

TEST(ConsoleUser, OverrideFile) {
  quil::testing::TempDir dir;
  const auto file = dir.path / "console";
  ::setenv("QUIL_CONSOLE_USER_FILE", file.c_str(), 1);
  const std::pair<const char*, std::optional<uid_t>> cases[] = {
      {"1000\n", 1000u}, {" 0 ", 0u}, {"", std::nullopt}, {"12a", std::nullopt}, {"-1", std::nullopt},
      {"99999999999", std::nullopt}};
  EXPECT_EQ(console::console_user(), std::nullopt);  // no file: nobody
  for (const auto& [text, uid] : cases) {
    std::ofstream(file) << text;
    EXPECT_EQ(console::console_user(), uid) << text;
  }
  ::unsetenv("QUIL_CONSOLE_USER_FILE");
}

}  // namespace
}  // namespace quil::local
