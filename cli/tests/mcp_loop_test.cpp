// The --mcp run in-process: standard input and output are pipes, the desktop program is the scripted
// stand-in on a Unix-domain socket.
#include <gtest/gtest.h>

#include <fcntl.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "harness.h"
#include "quil/base/clock.h"
#include "quil/base/event.h"
#include "quil/bridge/connect.h"
#include "quil/bridge/mcp_loop.h"
#include "quil/bridge/proto.h"
#include "standin.h"

using namespace quil;
using namespace quil::bridge;
using namespace quil::bridge::testing;

namespace {

const std::string kInit =
    R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-06-18","clientInfo":{"name":"claude","version":"2.1"}}})";

std::string call(const std::string& id, const std::string& tool, const std::string& args,
                 const std::string& meta = "") {
  return R"({"jsonrpc":"2.0","id":)" + id + R"(,"method":"tools/call","params":{"name":")" + tool +
         R"(","arguments":)" + args + (meta.empty() ? "" : R"(,"_meta":)" + meta) + "}}";
}

std::string cancel(const std::string& id) {
  return R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":)" + id + "}}";
}

std::string text_result(const std::string& id, const std::string& text, bool error = false) {
  return R"({"id":)" + id + R"(,"jsonrpc":"2.0","result":{"content":[{"text":")" + text +
         R"(","type":"text"}],"isError":)" + (error ? "true" : "false") + "}}";
}

std::string refusal(const std::string& id, const std::string& code, const std::string& message) {
  return R"({"id":)" + id + R"(,"jsonrpc":"2.0","result":{"content":[{"text":")" + code + ": " + message +
         R"(","type":"text"}],"isError":true,"structuredContent":{"error":")" + code + R"(","message":")" +
         message + R"("}}})";
}

const std::string kSwept(kMsgConnectionEnded);

class McpRun {
public:
  TempDir dir;
  std::optional<DesktopStandin> desktop;
  StdPipe in{true};
  StdPipe out{false};
  BridgeSettings settings;
  int launches = 0;
  std::optional<int> exit_code;

  std::atomic<bool> start_thread_fails{false};

  explicit McpRun(bool serve = true, uint32_t protocol = 1,
                  std::function<bool(std::function<void()>)> failing_start = {}) {
    settings.pipe_name = (dir.path / "agent.sock").native();
    if (failing_start) {
      start_thread_fails = true;
      settings.start_thread = [this, failing_start](std::function<void()> body) {
        if (start_thread_fails) return failing_start(std::move(body));
        std::thread(std::move(body)).detach();
        return true;
      };
    }
    settings.marker_path = dir.path / "marker";
    settings.default_pipe = false;
    settings.launch = [this] {
      ++launches;
      return false;
    };
    if (serve) start_desktop(protocol);
    // The handles are taken here: the test closes its ends of the pipes while the loop runs.
    loop_ = std::thread([this, io = BridgeIo{in.fd(), out.fd(), 2}] {
      exit_code = mcp_run(settings, io);
      done_.set();
    });
  }
  ~McpRun() {
    in.close_test_end();
    if (desktop) desktop->stop();
    loop_.join();
    EXPECT_TRUE(readers_ended());
  }

  void start_desktop(uint32_t protocol = 1) {
    desktop.emplace(StandinOptions{dir.path / "agent.sock", std::nullopt, protocol});
    ASSERT_TRUE(desktop->ok()) << desktop->error();
  }
  void send(const std::string& line) { in.write(line + "\n"); }
  void initialize() {
    send(kInit);
    next();
  }
  // One call that waits for its answer, then the end of standard input.
  void hold_one_call_then_end_input() {
    initialize();
    send(call("1", "act", R"({"hold":true})"));
    ASSERT_TRUE(desktop->wait_received(1));
    in.close_test_end();
  }
  std::string next() { return out.line().value_or("<nothing>"); }
  // Whether the loop has ended within the time.
  bool ended(std::chrono::milliseconds within) { return done_.wait_for(within); }

private:
  std::thread loop_;
  Event done_{Event::Reset::manual};
};

}  // namespace

TEST(McpLoop, InputClosedAtOnceEndsTheRunWithoutConnecting) {
  McpRun r;
  r.in.close_test_end();
  ASSERT_TRUE(r.ended(std::chrono::seconds(10)));
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.desktop->connections(), 0u);
  // Standard input is shared with whoever started the bridge: it is left blocking as it came.
  EXPECT_EQ(::fcntl(r.in.fd(), F_GETFL) & O_NONBLOCK, 0);
  r.out.close_code_end();
  EXPECT_TRUE(r.out.lines().empty());
}

