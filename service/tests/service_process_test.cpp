// tervane-service run as a program against the simulated service manager, with a stand-in worker.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include <pwd.h>
#include <sys/file.h>

#include "quil/platform/named_event.h"
#include "quil/platform/scm.h"
#include "quil/service/cli.h"
#include "quil/service/service_main.h"
#include "sandbox.h"
#include "xvfb.h"

namespace quil::service {
namespace {

using test::Sandbox;

struct VerbRun {
  int code;
  std::string err;
};

// Runs the product folder's copy of the service with one verb; its standard error is captured.
VerbRun verb(const Sandbox& sb, const std::vector<std::string>& args) {
  int p[2];
  EXPECT_EQ(::pipe(p), 0);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(p[1], 2);
    ::close(p[0]);
    ::close(p[1]);
    const std::string prog = (sb.product / "tervane-service").string();
    std::vector<char*> argv{const_cast<char*>(prog.c_str())};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(prog.c_str(), argv.data());
    ::_exit(127);
  }
  ::close(p[1]);
  std::string err;
  char buf[256];
  for (ssize_t n; (n = ::read(p[0], buf, sizeof buf)) > 0;) err.append(buf, static_cast<size_t>(n));
  ::close(p[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, err};
}

// Waits (bounded) for a file that another process writes.
bool quil_wait_file(const std::filesystem::path& p) {
  for (int i = 0; i < 1000 && !std::filesystem::exists(p); ++i) ::usleep(20000);
  return std::filesystem::exists(p);
}

struct ServiceProcess : ::testing::Test {
  Sandbox sb;
  void SetUp() override {
    std::filesystem::copy_file(QUIL_SERVICE_BIN, sb.product / "tervane-service");
    sb.write_worker("exec sleep 300");
    sb.console(std::to_string(::getuid()));
  }
  void TearDown() override {
    // Leaves no service behind, whatever the test did.
    verb(sb, {"stop"});
    for (int i = 0; i < 500; ++i) {
      auto e = scm::query_service("QuilmarHost");
      if (!e || e->state == scm::kStopped) break;
      ::usleep(10000);
    }
  }
  bool wait_state(uint32_t state) {
    for (int i = 0; i < 1000; ++i) {
      auto e = scm::query_service("QuilmarHost");
      if (e && e->state == state) return true;
      ::usleep(10000);
    }
    return false;
  }
};

TEST_F(ServiceProcess, VerbsExitCodesAndStandardError) {
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string err;
  } cases[] = {
      {{"INSTALL"}, 2, "usage: tervane-service [install|uninstall|start|stop|run]\n"},
      {{"start"}, 1, "start failed: error 1060\n"},
      {{"stop"}, 0, ""},
      {{"uninstall"}, 0, ""},
      {{"install"}, 0, ""},
      {{"install"}, 0, ""},  // a second install reuses the entry
      {{"stop"}, 0, ""},     // installed, not running
      {{"start"}, 0, ""},
      {{"start", "ignored"}, 0, ""},  // already running counts as started
      {{"stop"}, 0, ""},
  };
  for (const auto& c : cases) {
    const VerbRun r = verb(sb, c.args);
    EXPECT_EQ(r.code, c.code) << c.args[0];
    EXPECT_EQ(r.err, c.err) << c.args[0];
    if (c.args[0] == "start" && c.code == 0) {
      EXPECT_TRUE(sb.wait_log("service running"));
    }
  }
  EXPECT_NE(sb.log_text().find(" unknown command: INSTALL\n"), std::string::npos);
  EXPECT_NE(sb.log_text().find(" start failed: error 1060\n"), std::string::npos);
  EXPECT_TRUE(wait_state(scm::kStopped));
  EXPECT_EQ(verb(sb, {"uninstall"}).code, 0);
  EXPECT_FALSE(scm::query_service("QuilmarHost"));
  // "run" from a console is not the manager's: logged, and still exit code 0.
  EXPECT_EQ(verb(sb, {"run"}).code, 0);
  EXPECT_NE(sb.log_text().find("StartServiceCtrlDispatcherW failed: 1063 (run via the SCM, not a console)"),
            std::string::npos);
}

TEST_F(ServiceProcess, AnotherCopysEntryIsNeitherReusedNorRemoved) {
  ASSERT_EQ(scm::create_service("QuilmarHost", "Quilmar Host", "\"/elsewhere/tervane-service\""), 0u);
  for (const char* v : {"install", "uninstall"}) {
    const VerbRun r = verb(sb, {v});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, std::string(v) + " failed: error 87\n");
  }
  EXPECT_EQ(scm::query_service("QuilmarHost")->command, "\"/elsewhere/tervane-service\"");
  EXPECT_TRUE(sb.wait_log("service operation refused: existing SCM executable path differs from this installer", 2));
  ASSERT_EQ(scm::delete_service("QuilmarHost"), 0u);
}

