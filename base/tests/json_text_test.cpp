#include <gtest/gtest.h>

#include "quil/base/json.h"

namespace json = quil::json;

TEST(JsonText, Smoke) {
  auto v = json::parse(R"({"b":1,"a":[true,null,-2,1.5,"x"]})");
  ASSERT_TRUE(v) << v.error().message();
  EXPECT_EQ(json::compact_text(*v), R"({"a":[true,null,-2,1.5,"x"],"b":1})");
}