TEST(McpLoop, CallsAreForwardedWithTheirProgressAndAnswered) {
  McpRun r;
  r.send("   ");
  r.send("\t\r");
  r.send("  " + kInit);  // white space before a message is fine
  EXPECT_NE(r.next().find(R"("protocolVersion":"2025-06-18")"), std::string::npos);
  r.send(call("\"a\"", "act", R"({"progress":2})", R"({"progressToken":"p"})"));
  EXPECT_EQ(r.next(),
            R"({"jsonrpc":"2.0","method":"notifications/progress","params":{"message":"step 1","progress":1,"progressToken":"p","total":2}})");
  EXPECT_EQ(r.next(),
            R"({"jsonrpc":"2.0","method":"notifications/progress","params":{"message":"step 2","progress":2,"progressToken":"p","total":2}})");
  EXPECT_EQ(r.next(), text_result("\"a\"", R"(act {\"progress\":2})"));
  r.send(call("2", "list_computers", "{}"));
  EXPECT_EQ(r.next(), text_result("2", "list_computers {}"));
  const std::string cwd = bridge_client_cwd().value();
  EXPECT_EQ(r.desktop->received(),
            (std::vector<std::string>{
                R"({"id":1,"call":"act","args":{"progress":2},"client":{"name":"claude","version":"2.1","cwd":")" +
                    cwd + R"("},"progress":"p"})",
                R"({"id":2,"call":"list_computers","args":{},"client":{"name":"claude","version":"2.1","cwd":")" +
                    cwd + R"("},"progress":null})"}));
  EXPECT_EQ(r.desktop->connections(), 1u);
}

TEST(McpLoop, CancellationsNameTheLastCallForwardedWithThatId) {
  McpRun r;
  r.initialize();
  r.send(cancel("1"));  // never forwarded: nothing is sent
  r.send(call("7", "act", R"({"hold":true})"));
  r.send(call("\"7\"", "act", R"({"hold":true})"));
  r.send(call("\"7\"", "act", R"({"hold":true})"));
  r.send(cancel("\"7\""));
  ASSERT_TRUE(r.desktop->wait_received(4));
  EXPECT_EQ(r.desktop->received().back(), R"({"cancel":3})");
  EXPECT_EQ(r.next(), text_result("\"7\"", "cancelled"));
  r.send(cancel("7"));
  EXPECT_EQ(r.next(), text_result("7", "cancelled"));
  ASSERT_TRUE(r.desktop->wait_received(5));
  EXPECT_EQ(r.desktop->received()[4], R"({"cancel":1})");
  // Once a call is answered its id is forgotten: a late cancel for it sends nothing.
  r.send(cancel("7"));
  r.send(cancel("\"7\""));
  r.send(call("8", "list_computers", "{}"));
  EXPECT_EQ(r.next(), text_result("8", "list_computers {}"));
  ASSERT_EQ(r.desktop->received().size(), 6u);
  EXPECT_EQ(r.desktop->received()[5].rfind(R"({"id":4,"call":"list_computers")", 0), 0u);
  // Calls still waiting keep their ids; call 2 still waits, and the end of the connection answers it.
  r.send(call("9", "act", R"({"hold":true})"));
  r.send(cancel("9"));
  EXPECT_EQ(r.next(), text_result("9", "cancelled"));
  EXPECT_EQ(r.desktop->received()[7], R"({"cancel":5})");
  r.desktop->drop_connections();
  EXPECT_EQ(r.next(), refusal("\"7\"", "session_closed", kSwept));
}

TEST(McpLoop, AReaderThreadThatCannotStartRefusesTheCallAndTheNextCallTriesAgain) {
  McpRun r(true, 1, [](std::function<void()>) { return false; });
  r.initialize();
  r.send(call("1", "act", "{}"));
  EXPECT_EQ(r.next(), refusal("1", "session_closed", "quilmar-cli could not start reading Quilmar's answers; call again"));
  r.send(call("2", "act", "{}"));
  EXPECT_EQ(r.next(), refusal("2", "session_closed", "quilmar-cli could not start reading Quilmar's answers; call again"));
  EXPECT_TRUE(r.desktop->received().empty()) << "no call line goes out that nobody would answer";
  // Threads to be had again: the next call goes through as usual.
  r.start_thread_fails = false;
  r.send(call("3", "act", "{}"));
  EXPECT_EQ(r.next(), text_result("3", "act {}"));
  EXPECT_EQ(r.desktop->received().front().rfind(R"({"id":1,"call":"act")", 0), 0u);
}

