// Computer pictures, presence and live sessions against the stand-in over HTTPS; presence also
// against the rendezvous stand-in on loopback, which checks the ticket.
#include <sodium.h>

#include <filesystem>
#include <fstream>

#include "account_desks.h"
#include "quil/account/book.h"
#include "quil/account/book_calls.h"
#include "quil/account_server/picture_desk.h"
#include "quil/base/base64.h"
#include "quil/base/clock.h"
#include "quil/desktop/account/picture_commands.h"
#include "quil/desktop/engine/presence.h"
#include "quil/platform/net.h"
#include "quil/rendezvous/udp_server.h"

namespace quil::desktop {
namespace {

using namespace quil::desktop::test;
namespace fs = std::filesystem;

std::vector<uint8_t> jpeg_of(size_t n, uint8_t fill = 0x5a) {
  std::vector<uint8_t> b(n, fill);
  if (n >= 2) b[0] = 0xff, b[1] = 0xd8;
  return b;
}

class Pictures : public BookCommands {
protected:
  void SetUp() override {
    BookCommands::SetUp();
    cache_ = fs::temp_directory_path() / ("quil-pictures-" + std::to_string(::getpid()) + "-" +
                                          ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(cache_);
  }
  void TearDown() override {
    fs::remove_all(cache_);
    BookCommands::TearDown();
  }
  std::unique_ptr<Desk> cached_desk() {
    auto d = set_up_desk();
    account::client_set_cache_dir(*d->client(), cache_);
    return d;
  }
  std::vector<fs::path> cached() const {
    std::vector<fs::path> out;
    std::error_code ec;
    for (fs::directory_iterator it(cache_ / "pictures", ec), end; !ec && it != end; it.increment(ec))
      out.push_back(it->path().filename());
    return out;
  }
  std::string slot_path(Desk& d, std::string_view id) {
    return account::pictures_slot_name(account::pictures_slot_digest(d.book_key().span(), id));
  }
  fs::path cache_;
};

TEST_F(Pictures, PutThenGetFromTheCacheWithoutARequest) {
  auto d = cached_desk();
  const std::string owner = d->owner();
  const auto jpeg = jpeg_of(1200);
  auto put = run(book_picture_put(*d->account, owner, "pc-1", base64_encode(jpeg)));
  ASSERT_TRUE(put && put->find("hash")) << text(put);
  const std::string hash = put->find("hash")->as_string();
  EXPECT_EQ(hash, account::pictures_content_hash(jpeg));
  ASSERT_EQ(cached().size(), 1u);

  const std::string path = slot_path(*d, "pc-1");
  const std::string want = R"({"jpeg":")" + base64_encode(jpeg) + R"(","ok":true})";
  const uint64_t gets = server_->count(path);
  EXPECT_EQ(text(run(book_picture_get(*d->account, owner, "pc-1", hash))), want);
  EXPECT_EQ(server_->count(path), gets);  // the cache answered

  // Without the file it is fetched, checked and cached again.
  fs::remove_all(cache_ / "pictures");
  EXPECT_EQ(text(run(book_picture_get(*d->account, owner, "pc-1", hash))), want);
  EXPECT_EQ(server_->count(path), gets + 1);
  EXPECT_EQ(cached().size(), 1u);

  // The same picture again: the same hash, a new seal; one file for the slot. A new picture replaces it.
  const auto first_blob = server_->pictures().picture(account_id_, account::pictures_slot_digest(d->book_key().span(), "pc-1"));
  auto again = run(book_picture_put(*d->account, owner, "pc-1", base64_encode(jpeg)));
  EXPECT_EQ(again->find("hash")->as_string(), hash);
  EXPECT_NE(server_->pictures().picture(account_id_, account::pictures_slot_digest(d->book_key().span(), "pc-1")), first_blob);
  auto other = run(book_picture_put(*d->account, owner, "pc-1", base64_encode(jpeg_of(900, 1))));
  ASSERT_EQ(cached().size(), 1u);
  EXPECT_NE(cached()[0].string().find(other->find("hash")->as_string()), std::string::npos);
}

TEST_F(Pictures, WhatAnswersNoPicture) {
  auto d = cached_desk();
  const std::string owner = d->owner();
  const std::string null_picture = R"({"jpeg":null,"ok":true})";
  const std::string h(32, '0');
  // Nothing in the slot.
  EXPECT_EQ(text(run(book_picture_get(*d->account, owner, "pc-1", h))), null_picture);

  // The book names a newer picture than the server holds: null, and the slot's cached file goes.
  auto put = run(book_picture_put(*d->account, owner, "pc-1", base64_encode(jpeg_of(100))));
  ASSERT_TRUE(put);
  ASSERT_EQ(cached().size(), 1u);
  EXPECT_EQ(text(run(book_picture_get(*d->account, owner, "pc-1", h))), null_picture);
  EXPECT_TRUE(cached().empty());

  // A blob sealed for another computer's slot, or for another account, does not open.
  const auto jpeg = jpeg_of(100, 9);
  const auto key = d->book_key();
  const std::string slot = account::pictures_slot_digest(key.span(), "pc-2");
  const std::string hash = account::pictures_content_hash(jpeg);
  for (const auto& blob : {account::pictures_seal(key.span(), account_id_, account::pictures_slot_digest(key.span(), "pc-3"), jpeg),
                           account::pictures_seal(key.span(), "another-account", slot, jpeg)}) {
    server_->pictures().set_picture(account_id_, slot, blob);
    EXPECT_EQ(text(run(book_picture_get(*d->account, owner, "pc-2", hash))), null_picture);
  }
  EXPECT_TRUE(cached().empty());

  // A server without picture routes: 404 without a problem record.
  server_->set_fault(slot_path(*d, "pc-4"), {.status = 404, .body = ""});
  EXPECT_EQ(text(run(book_picture_get(*d->account, owner, "pc-4", h))), R"({"error":"unsupported","ok":false})");
}

TEST_F(Pictures, OnlyAContentHashNamesAFile) {
  auto d = cached_desk();
  const std::string owner = d->owner();
  // A cached file named like a neighbour the hash could reach.
  fs::create_directories(cache_ / "pictures");
  std::ofstream(cache_ / "secret.bin") << "x";
  const uint64_t before = server_->count(slot_path(*d, "pc-1"));
  for (std::string bad : {std::string("../../secret"), std::string(32, 'A'), std::string(31, 'a'), std::string(33, 'a'),
                          std::string("")})
    EXPECT_EQ(text(run(book_picture_get(*d->account, owner, "pc-1", bad))), R"({"error":"bad-request","ok":false})")
        << bad;
  EXPECT_EQ(server_->count(slot_path(*d, "pc-1")), before);
  EXPECT_TRUE(fs::exists(cache_ / "secret.bin"));
}

TEST_F(Pictures, PutLimitsAndDelete) {
  auto d = cached_desk();
  const std::string owner = d->owner();
  struct Case {
    std::string jpeg;
    std::string want;
  };
  const std::string too_large = R"({"error":"too-large","ok":false})";
  for (const Case& c : std::vector<Case>{{"", too_large},
                                         {"abc", R"({"error":"bad-request","ok":false})"},
                                         {base64_encode(jpeg_of(64'001)), too_large}})
    EXPECT_EQ(text(run(book_picture_put(*d->account, owner, "pc-1", c.jpeg))), c.want) << c.jpeg.size();
  // Refused before the account is looked at.
  EXPECT_EQ(text(run(book_picture_put(*d->account, "stale", "pc-1", "abc"))), R"({"error":"bad-request","ok":false})");
  auto max = run(book_picture_put(*d->account, owner, "pc-1", base64_encode(jpeg_of(64'000))));
  ASSERT_TRUE(max && max->find("hash")) << text(max);
  EXPECT_EQ(cached().size(), 1u);

  // A refused delete keeps the cached copy; a done one removes it and the server's.
  server_->set_fault(slot_path(*d, "pc-1"), {.status = 503, .body = "", .once = true});
  EXPECT_EQ(text(run(book_picture_delete(*d->account, owner, "pc-1"))), R"({"error":"network","ok":false})");
  EXPECT_EQ(cached().size(), 1u);
  EXPECT_EQ(text(run(book_picture_delete(*d->account, owner, "pc-1"))), R"({"ok":true})");
  EXPECT_TRUE(cached().empty());
  EXPECT_FALSE(server_->pictures().picture(account_id_, account::pictures_slot_digest(d->book_key().span(), "pc-1")));

  // The server's own refusal passes through; without a cache folder all still works.
  server_->pictures().set_limit(0);
  EXPECT_EQ(text(run(book_picture_put(*d->account, owner, "pc-9", base64_encode(jpeg_of(10))))),
            R"({"error":"too-many","ok":false})");
  account::client_set_cache_dir(*d->client(), "");
  server_->pictures().set_limit(10);
  EXPECT_TRUE(run(book_picture_put(*d->account, owner, "pc-9", base64_encode(jpeg_of(10))))->find("hash"));
}

// ---- presence

class Presence : public BookCommands {
protected:
  // An ask that records the tickets it was given and answers from a script.
  struct Script {
    std::vector<std::vector<uint8_t>> tickets;
    std::vector<tl::expected<std::vector<PresenceSeen>, std::string>> answers;
  };
  static PresenceAsk scripted(std::shared_ptr<Script> s) {
    return [s](std::vector<uint8_t> t) -> asio::awaitable<tl::expected<std::vector<PresenceSeen>, std::string>> {
      s->tickets.push_back(t);
      auto a = s->answers.front();
      s->answers.erase(s->answers.begin());
      co_return a;
    };
  }
  void queue_tickets(std::initializer_list<std::string_view> raw, uint64_t life) {
    std::vector<std::vector<uint8_t>> tickets;
    for (std::string_view t : raw) tickets.push_back(bytes(t));
    server_->pictures().queue_tickets(std::move(tickets), life);
  }
  static std::vector<uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }
};

TEST_F(Presence, NothingToAskSendsNothing) {
  auto d = signed_in_desk();
  auto s = std::make_shared<Script>();
  EXPECT_EQ(text(run(presence_query(*d->account, {}, scripted(s)))), R"({"items":[],"ok":true})");
  EXPECT_EQ(server_->count("/v1/network/presence"), 0u);
  EXPECT_TRUE(s->tickets.empty());
}

TEST_F(Presence, ItemsTicketReuseAndOneRenewalOnDenied) {
  quil::TestClock clock(1'000'000'000, quil::system_wall_us());
  quil::ScopedClock scoped(clock);
  auto d = signed_in_desk();
  queue_tickets({"first", "second", "third", "fourth"}, 120);
  auto s = std::make_shared<Script>();
  s->answers.push_back(std::vector<PresenceSeen>{{true, 65}, {true, std::nullopt}, {false, 7}});
  EXPECT_EQ(text(run(presence_query(*d->account, {"a", "b", "c"}, scripted(s)))),
            R"({"items":[{"id":"a","online":true,"rtt_ms":65},{"id":"b","online":true,"rtt_ms":null},)"
            R"({"id":"c","online":false,"rtt_ms":null}],"ok":true})");
  // 61 s of life left: reused without a request; 59 s left: a new ticket first.
  clock.set_mono_us(1'000'000'000 + 59'000'000);
  s->answers.push_back(std::vector<PresenceSeen>{{false, std::nullopt}});
  ASSERT_TRUE(run(presence_query(*d->account, {"a"}, scripted(s))));
  clock.set_mono_us(1'000'000'000 + 61'000'000);
  s->answers.push_back(std::vector<PresenceSeen>{{false, std::nullopt}});
  ASSERT_TRUE(run(presence_query(*d->account, {"a"}, scripted(s))));
  EXPECT_EQ(s->tickets, (std::vector<std::vector<uint8_t>>{bytes("first"), bytes("first"), bytes("second")}));
  EXPECT_EQ(server_->count("/v1/network/presence"), 2u);

  // "denied" once: the ticket is dropped, a new one fetched and the question asked again.
  s->answers.push_back(tl::unexpected(std::string("denied")));
  s->answers.push_back(std::vector<PresenceSeen>{{true, 3}});
  EXPECT_EQ(text(run(presence_query(*d->account, {"a"}, scripted(s)))),
            R"({"items":[{"id":"a","online":true,"rtt_ms":3}],"ok":true})");
  // Twice: the answer is "denied", after exactly one renewal.
  s->answers.push_back(tl::unexpected(std::string("denied")));
  s->answers.push_back(tl::unexpected(std::string("denied")));
  EXPECT_EQ(text(run(presence_query(*d->account, {"a"}, scripted(s)))), R"({"error":"denied","ok":false})");
  EXPECT_EQ(server_->count("/v1/network/presence"), 4u);
}

// The real question over UDP: the rendezvous stand-in accepts only the second ticket the account
// server hands out, and a server that never answers is "network".
TEST_F(Presence, AgainstTheRendezvousStandIn) {
  rendezvous::ServerConfig cfg;
  cfg.presence_tickets = {bytes("good-ticket")};
  auto rv = rendezvous::UdpServer::start(net::Addr::v4(127, 0, 0, 1, 0), cfg);
  ASSERT_TRUE(rv) << rv.error();
  const uint16_t port = (*rv)->address().port;
  auto d = signed_in_desk();
  queue_tickets({"stale-ticket", "good-ticket"}, 600);
  std::vector<PresenceTarget> targets;
  std::vector<std::string> ids;
  for (int i = 0; i < 70; ++i) {
    auto t = presence_target_parse(std::string(62, 'a') + (i < 10 ? "0" : "") + std::to_string(i), "");
    ASSERT_TRUE(t);
    targets.push_back(*t);
    ids.push_back("pc-" + std::to_string(i));
  }
  auto ask_at = [&](uint16_t to) -> PresenceAsk {
    return [to, targets](std::vector<uint8_t> ticket) -> asio::awaitable<tl::expected<std::vector<PresenceSeen>, std::string>> {
      tl::expected<std::vector<PresenceSeen>, std::string> out = tl::unexpected(std::string("network"));
      auto found = presence_lookup("127.0.0.1", to, ticket, targets, std::chrono::milliseconds(800));
      if (!found) {
        out = tl::unexpected(found.error());
      } else {
        std::vector<PresenceSeen> seen;
        for (const auto& p : *found) seen.push_back({p.online, p.rtt_ms});
        out = std::move(seen);
      }
      co_return out;
    };
  };
  auto r = run(presence_query(*d->account, ids, ask_at(port)));
  ASSERT_TRUE(r && r->find("items")) << text(r);
  const auto& items = r->find("items")->as_array();
  ASSERT_EQ(items.size(), 70u);
  for (size_t i = 0; i < items.size(); ++i) EXPECT_EQ(items[i].find("id")->as_string(), ids[i]);
  // One datagram with the refused ticket (the lookup stops at "denied"), then three with the good one:
  // 32, 32 and 6 targets.
  EXPECT_EQ((*rv)->server().stats().presence_queries, 4u);

  // A stub that takes the datagrams and never answers.
  auto silent = net::UdpSocket::open_at(net::Addr::v4(127, 0, 0, 1, 0));
  ASSERT_TRUE(silent);
  auto quiet = run(presence_query(*d->account, {"pc-0"}, ask_at(silent->local_address()->port)));
  EXPECT_EQ(text(quiet), R"({"error":"network","ok":false})");
}

// ---- live sessions

TEST_F(Presence, LiveSessionsMappedBackToComputers) {
  auto d = set_up_desk();
  const auto key = d->book_key();
  const std::string s1 = account::live_slot_digest(key.span(), "pc-1");
  std::string upper = account::live_slot_digest(key.span(), "pc-2");
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  auto sessions = json::parse(
      R"([{"slot":")" + s1 + R"(","device_id":"d1","device_name":"Laptop","since":"t1"},)"
      R"({"slot":")" + upper + R"(","device_id":"d2","device_name":"X","since":"t2"},)"
      R"({"slot":"elsewhere","device_id":"d3","device_name":"Y","since":"t3"},)"
      R"({"slot":")" + s1 + R"(","device_id":"d4","device_name":"Agent","since":"t4","agent":true,"mine":true}])");
  server_->pictures().set_live(account_id_, std::move(*sessions));
  EXPECT_EQ(text(run(live_list(*d->account, {"pc-1", "pc-1", "pc-2"}))),
            R"({"ok":true,"sessions":[)"
            R"({"agent":false,"computer_id":"pc-1","device_id":"d1","device_name":"Laptop","mine":false,"platform":"","since":"t1"},)"
            R"({"agent":true,"computer_id":"pc-1","device_id":"d4","device_name":"Agent","mine":true,"platform":"","since":"t4"}]})");
  const uint64_t asked = server_->count("/v1/address-book/live");
  auto waiting = signed_in_desk();
  EXPECT_EQ(text(run(live_list(*waiting->account, {"pc-1"}))), R"({"error":"device-pending","ok":false})");
  EXPECT_EQ(server_->count("/v1/address-book/live"), asked);
}

}  // namespace
}  // namespace quil::desktop
