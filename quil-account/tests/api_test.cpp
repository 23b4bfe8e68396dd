// The account API against the stand-in over HTTPS (a fresh test CA per run), and against a raw loopback
// listener where the exact request bytes matter.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <future>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <gtest/gtest.h>

#include "client_fixture.h"
#include "quil/account/api.h"
#include "quil/account/dpop.h"
#include "quil/account_server/extras.h"
#include "quil/account_server/server.h"
#include "quil/records/account/tokens.h"

namespace quil::account {
namespace {

namespace as = quil::account_server;

using test::run;

const auto me_reader = [](std::string_view s) { return me_from_json(s); };
const auto tokens_reader = [](std::string_view s) { return tokens_from_json(s); };

class ApiTest : public ::testing::Test {
protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("quil-api-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    auto s = as::AccountServer::start({.ca_file = dir_ / "ca.pem"});
    ASSERT_TRUE(s) << s.error();
    server_ = std::move(*s);
    identity_ = std::make_shared<DeviceIdentity>(device_new_identity());
    api_ = make(server_->base_url());
  }
  void TearDown() override {
    api_.reset();  // closes kept-alive connections, which the server would otherwise wait out
    server_.reset();
    std::filesystem::remove_all(dir_);
  }
  AccountApi make(std::string base, std::shared_ptr<const DeviceIdentity> id = nullptr, ApiSettings s = {}) {
    s.ca_file = (dir_ / "ca.pem").string();
    s.request_timeout = std::min(s.request_timeout, std::chrono::milliseconds(5000));
    auto api = api_http_client(base, id ? id : identity_, "1.0.59", s);
    EXPECT_TRUE(api);
    return std::move(*api);
  }
  std::string token() { return server_->mint(device_jwk_thumbprint(*identity_)).access_token; }