TEST(McpLoop, ALineLongerThanACallMayBeIsRefusedUnreadAndTheNextLineIsRead) {
  McpRun r;
  r.initialize();
  const std::string too_large = proto_too_large_response();
  EXPECT_EQ(too_large,
            R"({"error":{"code":-32600,"data":{"maxBytes":)" + std::to_string(agent::kAgentCallLineMaxBytes) +
                R"(},"message":"Request too large"},"id":null,"jsonrpc":"2.0"})");
  // Exactly at the limit is read (and here found no JSON); one byte more is refused unparsed. The
  // bytes need not even be UTF-8: they are never looked at.
  const std::string parse_error = R"({"error":{"code":-32700,"message":"Parse error"},"id":null,"jsonrpc":"2.0"})";
  r.send(std::string(agent::kAgentCallLineMaxBytes - 1, ' ') + "{");
  EXPECT_EQ(r.next(), parse_error);
  r.send(std::string(agent::kAgentCallLineMaxBytes - 1, ' ') + "{\r");  // the line's end is no part of it
  EXPECT_EQ(r.next(), parse_error);
  r.send(std::string(agent::kAgentCallLineMaxBytes + 1, '\xff'));
  EXPECT_EQ(r.next(), too_large);
  // A call line far over the limit, written in pieces as a client would: answered with its id, so
  // that the caller stops waiting, wherever the id stands (the official SDK writes it last), however
  // the pieces cut the line, and never an "id" inside the arguments.
  const std::string big(3 * agent::kAgentCallLineMaxBytes, 'a');
  auto too_large_for = [](const std::string& id) {
    return R"({"error":{"code":-32600,"data":{"maxBytes":)" + std::to_string(agent::kAgentCallLineMaxBytes) +
           R"(},"message":"Request too large"},"id":)" + id + R"(,"jsonrpc":"2.0"})";
  };
  const std::pair<std::string, std::string> lines[] = {
      {call("5", "act", R"({"text":")" + big + "\"}"), "5"},
      {R"({"method":"tools/call","params":{"name":"act","arguments":{"id":9,"text":")" + big +
           R"(\"\\"}},"jsonrpc":"2.0","id":"a\"7"})",
       R"("a\"7")"},
      {R"({"method":"tools/call","params":{"id":3,"t":")" + big + R"("},"id":{"x":1},"jsonrpc":"2.0"})", "null"},
  };
  for (const auto& [line, id] : lines) {
    for (size_t at = 0; at < line.size(); at += 999'983) r.in.write(std::string_view(line).substr(at, 999'983));
    r.in.write("\n");
    EXPECT_EQ(r.next(), too_large_for(id));
  }
  r.send(call("6", "act", "{}"));
  EXPECT_EQ(r.next(), text_result("6", "act {}"));
  // A last line without a line feed is measured the same way.
  r.in.write(R"({"id":8,"x":")" + std::string(agent::kAgentCallLineMaxBytes + 1, 'x'));
  r.in.close_test_end();
  EXPECT_EQ(r.next(), too_large_for("8"));
  ASSERT_TRUE(r.ended(std::chrono::seconds(10)));
  EXPECT_EQ(r.desktop->received().size(), 1u);
}

TEST(McpLoop, ADesktopThatQuitsIsAnsweredForEveryCallThenReconnectedWithContinuingNumbers) {
  McpRun r;
  r.initialize();
  for (const char* id : {"1", "2", "3"}) r.send(call(id, "act", R"({"hold":true})"));
  ASSERT_TRUE(r.desktop->wait_received(3));
  r.desktop->drop_connections();
  std::vector<std::string> swept = {r.next(), r.next(), r.next()};
  std::sort(swept.begin(), swept.end());
  EXPECT_EQ(swept, (std::vector<std::string>{refusal("1", "session_closed", kSwept),
                                             refusal("2", "session_closed", kSwept),
                                             refusal("3", "session_closed", kSwept)}));
  // The loop learns it at its next call line, which it answers itself ...
  r.send(call("4", "act", "{}"));
  EXPECT_EQ(r.next(), refusal("4", "session_closed", "Quilmar closed the connection; call again"));
  // ... and the call after connects again; call 4 used its number.
  r.send(call("5", "act", "{}"));
  EXPECT_EQ(r.next(), text_result("5", "act {}"));
  EXPECT_EQ(r.desktop->connections(), 2u);
  EXPECT_EQ(r.desktop->received().back().rfind(R"({"id":5,"call":"act")", 0), 0u);
}

