// The blocking pool's steps and the small conversion steps of the agent tools.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/thread_pool.hpp>
#include <stdexcept>
#include <thread>

#include "blocking.h"
#include "engine_commands.h"
#include "quil/desktop/lib/steps.h"
#include "temp_dir.h"

namespace quil::desktop {
namespace {

std::optional<json::Value> parsed(const char* text) {
  if (!text) return std::nullopt;
  return *json::parse(text);
}

TEST(ConversionSteps, ItemsOfAReply) {
  struct Case {
    const char* value;  // null: no value
    std::optional<size_t> len;
    const char* copy;  // null: none
  } cases[] = {
      {R"({"items":[1,2,3]})", 3, "[1,2,3]"},
      {R"({"items":[]})", 0, "[]"},
      {R"({"items":{}})", std::nullopt, "{}"},
      {R"({"items":"x"})", std::nullopt, R"("x")"},
      {R"({"items":null})", std::nullopt, "null"},
      {"{}", std::nullopt, nullptr},
      {"[]", std::nullopt, nullptr},
      {R"([{"items":[1]}])", std::nullopt, nullptr},
      {"3", std::nullopt, nullptr},
      {nullptr, std::nullopt, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "no value");
    EXPECT_EQ(json_items_len(parsed(c.value)), c.len);
    auto copy = json_items_copy(parsed(c.value));
    ASSERT_EQ(copy.has_value(), c.copy != nullptr);
    if (copy) {
      EXPECT_EQ(json::compact_text(*copy), c.copy);
    }
  }
}

TEST(ConversionSteps, DownloadOriginNote) {
  EXPECT_EQ(mcp_download_origin_note(std::nullopt), std::nullopt);
  EXPECT_EQ(mcp_download_origin_note("Permission denied"), " download-origin marking failed: Permission denied");
  EXPECT_EQ(mcp_download_origin_note(""), " download-origin marking failed: ");
}

// Runs `task` on a runtime of one thread and hands back its result.
template <class T>
T run_task(asio::io_context& io, std::function<asio::awaitable<T>()> task) {
  std::optional<T> out;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> { out = co_await task(); }, asio::detached);
  io.run();
  return std::move(*out);
}

TEST(BlockingPool, StepsRunOnThePoolOnceAndReleaseWhatTheyWereGiven) {
  asio::io_context io;
  asio::thread_pool pool(2);
  const auto runtime_thread = std::this_thread::get_id();
  auto input = std::make_shared<int>(7);
  std::weak_ptr<int> watch = input;
  std::thread::id ran_on;
  int runs = 0;
  auto r = run_task<tl::expected<int, std::string>>(io, [&]() -> asio::awaitable<tl::expected<int, std::string>> {
    std::function<int()> step = [&, in = std::move(input)] {
      ran_on = std::this_thread::get_id();
      ++runs;
      return *in * 6;
    };
    auto out = co_await blocking_run(pool.get_executor(), std::move(step));
    co_return out;
  });
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, 42);
  EXPECT_EQ(runs, 1);
  EXPECT_NE(ran_on, runtime_thread);
  EXPECT_TRUE(watch.expired()) << "the step's input outlived the step";

  // A step that ends abnormally reaches the caller as a failure text, and its input is released too.
  io.restart();
  auto held = std::make_shared<int>(1);
  watch = held;
  auto failed = run_task<tl::expected<int, std::string>>(io, [&]() -> asio::awaitable<tl::expected<int, std::string>> {
    std::function<int()> step = [in = std::move(held)]() -> int { throw std::runtime_error("boom"); };
    auto out = co_await blocking_run(pool.get_executor(), std::move(step));
    co_return out;
  });
  EXPECT_EQ(failed.error(), "task failed: boom");
  EXPECT_TRUE(watch.expired());
  pool.join();
}

TEST(BlockingPool, RequestShownWithoutAnInProcessHost) {
  quil::testing::TempDir dir;
  Engine engine{App{dir.path / "data", dir.path / "logs", "1.0.59", nullptr}};
  asio::io_context io;
  asio::thread_pool pool(1);
  auto r = run_task<tl::expected<void, std::string>>(io, [&]() -> asio::awaitable<tl::expected<void, std::string>> {
    auto out = co_await request_shown_step(pool.get_executor(), engine, "req-1", "3");
    co_return out;
  });
  EXPECT_EQ(r.error(), "host-unavailable");
  pool.join();
}

}  // namespace
}  // namespace quil::desktop
