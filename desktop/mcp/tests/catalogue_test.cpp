// The tool catalogue against the hand-written document of the six tools, byte for byte.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "quil/agent/catalogue.h"

namespace json = quil::json;
using quil::agent::tools_catalogue;

namespace {
std::string read_file(const char* path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}
}  // namespace

TEST(Catalogue, MatchesTheWrittenDocument) {
  const std::string expected = read_file(QUIL_AGENT_CATALOGUE_JSON);
  ASSERT_FALSE(expected.empty());
  EXPECT_EQ(json::pretty_text(tools_catalogue()) + "\n", expected);
}

TEST(Catalogue, EveryBuildIsTheSameAndFitsOneLine) {
  const std::string a = json::compact_text(tools_catalogue());
  EXPECT_EQ(a, json::compact_text(tools_catalogue()));
  EXPECT_EQ(a.find('\n'), std::string::npos);
  // Entries begin with annotations and end with title; the order of tools is fixed.
  EXPECT_EQ(a.rfind(R"([{"annotations":{"openWorldHint":false,"readOnlyHint":true},"description":"List the)", 0), 0u);
  const json::Value c = tools_catalogue();
  const char* names[] = {"list_computers", "open_session", "act", "upload_files", "download_files", "close_session"};
  ASSERT_EQ(c.as_array().size(), 6u);
  for (size_t i = 0; i < 6; ++i) EXPECT_EQ(c.as_array()[i].find("name")->as_string(), names[i]);
  const std::string& act = c.as_array()[2].find("description")->as_string();
  EXPECT_EQ(act.size(), 2712u);
  EXPECT_EQ(act.substr(2343, 10), ". inspect ");
}
