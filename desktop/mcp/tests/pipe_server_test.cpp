// The agent pipe over real Unix sockets in a temporary folder: the greeting, the line rules, calls
// running side by side, cancelling, progress, the name taken by a live server or left by a dead
// one, and a client of another user.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <future>
#include <set>

#include <gtest/gtest.h>

#include "quil/platform/local_socket.h"
#include "quil/platform/process.h"
#include "quil/records/agent/pipe.h"
#include "service_fixture.h"

namespace quil::agent {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

struct Client {
  local::LocalStream s;
  std::string buf;
  explicit Client(const fs::path& p) {
    auto c = local::LocalStream::connect(p);
    EXPECT_TRUE(c.has_value());
    if (c) s = std::move(*c);
  }
  void send(std::string_view bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
      auto n = s.write_some(bytes.data() + done, bytes.size() - done);
      ASSERT_TRUE(n && *n > 0);
      done += *n;
    }
  }
  // The next line, or none at the end of the stream.
  std::optional<std::string> line() {
    for (;;) {
      if (auto nl = buf.find('\n'); nl != std::string::npos) {
        std::string l = buf.substr(0, nl);
        buf.erase(0, nl + 1);
        return l;
      }
      char tmp[4096];
      auto n = s.read_some(tmp, sizeof tmp);
      if (!n || *n == 0) return std::nullopt;
      buf.append(tmp, *n);
    }
  }
};

std::string call_text(uint64_t id, const char* tool, const char* args = "{}", const char* progress = nullptr) {
  std::string s = R"({"id":)" + std::to_string(id) + R"(,"call":")" + tool + R"(","args":)" + args +
                  R"(,"client":{"name":"codex","version":"0.9","cwd":"/w"})";
  if (progress) s += std::string(R"(,"progress":)") + progress;
  return s + "}\n";
}

class PipeServerTest : public ::testing::Test {
protected:
  testing::ServiceFixture f;
  McpState state;
  std::promise<void> release;
  std::shared_future<void> released{release.get_future().share()};
  std::vector<CallerInfo> callers;
  std::mutex m;
  CancelFlag last_cancel;

  void SetUp() override {
    ServiceConfig c = f.config();
    // act blocks until the test releases it (or the call is cancelled); close_session answers at once.
    c.tools.act = [this](const json::Value&, const CallerInfo& caller, const CancelFlag& cancel,
                         const ProgressReporter* progress) {
      {
        std::lock_guard lock(m);
        callers.push_back(caller);
        last_cancel = cancel;
      }
      if (progress) (*progress)(1, std::nullopt, "half");
      while (!cancel->load() && released.wait_for(1ms) != std::future_status::ready) {
      }
      return json::Value(cancel->load() ? "cancelled" : "acted");
    };
    c.tools.close_session = [this](const json::Value&, const CallerInfo& caller, const CancelFlag&,
                                   const ProgressReporter*) {
      std::lock_guard lock(m);
      callers.push_back(caller);
      return json::Value("closed");
    };
    f.make(std::move(c));
    state.set_service(f.service);
    f.service->set_enabled(true);
    f.ui->auto_answer = Answer::always;
    state.pipe_path = f.dir.path / "run" / "agent.sock";
    state.log_line = [this](const std::string& l) {
      std::lock_guard lock(m);
      log.push_back(l);
    };
  }
  void TearDown() override {
    release.set_value();
    pipe_server_stop(state);
    server_tasks_wait_idle();
  }
  std::vector<std::string> log;
};

TEST_F(PipeServerTest, GreetsAndAnswersLinesThatAreNoCalls) {
  pipe_server_start(state);
  ASSERT_TRUE(state.server_running());
  EXPECT_EQ(fs::status(state.pipe_path.parent_path()).permissions() & fs::perms::all, fs::perms::owner_all);
  Client c(state.pipe_path);
  EXPECT_EQ(c.line(), R"({"quilmar":1,"version":"1.0.59"})");
  // An over-long line is refused whole; the next line is read as usual.
  const std::string big(kMaxAgentLineBytes + 10, 'x');
  c.send("{}\n\n[1,2]\n{\"cancel\":-1}\r\n{\"cancel\":7,\"call\":\"act\"}\n" + big + "\n" +
         call_text(3, "close_session"));
  for (int i = 0; i < 5; ++i) EXPECT_EQ(c.line(), R"({"error":"not a call"})") << i;
  EXPECT_EQ(c.line(), R"({"id":3,"result":"closed"})");
  // A carriage return before the line feed reads the same; a last line without a line feed is read.
  c.send(call_text(4, "close_session").insert(call_text(4, "close_session").size() - 1, "\r"));
  EXPECT_EQ(c.line(), R"({"id":4,"result":"closed"})");
  std::string last = call_text(5, "close_session");
  last.pop_back();
  c.send(last);
  c.s.shutdown();
}

TEST_F(PipeServerTest, CallsRunSideBySideAndCancelAndProgressReachTheirCall) {
  pipe_server_start(state);
  Client c(state.pipe_path);
  ASSERT_TRUE(c.line());
  c.send(call_text(1, "act", "{}", R"("tok")"));
  EXPECT_EQ(c.line(), R"({"progress":"tok","done":1,"total":null,"message":"half"})");
  c.send(call_text(2, "close_session"));
  EXPECT_EQ(c.line(), R"({"id":2,"result":"closed"})");  // not held up by call 1
  c.send("{\"cancel\":99}\n{\"cancel\":1}\n");
  EXPECT_EQ(c.line(), R"({"id":1,"result":"cancelled"})");
  std::lock_guard lock(m);
  ASSERT_EQ(callers.size(), 2u);
  EXPECT_EQ(callers[0].name, "codex");
  EXPECT_EQ(callers[0].cwd, "/w");
  EXPECT_FALSE(callers[0].one_shot);
  EXPECT_EQ(callers[0].connection, callers[1].connection);
}

