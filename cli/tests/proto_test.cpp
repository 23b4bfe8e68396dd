// The protocol layer, line by line: exact request -> exact answer.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quil/bridge/proto.h"

using namespace quil::bridge;
namespace json = quil::json;

namespace {

McpServerContext context() {
  return McpServerContext{"1.0.59", json::parse(R"([{"name":"act"}])").value(), std::string(kInstructions)};
}

// What one line comes to, as text: the reply itself, "" for nothing, or a summary of a call or cancel.
std::string outcome_text(McpSession& s, std::string_view line) {
  static const McpServerContext ctx = context();
  McpOutcome o = proto_handle_line(s, line, ctx);
  if (auto* r = std::get_if<outcome::Reply>(&o)) return r->text;
  if (auto* c = std::get_if<outcome::Cancel>(&o)) return "CANCEL " + json::compact_text(c->request_id);
  if (auto* c = std::get_if<outcome::Call>(&o)) {
    json::Value v;
    v.set("version", c->protocol_version);
    v.set("client", json::Array{c->client.name, c->client.version});
    v.set("tool", c->tool);
    v.set("id", c->id);
    v.set("args", c->arguments);
    if (c->progress_token) v.set("token", *c->progress_token);
    return "CALL " + json::compact_text(v);
  }
  return "";
}

const std::string kServer = R"({"name":"quilmar","title":"Quilmar","version":"1.0.59"})";
const std::string kInit11 = R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-11-25"}})";
const std::string kInit06 = R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-06-18","clientInfo":{"name":"claude","version":"2.1"}}})";
const std::string kSupported = R"("supported":["2026-07-28","2025-11-25","2025-06-18"])";

std::string init_reply(std::string_view id, std::string_view version) {
  return R"({"id":)" + std::string(id) +
         R"(,"jsonrpc":"2.0","result":{"capabilities":{"tools":{"listChanged":false}},"instructions":")" +
         std::string(kInstructions) + R"(","protocolVersion":")" + std::string(version) + R"(","serverInfo":)" +
         kServer + "}}";
}

struct Case {
  const char* name;
  std::vector<std::string> before;  // lines handled first, their answers not looked at
  std::string line;
  std::string answer;
};

}  // namespace