  std::filesystem::path dir_;
  std::unique_ptr<as::AccountServer> server_;
  std::shared_ptr<const DeviceIdentity> identity_;
  std::optional<AccountApi> api_;
};

TEST(AccountApiText, UserAgentAndPathValues) {
  EXPECT_EQ(api_user_agent("1.0.59"), "Quilmar/1.0.59 (windows; x86_64)");
  EXPECT_EQ(api_path_value("AZaz09-._~"), "AZaz09-._~");
  EXPECT_EQ(api_path_value("a/b?c#d e%"), "a%2Fb%3Fc%23d%20e%25");
  EXPECT_EQ(api_path_value("\xc3\xa9"), "%C3%A9");
}

TEST(AccountApiText, ClientsCarryTheirOwnLimits) {
  auto id = std::make_shared<DeviceIdentity>(device_new_identity());
  auto api = api_http_client("https://a.test//", id, "2.0").value();
  EXPECT_EQ(api.base, "https://a.test");
  EXPECT_EQ(api_http_client("///", id, "2.0").value().base, "");
  const auto& rq = api.requests.settings();
  const auto& st = api.streams.settings();
  EXPECT_EQ(rq.user_agent, "Quilmar/2.0 (windows; x86_64)");
  EXPECT_EQ(rq.total_timeout, std::chrono::milliseconds(20'000));
  EXPECT_EQ(rq.connect_timeout, std::nullopt);
  EXPECT_EQ(rq.keepalive_idle, std::chrono::seconds(15));
  EXPECT_EQ(st.total_timeout, std::nullopt);  // the event stream runs as long as it lasts
  EXPECT_EQ(st.connect_timeout, std::chrono::milliseconds(10'000));
  EXPECT_EQ(st.head_timeout, std::chrono::milliseconds(20'000));  // the opening, like an ordinary request
  EXPECT_EQ(rq.head_timeout, std::nullopt);
  EXPECT_EQ(st.keepalive_idle, std::chrono::seconds(30));
  for (const auto* s : {&rq, &st}) {
    EXPECT_EQ(s->keepalive_interval, std::chrono::seconds(15));
    EXPECT_EQ(s->keepalive_probes, 3);
    EXPECT_EQ(s->max_idle, std::chrono::seconds(90));
  }
}

TEST(AccountApiText, FrontEndForm) {
  struct Case {
    AccountError e;
    const char* json;
  } cases[] = {
      {account_error_from_kind("network"), R"({"error":"network","ok":false})"},
      {{"conflict", std::nullopt, 7, std::nullopt}, R"({"error":"conflict","ok":false,"version":7})"},
      {{"conflict", std::nullopt, -1, std::nullopt}, R"({"error":"conflict","ok":false,"version":-1})"},
      {{"rate-limited", 30, std::nullopt, std::nullopt}, R"({"error":"rate-limited","ok":false,"retryAfterS":30})"},
      {{"device-pending", std::nullopt, std::nullopt, "pc"}, R"({"device":"pc","error":"device-pending","ok":false})"},
  };
  for (const auto& c : cases) EXPECT_EQ(json::to_text(account_error_to_json(c.e)), c.json) << c.e.kind;
}

TEST_F(ApiTest, StatusesAndProblemBodies) {
  const std::string problem = R"({"type":"conflict","current_version":7,"extra":[1,{"a":2}]})";
  struct Case {
    int status;
    std::string body;
    AccountError want;  // kind "ok" for success
  } cases[] = {
      {200, "", account_error_from_kind("ok")},
      {201, "{}", account_error_from_kind("ok")},
      {204, "", account_error_from_kind("ok")},
      {299, "", account_error_from_kind("ok")},
      {300, problem, {"conflict", std::nullopt, 7, std::nullopt}},
      {302, "", account_error_from_kind("network")},  // never followed
      {500, problem, account_error_from_kind("network")},
      {503, problem, account_error_from_kind("network")},
      {599, problem, account_error_from_kind("network")},
      {499, problem, {"conflict", std::nullopt, 7, std::nullopt}},
      {409, problem, {"conflict", std::nullopt, 7, std::nullopt}},
      {404, R"({"type":"not-found"})", account_error_from_kind("not-found")},
      {404, "<html>nope</html>", account_error_from_kind("unsupported")},
      {404, R"({"title":"no type"})", account_error_from_kind("unsupported")},
      {404, R"({"type":"a"} {"type":"b"})", account_error_from_kind("unsupported")},
      {400, "<html>nope</html>", account_error_from_kind("network")},
      {400, "", account_error_from_kind("network")},
      {401, R"({"type":"unauthorized"})", account_error_from_kind("unauthorized")},
      {429, R"({"type":"rate-limited","retry_after":30,"device":null})", {"rate-limited", 30, std::nullopt, std::nullopt}},
  };
  for (const auto& c : cases) {
    server_->set_fault("/v1/x", {.status = c.status, .body = c.body});
    auto r = run(api_send_expect_empty(*api_, "GET", "/v1/x", std::nullopt, std::nullopt));
    if (c.want.kind == "ok") EXPECT_TRUE(r) << c.status << " " << r.error().kind;
    else if (r) ADD_FAILURE() << c.status << " succeeded";
    else EXPECT_EQ(r.error(), c.want) << c.status << " " << c.body;
  }
}

TEST_F(ApiTest, AuthorisedGetOfMeAndDecoding) {
  auto me = run(api_get_json(*api_, "GET", "/v1/me", std::nullopt, token(), me_reader));
  ASSERT_TRUE(me) << me.error().kind << " " << server_->last_refusal();
  EXPECT_EQ(me->id, "acct-1");
  // Without a token the server refuses; no second attempt is made.
  auto none = run(api_get_json(*api_, "GET", "/v1/me", std::nullopt, std::nullopt, me_reader));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().kind, "unauthorized");
  EXPECT_EQ(server_->count("/v1/me"), 2u);
  // A 2xx body that is empty or not the record is "network".
  for (int status : {200, 204}) {
    server_->set_fault("/v1/me", {.status = status, .body = ""});
    auto r = run(api_get_json(*api_, "GET", "/v1/me", std::nullopt, token(), me_reader));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, "network");
  }
}

TEST_F(ApiTest, RefreshRotatesAndLogoutEnds) {
  auto minted = server_->mint(device_jwk_thumbprint(*identity_));
  json::Value body;
  body.set("refresh_token", minted.refresh_token);
  auto t = run(api_post_json_2(*api_, "/v1/auth/refresh", body, tokens_reader));
  ASSERT_TRUE(t) << t.error().kind << " " << server_->last_refusal();
  // The spent refresh token is refused the second time.
  auto again = run(api_post_json_2(*api_, "/v1/auth/refresh", body, tokens_reader));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind, "unauthorized");
  const std::string access(reinterpret_cast<const char*>(t->access_token.data()), t->access_token.size());
  EXPECT_TRUE(run(api_send_expect_empty(*api_, "POST", "/v1/auth/logout", std::nullopt, access)));
  auto after = run(api_send(*api_, "GET", "/v1/me", std::nullopt, access));
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().kind, "unauthorized");
}

TEST_F(ApiTest, ProofsTheServerRefuses) {
  const std::string tok = token();
  const std::string url = server_->base_url() + "/v1/me";
  auto client = http::HttpClient::create({.user_agent = "t", .ca_file = (dir_ / "ca.pem").string()}).value();
  auto send_with = [&](std::string proof, std::string auth) {
    auto reply = run(client.send({.method = "GET", .url = url, .headers = {{"DPoP", proof}, {"Authorization", auth}}}));
    return reply ? reply->status() : -1;
  };
  const std::string good = device_dpop_proof(*identity_, "GET", url, tok);
  EXPECT_EQ(send_with(good, "DPoP " + tok), 200);
  EXPECT_EQ(send_with(good, "DPoP " + tok), 401);
  EXPECT_EQ(server_->last_refusal(), "jti");

  std::string tampered = device_dpop_proof(*identity_, "GET", url, tok);
  tampered[tampered.size() - 5] = tampered[tampered.size() - 5] == 'A' ? 'B' : 'A';
  EXPECT_EQ(send_with(tampered, "DPoP " + tok), 401);
  EXPECT_EQ(server_->last_refusal(), "signature");

  EXPECT_EQ(send_with(device_dpop_proof(*identity_, "GET", server_->base_url() + "/v1/devices", tok), "DPoP " + tok), 401);
  EXPECT_EQ(server_->last_refusal(), "htu");
  EXPECT_EQ(send_with(device_dpop_proof(*identity_, "POST", url, tok), "DPoP " + tok), 401);
  EXPECT_EQ(server_->last_refusal(), "htm");
  EXPECT_EQ(send_with(device_dpop_proof(*identity_, "GET", url, "other"), "DPoP " + tok), 401);
  EXPECT_EQ(server_->last_refusal(), "ath");

  // Another device's proof with this device's token.
  DeviceIdentity other = device_new_identity();
  EXPECT_EQ(send_with(device_dpop_proof(other, "GET", url, tok), "DPoP " + tok), 401);
  EXPECT_EQ(server_->last_refusal(), "bound key");

  // A proof out of the server's clock window.
  server_->set_clock_offset(120);
  EXPECT_EQ(send_with(device_dpop_proof(*identity_, "GET", url, tok), "DPoP " + tok), 401);
  EXPECT_EQ(server_->last_refusal(), "iat");
}

TEST_F(ApiTest, TransportFailuresAreNetwork) {
  const auto count_before = server_->count("/v1/me");
  // A token holding a line break never reaches the wire.
  for (const std::string& bad : std::vector<std::string>{"a\r\nX-Injected: 1", std::string("a\0b", 3), "a\nb"}) {
    auto r = run(api_send(*api_, "GET", "/v1/me", std::nullopt, bad));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, "network");
  }
  EXPECT_EQ(server_->count("/v1/me"), count_before);

  // Plain http leaves only to loopback; an address of nothing but "/" is empty.
  for (std::string base : {"http://192.0.2.1:9", "///", "not a url"}) {
    AccountApi api = make(base);
    auto r = run(api_send(api, "GET", "/v1/me", std::nullopt, std::nullopt));
    ASSERT_FALSE(r) << base;
    EXPECT_EQ(r.error().kind, "network") << base;
  }
  // A CA the client was not told to trust.
  auto strange = api_http_client(server_->base_url(), identity_, "1", {.ca_file = "/dev/null"});
  ASSERT_TRUE(strange);
  auto r = run(api_send(*strange, "GET", "/v1/x", std::nullopt, std::nullopt));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, "network");
}

TEST_F(ApiTest, CertificatesTheClientMustRefuse) {
  // Both servers below present a chain the client can build; each is wrong in one way only.
  auto refused = [&](const as::AccountServer& server, const std::filesystem::path& ca) {
    ApiSettings s;
    s.ca_file = ca.string();
    auto trusting = api_http_client(server.base_url(), identity_, "1", s);
    EXPECT_TRUE(trusting);
    auto r = run(api_send(*trusting, "GET", "/v1/me", std::nullopt, std::nullopt));
    return !r && r.error().kind == "network";
  };
  // A server of another CA: a sound certificate for 127.0.0.1, signed by a CA the client does not trust.
  auto other = as::AccountServer::start({.ca_file = dir_ / "other-ca.pem"});
  ASSERT_TRUE(other) << other.error();
  EXPECT_TRUE(refused(**other, dir_ / "ca.pem"));
  EXPECT_FALSE(refused(**other, dir_ / "other-ca.pem"));  // the same server with its own CA: answered
  EXPECT_EQ((*other)->count("/v1/me"), 1u);
  // A certificate of the trusted CA, for another host name than the one the client asked for.
  auto misnamed = as::AccountServer::start({.ca_file = dir_ / "misnamed-ca.pem",
                                            .certificate_names = "DNS:accounts.elsewhere.test"});
  ASSERT_TRUE(misnamed) << misnamed.error();
  EXPECT_TRUE(refused(**misnamed, dir_ / "misnamed-ca.pem"));
  EXPECT_EQ((*misnamed)->count("/v1/me"), 0u);
}

TEST_F(ApiTest, BodiesWholeCappedAndCut) {
  const std::string big = "\"" + std::string(6 << 20, 'b') + "\"";
  server_->set_fault("/v1/big", {.status = 200, .body = big});
  auto whole = run(api_get_json(*api_, "GET", "/v1/big", std::nullopt, std::nullopt,
                                [](std::string_view s) { return tl::expected<size_t, int>(s.size()); }));
  ASSERT_TRUE(whole);
  EXPECT_EQ(*whole, big.size());

  AccountApi capped = make(server_->base_url(), nullptr, {.max_body = 1 << 20});
  auto over = run(api_get_json(capped, "GET", "/v1/big", std::nullopt, std::nullopt,
                               [](std::string_view s) { return tl::expected<size_t, int>(s.size()); }));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().kind, "network");

