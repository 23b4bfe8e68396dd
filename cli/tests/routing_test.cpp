// The reader thread's routing of the desktop program's lines, over a socket pair.
#include <gtest/gtest.h>

#include <fcntl.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"
#include "quil/bridge/lines.h"
#include "quil/bridge/proto.h"
#include "quil/bridge/routing.h"

using namespace quil::bridge;
using namespace quil::bridge::testing;
using quil::local::LocalStream;

namespace {

const std::string kClosed =
    R"({"content":[{"text":"session_closed: Quilmar closed the connection (it quit, was updated or AI agents were turned off); call again, or ask the user to restart the AI client","type":"text"}],"isError":true,"structuredContent":{"error":"session_closed","message":"Quilmar closed the connection (it quit, was updated or AI agents were turned off); call again, or ask the user to restart the AI client"}})";

std::string answered(const std::string& id, const std::string& result) {
  return R"({"id":)" + id + R"(,"jsonrpc":"2.0","result":)" + result + "}";
}

// A reader over one connection whose desktop end writes `lines` and then closes.
struct ReaderRun {
  std::shared_ptr<PendingCalls> pending = std::make_shared<PendingCalls>();
  StdPipe out{false};
  CompletionSignal signal;
  AgentPipe bridge_end;

  void wait(uint64_t number, const std::string& id_json, std::optional<std::string> token = std::nullopt,
            std::string version = "2025-11-25") {
    pending->table.emplace(number, PendingCall{std::move(version), json::parse(id_json).value(),
                                               token ? std::optional<json::Value>(json::parse(*token).value())
                                                     : std::nullopt});
  }

  // Runs the reader to the end of the connection; gives what it wrote.
  std::vector<std::string> read(std::string_view desktop_bytes) {
    auto p = LocalStream::pair();
    bridge_end = AgentPipe(std::move(p->first));
    p->second.write_some(desktop_bytes.data(), desktop_bytes.size());
    p->second.close();
    bridge_reader_loop(ReaderContext{signal, "1.0.59", std::make_shared<SharedOutput>(out.fd()), bridge_end, pending});
    out.close_code_end();
    return out.lines();
  }

  size_t signals() {
    size_t n = 0;
    while (signal.try_take()) ++n;
    return n;
  }
};

}  // namespace

TEST(Reader, EachWaitingCallIsAnsweredOnce) {
  ReaderRun r;
  r.wait(1, "7");
  r.wait(2, R"("7")");
  auto out = r.read(
      "{\"quilmar\":1,\"version\":\"1.0.59\"}\n"
      "{\"id\":1,\"result\":{\"a\":1}}\n"
      "{\"id\":1,\"result\":{\"again\":1}}\n"  // answered already
      "{\"id\":9,\"result\":{}}\n"             // never sent
      "{\"error\":\"not a call\"}\n"
      "{\"quilmar\":1,\"version\":\"x\"}\n"  // a greeting in the middle
      "[2,{\"b\":2}]");                      // the last line, without a line feed
  EXPECT_EQ(out, (std::vector<std::string>{answered("7", R"({"a":1})"), answered(R"("7")", R"({"b":2})")}));
  EXPECT_TRUE(r.pending->table.empty());
  EXPECT_EQ(r.signals(), 3u);  // one per result, one after the sweep
}

TEST(Reader, ProgressGoesToTheFirstCallWithAnEqualToken) {
  ReaderRun r;
  r.wait(1, "1", "\"t\"");
  r.wait(2, "2", "\"t\"");
  r.wait(3, "3", "1");
  r.wait(4, "4", "null");
  r.wait(5, "5");
  auto out = r.read(
      "{\"progress\":\"t\",\"done\":1,\"total\":2,\"message\":\"half\"}\n"  // two calls share it: one notification
      "{\"progress\":1.0,\"done\":1,\"message\":\"\"}\n"                  // 1.0 is not 1
      "{\"progress\":null,\"done\":3,\"message\":\"n\"}\n"                // only the call whose token is null
      "{\"id\":3,\"result\":{}}\n"
      "{\"progress\":1,\"done\":1,\"message\":\"late\"}\n");  // its call is answered already
  ASSERT_EQ(out.size(), 2u + 1u + 4u);
  EXPECT_EQ(out[0],
            R"({"jsonrpc":"2.0","method":"notifications/progress","params":{"message":"half","progress":1,"progressToken":"t","total":2}})");
  EXPECT_EQ(out[1],
            R"({"jsonrpc":"2.0","method":"notifications/progress","params":{"message":"n","progress":3,"progressToken":null}})");
  EXPECT_EQ(out[2], answered("3", "{}"));
  // The sweep: the four calls still waiting, in no particular order.
  std::vector<std::string> swept(out.begin() + 3, out.end());
  std::sort(swept.begin(), swept.end());
  EXPECT_EQ(swept, (std::vector<std::string>{answered("1", kClosed), answered("2", kClosed), answered("4", kClosed),
                                             answered("5", kClosed)}));
}

TEST(Reader, AnotherProtocolNumberEndsTheConnectionForBothSides) {
  ReaderRun r;
  r.wait(1, "1", std::nullopt, "2026-07-28");
  auto out = r.read("{\"quilmar\":2,\"version\":\"9\"}\n{\"id\":1,\"result\":{}}\n");
  ASSERT_EQ(out.size(), 1u);
  // Answered for the request's own protocol version.
  EXPECT_EQ(out[0], R"({"id":1,"jsonrpc":"2.0","result":{"_meta":{"io.modelcontextprotocol/serverInfo":{"name":"quilmar","title":"Quilmar","version":"1.0.59"}},"content":[{"text":"session_closed: Quilmar closed the connection (it quit, was updated or AI agents were turned off); call again, or ask the user to restart the AI client","type":"text"}],"isError":true,"resultType":"complete","structuredContent":{"error":"session_closed","message":"Quilmar closed the connection (it quit, was updated or AI agents were turned off); call again, or ask the user to restart the AI client"}}})");
  // The sending side learns it at its next write instead of waiting for an answer nobody reads.
  auto w = agent_pipe_write_line(r.bridge_end, "{\"id\":2}");
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().kind, PipeError::Kind::write_zero);
}

TEST(Reader, TextThatIsNotUtf8EndsTheConnection) {
  ReaderRun r;
  r.wait(1, "1");
  auto out = r.read("\xFF\n{\"id\":1,\"result\":{}}\n");
  EXPECT_EQ(out, (std::vector<std::string>{answered("1", kClosed)}));
}

TEST(Reader, AnEndWithNothingWaitingWritesNothingAndSignalsOnce) {
  ReaderRun r;
  EXPECT_TRUE(r.read("").empty());
  EXPECT_EQ(r.signals(), 1u);
}

TEST(SharedOutput, ANonBlockingOutputLosesNothing) {
  // Standard input and output may be one open file (a terminal, a socket); the --mcp loop makes its
  // input non-blocking, so the output can be too. A full output then waits instead of losing lines.
  StdPipe out(false);
  ASSERT_EQ(::fcntl(out.fd(), F_SETFL, ::fcntl(out.fd(), F_GETFL) | O_NONBLOCK), 0);
  SharedOutput shared(out.fd());
  const std::string line(1000, 'z');
  std::thread writer([&] {
    for (int i = 0; i < 300; ++i) bridge_write_stdout_line(shared, line);  // about five pipe buffers
    out.close_code_end();
  });
  auto got = out.lines();
  writer.join();
  EXPECT_EQ(got.size(), 300u);
  EXPECT_EQ(got.front(), line);
}
