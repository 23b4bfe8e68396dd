// The stand-in's rules for the book's keys and devices, for help-code guesses and for event streams,
// driven over HTTPS with proofs and tokens as a program of the account's would send them.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <filesystem>
#include <map>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <gtest/gtest.h>

#include "../src/worker_pool.h"
#include "quil/account/api.h"
#include "quil/account/device_identity.h"
#include "quil/account/dpop.h"
#include "quil/account_server/extras.h"
#include "quil/account_server/qr_desk.h"
#include "quil/account_server/server.h"
#include "quil/account_server/sign_in_client.h"
#include "quil/base/json.h"
#include "quil/platform/http.h"

namespace quil::account_server {
namespace {

struct Answer {
  int status = -1;
  std::string body;
  std::string retry_after;  // the header, when sent
};

struct Dev {
  std::shared_ptr<account::DeviceIdentity> identity = std::make_shared<account::DeviceIdentity>(account::device_new_identity());
  std::string jkt = account::device_jwk_thumbprint(*identity);
  std::string token;
};

template <typename T>
T run(asio::awaitable<T> a) {
  asio::io_context io;
  std::optional<T> out;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> { out.emplace(co_await std::move(a)); }, [](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
  });
  io.run();
  return std::move(*out);
}

// 32 bytes, base64: a wrapped key, a check value or a book of nobody's making.
constexpr const char* kBytes = "ERERERERERERERERERERERERERERERERERERERERERE=";

class Rules : public ::testing::Test {
protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("quil-rules-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    server_ = std::move(AccountServer::start({.ca_file = dir_ / "ca.pem"}).value());
    client_.emplace(http::HttpClient::create({.user_agent = "t", .ca_file = (dir_ / "ca.pem").string()}).value());
  }
  void TearDown() override {
    client_.reset();
    server_.reset();
    std::filesystem::remove_all(dir_);
  }

  http::Request request(const Dev& d, std::string method, std::string path, std::optional<std::string> body) {
    http::Request req;
    req.url = server_->base_url() + path;
    // A device without a token yet (a QR sign-in's new device) sends the proof alone.
    const std::optional<std::string_view> token = d.token.empty() ? std::nullopt : std::optional<std::string_view>(d.token);
    req.headers.emplace_back("DPoP", account::device_dpop_proof(*d.identity, method, req.url, token));
    if (token) req.headers.emplace_back("Authorization", "DPoP " + d.token);
    if (body) req.headers.emplace_back("Content-Type", "application/json");
    req.method = std::move(method);
    req.body = std::move(body);
    return req;
  }
  Answer call(const Dev& d, std::string method, std::string path, std::optional<std::string> body = std::nullopt) {
    return run([&]() -> asio::awaitable<Answer> {
      Answer a;
      auto r = co_await client_->send(request(d, std::move(method), std::move(path), std::move(body)));
      if (r) {
        a.status = r->status();
        a.retry_after = r->header("Retry-After").value_or("");
        auto b = co_await r->read_all();
        if (b) a.body = *b;
      }
      co_return a;
    }());
  }
  // A device with a token of `account`, listed with `status` and `key` unless `status` is empty.
  Dev device(const std::string& account, std::string status, std::optional<std::vector<uint8_t>> key = std::nullopt) {
    Dev d;
    d.token = server_->mint(d.jkt, account).access_token;
    if (!status.empty()) server_->book().set_device(account, d.jkt, std::move(status), std::move(key));
    return d;
  }
  std::string id_of(const std::string& account, const Dev& d) {
    for (const auto& x : server_->book().devices(account))
      if (x.jkt == d.jkt) return x.id;
    return "";
  }
  // What the account's other devices depend on: its list, recovery record and book.
  std::string state_of(const std::string& account) {
    std::string s;
    for (const auto& d : server_->book().devices(account))
      s += d.id + ":" + d.status + (d.wrapped_key ? "+key " : " ");
    auto r = server_->book().recovery(account);
    s += r ? "recovery " + std::to_string(r->wrapped_key.size()) : "no recovery";
    return s;
  }