  server_->set_fault("/v1/cut", {.status = 200, .body = R"({"id":"a","email":"e","name":"n","initials":"i","address_book":"x"})", .close_mid_body = true});
  auto cut = run(api_get_json(*api_, "GET", "/v1/cut", std::nullopt, std::nullopt, me_reader));
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().kind, "network");
  server_->set_fault("/v1/cut", {.status = 404, .body = R"({"type":"not-found","device":"padding-padding"})", .close_mid_body = true});
  auto cut404 = run(api_send(*api_, "GET", "/v1/cut", std::nullopt, std::nullopt));
  ASSERT_FALSE(cut404);
  EXPECT_EQ(cut404.error().kind, "unsupported");
}

TEST_F(ApiTest, SilentServerHitsTheShortenedLimit) {
  server_->set_fault("/v1/silent", {.no_answer = true});
  AccountApi api = make(server_->base_url(), nullptr, {.request_timeout = std::chrono::milliseconds(300)});
  auto r = run(api_send(api, "GET", "/v1/silent", std::nullopt, std::nullopt));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, "network");
}

TEST_F(ApiTest, AStreamWhoseOpeningIsNeverAnsweredEndsAtItsOwnLimit) {
  // The server takes the request and never answers: the opening gives up at its limit, and the next
  // opening, once the server answers again, is a stream like any other.
  const std::string path = "/v1/address-book/events";
  server_->set_fault(path, {.no_answer = true});
  AccountApi api = make(server_->base_url(), nullptr, {.stream_open_timeout = std::chrono::milliseconds(300)});
  auto r = run(api_stream_request(api, path, token()));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, "network");

  server_->clear_faults();
  auto again = run(api_stream_request(api, path, token()));
  ASSERT_TRUE(again) << again.error().kind;
  // Once open, the stream outlives the opening's limit: a quiet stream is the reader's to judge.
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  ASSERT_TRUE(server_->events().wait_opened(1, std::chrono::seconds(10)));
  server_->events().push("event: live\n\n");
  auto piece = run(again->read_some());
  ASSERT_TRUE(piece) << piece.error().what;
  ASSERT_TRUE(*piece);
  EXPECT_EQ(**piece, "event: live\n\n");
}