TEST(Proto, LinesAndTheirExactAnswers) {
  const std::vector<Case> cases = {
      {"not json", {}, "not json", R"({"error":{"code":-32700,"message":"Parse error"},"id":null,"jsonrpc":"2.0"})"},
      {"text after the value", {}, R"({"jsonrpc":"2.0","id":1,"method":"ping"} x)",
       R"({"error":{"code":-32700,"message":"Parse error"},"id":null,"jsonrpc":"2.0"})"},
      {"batch", {}, R"([{"jsonrpc":"2.0","id":1,"method":"ping"}])",
       R"({"error":{"code":-32600,"message":"Invalid Request"},"id":null,"jsonrpc":"2.0"})"},
      {"bare number", {}, "7", R"({"error":{"code":-32600,"message":"Invalid Request"},"id":null,"jsonrpc":"2.0"})"},
      {"bare string", {}, R"("x")", R"({"error":{"code":-32600,"message":"Invalid Request"},"id":null,"jsonrpc":"2.0"})"},
      {"a response sent back", {}, R"({"jsonrpc":"2.0","id":4,"result":{}})",
       R"({"error":{"code":-32600,"message":"Invalid Request"},"id":4,"jsonrpc":"2.0"})"},
      {"no jsonrpc, no id", {}, R"({"method":"x"})",
       R"({"error":{"code":-32600,"message":"Invalid Request"},"id":null,"jsonrpc":"2.0"})"},
      {"jsonrpc 1.0 with id", {}, R"({"jsonrpc":"1.0","id":"a","method":"ping"})",
       R"({"error":{"code":-32600,"message":"Invalid Request"},"id":"a","jsonrpc":"2.0"})"},
      {"initialized notification", {}, R"({"jsonrpc":"2.0","method":"notifications/initialized"})", ""},
      {"cancel without params", {}, R"({"jsonrpc":"2.0","method":"notifications/cancelled"})", ""},
      {"cancel without requestId", {}, R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{}})", ""},
      {"cancel", {}, R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":"7"}})",
       R"(CANCEL "7")"},
      {"initialize without id", {}, R"({"jsonrpc":"2.0","method":"initialize"})", ""},
      {"initialize newest", {}, R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2026-07-28"}})",
       init_reply("1", "2025-11-25")},
      {"initialize unknown", {}, R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"1.0"}})",
       init_reply("1", "2025-11-25")},
      {"initialize without params", {}, R"({"jsonrpc":"2.0","id":1,"method":"initialize"})", init_reply("1", "2025-11-25")},
      {"initialize 06-18", {}, R"({"jsonrpc":"2.0","id":"i","method":"initialize","params":{"protocolVersion":"2025-06-18"}})",
       init_reply(R"("i")", "2025-06-18")},
      {"ping before initialize", {}, R"({"jsonrpc":"2.0","id":1,"method":"ping"})",
       R"({"error":{"code":-32022,"data":{"requested":null,)" + kSupported +
           R"(},"message":"Unsupported protocol version"},"id":1,"jsonrpc":"2.0"})"},
      {"ping with the newest version in _meta", {},
       R"({"jsonrpc":"2.0","id":1,"method":"ping","params":{"_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28"}}})",
       R"({"id":1,"jsonrpc":"2.0","result":{"_meta":{"io.modelcontextprotocol/serverInfo":)" + kServer +
           R"(},"resultType":"complete"}})"},
      {"ping with an unknown version in _meta", {kInit11},
       R"({"jsonrpc":"2.0","id":1,"method":"ping","params":{"_meta":{"io.modelcontextprotocol/protocolVersion":"2024-11-05"}}})",
       R"({"error":{"code":-32022,"data":{"requested":"2024-11-05",)" + kSupported +
           R"(},"message":"Unsupported protocol version"},"id":1,"jsonrpc":"2.0"})"},
      {"an unknown version comes back cut", {kInit11},
       R"({"jsonrpc":"2.0","id":1,"method":"ping","params":{"_meta":{"io.modelcontextprotocol/protocolVersion":")" +
           std::string(100000, '9') + R"("}}})",
       R"({"error":{"code":-32022,"data":{"requested":")" + std::string(64, '9') + "\u2026\"," + kSupported +
           R"(},"message":"Unsupported protocol version"},"id":1,"jsonrpc":"2.0"})"},
      {"a version given as a number is ignored", {},
       R"({"jsonrpc":"2.0","id":1,"method":"ping","params":{"_meta":{"io.modelcontextprotocol/protocolVersion":20260728}}})",
       R"({"error":{"code":-32022,"data":{"requested":null,)" + kSupported +
           R"(},"message":"Unsupported protocol version"},"id":1,"jsonrpc":"2.0"})"},
      {"ping after initialize", {kInit11}, R"({"jsonrpc":"2.0","id":null,"method":"ping"})",
       R"({"id":null,"jsonrpc":"2.0","result":{}})"},
      {"string id keeps its type", {kInit11}, R"({"jsonrpc":"2.0","id":"7","method":"ping"})",
       R"({"id":"7","jsonrpc":"2.0","result":{}})"},
      {"unknown method before initialize", {}, R"({"jsonrpc":"2.0","id":2,"method":"resources/list"})",
       R"({"error":{"code":-32022,"data":{"requested":null,)" + kSupported +
           R"(},"message":"Unsupported protocol version"},"id":2,"jsonrpc":"2.0"})"},
      {"unknown method", {kInit11}, R"({"jsonrpc":"2.0","id":2,"method":"resources/list"})",
       R"({"error":{"code":-32601,"message":"Method not found"},"id":2,"jsonrpc":"2.0"})"},
      {"cancel sent as a request", {kInit11},
       R"({"jsonrpc":"2.0","id":3,"method":"notifications/cancelled","params":{"requestId":1}})",
       R"({"error":{"code":-32601,"message":"Method not found"},"id":3,"jsonrpc":"2.0"})"},
      {"tools/list", {kInit11}, R"({"jsonrpc":"2.0","id":5,"method":"tools/list"})",
       R"({"id":5,"jsonrpc":"2.0","result":{"cacheScope":"private","tools":[{"name":"act"}],"ttlMs":3600000}})"},
      {"server/discover answers in the newest form", {kInit06}, R"({"jsonrpc":"2.0","id":6,"method":"server/discover"})",
       R"({"id":6,"jsonrpc":"2.0","result":{"_meta":{"io.modelcontextprotocol/serverInfo":)" + kServer +
           R"(},"cacheScope":"private","capabilities":{"tools":{}},"instructions":")" + std::string(kInstructions) +
           R"(","resultType":"complete","supportedVersions":["2026-07-28","2025-11-25","2025-06-18"],"ttlMs":3600000}})"},
      {"and later requests keep the negotiated form", {kInit06, R"({"jsonrpc":"2.0","id":6,"method":"server/discover"})"},
       R"({"jsonrpc":"2.0","id":7,"method":"ping"})", R"({"id":7,"jsonrpc":"2.0","result":{}})"},
      {"tools/call with a number as name", {kInit11}, R"({"jsonrpc":"2.0","id":8,"method":"tools/call","params":{"name":5}})",
       R"({"error":{"code":-32602,"message":"tools/call needs the tool's name"},"id":8,"jsonrpc":"2.0"})"},
      {"tools/call without params", {kInit11}, R"({"jsonrpc":"2.0","id":8,"method":"tools/call"})",
       R"({"error":{"code":-32602,"message":"tools/call needs the tool's name"},"id":8,"jsonrpc":"2.0"})"},
      {"tools/call with params not an object", {kInit11}, R"({"jsonrpc":"2.0","id":8,"method":"tools/call","params":[1]})",
       R"({"error":{"code":-32602,"message":"tools/call needs the tool's name"},"id":8,"jsonrpc":"2.0"})"},
      {"tools/call before initialize", {}, R"({"jsonrpc":"2.0","id":8,"method":"tools/call","params":{"name":"act"}})",
       R"({"error":{"code":-32022,"data":{"requested":null,)" + kSupported +
           R"(},"message":"Unsupported protocol version"},"id":8,"jsonrpc":"2.0"})"},
      {"tools/call", {kInit06},
       R"({"jsonrpc":"2.0","id":9,"method":"tools/call","params":{"name":"act","arguments":[1,2],"_meta":{"progressToken":null}}})",
       R"(CALL {"args":[1,2],"client":["claude","2.1"],"id":9,"token":null,"tool":"act","version":"2025-06-18"})"},
      {"tools/call with an empty name and no arguments", {kInit11},
       R"({"jsonrpc":"2.0","id":9,"method":"tools/call","params":{"name":""}})",
       R"(CALL {"args":{},"client":["",""],"id":9,"tool":"","version":"2025-11-25"})"},
      {"tools/call with its own version and client", {kInit06},
       R"({"jsonrpc":"2.0","id":9,"method":"tools/call","params":{"name":"x","_meta":{"progressToken":{"a":1},"io.modelcontextprotocol/protocolVersion":"2026-07-28","io.modelcontextprotocol/clientInfo":{"name":" cursor ","version":"9"}}}})",
       R"(CALL {"args":{},"client":["cursor","9"],"id":9,"token":{"a":1},"tool":"x","version":"2026-07-28"})"},
  };
  for (const auto& c : cases) {
    McpSession s;
    for (const auto& b : c.before) outcome_text(s, b);
    EXPECT_EQ(outcome_text(s, c.line), c.answer) << c.name;
  }
}

TEST(Proto, NestingDeeperThan127LevelsIsAParseError) {
  McpSession s;
  outcome_text(s, kInit11);
  auto nested = [](int levels) {
    // The message object is the first level; "params" the second; the arrays the rest.
    return R"({"jsonrpc":"2.0","id":1,"method":"ping","params":{"x":)" + std::string(levels - 2, '[') +
           std::string(levels - 2, ']') + "}}";
  };
  EXPECT_EQ(outcome_text(s, nested(127)), R"({"id":1,"jsonrpc":"2.0","result":{}})");
  EXPECT_EQ(outcome_text(s, nested(128)), R"({"error":{"code":-32700,"message":"Parse error"},"id":null,"jsonrpc":"2.0"})");
}

TEST(Proto, TheSessionKeepsTheClientItWasLastGiven) {
  McpSession s;
  outcome_text(s, kInit06);
  EXPECT_EQ(s.client, (ClientInfo{"claude", "2.1"}));
  EXPECT_EQ(s.protocol_version, "2025-06-18");
  // A name of white space only leaves the client as it was; a request's own client is its own.
  outcome_text(s, R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"clientInfo":{"name":" \u3000\t"}}})");
  EXPECT_EQ(s.client, (ClientInfo{"claude", "2.1"}));
  EXPECT_EQ(s.protocol_version, "2025-11-25");  // a later initialize negotiates again
  outcome_text(s, R"({"jsonrpc":"2.0","id":2,"method":"ping","params":{"_meta":{"io.modelcontextprotocol/clientInfo":{"name":"other"}}}})");
  EXPECT_EQ(s.client, (ClientInfo{"claude", "2.1"}));
  outcome_text(s, R"({"jsonrpc":"2.0","id":3,"method":"server/discover","params":{"_meta":{"io.modelcontextprotocol/clientInfo":{"name":"gemini"}}}})");
  EXPECT_EQ(s.client, (ClientInfo{"gemini", ""}));
  EXPECT_EQ(s.protocol_version, "2025-11-25");
}

