// Tool results, refusals and the code list.
#include <gtest/gtest.h>

#include <vector>

#include "quil/agent/result.h"

namespace json = quil::json;
using namespace quil::agent;

TEST(ToolResult, RefusalCarriesCodeAndMessageTwice) {
  EXPECT_EQ(json::compact_text(tool_error_result(ToolErrorCode::bad_request, "missing field `session`")),
            R"({"content":[{"text":"bad_request: missing field `session`","type":"text"}],"isError":true,)"
            R"("structuredContent":{"error":"bad_request","message":"missing field `session`"}})");
  EXPECT_EQ(json::compact_text(tool_error_result(ToolErrorCode::bad_request, "")),
            R"({"content":[{"text":"bad_request: ","type":"text"}],"isError":true,)"
            R"("structuredContent":{"error":"bad_request","message":""}})");
  // Quotes and line breaks are JSON escapes in the written text; the text itself is unchanged.
  json::Value r = tool_error_result(ToolErrorCode::wrong_window, "in front is \"x\"\nnot y");
  EXPECT_EQ(r.find("content")->as_array()[0].find("text")->as_string(), "wrong_window: in front is \"x\"\nnot y");
  EXPECT_NE(json::compact_text(r).find(R"("message":"in front is \"x\"\nnot y")"), std::string::npos);
}

TEST(ToolResult, SuccessAndImages) {
  EXPECT_EQ(json::compact_text(tool_call_result({}, json::Object{}, false)),
            R"({"content":[],"isError":false,"structuredContent":{}})");
  const std::vector<uint8_t> three = {1, 2, 3}, one = {0xff}, none;
  EXPECT_EQ(json::compact_text(tool_image_content(three, "image/png")),
            R"({"data":"AQID","mimeType":"image/png","type":"image"})");
  EXPECT_EQ(tool_image_content(one, "image/jpeg").find("data")->as_string(), "/w==");
  EXPECT_EQ(tool_image_content(none, "image/png").find("data")->as_string(), "");
  json::Value mixed = tool_call_result({tool_text_content("a"), tool_image_content(three, "image/png")},
                                       json::Object{{"n", json::Value(1)}}, false);
  EXPECT_EQ(mixed.find("content")->as_array()[1].find("type")->as_string(), "image");
}

TEST(ToolResult, ThirtyFourCodesInOrder) {
  EXPECT_EQ(tool_error_code_name(ToolErrorCode::disabled), "disabled");
  EXPECT_EQ(tool_error_code_name(ToolErrorCode::rate_limited), "rate_limited");
  EXPECT_EQ(static_cast<size_t>(ToolErrorCode::rate_limited), 22u);
  EXPECT_EQ(tool_error_code_name(ToolErrorCode::host_not_responding), "host_not_responding");
  EXPECT_EQ(static_cast<size_t>(ToolErrorCode::bad_request) + 1, kToolErrorCodes);
  EXPECT_EQ(tool_error_code_name(ToolErrorCode::bad_request), "bad_request");
  EXPECT_EQ(json::Codec<ToolErrorCode>::def().names.size(), kToolErrorCodes);
}