// A one-shot plain HTTP listener on loopback that keeps the request head as it arrived.
class RawListener {
public:
  RawListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 1);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      int c = ::accept(fd_, nullptr, nullptr);
      std::string got;
      char buf[4096];
      while (got.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        got.append(buf, static_cast<size_t>(n));
      }
      const char reply[] = "HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n";
      (void)!::write(c, reply, sizeof reply - 1);
      ::close(c);
      head_.set_value(got);
    });
  }
  ~RawListener() {
    thread_.join();
    ::close(fd_);
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::string head() { return head_.get_future().get(); }

private:
  int fd_;
  uint16_t port_;
  std::thread thread_;
  std::promise<std::string> head_;
};

// The names of the head's header fields, lower-cased, in order.
std::vector<std::string> names(const std::string& head) {
  std::vector<std::string> out;
  size_t at = head.find("\r\n") + 2;
  for (size_t end; (end = head.find("\r\n", at)) != std::string::npos && end > at; at = end + 2) {
    std::string n = head.substr(at, head.find(':', at) - at);
    for (char& ch : n) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    out.push_back(n);
  }
  return out;
}

TEST(AccountApiWire, HeadersAndTheirOrder) {
  auto id = std::make_shared<DeviceIdentity>(device_new_identity());
  {
    RawListener l;
    auto api = api_http_client(l.base() + "//", id, "1.0.59").value();
    ASSERT_TRUE(run(api_send_expect_empty(api, "PUT", "/v1/keys/device", R"({"wrapped_key":""})", "")));
    const std::string head = l.head();
    EXPECT_TRUE(head.starts_with("PUT /v1/keys/device HTTP/1.1\r\n")) << head;
    auto n = names(head);
    auto pos = [&](const char* k) { return std::find(n.begin(), n.end(), k) - n.begin(); };
    EXPECT_LT(pos("dpop"), pos("authorization"));
    EXPECT_LT(pos("authorization"), pos("content-type"));
    EXPECT_NE(head.find("User-Agent: Quilmar/1.0.59 (windows; x86_64)\r\n"), std::string::npos);
    EXPECT_NE(head.find("accept: */*\r\n"), std::string::npos);
    EXPECT_NE(head.find("Authorization: DPoP"), std::string::npos);  // an empty token is still a token
    EXPECT_EQ(pos("accept-encoding"), static_cast<long>(n.size()));
    EXPECT_EQ(pos("expect"), static_cast<long>(n.size()));
  }
  {
    RawListener l;
    auto api = api_http_client(l.base(), id, "1").value();
    auto r = run(api_post_json(api, "/v1/auth/qr", "{}", [](std::string_view s) {
      return s.empty() ? tl::expected<int, int>(tl::unexpect, 0) : tl::expected<int, int>(1);
    }));
    EXPECT_FALSE(r);  // a 204 has no record
    auto n = names(l.head());
    EXPECT_EQ(std::count(n.begin(), n.end(), "authorization"), 0);
    EXPECT_EQ(std::count(n.begin(), n.end(), "dpop"), 1);
  }
  {
    RawListener l;
    auto api = api_http_client(l.base(), id, "1").value();
    EXPECT_TRUE(run(api_stream_request(api, "/v1/address-book/events", "tok")));
    const std::string head = l.head();
    EXPECT_TRUE(head.starts_with("GET /v1/address-book/events HTTP/1.1\r\n"));
    auto n = names(head);
    auto pos = [&](const char* k) { return std::find(n.begin(), n.end(), k) - n.begin(); };
    EXPECT_LT(pos("dpop"), pos("authorization"));
    EXPECT_NE(head.find("Accept: text/event-stream\r\n"), std::string::npos);
  }
}

}  // namespace
}  // namespace quil::account