TEST_F(ServiceProcess, InstallIsRolledBackWhenTheFirewallFails) {
  std::filesystem::create_directories(sb.root / "firewall");
  std::ofstream(sb.root / "firewall" / "fail.create") << "always\n";
  const VerbRun r = verb(sb, {"install"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "install failed: error 1603\n");
  EXPECT_FALSE(scm::query_service("QuilmarHost"));
  EXPECT_NE(sb.log_text().find("firewall Ensure failed (Some(1)):  The rule could not be created in the policy store\n"),
            std::string::npos)
      << sb.log_text();
  // Without the worker beside the service there is nothing to open the firewall for.
  std::filesystem::remove(sb.root / "firewall" / "fail.create");
  std::filesystem::remove(sb.product / "tervane-host");
  EXPECT_EQ(verb(sb, {"install"}).err, "install failed: error 87\n");
  EXPECT_FALSE(scm::query_service("QuilmarHost"));
}

TEST_F(ServiceProcess, QuickExitsAreRestartedWithBackOff) {
  sb.write_worker("exit 0");
  ASSERT_EQ(verb(sb, {"install"}).code, 0);
  ASSERT_EQ(verb(sb, {"start"}).code, 0);
  ASSERT_TRUE(sb.wait_log("worker exited; restart in 1000 ms (strikes 1)"));
  ASSERT_TRUE(sb.wait_log("worker exited; restart in 2000 ms (strikes 2)"));
  EXPECT_TRUE(sb.wait_log("worker started in session", 3));
  ASSERT_EQ(verb(sb, {"stop"}).code, 0);
  ASSERT_TRUE(wait_state(scm::kStopped));
  ASSERT_TRUE(sb.wait_log("service stopped"));
  // Nothing of the service follows its last line (the verb's own "stop: ok" may come either side).
  const std::string t = sb.log_text();
  const std::string tail = t.substr(t.rfind("service stopped"));
  EXPECT_EQ(tail.find("worker"), std::string::npos) << t;
  EXPECT_EQ(tail.find("service running"), std::string::npos) << t;
}

TEST_F(ServiceProcess, SessionChangeStopRequestsAndAnUnsafeWorker) {
  ASSERT_EQ(verb(sb, {"install"}).code, 0);
  ASSERT_EQ(verb(sb, {"start"}).code, 0);
  const std::string me = std::to_string(::getuid());
  ASSERT_TRUE(sb.wait_log("worker started in session " + me));

  // Ctrl+Alt+Del through the named event: the stand-in records one request per set.
  {
    auto e = named_event::open_for_set("Global\\QuilmarCtrlAltDel");
    ASSERT_TRUE(e);
    std::filesystem::create_directories(sb.root / "sas");
    std::ofstream(sb.root / "sas" / "policy") << "4 1\n";
    EXPECT_TRUE(e->set());
  }
  ASSERT_TRUE(sb.wait_log("Ctrl+Alt+Del requested for console " + me));
  EXPECT_EQ(test::read_file(sb.root / "sas" / "requests"), me + "\n");

  // A new console user is a new session: the worker is replaced, with no exit line.
  sb.console("4242");
  ASSERT_TRUE(sb.wait_log("session changed; stopping worker (was " + me + ")"));
  ASSERT_TRUE(sb.wait_log("worker started in session 4242"));
  EXPECT_EQ(sb.log_text().find("worker exited"), std::string::npos);

  // Nobody signed in, the sign-in screen on display 7: that session gets its worker all the same,
  // so that the machine can be reached before anyone signs in.
  const std::string sign_in = std::to_string(kSignInSession | 7);
  sb.console(":7");
  ASSERT_TRUE(sb.wait_log("session changed; stopping worker (was 4242)"));
  ASSERT_TRUE(sb.wait_log("worker started in session " + sign_in));
  // No session at all (nobody, no display): the worker is stopped and none starts.
  sb.console("");
  ASSERT_TRUE(sb.wait_log("session changed; stopping worker (was " + sign_in + ")"));

  // A worker others could replace is never run: a file writable by others, a link in its place, a
  // folder above it that others may rearrange.
  const auto worker = sb.product / "tervane-host";
  const std::string refused = "worker not found: " + worker.string();
  ::chmod(worker.c_str(), 0775);
  sb.console(me);
  ASSERT_TRUE(sb.wait_log(refused));
  ::chmod(worker.c_str(), 0755);
  std::filesystem::rename(worker, sb.root / "elsewhere");
  std::filesystem::create_symlink(sb.root / "elsewhere", worker);
  ASSERT_TRUE(sb.wait_log(refused, 2));
  std::filesystem::remove(worker);
  std::filesystem::rename(sb.root / "elsewhere", worker);
  ::chmod(sb.root.c_str(), 0777);
  ASSERT_TRUE(sb.wait_log(refused, 3));
  EXPECT_EQ(sb.log_text().find("worker started in session " + me + " (pid", sb.log_text().find(refused)),
            std::string::npos);
  ::chmod(sb.root.c_str(), 0700);

  ASSERT_EQ(verb(sb, {"stop"}).code, 0);
  ASSERT_TRUE(wait_state(scm::kStopped));
  ASSERT_TRUE(sb.wait_log("service stopped"));
  EXPECT_FALSE(named_event::open_for_set("Global\\QuilmarCtrlAltDel"));
}

// An authority file with one cookie for any display (family "wild"), as X servers read with -auth.
void write_cookie(const std::filesystem::path& file) {
  std::string b("\xff\xff\0\0\0\0\0\x12MIT-MAGIC-COOKIE-1\0\x10", 2 + 2 + 2 + 2 + 18 + 2);
  for (int i = 0; i < 16; ++i) b.push_back(static_cast<char>(0x40 + i * 7));
  std::ofstream(file, std::ios::binary) << b;
  ::chmod(file.c_str(), 0600);
}

// The worker as the service starts it, at a sign-in screen and then for a person: its own
// environment, whose display and authority file reach the console's screen.
TEST_F(ServiceProcess, TheWorkerGetsTheConsoleSessionsScreen) {
  const auto cookie = sb.root / "xauth";
  write_cookie(cookie);
  quil::testing::Xvfb x;
  QUIL_START_XVFB(x, "320x200x24", {"-auth", cookie.string()});
  ASSERT_NE(x.run("XAUTHORITY=/dev/null xdpyinfo"), 0) << "the display lets clients in without its cookie";
  const auto env_file = sb.root / "worker-env", screen_file = sb.root / "worker-screen";
  sb.write_worker("env > " + env_file.string() + ".tmp; mv " + env_file.string() + ".tmp " + env_file.string() +
                  "\nxdpyinfo | grep dimensions > " + screen_file.string() + ".tmp; mv " + screen_file.string() +
                  ".tmp " + screen_file.string() + "\nexec sleep 300");
  ::setenv("SERVICE_ONLY", "1", 1);  // the service's own environment, not the worker's
  sb.console(x.display());           // nobody signed in yet
  ASSERT_EQ(verb(sb, {"install"}).code, 0);
  ASSERT_EQ(verb(sb, {"start"}).code, 0);
  ::unsetenv("SERVICE_ONLY");

  auto lines = [](const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    std::sort(out.begin(), out.end());
    return out;
  };
  const struct passwd* pw = ::getpwuid(::geteuid());
  ASSERT_TRUE(pw);
  const std::string base = std::string("HOME=") + pw->pw_dir + "\nUSER=" + pw->pw_name +
                           "\nPATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin\nDISPLAY=" +
                           x.display() + "\nXAUTHORITY=" + cookie.string() + "\n";
  auto check = [&](const std::string& person_lines) {
    ASSERT_TRUE(quil_wait_file(screen_file)) << sb.log_text();
    EXPECT_NE(test::read_file(screen_file).find("320x200 pixels"), std::string::npos) << test::read_file(screen_file);
    std::vector<std::string> env;
    for (const auto& l : lines(test::read_file(env_file)))
      if (l.rfind("QUIL_", 0) != 0 && l.rfind("PWD=", 0) != 0 && l.rfind("SHLVL=", 0) != 0 && l.rfind("_=", 0) != 0)
        env.push_back(l);
    EXPECT_EQ(env, lines(base + person_lines));
    EXPECT_NE(test::read_file(env_file).find("QUIL_CONSOLE_USER_FILE="), std::string::npos);
    std::filesystem::remove(screen_file);
  };
  ASSERT_TRUE(sb.wait_log("worker started in session " + std::to_string(kSignInSession | std::stoul(x.number()))));
  check("");
  // A person signs in on that display: a new session, whose worker reaches their runtime folder.
  const std::string me = std::to_string(::getuid());
  sb.console(me + " " + x.display());
  ASSERT_TRUE(sb.wait_log("worker started in session " + me));
  check("XDG_RUNTIME_DIR=/run/user/" + me + "\n");
}

TEST_F(ServiceProcess, DeletionWhileRunningWaitsForTheStopAndTheLockIsWaitedFor) {
  ASSERT_EQ(verb(sb, {"install"}).code, 0);
  ASSERT_EQ(verb(sb, {"start"}).code, 0);
  ASSERT_TRUE(sb.wait_log("service running"));
  ASSERT_EQ(scm::delete_service("QuilmarHost"), 0u);
  EXPECT_EQ(scm::delete_service("QuilmarHost"), scm::kMarkedForDelete);
  EXPECT_EQ(scm::create_service("QuilmarHost", "Quilmar Host", "\"/x\""), scm::kMarkedForDelete);
  EXPECT_EQ(scm::start_service("QuilmarHost"), scm::kMarkedForDelete);
  ASSERT_TRUE(scm::query_service("QuilmarHost"));
  EXPECT_TRUE(scm::query_service("QuilmarHost")->marked_for_delete);
  EXPECT_EQ(scm::control_service("QuilmarHost", scm::kControlStop), 0u);
  ASSERT_TRUE(sb.wait_log("service stopped"));
  for (int i = 0; i < 500 && scm::query_service("QuilmarHost"); ++i) ::usleep(10000);
  EXPECT_FALSE(scm::query_service("QuilmarHost"));
  EXPECT_EQ(scm::control_service("QuilmarHost", scm::kControlStop), scm::kDoesNotExist);

  // Another installer holding the lock: the verb gives up with 258 and changes nothing.
  std::filesystem::create_directories(installation_lock_path().parent_path());
  const int fd = ::open(installation_lock_path().c_str(), O_RDWR | O_CREAT, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);
  EXPECT_EQ(with_installation_lock(true, 100), kWaitTimeout);
  EXPECT_FALSE(scm::query_service("QuilmarHost"));
  ::close(fd);
}

}  // namespace
}  // namespace quil::service