  std::filesystem::path dir_;
  std::unique_ptr<AccountServer> server_;
  std::optional<http::HttpClient> client_;
};

// Each route that changes what the account's other devices depend on, asked by each kind of device.
TEST_F(Rules, OnlyAnActiveDeviceHoldingTheKeyChangesWhatOthersDependOn) {
  enum Who { kPending, kUnlisted, kActiveNoKey, kActiveKey, kOtherAccount };
  const char* who_name[] = {"pending", "unlisted", "active without key", "active with key", "other account"};
  struct Row {
    const char* method;
    const char* path;  // {target} names the account's pending device, {computer} its active one
    const char* body;
    int want[5];
  };
  const Row rows[] = {
      {"POST", "/v1/devices/{target}/approve", R"({"wrapped_key":"AQID"})", {403, 403, 403, 204, 404}},
      {"POST", "/v1/devices/{target}/deny", nullptr, {403, 403, 403, 204, 404}},
      {"POST", "/v1/devices/{computer}/remove", nullptr, {403, 403, 403, 204, 404}},
      {"PUT", "/v1/keys/recovery", nullptr, {403, 403, 403, 204, 204}},  // body made below
      {"PUT", "/v1/address-book", R"({"version":1,"blob":"AQID"})", {403, 403, 403, 200, 409}},
      // The first key of an account that has one is never made again, whoever asks.
      {"PUT", "/v1/keys/device", R"({"wrapped_key":"AQID"})", {409, 409, 409, 409, 409}},
  };
  int n = 0;
  for (const Row& row : rows) {
    for (int who = kPending; who <= kOtherAccount; ++who) {
      const std::string acct = "acct-rule-" + std::to_string(++n), other = acct + "-other";
      const Dev computer = device(acct, "active", std::vector<uint8_t>{1});
      const Dev target = device(acct, "pending");
      server_->book().set_recovery(acct, std::vector<uint8_t>{9, 9});
      server_->book().set_book(acct, 1, {7});
      Dev asker = who == kPending       ? device(acct, "pending")
                  : who == kUnlisted    ? device(acct, "")
                  : who == kActiveNoKey ? device(acct, "active")
                  : who == kActiveKey   ? device(acct, "active", std::vector<uint8_t>{2})
                                        : device(other, "active", std::vector<uint8_t>{3});
      std::string path = row.path;
      if (auto at = path.find("{target}"); at != std::string::npos) path.replace(at, 8, id_of(acct, target));
      if (auto at = path.find("{computer}"); at != std::string::npos) path.replace(at, 10, id_of(acct, computer));
      std::optional<std::string> body;
      if (row.body) body = std::string(row.body);
      if (std::string(row.path) == "/v1/keys/recovery") body = std::string(R"({"wrapped_key":"AQID","check":")") + kBytes + "\"}";
      const std::string before = state_of(acct);
      const Answer a = call(asker, row.method, path, body);
      const int want = row.want[who];
      EXPECT_EQ(a.status, want) << row.method << " " << row.path << " by a " << who_name[who] << " device: " << a.body;
      // A refused first key moves only the asker (it learns that it waits to be let in).
      if (a.status >= 300 && std::string(row.path) != "/v1/keys/device") {
        EXPECT_EQ(state_of(acct), before) << row.path << " by a " << who_name[who] << " device";
      }
      if (a.status == 403) {
        EXPECT_EQ(a.body, R"({"type":"device-pending"})");
      }
      auto book = call(computer, "GET", "/v1/address-book");
      if (want >= 300) {  // the book stays as the person wrote it
        EXPECT_NE(book.body.find("\"version\":1"), std::string::npos) << book.body;
      }
    }
  }
}

// The issue's steps with real password sign-ins: the device is listed from its sign-in on, and a
// device that only knows the password hands nothing on and removes nothing.
TEST_F(Rules, APasswordAloneNeitherApprovesNorReplacesNorRemoves) {
  const std::string email = "ana@example.test", password = "a long passphrase 42";
  auto api = [&](const Dev& d) {
    account::ApiSettings s;
    s.ca_file = (dir_ / "ca.pem").string();
    return account::api_http_client(server_->base_url(), d.identity, "1.0.0", s).value();
  };
  Dev a, b, d;
  auto sign_in = [&](Dev& who) {
    auto tokens = run(stand_in_password_sign_in(api(who), email, password, std::nullopt,
                                                {"pc-" + who.jkt.substr(0, 4), "linux", std::vector<uint8_t>(32, 5)}));
    ASSERT_TRUE(tokens) << tokens.error().kind;
    who.token = std::string(tokens->access_token.view());
  };
  ASSERT_TRUE(run(stand_in_make_account(api(a), email, password, std::nullopt)));
  const std::string acct = server_->account_id(email);
  sign_in(a);
  ASSERT_EQ(server_->book().devices(acct).size(), 1u) << "listed at its sign-in";
  EXPECT_EQ(server_->book().devices(acct)[0].status, "active");  // the account's first device
  EXPECT_EQ(call(a, "PUT", "/v1/keys/device", R"({"wrapped_key":"AQID"})").status, 204);
  const std::string recovery = std::string(R"({"wrapped_key":"AQID","check":")") + kBytes + "\"}";
  EXPECT_EQ(call(a, "PUT", "/v1/keys/recovery", recovery).status, 204);
  EXPECT_EQ(call(a, "PUT", "/v1/address-book", R"({"version":0,"blob":"AQID"})").status, 200);

  sign_in(b);
  sign_in(d);
  ASSERT_EQ(server_->book().devices(acct).size(), 3u) << "both listed as they signed in, before any other call";
  const std::string a_id = id_of(acct, a), b_id = id_of(acct, b);
  // D's first calls, as the issue made them.
  EXPECT_EQ(call(d, "PUT", "/v1/keys/recovery", std::string(R"({"wrapped_key":"BBBB","check":")") + kBytes + "\"}").status, 403);
  EXPECT_EQ(call(d, "POST", "/v1/devices/" + b_id + "/approve", R"({"wrapped_key":"BBBB"})").status, 403);
  EXPECT_NE(call(b, "GET", "/v1/keys").body.find("\"pending\""), std::string::npos);
  EXPECT_EQ(call(b, "POST", "/v1/devices/" + a_id + "/remove").status, 403);
  EXPECT_EQ(call(b, "PUT", "/v1/address-book", R"({"version":1,"blob":"BBBB"})").status, 403);
  EXPECT_EQ(server_->book().recovery(acct)->wrapped_key, (std::vector<uint8_t>{1, 2, 3}));

  // The person's computer lets B in; recovery still opens the book on D.
  EXPECT_EQ(call(a, "POST", "/v1/devices/" + b_id + "/approve", R"({"wrapped_key":"AQID"})").status, 204);
  EXPECT_NE(call(b, "GET", "/v1/keys").body.find("\"active\""), std::string::npos);
  EXPECT_EQ(call(d, "POST", "/v1/keys/recovery/unlock", recovery).status, 204);
  EXPECT_NE(call(d, "GET", "/v1/keys").body.find("\"active\""), std::string::npos);

  // A removed device is signed out: its next call does not put it back on the list.
  EXPECT_EQ(call(a, "POST", "/v1/devices/" + id_of(acct, d) + "/remove").status, 204);
  EXPECT_EQ(call(d, "GET", "/v1/devices").status, 401);
  EXPECT_EQ(id_of(acct, d), "");
}

// A QR sign-in that hands the book on is an approval too: only a device holding the key confirms it.
TEST_F(Rules, OnlyADeviceHoldingTheKeyHandsTheBookOnByQr) {
  const Dev fresh;  // the new computer, before it has a token
  const Answer started = call(fresh, "POST", "/v1/auth/qr",
                              R"({"generation":"generation-of-the-new-one-0001","device":{"name":"n","platform":"linux","wrap_key":")" +
                                  std::string(kBytes) + "\"}}");
  ASSERT_EQ(started.status, 200) << started.body;
  const auto v = json::parse(started.body).value();
  const std::string challenge = v.find("challenge")->as_string(), scan = v.find("scan_token")->as_string();
  auto approve = [&](const Dev& by) {
    const Answer seen = call(by, "POST", "/v1/auth/qr/" + challenge + "/inspect",
                             R"({"scan_token":")" + scan + R"(","scope":"account-book-v1"})");
    EXPECT_EQ(seen.status, 200) << seen.body;
    const std::string preview = json::parse(seen.body).value().find("preview")->as_string();
    return call(by, "POST", "/v1/auth/qr/" + challenge + "/confirm",
                R"({"scan_token":")" + scan + R"(","preview":")" + preview + R"(","book":{"wrapped_key":"AQID"}})");
  };
  const Answer refused = approve(device("acct-qr", "pending"));
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.body, R"({"type":"device-pending"})");
  EXPECT_EQ(server_->qr().state(challenge), "inspected");
  EXPECT_EQ(approve(device("acct-qr", "active", std::vector<uint8_t>{1})).status, 204);
  EXPECT_EQ(server_->qr().state(challenge), "approved");
}

