#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <optional>
#include <string>

#include "quil/platform/places.h"

using namespace quil;

namespace {

// Sets the variables a test names (nullopt: unset) and puts back what was there before.
class Env {
public:
  Env(std::initializer_list<std::pair<const char*, std::optional<std::string>>> vars) {
    for (const char* name : kAll) {
      const char* v = std::getenv(name);
      saved_[name] = v ? std::optional<std::string>(v) : std::nullopt;
      unsetenv(name);
    }
    for (auto& [name, value] : vars)
      if (value) setenv(name, value->c_str(), 1);
  }
  ~Env() {
    for (auto& [name, value] : saved_) {
      if (value)
        setenv(name.c_str(), value->c_str(), 1);
      else
        unsetenv(name.c_str());
    }
  }

private:
  static constexpr const char* kAll[] = {"HOME", "XDG_DATA_HOME", "XDG_STATE_HOME", "XDG_RUNTIME_DIR",
                                         "QUIL_PROGRAMDATA", "QUIL_APP_DATA", "QUIL_LOG_DIR", "QUIL_RUN_DIR",
                                         "QUIL_USER_RUN_DIR", "QUIL_USER_TEMP_DIR"};
  std::map<std::string, std::optional<std::string>> saved_;
};

// Without XDG_RUNTIME_DIR: the login session's folder where it exists, else a folder of the person's own
// in /tmp (under su, runuser or a container, where nobody made /run/user/<uid>).
std::string session_run_dir() {
  const std::string session = "/run/user/" + std::to_string(getuid());
  struct stat st {};
  if (::lstat(session.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == getuid()) return session;
  return "/tmp/quilmar-app-" + std::to_string(getuid());
}

}  // namespace

TEST(Places, DefaultsFollowHomeAndTheSystemFolders) {
  Env env{{"HOME", "/home/ann"}};
  EXPECT_EQ(places::program_data(), "/var/lib/quilmar-app");
  EXPECT_EQ(places::app_data(), "/home/ann/.local/share/quilmar-app.desktop");
  EXPECT_EQ(places::log_dir(), "/home/ann/.local/state/quilmar-app");
  EXPECT_EQ(places::run_dir(), "/run/quilmar-app");
  EXPECT_EQ(places::host_pipe(), "/run/quilmar-app/host.sock");
  EXPECT_EQ(places::user_run_dir(), session_run_dir());
  EXPECT_EQ(places::user_temp_dir(), places::user_run_dir());  // private, never shared
}

TEST(Places, XdgFoldersCountOnlyWhenAbsolute) {
  {
    Env env{{"HOME", "/home/ann"}, {"XDG_DATA_HOME", "/d"}, {"XDG_STATE_HOME", "/s"}, {"XDG_RUNTIME_DIR", "/r/1"}};
    EXPECT_EQ(places::app_data(), "/d/quilmar-app.desktop");
    EXPECT_EQ(places::log_dir(), "/s/quilmar-app");
    EXPECT_EQ(places::user_run_dir(), "/r/1");
  }
  {
    Env env{{"HOME", "/home/ann"}, {"XDG_DATA_HOME", "rel"}, {"XDG_STATE_HOME", ""}, {"XDG_RUNTIME_DIR", "r"}};
    EXPECT_EQ(places::app_data(), "/home/ann/.local/share/quilmar-app.desktop");
    EXPECT_EQ(places::log_dir(), "/home/ann/.local/state/quilmar-app");
    EXPECT_EQ(places::user_run_dir(), session_run_dir());
  }
}

TEST(Places, EveryRootCanBeMovedForTests) {
  Env env{{"HOME", "/home/ann"},         {"XDG_DATA_HOME", "/d"},         {"XDG_RUNTIME_DIR", "/r/1"},
          {"QUIL_PROGRAMDATA", "/t/pd"}, {"QUIL_APP_DATA", "/t/app"},     {"QUIL_LOG_DIR", "/t/logs"},
          {"QUIL_RUN_DIR", "/t/run"},    {"QUIL_USER_RUN_DIR", "/t/user"}, {"QUIL_USER_TEMP_DIR", "/t/tmp"}};
  EXPECT_EQ(places::program_data(), "/t/pd");
  EXPECT_EQ(places::app_data(), "/t/app");
  EXPECT_EQ(places::log_dir(), "/t/logs");
  EXPECT_EQ(places::host_pipe(), "/t/run/host.sock");
  EXPECT_EQ(places::user_run_dir(), "/t/user");
  EXPECT_EQ(places::user_temp_dir(), "/t/tmp");
}

TEST(Places, TheDataFolderFollowsTheApplicationId) {
  Env env{{"HOME", "/home/ann"}, {"XDG_DATA_HOME", "/d"}};
  EXPECT_EQ(places::app_data_of("quilmar-app.agent"), "/d/quilmar-app.agent");
  places::set_app_id("quilmar-app.agent");
  EXPECT_EQ(places::app_data(), "/d/quilmar-app.agent");
  places::set_app_id("");  // changes nothing
  EXPECT_EQ(places::app_data(), "/d/quilmar-app.agent");
  {
    Env moved{{"QUIL_APP_DATA", "/t/app"}};  // the override is the folder, whichever the id
    EXPECT_EQ(places::app_data(), "/t/app");
    EXPECT_EQ(places::app_data_of(places::kMainAppId), "/t/app");
  }
  places::set_app_id(places::kMainAppId);
  EXPECT_EQ(places::app_data(), "/d/quilmar-app.desktop");
}

TEST(Places, WithoutHomeTheAccountsFolderServes) {
  Env env{{"HOME", std::nullopt}};
  auto data = places::app_data();
  EXPECT_TRUE(data.is_absolute());
  EXPECT_EQ(data.filename(), "quilmar-app.desktop");
  EXPECT_EQ(data.parent_path().filename(), "share");
}