// Calls that arrive in one read: the reading passes on with the bytes not yet taken, so the calls
// behind a call that waits are each run and answered once, and the waiting one still answers.
TEST_F(PipeServerTest, CallsReadTogetherAreEachAnsweredOnce) {
  pipe_server_start(state);
  Client c(state.pipe_path);
  ASSERT_TRUE(c.line());
  std::string lines = call_text(1, "act");
  for (uint64_t id = 2; id <= 6; ++id) lines += call_text(id, "close_session");
  c.send(lines);
  std::set<std::string> answers;
  for (int i = 0; i < 5; ++i) answers.insert(c.line().value_or("none"));
  std::set<std::string> expected;
  for (int id = 2; id <= 6; ++id) expected.insert(R"({"id":)" + std::to_string(id) + R"(,"result":"closed"})");
  EXPECT_EQ(answers, expected);
  release.set_value();
  EXPECT_EQ(c.line(), R"({"id":1,"result":"acted"})");
  release = std::promise<void>();  // TearDown releases again
}

TEST_F(PipeServerTest, DepartureIsRecordedWhileACallStillRuns) {
  pipe_server_start(state);
  uint64_t connection = 0;
  {
    Client c(state.pipe_path);
    ASSERT_TRUE(c.line());
    c.send(call_text(1, "act"));
    for (int i = 0; i < 2000; ++i) {
      {
        std::lock_guard lock(m);
        if (!callers.empty()) break;
      }
      std::this_thread::sleep_for(1ms);
    }
    std::lock_guard lock(m);
    ASSERT_EQ(callers.size(), 1u);
    connection = callers[0].connection;
  }
  for (int i = 0; i < 2000 && !f.service->departure(connection); ++i) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(f.service->departure(connection));
}

TEST_F(PipeServerTest, ANameServedByALiveProgramIsTakenAStaleOneIsReplaced) {
  fs::create_directories(state.pipe_path.parent_path());
  {
    auto other = local::LocalListener::listen(state.pipe_path);
    ASSERT_TRUE(other);
    pipe_server_start(state);
    EXPECT_FALSE(state.server_running());
    EXPECT_TRUE(state.channel_taken());
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0], "mcp: the channel did not open: the channel's name is taken by another program");
  }
  // A socket file nobody serves: its server ended without removing it.
  {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, state.pipe_path.c_str(), sizeof addr.sun_path - 1);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(fd, 1), 0);
    ::close(fd);
  }
  ASSERT_TRUE(fs::exists(state.pipe_path));
  pipe_server_start(state);
  EXPECT_TRUE(state.server_running());
  EXPECT_FALSE(state.channel_taken());
  Client c(state.pipe_path);
  EXPECT_TRUE(c.line());
}

TEST_F(PipeServerTest, SwitchingOffKeepsOpenConnectionsAndOnStartsAgain) {
  pipe_server_start(state);
  Client c(state.pipe_path);
  ASSERT_TRUE(c.line());
  pipe_server_stop(state);
  EXPECT_FALSE(local::LocalStream::connect(state.pipe_path));
  c.send(call_text(1, "close_session"));
  EXPECT_EQ(c.line(), R"({"id":1,"result":"closed"})");
  pipe_server_start(state);
  Client d(state.pipe_path);
  EXPECT_TRUE(d.line());
}

TEST_F(PipeServerTest, AClientOfAnotherUserGetsNothing) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a child as another user";
  pipe_server_start(state);
  // Let anyone reach the socket, so that only the server's own check stands in the way.
  ::chmod(f.dir.path.c_str(), 0755);
  ::chmod(state.pipe_path.parent_path().c_str(), 0755);
  ::chmod(state.pipe_path.c_str(), 0666);
  const pid_t child = ::fork();
  if (child == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) _exit(10);
    auto s = local::LocalStream::connect(state.pipe_path);
    if (!s) _exit(11);
    char b[64];
    auto n = s->read_some(b, sizeof b);
    _exit(n && *n == 0 ? 0 : 12);  // closed without a byte
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // Nothing logged for a refused client, and the loop goes on.
  EXPECT_TRUE(log.empty());
  Client c(state.pipe_path);
  EXPECT_TRUE(c.line());
}

TEST(PipeIdentify, RefusesUnreadableOrForeignUsersAndReadsTheParent) {
  EXPECT_FALSE(pipe_identify_client(::getpid(), std::nullopt));
  EXPECT_FALSE(pipe_identify_client(::getpid(), ::geteuid() + 1));
  EXPECT_FALSE(pipe_identify_client(0, ::geteuid()));
  auto me = pipe_identify_client(::getpid(), ::geteuid());
  ASSERT_TRUE(me);
  EXPECT_EQ(me->path, proc::image_path(::getppid())->string());
  // The parent started no later than this process.
  auto self = proc_stat(::getpid());
  auto parent = proc_stat(::getppid());
  ASSERT_TRUE(self && parent);
  EXPECT_LE(parent->start, self->start);
  EXPECT_EQ(proc_trusted_parent(::getpid()), ::getppid());
}

}  // namespace
}  // namespace quil::agent
