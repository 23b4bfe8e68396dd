// The pipe transport over a connected pair of local sockets, and the lines it carries.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "quil/bridge/lines.h"
#include "quil/bridge/transport.h"

using namespace quil::bridge;
using quil::local::LocalStream;

namespace {

struct Pair {
  AgentPipe bridge;
  LocalStream desktop;
  Pair() {
    auto p = LocalStream::pair();
    bridge = AgentPipe(std::move(p->first));
    desktop = std::move(p->second);
  }
  void send(std::string_view bytes) { ASSERT_EQ(*desktop.write_some(bytes.data(), bytes.size()), bytes.size()); }
};

// Every line until the end of the stream; an error shows as "<error>", a line too long as "<long>".
std::vector<std::string> all_lines(PipeLineReader& r) {
  std::vector<std::string> out;
  for (;;) {
    auto l = r.next_line();
    if (!l) {
      out.push_back(l.error().kind == PipeError::Kind::too_long ? "<long>" : "<error>");
      continue;
    }
    if (!*l) return out;
    out.push_back(**l);
  }
}

}  // namespace

TEST(Transport, LinesAreFoundInTheByteStream) {
  Pair p;
  const std::string longer(20000, 'x');  // several reads of 8192 bytes
  p.send("one\ntwo\r\n\n" + longer + "\nmid\rdle\r\n");
  p.send("\xC3");  // a line whose bytes are not UTF-8 ...
  p.send("\x28\nafter\nlast without newline");
  p.desktop.shutdown();
  PipeLineReader r(p.bridge);
  EXPECT_EQ(all_lines(r), (std::vector<std::string>{"one", "two", "", longer, "mid\rdle", "<error>", "after",
                                                    "last without newline"}));
}

TEST(Transport, LinesOverTheLimitAreReadPastAndTheNextLineIsRead) {
  Pair p;
  std::thread writer([&] {
    // More than the socket holds: the reader must let go of it as it goes.
    const std::string big(3 << 20, 'z');
    for (std::string_view part : {std::string_view("0123456789\n01234567890\n0123456789\r\n"), std::string_view(big),
                                  std::string_view("\nafter\n\xC3\x28 not UTF-8 and long\nok\n"),
                                  std::string_view("last, long, without newline")}) {
      while (!part.empty()) {
        auto n = p.desktop.write_some(part.data(), part.size());
        if (!n || *n == 0) return;
        part.remove_prefix(*n);
      }
    }
    p.desktop.shutdown();
  });
  // Ten bytes before the newline are kept; eleven are not, whatever they are ("\r" counts here).
  PipeLineReader r(p.bridge, 10);
  EXPECT_EQ(all_lines(r), (std::vector<std::string>{"0123456789", "<long>", "<long>", "<long>", "after", "<long>",
                                                    "ok", "<long>"}));
  writer.join();
}

TEST(Transport, ReadLineReportsWhatItTook) {
  Pair p;
  p.send("ab\ncd");
  p.desktop.shutdown();
  PipeLineReader r(p.bridge);
  std::string text = "x";
  EXPECT_EQ(*r.read_line(text), 3u);
  EXPECT_EQ(text, "xab\n");
  EXPECT_EQ(*r.read_line(text), 2u);
  EXPECT_EQ(*r.read_line(text), 0u);
  EXPECT_EQ(text, "xab\ncd");
}

TEST(Transport, TheDesktopGoingAwayEndsAWaitingReadAndFailsWrites) {
  Pair p;
  std::thread reader([&] {
    PipeLineReader r(p.bridge);
    auto l = r.next_line();
    ASSERT_TRUE(l);
    EXPECT_FALSE(*l);  // the end of the stream, not an error
  });
  p.desktop.close();
  reader.join();
  auto w = agent_pipe_write_line(p.bridge, "{\"id\":1}");
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().kind, PipeError::Kind::write_zero);
  EXPECT_TRUE(agent_pipe_write_all(p.bridge, ""));  // nothing to write is no failure
}

TEST(Transport, WritesAreWholeLinesEvenWhenTheyExceedTheSocketBuffer) {
  Pair p;
  const std::string big(1 << 20, 'y');
  std::string got;
  std::thread reader([&] {
    char buf[65536];
    while (got.size() < big.size() + 1) {
      auto n = p.desktop.read_some(buf, sizeof buf);
      if (!n || *n == 0) break;
      got.append(buf, *n);
    }
  });
  EXPECT_TRUE(agent_pipe_write_line(p.bridge, big));
  reader.join();
  EXPECT_EQ(got, big + "\n");
}