TEST(McpLoop, ADesktopThatDropsTheConnectionMidCall) {
  McpRun r;
  r.initialize();
  r.send(call("1", "act", R"({"drop":true})"));
  EXPECT_EQ(r.next(), refusal("1", "session_closed", kSwept));
}

TEST(McpLoop, AGreetingOfAnotherProtocolEndsTheConnection) {
  // The greeting comes only once the call's line is there, so that the call is always waiting when
  // the connection ends (a greeting at connecting could end it before the call line goes out).
  McpRun r(false);
  r.desktop.emplace(StandinOptions{r.dir.path / "agent.sock", std::nullopt, 1, false});
  ASSERT_TRUE(r.desktop->ok()) << r.desktop->error();
  r.initialize();
  r.send(call("1", "act", R"({"lines":["{\"quilmar\":2,\"version\":\"9\"}"],"hold":true})"));
  EXPECT_EQ(r.next(), refusal("1", "session_closed", kSwept));
  r.send(call("2", "act", "{}"));
  EXPECT_EQ(r.next(), refusal("2", "session_closed", "Quilmar closed the connection; call again"));
}

TEST(McpLoop, NoDesktopAnswersAtOnceAndTheNextCallTriesAgain) {
  McpRun r(false);
  r.initialize();
  r.send(call("1", "act", "{}"));
  EXPECT_EQ(r.next(), refusal("1", "disabled", std::string(kMsgNotRunning)));
  EXPECT_EQ(r.launches, 1);
  r.start_desktop();
  r.send(call("2", "act", "{}"));
  EXPECT_EQ(r.next(), text_result("2", "act {}"));
  // The refused call took no number.
  EXPECT_EQ(r.desktop->received().front().rfind(R"({"id":1,"call":"act")", 0), 0u);
}

TEST(McpLoop, AfterTheInputEndsTheRunWaitsForTheAnswersStillDue) {
  McpRun r;
  r.hold_one_call_then_end_input();
  EXPECT_FALSE(r.ended(std::chrono::milliseconds(100)));
  r.desktop->drop_connections();
  EXPECT_EQ(r.next(), refusal("1", "session_closed", kSwept));
  ASSERT_TRUE(r.ended(std::chrono::seconds(10)));
  EXPECT_EQ(r.exit_code, 0);
}

TEST(McpLoop, AfterTheInputEndsTheRunWaitsAtMostSixtySeconds) {
  TestClock clock;
  ScopedClock scoped(clock);
  McpRun r;
  r.hold_one_call_then_end_input();
  EXPECT_FALSE(r.ended(std::chrono::milliseconds(100)));
  clock.advance_us(kDrainWaitUs);
  ASSERT_TRUE(r.ended(std::chrono::seconds(10)));
  EXPECT_EQ(r.exit_code, 0);
}

TEST(McpLoop, ALineThatIsNotUtf8IsAParseErrorWithItsIdAndTheBridgeGoesOn) {
  McpRun r;
  r.initialize();
  r.in.write("\xC3\x28\n");
  EXPECT_EQ(r.next(), R"({"error":{"code":-32700,"data":{"reason":"the line is not valid UTF-8"},"message":"Parse )"
                      R"(error"},"id":null,"jsonrpc":"2.0"})");
  r.send(call("4", "act", "{\"text\":\"\xff\"}"));
  EXPECT_EQ(r.next(), R"({"error":{"code":-32700,"data":{"reason":"the line is not valid UTF-8"},"message":"Parse )"
                      R"(error"},"id":4,"jsonrpc":"2.0"})");
  r.send(call("5", "act", "{}"));
  EXPECT_EQ(r.next(), text_result("5", "act {}"));
  EXPECT_EQ(r.desktop->received().size(), 1u);
}

TEST(McpLoop, TheLastLineNeedsNoLineFeed) {
  McpRun r;
  r.in.write(kInit);
  r.in.close_test_end();
  EXPECT_NE(r.next().find(R"("protocolVersion":"2025-06-18")"), std::string::npos);
  ASSERT_TRUE(r.ended(std::chrono::seconds(10)));
}