// The last active device goes only at its own request that says so; nobody else can take it.
TEST_F(Rules, TheLastActiveDeviceStaysUnlessItSaysSo) {
  const Dev a = device("acct-last", "active", std::vector<uint8_t>{1});
  const Dev b = device("acct-last", "pending");
  const std::string path = "/v1/devices/" + id_of("acct-last", a) + "/remove";
  EXPECT_EQ(call(b, "POST", path).status, 403);
  EXPECT_EQ(call(a, "POST", path).status, 409);
  EXPECT_EQ(call(a, "POST", path, R"({"last_active":false})").status, 409);
  ASSERT_FALSE(id_of("acct-last", a).empty());
  EXPECT_EQ(call(a, "POST", path, R"({"last_active":true})").status, 204);
  EXPECT_TRUE(id_of("acct-last", a).empty());
  EXPECT_EQ(call(a, "GET", "/v1/keys").status, 401);
}

// Wrong help codes are limited per device, per account and per address; a right code is refused too
// while the limit holds, and the window's end lets the device try again.
TEST_F(Rules, HelpCodesCannotBeGuessed) {
  const auto offer = server_->assistance().offer({}, {});
  auto inspect = [&](const Dev& d, const std::string& code) {
    return call(d, "POST", "/v1/assistance/inspect",
                R"({"code":")" + code + R"(","viewer_key":")" + std::string(64, 'a') + "\"}");
  };
  auto wrong = [&](int i) {
    std::string c = "0" + std::to_string(10000000 + i);
    return c == offer.code ? std::string("099999999") : c;
  };
  const Dev guesser = device("acct-guess", "active");
  int refused_at = -1;
  for (int i = 0; i < 40 && refused_at < 0; ++i) {
    const Answer a = inspect(guesser, wrong(i));
    if (a.status == 429) refused_at = i;
    else EXPECT_EQ(a.status, 404) << a.body;
  }
  EXPECT_EQ(refused_at, 10) << "wrong inspections before the device was refused";
  const Answer limited = inspect(guesser, offer.code);
  EXPECT_EQ(limited.status, 429);
  EXPECT_NE(limited.body.find(R"("type":"rate-limited")"), std::string::npos) << limited.body;
  EXPECT_NE(limited.body.find(R"("retry_after":)"), std::string::npos) << limited.body;
  EXPECT_FALSE(limited.retry_after.empty());
  // Another device of the same account is held by the account's count.
  EXPECT_EQ(inspect(device("acct-guess", "active"), wrong(50)).status, 429);
  // Other accounts from the same address: 10 + 10 + 10 wrong tries fill the address's 30.
  EXPECT_EQ(inspect(device("acct-other-1", "active"), offer.code).status, 200) << "a right code is not counted";
  for (int k = 0; k < 2; ++k) {
    const Dev other = device("acct-more-" + std::to_string(k), "active");
    for (int i = 0; i < 10; ++i) EXPECT_EQ(inspect(other, wrong(100 + 10 * k + i)).status, 404) << k << " " << i;
  }
  EXPECT_EQ(inspect(device("acct-fresh", "active"), offer.code).status, 429) << "the address's share is used up";
  // The wait named is at most the window's 10 minutes.
  const auto wait = json::parse(limited.body).value().find("retry_after")->as_u64();
  EXPECT_GT(wait, 0u);
  EXPECT_LE(wait, 600u);
}

