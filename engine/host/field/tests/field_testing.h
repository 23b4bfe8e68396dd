#pragma once
// What the field tests share: a test clock that fixture calls advance, fixture trees from JSON text,
// and a session around one.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "quil/base/json.h"
#include "uia_session.h"

namespace kvx::host::test {

inline uint64_t g_now = 1'000'000;
inline uint64_t test_clock() { return g_now; }
inline void test_spend(void*, uint64_t us) { g_now += us; }

inline std::unique_ptr<quil::uia::Client> fixture_client(const std::string& text, uint32_t timeout_ms = 500) {
  auto v = quil::json::parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  if (!v) return nullptr;
  std::string error;
  auto c = quil::uia::open_fixture_client(*v, timeout_ms, test_spend, nullptr, &error);
  EXPECT_TRUE(c) << error;
  return c;
}

inline std::unique_ptr<UiaSession> fixture_session(const std::string& text, uint32_t timeout_ms = 500) {
  auto s = std::make_unique<UiaSession>();
  s->client = fixture_client(text, timeout_ms);
  s->timeout_ms = timeout_ms;
  s->clock = test_clock;
  return s;
}

// A window 100 of process 42 whose element holds `children` (a JSON array's inside).
inline std::string one_window(const std::string& children, const std::string& extra = "") {
  return R"({"windows":[{"id":100,"pid":42)" + extra + R"(,"element":{"kind":"window","name":"Dialog",)" +
         R"("rect":[0,0,1920,1080],"children":[)" + children + "]}}]}";
}

}  // namespace kvx::host::test
