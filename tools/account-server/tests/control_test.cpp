// The stand-in's loopback control paths, driven over HTTPS as the demo and outside tools drive them.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <gtest/gtest.h>

#include "quil/account_server/extras.h"
#include "quil/account_server/server.h"
#include "quil/base/json.h"
#include "quil/platform/http.h"

namespace quil::account_server {
namespace {

struct Answer {
  int status = -1;
  std::string body;
};

asio::awaitable<void> exchange(const http::HttpClient* c, http::Request req, Answer* out) {
  auto r = co_await c->send(std::move(req));
  if (r) {
    out->status = r->status();
    auto b = co_await r->read_all();
    if (b) out->body = *b;
  }
}

class Control : public ::testing::Test {
protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("quil-control-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    server_ = std::move(AccountServer::start({.ca_file = dir_ / "ca.pem"}).value());
    client_.emplace(http::HttpClient::create({.user_agent = "t", .ca_file = (dir_ / "ca.pem").string()}).value());
  }
  void TearDown() override {
    client_.reset();
    server_.reset();
    std::filesystem::remove_all(dir_);
  }
  Answer call(std::string method, std::string path, std::optional<std::string> body = std::nullopt) {
    http::Request req;
    req.method = std::move(method);
    req.url = server_->base_url() + path;
    req.body = std::move(body);
    Answer a;
    asio::io_context io;
    asio::co_spawn(io, exchange(&*client_, std::move(req), &a), [](std::exception_ptr e) {
      if (e) std::rethrow_exception(e);
    });
    io.run();
    return a;
  }

  std::filesystem::path dir_;
  std::unique_ptr<AccountServer> server_;
  std::optional<http::HttpClient> client_;
};

TEST_F(Control, FaultsCountsMintAndClock) {
  EXPECT_EQ(call("POST", "/__test/fault", R"({"path":"/v1/z","status":418,"body":"{\"type\":\"teapot\"}"})").status, 204);
  Answer z = call("GET", "/v1/z");
  EXPECT_EQ(z.status, 418);
  EXPECT_EQ(z.body, R"({"type":"teapot"})");
  call("GET", "/v1/z");
  EXPECT_EQ(call("GET", "/__test/count?path=/v1/z").body, R"({"count":2})");
  EXPECT_EQ(call("POST", "/__test/clear").status, 204);
  Answer gone = call("GET", "/v1/z");
  EXPECT_EQ(gone.status, 404);
  EXPECT_EQ(gone.body, "");

  Answer minted = call("POST", "/__test/mint", R"({"jkt":"abc"})");
  ASSERT_EQ(minted.status, 200);
  auto v = json::parse(minted.body);
  ASSERT_TRUE(v);
  ASSERT_NE(v->find("access_token"), nullptr);
  ASSERT_NE(v->find("refresh_token"), nullptr);
  EXPECT_EQ(call("POST", "/__test/mint", R"({"nope":1})").status, 400);
  EXPECT_EQ(call("POST", "/__test/clock", R"({"offset_s":-30})").status, 204);
  EXPECT_EQ(call("POST", "/__test/lifetimes", R"({"access_s":1,"refresh_s":2})").status, 204);

  // A /v1 request without a proof is refused with a Problem body.
  Answer me = call("GET", "/v1/me");
  EXPECT_EQ(me.status, 401);
  EXPECT_EQ(me.body, R"({"type":"invalid-dpop-proof"})");
}

}  // namespace
}  // namespace quil::account_server

namespace quil::account_server {
namespace {

TEST_F(Control, BookControlsAndOneTimeFaults) {
  EXPECT_EQ(call("POST", "/__test/fault", R"({"path":"/v1/y","status":503,"once":true})").status, 204);
  EXPECT_EQ(call("GET", "/v1/y").status, 503);
  EXPECT_EQ(call("GET", "/v1/y").status, 404);  // served once, then gone

  EXPECT_EQ(call("POST", "/__test/book/device", R"({"account":"acct-1","jkt":"j","status":"pending","wrapped_key":"AQID","id":"d9"})").status, 204);
  auto devices = server_->book().devices("acct-1");
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_EQ(devices[0].id, "d9");
  EXPECT_EQ(devices[0].status, "pending");
  EXPECT_EQ(devices[0].wrapped_key, (std::vector<uint8_t>{1, 2, 3}));
  EXPECT_EQ(call("POST", "/__test/book/device", R"({"account":"acct-1","jkt":"j","wrapped_key":null})").status, 204);
  EXPECT_EQ(server_->book().devices("acct-1")[0].wrapped_key, std::nullopt);
  EXPECT_EQ(server_->book().devices("acct-1")[0].status, "active");
  EXPECT_EQ(call("POST", "/__test/book/device", R"({"account":"acct-1","jkt":"j","wrapped_key":"%%"})").status, 400);

  EXPECT_EQ(call("POST", "/__test/book/recovery", R"({"account":"acct-1","wrapped_key":"AQID"})").status, 204);
  EXPECT_EQ(server_->book().recovery("acct-1")->wrapped_key, (std::vector<uint8_t>{1, 2, 3}));
  EXPECT_EQ(call("POST", "/__test/book/recovery", R"({"account":"acct-1","wrapped_key":null})").status, 204);
  EXPECT_FALSE(server_->book().recovery("acct-1"));

  // The book's /v1 paths want a proof and a token like every other.
  for (const char* path : {"/v1/keys", "/v1/devices", "/v1/keys/recovery"}) EXPECT_EQ(call("GET", path).status, 401);
  EXPECT_EQ(call("POST", "/v1/sessions", R"({"host_id":"1"})").status, 401);
}

}  // namespace
}  // namespace quil::account_server

namespace quil::account_server {
namespace {

// Requests the stand-in holds (a fault without an answer, as an event stream or a long wait holds
// its connection) beyond the workers it keeps: each still gets one, and a new request is answered.
TEST_F(Control, HeldRequestsBeyondTheKeptWorkersLeaveOthersAnswered) {
  constexpr int kHeld = 24;  // the server keeps 16
  server_->set_fault("/v1/hold", {.no_answer = true});
  // A client of their own, on a thread of its own: the answered request goes through `client_`.
  auto holder = http::HttpClient::create({.user_agent = "t", .ca_file = (dir_ / "ca.pem").string()});
  ASSERT_TRUE(holder);
  asio::io_context io;
  std::atomic<int> ended{0};
  std::vector<Answer> answers(kHeld);
  for (int i = 0; i < kHeld; ++i) {
    http::Request req;
    req.method = "GET";
    req.url = server_->base_url() + "/v1/hold";
    asio::co_spawn(io, exchange(&*holder, std::move(req), &answers[static_cast<size_t>(i)]),
                   [&](std::exception_ptr) { ++ended; });
  }
  std::thread held([&] { io.run(); });
  bool all_in = false;
  for (int i = 0; i < 1000 && !all_in; ++i) {
    all_in = server_->count("/v1/hold") == kHeld;
    if (!all_in) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(all_in) << server_->count("/v1/hold") << " of " << kHeld << " held requests reached a worker";
  EXPECT_EQ(call("GET", "/__test/count?path=/v1/hold").body, R"({"count":)" + std::to_string(kHeld) + "}");
  server_->stop();  // lets the held ones go
  held.join();
  EXPECT_EQ(ended.load(), kHeld);
}

}  // namespace
}  // namespace quil::account_server