// Streams are bounded per device (a new one replaces the oldest) and per account, and short requests
// are answered whatever the streams hold.
TEST_F(Rules, StreamsAreCappedAndShortRequestsStillAnswered) {
  auto holder = http::HttpClient::create({.user_agent = "t", .ca_file = (dir_ / "ca.pem").string()});
  ASSERT_TRUE(holder);
  asio::io_context io;
  auto work = asio::make_work_guard(io);
  std::mutex m;
  std::map<std::string, std::vector<int>> statuses;  // by device
  std::vector<std::shared_ptr<http::HttpReply>> open;
  auto stream = [&](const Dev& d) {
    asio::co_spawn(io, [&, req = request(d, "GET", "/v1/address-book/events", std::nullopt), jkt = d.jkt]() mutable
                           -> asio::awaitable<void> {
      auto r = co_await holder->send(std::move(req));
      std::lock_guard lk(m);
      statuses[jkt].push_back(r ? r->status() : -1);
      if (r) open.push_back(std::make_shared<http::HttpReply>(std::move(*r)));
    }, asio::detached);
  };
  std::thread t([&] { io.run(); });
  auto answered = [&](size_t n) {
    for (int i = 0; i < 2000; ++i) {
      {
        std::lock_guard lk(m);
        size_t got = 0;
        for (const auto& [_, s] : statuses) got += s.size();
        if (got >= n) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  };
  auto count = [&](int status) {
    std::lock_guard lk(m);
    int c = 0;
    for (const auto& [_, s] : statuses) c += static_cast<int>(std::count(s.begin(), s.end(), status));
    return c;
  };
  // One device, six streams: all open, the oldest two ended, four held.
  const Dev one = device("acct-streams", "active");
  for (int i = 0; i < 6; ++i) stream(one);
  ASSERT_TRUE(answered(6));
  EXPECT_EQ(count(200), 6);
  bool four = false;
  for (int i = 0; i < 500 && !four; ++i) {
    four = server_->events().open() == 4;
    if (!four) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(four) << server_->events().open() << " streams open for one device";
  // Three more devices of the account fill its 16; a fifth device is refused.
  std::vector<Dev> more;
  for (int k = 0; k < 4; ++k) more.push_back(device("acct-streams", "active"));
  for (int k = 0; k < 3; ++k)
    for (int i = 0; i < 4; ++i) stream(more[static_cast<size_t>(k)]);
  ASSERT_TRUE(answered(18));
  stream(more[3]);
  ASSERT_TRUE(answered(19));
  EXPECT_EQ(count(429), 1);
  {
    std::lock_guard lk(m);
    EXPECT_EQ(statuses[more[3].jkt], std::vector<int>{429});
  }
  // Another account's short request is answered.
  const Dev elsewhere = device("acct-elsewhere", "active", std::vector<uint8_t>{1});
  EXPECT_EQ(call(elsewhere, "GET", "/v1/devices").status, 200);
  server_->stop();
  work.reset();
  {
    std::lock_guard lk(m);
    open.clear();
  }
  t.join();
}

// Workers held by streams do not count against the pool's ceiling: a short job still gets one.
TEST(WorkerPoolHolds, AShortJobRunsWhileStreamsHoldEveryCountedWorker) {
  WorkerPool pool(1, 2, std::chrono::seconds(30));
  std::mutex m;
  std::condition_variable cv;
  bool release = false;
  std::atomic<int> holding{0};
  for (int i = 0; i < 2; ++i)
    pool.enqueue([&] {
      auto hold = WorkerPool::hold_this_worker();
      ++holding;
      std::unique_lock lk(m);
      cv.wait(lk, [&] { return release; });
    });
  for (int i = 0; i < 500 && holding < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(holding.load(), 2);
  std::atomic<bool> ran{false};
  pool.enqueue([&] { ran = true; });
  for (int i = 0; i < 500 && !ran; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(ran) << "the short job found no worker";
  {
    std::lock_guard lk(m);
    release = true;
  }
  cv.notify_all();
  pool.shutdown();
}

}  // namespace
}  // namespace quil::account_server