TEST(Proto, ClientDescriptionsAreTrimmedAndCutByCharacters) {
  struct C {
    const char* value;
    std::optional<ClientInfo> want;
  };
  const std::string seventy(70, 'n');
  const std::string long_version = std::string(40, 'v');
  const std::vector<C> cases = {
      {R"({"name":"  a b  ","version":" 1 "})", ClientInfo{"a b", " 1 "}},
      {R"({"name":"x"})", ClientInfo{"x", ""}},
      {R"({"name":"x","version":7})", ClientInfo{"x", ""}},
      {R"({"name":""})", std::nullopt},
      {R"({"name":"\u00a0\u2028"})", std::nullopt},
      {R"({"name":5})", std::nullopt},
      {R"(["x"])", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(proto_client_info(json::parse(c.value).value()), c.want) << c.value;
  auto cut = proto_client_info(json::parse(R"({"name":")" + seventy + R"(","version":")" + long_version + R"("})").value());
  ASSERT_TRUE(cut);
  EXPECT_EQ(cut->name, std::string(64, 'n'));
  EXPECT_EQ(cut->version, std::string(32, 'v'));
  // Characters, not bytes: 65 two-byte letters keep 64 whole letters.
  std::string cyr;
  for (int i = 0; i < 65; ++i) cyr += "\u0436";
  auto wide = proto_client_info(json::parse(R"({"name":")" + cyr + R"("})").value());
  ASSERT_TRUE(wide);
  EXPECT_EQ(wide->name.size(), 128u);
}

TEST(Proto, MessageBuilders) {
  EXPECT_EQ(proto_progress_notification("t", 2, std::nullopt, ""),
            R"({"jsonrpc":"2.0","method":"notifications/progress","params":{"message":"","progress":2,"progressToken":"t"}})");
  EXPECT_EQ(proto_progress_notification(1.5, 0, 3, "a\nb"),
            R"({"jsonrpc":"2.0","method":"notifications/progress","params":{"message":"a\nb","progress":0,"progressToken":1.5,"total":3}})");
  // Under the newest version only an object result is marked; members set in it are replaced.
  EXPECT_EQ(proto_result_response(1, "2026-07-28", json::parse(R"({"resultType":"x","z":1})").value(), "9"),
            R"({"id":1,"jsonrpc":"2.0","result":{"_meta":{"io.modelcontextprotocol/serverInfo":{"name":"quilmar","title":"Quilmar","version":"9"}},"resultType":"complete","z":1}})");
  EXPECT_EQ(proto_result_response(1, "2026-07-28", "text", "9"), R"({"id":1,"jsonrpc":"2.0","result":"text"})");
  EXPECT_EQ(proto_result_response(-3, "2025-11-25", json::Object{}, "9"), R"({"id":-3,"jsonrpc":"2.0","result":{}})");
  EXPECT_EQ(proto_error_response("é", -32601, "Method not found"),
            R"({"error":{"code":-32601,"message":"Method not found"},"id":"é","jsonrpc":"2.0"})");
}
