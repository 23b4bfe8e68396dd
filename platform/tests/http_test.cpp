// The HTTP client against a scripted plain-HTTP peer on loopback: a body read piece by piece as it
// arrives, an abandoned request taken off the wire at once, and the checks made before sending.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "quil/platform/http.h"

namespace quil::http {
namespace {

// One connection; `script` runs with the accepted socket after the request head has been read.
class Peer {
public:
  explicit Peer(std::function<void(int)> script) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 1);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this, script] {
      int c = ::accept(fd_, nullptr, nullptr);
      std::string got;
      char buf[4096];
      while (got.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        got.append(buf, static_cast<size_t>(n));
      }
      script(c);
      ::close(c);
    });
  }
  ~Peer() {
    thread_.join();
    ::close(fd_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/s"; }

private:
  int fd_;
  uint16_t port_;
  std::thread thread_;
};

void put(int fd, std::string_view s) { (void)!::write(fd, s.data(), s.size()); }

template <typename T>
asio::awaitable<void> store(asio::awaitable<T> aw, std::optional<T>* out) {
  T v = co_await std::move(aw);
  out->emplace(std::move(v));
}

template <typename T>
T run(asio::awaitable<T> aw) {
  asio::io_context io;
  std::optional<T> out;
  asio::co_spawn(io, store(std::move(aw), &out), [](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
  });
  io.run();
  return std::move(*out);
}

asio::awaitable<std::vector<std::string>> pieces(HttpClient client, std::string url, std::promise<void>* first) {
  std::vector<std::string> got;
  Request req;
  req.method = "GET";
  req.url = url;
  auto reply = co_await client.send(std::move(req));
  if (reply) {
    for (;;) {
      auto piece = co_await reply->read_some();
      if (!piece || !*piece) break;
      got.push_back(**piece);
      if (got.size() == 1) first->set_value();
    }
  }
  co_return got;
}

TEST(HttpClient, BodyPieceByPieceAsItArrives) {
  std::promise<void> first;
  auto first_seen = first.get_future();
  Peer peer([&](int c) {
    put(c, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nContent-Type: text/event-stream\r\n\r\n");
    put(c, "5\r\nhello\r\n");
    // The second piece is sent only once the client has handed out the first.
    first_seen.wait();
    put(c, "5\r\nworld\r\n0\r\n\r\n");
  });
  auto client = HttpClient::create({.user_agent = "t"}).value();
  auto got = run(pieces(client, peer.url(), &first));
  EXPECT_EQ(got, (std::vector<std::string>{"hello", "world"}));
}

asio::awaitable<bool> send_or_give_up(HttpClient client, std::string url) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(50));
  Request req;
  req.method = "GET";
  req.url = url;
  auto first = co_await (client.send(std::move(req)) || timer.async_wait(asio::use_awaitable));
  co_return first.index() == 1;
}

TEST(HttpClient, AnAbandonedRequestLeavesTheWireAtOnce) {
  std::promise<bool> closed;
  Peer peer([&](int c) {
    // Never answers; sees the client close the connection.
    pollfd p{c, POLLIN, 0};
    char b;
    closed.set_value(::poll(&p, 1, 10'000) == 1 && ::read(c, &b, 1) == 0);
  });
  auto client = HttpClient::create({.user_agent = "t"}).value();
  EXPECT_TRUE(run(send_or_give_up(client, peer.url())));
  EXPECT_TRUE(closed.get_future().get());
}

asio::awaitable<std::string> fetch(HttpClient client, std::string url) {
  Request req;
  req.method = "GET";
  req.url = url;
  auto reply = co_await client.send(std::move(req));
  std::string out = reply ? "" : "failed: " + reply.error().what;
  if (reply) {
    auto body = co_await reply->read_all();
    out = body ? *body : "cut: " + body.error().what;
  }
  co_return out;
}

TEST(HttpClient, TheHeadHasItsOwnLimitAndTheBodyDoesNot) {
  const ClientSettings s{.user_agent = "t", .head_timeout = std::chrono::milliseconds(150)};
  {
    std::promise<void> gave_up;
    Peer silent([&](int c) {
      // Takes the request and never answers; the client closes its end at the limit.
      pollfd p{c, POLLIN, 0};
      ::poll(&p, 1, 10'000);
      gave_up.set_value();
    });
    EXPECT_EQ(run(fetch(HttpClient::create(s).value(), silent.url())), "failed: no reply in time");
    gave_up.get_future().get();
  }
  // A head in time, then a body slower than the head's limit: read whole.
  Peer slow([&](int c) {
    put(c, "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\n");
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    put(c, "body");
  });
  EXPECT_EQ(run(fetch(HttpClient::create(s).value(), slow.url())), "body");
}

TEST(HttpClient, RequestsRefusedBeforeSending) {
  struct Case {
    Request r;
    bool ok;
  } cases[] = {
      {{"GET", "https://example.test/v1", {{"a", "b"}}, {}}, true},
      {{"GET", "https://example.test/v1", {{"a", "b\r\nc: d"}}, {}}, false},
      {{"GET", "https://example.test/v1", {{"a", std::string("b\0c", 3)}}, {}}, false},
      {{"GET", "https://example.test/v1", {{"a:b", "c"}}, {}}, false},
      {{"GET", "http://127.0.0.1:1/v1", {}, {}}, true},
      {{"GET", "http://[::1]:1/v1", {}, {}}, true},
      {{"GET", "http://localhost:1/v1", {}, {}}, true},
      {{"GET", "http://example.test/v1", {}, {}}, false},
      {{"GET", "http://127.0.0.1.example.test/v1", {}, {}}, false},
      {{"GET", "ftp://127.0.0.1/v1", {}, {}}, false},
      {{"GET", "", {}, {}}, false},
      {{"G T", "https://example.test/v1", {}, {}}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(!check_request(c.r), c.ok) << c.r.url << " " << c.r.method;
}

}  // namespace
}  // namespace quil::http
