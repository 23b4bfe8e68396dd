// tervane-host started as the service would start it, in temporary folders, with a scripted app on
// its host pipe. The cases that need other users run when the test runs as root.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "quil/platform/local_socket.h"
#include "worker_program.h"

namespace {

namespace fs = std::filesystem;
using quil_e2e::eventually;
using quil_e2e::read_file;
using quil::local::LocalStream;
using Clock = std::chrono::steady_clock;

constexpr uid_t kNobody = 65534;

void write_file(const fs::path& p, const std::string& bytes) { std::ofstream(p, std::ios::binary) << bytes; }

using App = quil_e2e::AppPipe;

// The worker of these tests: no rendezvous server reachable.
struct Worker : quil_e2e::WorkerProgram {
  Worker() : WorkerProgram("test") { env = {{"TERVANE_RV", "127.0.0.1:9"}}; }
  App connect() { return App{connect_stream(), {}}; }
};

std::string worker_generation_free(std::string line) {
  size_t at = line.find("\"worker_generation\":\"");
  if (at != std::string::npos) line.replace(at + 21, 32, "G");
  return line;
}

TEST(HostWorker, HelloSettingsAndBlockedList) {
  Worker w;
  w.launch();
  App app = w.connect();
  app.send(R"({"t":"hello","request_shown_v1":true})");
  auto status = app.line();
  ASSERT_TRUE(status);
  EXPECT_EQ(worker_generation_free(*status),
            R"({"accept_requests":true,"activated":false,"address":"","address_mode":"rotating",)"
            R"("address_rotates_at":null,"allow_agents":true,"assistance_id":null,"capabilities":)"
            R"({"access_facts_v1":true,"answer_result_v1":true,"assistance_v1":true,"device_grants_v1":true,)"
            R"("owner_binding_v1":true,"password_result_v1":true,"pending_capacity":4,"queue_v1":true,)"
            R"("request_shown_v1":true},"host_key":null,"online":false,"pending_requests":[],)"
            R"("permanent_id":null,"returning":[],"session":null,"t":"status","temporary":false,)"
            R"("unattended":false,"worker_generation":"G"})");

  app.send(R"({"t":"set_accept","on":false})");
  ASSERT_TRUE(app.line());
  EXPECT_EQ(read_file(w.state() / "settings.json"),
            R"({"accept_requests":false,"known_viewers":[],"allow_agents":true})");
  app.send(R"({"t":"set_address_mode","mode":"fixed"})");
  auto after = app.line();
  ASSERT_TRUE(after);
  EXPECT_NE(after->find(R"("address_mode":"fixed")"), std::string::npos);
  EXPECT_EQ(read_file(w.state() / "settings.json"),
            R"({"accept_requests":false,"known_viewers":[],"address_mode":"fixed","allow_agents":true})");

  std::string blocked = R"({"t":"set_blocked","keys":[)";
  for (int i = 0; i < 1500; ++i) {
    char hex[65];
    snprintf(hex, sizeof hex, "%064x", i);
    blocked += std::string(i ? "," : "") + "\"" + hex + "\"";
  }
  app.send(blocked + "]}");
  app.send("nope!");
  ASSERT_TRUE(eventually([&] { return w.logged("host   ignoring an unparsable command (5 bytes)"); }));
  const std::string saved = read_file(w.state() / "blocked_keys.json");
  EXPECT_EQ(std::count(saved.begin(), saved.end(), ','), 1023);

  // The state folder is closed to everyone else.
  struct stat st {};
  ASSERT_EQ(::stat(w.state().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // A restarted worker reads what the last one saved.
  app.s.close();
  w.stop();
  w.launch();
  App again = w.connect();
  again.send(R"({"t":"hello"})");
  auto restarted = again.line();
  ASSERT_TRUE(restarted);
  EXPECT_NE(restarted->find(R"("accept_requests":false,)"), std::string::npos);
  EXPECT_NE(restarted->find(R"("address_mode":"fixed")"), std::string::npos);
}

// A client that sends bad lines without end does not grow the log by a line each, and the worker
// still saves its state afterwards.
TEST(HostWorker, BadLinesDoNotFloodTheLog) {
  Worker w;
  w.launch();
  App app = w.connect();
  // In rounds the command thread keeps up with (33 lines waiting would drop the client).
  for (int round = 0; round < 100; ++round) {
    for (int i = 0; i < 20; ++i) app.send("nope!");
    app.send(R"({"t":"hello"})");
    ASSERT_TRUE(app.line()) << round;
  }
  app.send(R"({"t":"set_accept","on":false})");
  ASSERT_TRUE(app.line());
  EXPECT_EQ(read_file(w.state() / "settings.json"),
            R"({"accept_requests":false,"known_viewers":[],"allow_agents":true})");
  const std::string log = w.log();
  size_t lines = 0;
  for (size_t at = 0; (at = log.find("ignoring an unparsable command", at)) != std::string::npos; ++at) ++lines;
  EXPECT_EQ(lines, 10u);
}

// A settings file with a byte that is not UTF-8 is kept aside before the first command saves anew.
TEST(HostWorker, DamagedSettingsAreKeptBeforeTheNextSave) {
  Worker w;
  fs::create_directories(w.state());
  ::chmod(w.state().c_str(), 0700);
  const std::string damaged = "{\"accept_requests\":true,\"known_viewers\":[\"\xff\"],\"allow_agents\":false}";
  write_file(w.state() / "settings.json", damaged);
  w.launch();
  App app = w.connect();
  app.send(R"({"t":"set_accept","on":true})");
  ASSERT_TRUE(app.line());
  EXPECT_EQ(read_file(w.state() / "settings.json.damaged"), damaged);
}

TEST(HostWorker, OneWorkerPerSession) {
  Worker w;
  w.launch();
  pid_t second = w.start();
  int status = -1;
  ASSERT_EQ(::waitpid(second, &status, 0), second);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(::kill(w.pid, 0), 0);  // the first one still serves
}

TEST(HostWorker, ConsoleUserChangeRemakesThePipeAndKeepsTheClient) {
  Worker w;
  w.launch();
  App app = w.connect();
  app.send(R"({"t":"hello"})");
  ASSERT_TRUE(app.line());
  // While a client is served the worker does not look: the client stays.
  write_file(w.console_file, "");
  app.send(R"({"t":"hello"})");
  ASSERT_TRUE(app.line());
  app.s.close();
  // Served again for the new console user (nobody: the worker's own user and administrators).
  App next = w.connect();
  next.send(R"({"t":"hello"})");
  ASSERT_TRUE(next.line());
  next.s.close();
  ASSERT_TRUE(eventually([&] { return fs::exists(w.run / "host.sock"); }));
  // A change while the worker waits makes the pipe anew at once.
  write_file(w.console_file, std::to_string(getuid()));
  EXPECT_TRUE(eventually([&] { return w.logged("the console user changed; re-making the pipe for them"); }));
  if (getuid() == 0) {
    write_file(w.console_file, std::to_string(kNobody));
    struct stat st {};
    EXPECT_TRUE(eventually([&] { return ::stat((w.run / "host.sock").c_str(), &st) == 0 && st.st_uid == kNobody; }));
    EXPECT_EQ(st.st_mode & 0777, 0660u);
  }
}

// Runs `line` through the pipe as `uid` (with no supplementary groups) and gives the first line back,
// or "<closed>" when the worker closed the connection without a word.
std::string as_user(Worker& w, uid_t uid, const std::string& line) {
  int fds[2];
  if (::pipe(fds) != 0) return "<pipe>";
  pid_t p = fork();
  if (p == 0) {
    ::close(fds[0]);
    if (::setgroups(0, nullptr) != 0 || ::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0) _exit(2);
    std::string out = "<closed>";
    if (auto s = LocalStream::connect(w.run / "host.sock")) {
      App a{std::move(*s), {}};
      a.send(line);
      if (auto l = a.line()) out = *l;
    } else {
      out = "<refused>";
    }
    (void)!::write(fds[1], out.data(), out.size());
    _exit(0);
  }
  ::close(fds[1]);
  std::string got;
  char buf[4096];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  ::waitpid(p, nullptr, 0);
  return got;
}

TEST(HostWorker, OtherUsersAndAdministrators) {
  if (getuid() != 0) GTEST_SKIP() << "needs root to act as other users";
  Worker w;
  w.launch();
  const std::string set_pw = R"({"t":"set_unattended","password":"pw","command_id":"c1","connection_generation":1})";
  // Neither the console user nor an administrator: refused (the socket's mode already keeps them out).
  EXPECT_EQ(as_user(w, kNobody, set_pw), "<refused>");
  // The console user may connect, but changing the password needs an administrator.
  write_file(w.console_file, std::to_string(kNobody));
  ASSERT_TRUE(eventually([&] {
    struct stat st {};
    return ::stat((w.run / "host.sock").c_str(), &st) == 0 && st.st_uid == kNobody;
  }));
  EXPECT_EQ(as_user(w, kNobody, set_pw),
            R"({"command_id":"c1","connection_generation":1,"enabled":false,"error":"admin-required","t":"password_result"})");
  ASSERT_TRUE(eventually([&] { return fs::exists(w.run / "host.sock"); }));
  App admin = w.connect();
  admin.send(set_pw);
  auto reply = admin.line();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->find("admin-required"), std::string::npos) << *reply;
}

}  // namespace
