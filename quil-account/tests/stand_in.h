#pragma once
// The account server stand-in for the account library's tests: started on 127.0.0.1 over HTTPS with
// a fresh test CA in a temporary folder, and a way to run a coroutine to its end.
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <gtest/gtest.h>

#include "quil/account/api.h"
#include "quil/account_server/extras.h"
#include "quil/account_server/server.h"

namespace quil::account::test {

// A coroutine function rather than a lambda: a lambda's captures die with the closure before it runs.
template <typename T>
asio::awaitable<void> store_result(asio::awaitable<T> aw, std::optional<T>* out) {
  T v = co_await std::move(aw);
  out->emplace(std::move(v));
}

template <typename T>
T run_to_end(asio::awaitable<T> aw) {
  asio::io_context io;
  std::optional<T> out;
  asio::co_spawn(io, store_result(std::move(aw), &out), [](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
  });
  io.run();
  return std::move(*out);
}

class StandIn : public ::testing::Test {
protected:
  void SetUp() override {
    static int n = 0;
    dir_ = std::filesystem::temp_directory_path() /
           ("quil-stand-in-" + std::to_string(::getpid()) + "-" + std::to_string(++n));
    std::filesystem::create_directories(dir_);
    auto s = account_server::AccountServer::start({.ca_file = dir_ / "ca.pem"});
    ASSERT_TRUE(s) << s.error();
    server_ = std::move(*s);
  }
  void TearDown() override {
    server_.reset();
    std::filesystem::remove_all(dir_);
  }
  ApiSettings settings() const {
    ApiSettings s;
    s.ca_file = (dir_ / "ca.pem").string();
    s.request_timeout = std::chrono::milliseconds(10'000);
    return s;
  }
  std::string base() const { return server_->base_url(); }

  std::filesystem::path dir_;
  std::unique_ptr<account_server::AccountServer> server_;
};

}  // namespace quil::account::test