TEST(Lines, CallLinesAsWritten) {
  quil::bridge::agent::CallLine line;
  line.id = 1;
  line.call = "list_computers";
  line.args = json::Object{};
  line.client = {"quilmar-cli", "1.0.59", std::nullopt};
  EXPECT_EQ(call_line_serialize(line),
            R"({"id":1,"call":"list_computers","args":{},"client":{"name":"quilmar-cli","version":"1.0.59"},"progress":null})");
  line.id = 18446744073709551615u;
  line.args = json::parse(R"({"b":"\u0001\"/\u007f","a":[1.5,-2]})").value();
  line.client.cwd = "/home/ann";
  line.progress = json::Value("tok");
  EXPECT_EQ(call_line_serialize(line),
            "{\"id\":18446744073709551615,\"call\":\"list_computers\",\"args\":{\"a\":[1.5,-2],\"b\":\"\\u0001\\\"/\x7f\"},"
            "\"client\":{\"name\":\"quilmar-cli\",\"version\":\"1.0.59\",\"cwd\":\"/home/ann\"},\"progress\":\"tok\"}");
  EXPECT_EQ(cancel_line_serialize(7), R"({"cancel":7})");
}

TEST(Lines, RepliesSortedByTheirKeys) {
  // The kind read ("hello", "progress", "result") or "-" for an unreadable line.
  auto kind = [](std::string_view line) -> std::string {
    auto r = reply_line_deserialize(line);
    if (!r) return "-";
    if (auto* h = std::get_if<agent::Hello>(&*r)) return "hello " + std::to_string(h->quilmar);
    if (auto* p = std::get_if<agent::ProgressLine>(&*r))
      return "progress " + json::compact_text(p->progress) + " " + std::to_string(p->done) + " " +
             (p->total ? std::to_string(*p->total) : "none") + " " + p->message;
    auto& res = std::get<agent::ResultLine>(*r);
    return "result " + std::to_string(res.id) + " " + json::compact_text(res.result);
  };
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"quilmar":1,"version":"1.0.59"})", "hello 1"},
      {R"({"quilmar":1.0,"version":"1.0.59"})", "-"},
      {R"({"quilmar":-1,"version":"x"})", "-"},
      {R"({"quilmar":4294967296,"version":"x"})", "-"},
      {R"({"quilmar":1})", "-"},
      {R"({"quilmar":2,"version":"x","progress":1})", "hello 2"},
      {R"({"id":5,"result":null})", "result 5 null"},
      {R"({"id":5})", "-"},
      {R"({"result":{}})", "-"},
      {R"({"id":5,"result":{},"extra":true})", "result 5 {}"},
      {R"({"progress":"t1","done":2,"message":"step"})", R"(progress "t1" 2 none step)"},
      {R"({"progress":"t1","done":2,"total":null,"message":"step"})", R"(progress "t1" 2 none step)"},
      {R"({"progress":"t1","done":2,"total":-1,"message":"step"})", "-"},
      {R"({"progress":"t1","done":2})", "-"},
      {R"({"progress":null,"done":0,"total":3,"message":""})", "progress null 0 3 "},
      {R"({"progress":1,"id":1,"result":{}})", "-"},
      {"{\"id\":1,\"result\":2}  \t", "result 1 2"},
      {"", "-"},
      {R"({"id":3,"id":4,"result":{}})", "result 4 {}"},
      {R"([5,{"content":[],"isError":false}])", R"(result 5 {"content":[],"isError":false})"},
      {"[5]", "-"},
      {"[5,{},null]", "-"},
      {"[-1,{}]", "-"},
      {R"([1,"1.0.59"])", R"(result 1 "1.0.59")"},
      {R"(["t1",2,null,"step"])", "-"},
      {"7", "-"},
      {R"("x")", "-"},
      {"true", "-"},
      {"null", "-"},
      {R"({"error":"not a call"})", "-"},
      {R"({"id":18446744073709551615,"result":{}})", "result 18446744073709551615 {}"},
      {R"({"id":18446744073709551616,"result":{}})", "-"},
      {R"({"id":-0,"result":{}})", "-"},
      {R"({"id":1e3,"result":{}})", "-"},
      {R"({"id":1,"result":{}} x)", "-"},
  };
  for (const auto& [line, want] : cases) EXPECT_EQ(kind(line), want) << line;
  std::string deep = R"({"id":1,"result":)" + std::string(126, '[') + std::string(126, ']') + "}";
  EXPECT_NE(kind(deep), "-");  // 127 levels
  deep = R"({"id":1,"result":)" + std::string(127, '[') + std::string(127, ']') + "}";
  EXPECT_EQ(kind(deep), "-");  // 128 levels
}
