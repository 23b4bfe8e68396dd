// Offers, announcements, the peer-offer table and the bytes of the five records.
#include <gtest/gtest.h>

#include "fx_harness.h"
#include "fx_state.h"

using namespace fxtest;

namespace {

int g_released = 0;
void count_release(void*) { ++g_released; }
int make_four(void*, uint8_t** out, uint64_t* len) {
  *out = static_cast<uint8_t*>(std::malloc(4));
  std::memcpy(*out, "PICT", 4);
  *len = 4;
  return 0;
}

TransferItemSpec picture(const char* name = nullptr) {
  TransferItemSpec s{};
  s.kind = kvx::kFxItemPicture;
  s.name = name;
  s.make_picture = make_four;
  s.release = count_release;
  return s;
}

TransferItemSpec file(const char* path, const char* name = nullptr, uint64_t size = 0) {
  TransferItemSpec s{};
  s.kind = kvx::kFxItemFile;
  s.path = path;
  s.name = name;
  s.size = size;
  s.release = count_release;
  return s;
}

struct Parsed {
  TransferOffer offer{};
  std::vector<TransferOfferItem> items = std::vector<TransferOfferItem>(4096);
  std::vector<char> names;
  int rc = -1;
  explicit Parsed(const std::vector<uint8_t>& b) : names(b.size() + 8208) {
    rc = kvx::fx_parse_offer(b.data(), b.size(), &offer, items.data(), 4096, names.data(), names.size());
  }
};

std::vector<uint8_t> announce(kvx::FxEngine* fx, uint32_t offer, const char* text = "", int32_t x = 0, int32_t y = 0,
                              size_t room = 512 * 1024) {
  std::vector<uint8_t> out(room);
  out.resize(kvx::fx_build_offer(fx, offer, 1, text, x, y, out.data(), out.size()));
  return out;
}

// A request record from the pulling side, handed to `fx`.
void request(kvx::FxEngine* fx, uint32_t offer, uint32_t item, uint64_t offset, uint32_t length) {
  std::vector<uint8_t> b;
  put32(b, offer);
  put32(b, item);
  put64(b, offset);
  put32(b, length);
  deliver(fx, kvx::kFxRecRequest, b.data(), b.size(), 1);
}

}  // namespace

TEST(LocalOffers, NamesAndCountLimits) {
  Side a;
  g_released = 0;
  std::vector<TransferItemSpec> many(4097, picture());
  EXPECT_EQ(kvx::fx_set_local_items(a.fx, many.data(), 4097, 0), 0u);
  EXPECT_EQ(g_released, 4097);  // each exactly once
  g_released = 0;
  const uint32_t big = kvx::fx_set_local_items(a.fx, many.data(), 4096, 0);
  EXPECT_NE(big, 0u);
  EXPECT_EQ(g_released, 0);

  TransferItemSpec specs[] = {picture(), file("/x/dir/report.txt"), file("/x/y", "a/b\\c\x01")};
  const uint32_t n = kvx::fx_set_local_items(a.fx, specs, 3, 0);
  ASSERT_NE(n, 0u);
  Parsed p(announce(a.fx, n, "clip", -5, 70000));
  ASSERT_EQ(p.rc, 0);
  EXPECT_EQ(p.offer.offer, n);
  EXPECT_EQ(p.offer.x, 0u);
  EXPECT_EQ(p.offer.y, 65535u);
  EXPECT_STREQ(p.offer.text, "clip");
  ASSERT_EQ(p.offer.count, 3);
  EXPECT_STREQ(p.items[0].name, "picture.png");
  EXPECT_STREQ(p.items[1].name, "report.txt");
  EXPECT_STREQ(p.items[2].name, "a_b_c_");

  // A refused spec releases what was taken and every spec after it.
  g_released = 0;
  TransferItemSpec bad[] = {picture(), file(nullptr), picture()};
  EXPECT_EQ(kvx::fx_set_local_items(a.fx, bad, 3, 0), 0u);
  EXPECT_EQ(g_released, 3);
  kvx::fx_cancel_offer(a.fx, n);
  kvx::fx_cancel_offer(a.fx, big);
  EXPECT_TRUE(announce(a.fx, n).empty());
}

TEST(LocalOffers, SeventeenthEvictsTheOldest) {
  Side a;
  std::vector<uint32_t> numbers;
  for (int i = 0; i < 16; ++i) {
    TransferItemSpec s = picture();
    numbers.push_back(kvx::fx_set_local_items(a.fx, &s, 1, 0));
  }
  TransferItemSpec s = picture();
  g_released = 0;
  const uint32_t seventeenth = kvx::fx_set_local_items(a.fx, &s, 1, 0);
  EXPECT_NE(seventeenth, 0u);
  EXPECT_EQ(g_released, 1);  // the evicted offer's picture
  EXPECT_TRUE(announce(a.fx, numbers[0]).empty());
  EXPECT_FALSE(announce(a.fx, numbers[1]).empty());
}

TEST(Announcements, DoNotFitOrDoNotParse) {
  Side a;
  std::string long_name(1500, 'n');
  std::vector<TransferItemSpec> specs(4096, picture(long_name.c_str()));
  const uint32_t n = kvx::fx_set_local_items(a.fx, specs.data(), 4096, 0);
  ASSERT_NE(n, 0u);
  EXPECT_TRUE(announce(a.fx, n).empty());  // 4096 × (11 + 1023) > 512 KiB
  std::vector<uint8_t> roomy = announce(a.fx, n, "", 0, 0, 8 << 20);
  Parsed p(roomy);
  ASSERT_EQ(p.rc, 0);
  EXPECT_EQ(std::strlen(p.items[4095].name), 1023u);  // cut in the announcement

  // Hand-made announcements.
  const auto make = [](uint32_t number, std::vector<std::pair<uint8_t, std::string>> items, uint16_t count_field) {
    std::vector<uint8_t> b;
    put32(b, number);
    b.push_back(1);
    b.insert(b.end(), {0, 0, 0, 0, 0, 0});
    b.push_back(static_cast<uint8_t>(count_field));
    b.push_back(static_cast<uint8_t>(count_field >> 8));
    for (auto& [kind, name] : items) {
      b.push_back(kind);
      put64(b, 7);
      b.push_back(static_cast<uint8_t>(name.size()));
      b.push_back(static_cast<uint8_t>(name.size() >> 8));
      b.insert(b.end(), name.begin(), name.end());
    }
    return b;
  };
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
    int rc;
    const char* first_name;
  } cases[] = {
      {"dot dot", make(9, {{0, ".."}}, 1), 0, "_"},
      {"dot", make(9, {{0, "."}}, 1), 0, "_"},
      {"empty", make(9, {{1, ""}}, 1), 0, "_"},
      {"slash", make(9, {{0, "a/b"}}, 1), 0, "a_b"},
      {"offer 0", make(0, {{0, "a"}}, 1), -1, nullptr},
      {"kind 3", make(9, {{3, "a"}}, 1), -1, nullptr},
      {"truncated", make(9, {{0, "a"}}, 2), -1, nullptr},
      {"name 1024", make(9, {{0, std::string(1024, 'x')}}, 1), -1, nullptr},
  };
  for (const Case& c : cases) {
    Parsed q(c.bytes);
    EXPECT_EQ(q.rc, c.rc) << c.what;
    if (c.rc == 0) {
      EXPECT_STREQ(q.items[0].name, c.first_name) << c.what;
    }
  }
  // Trailing bytes are ignored; a names buffer too small fails.
  std::vector<uint8_t> b = make(9, {{0, "abc"}}, 1);
  b.push_back(0xEE);
  EXPECT_EQ(Parsed(b).rc, 0);
  TransferOffer o{};
  TransferOfferItem items[1];
  char names[4];  // the empty text and "abc" need 1 + 4
  EXPECT_EQ(kvx::fx_parse_offer(b.data(), b.size(), &o, items, 1, names, sizeof names), -1);
}

TEST(PeerOffers, AcceptedRefusedForGood) {
  Side a;
  kvx::fx_link(a.fx, true);
  TransferOfferItem file_item{0, 1, "f"};
  TransferOfferItem pic_item{2, 1, "p"};
  TransferOffer files{5, 1, 0, 0, "", 1, &file_item};
  TransferOffer pics{5, 1, 0, 0, "", 1, &pic_item};
  EXPECT_EQ(kvx::fx_add_peer_offer(a.fx, &files), 1);
  EXPECT_EQ(kvx::fx_add_peer_offer(a.fx, &files), 1);  // again with the same kinds
  EXPECT_EQ(kvx::fx_peer_offer_kinds(a.fx, 5), kvx::kFxBitFiles);
  EXPECT_EQ(kvx::fx_add_peer_offer(a.fx, &pics), 0);  // other kinds: refused for good
  EXPECT_EQ(kvx::fx_add_peer_offer(a.fx, &files), 0);
  EXPECT_EQ(kvx::fx_peer_offer_kinds(a.fx, 5), 0u);
  EXPECT_EQ(kvx::fx_peer_offer_kinds(a.fx, 6), kvx::kFxBitsAll);  // unknown
  kvx::fx_set_mask(a.fx, kvx::kFxBitPicture);
  TransferOffer files2{6, 1, 0, 0, "", 1, &file_item};
  EXPECT_EQ(kvx::fx_add_peer_offer(a.fx, &files2), 0);
  EXPECT_EQ(kvx::fx_open_stream(a.fx, 6, 0, 0), kvx::kFxErrNotAllowed);
  TransferOffer none{7, 1, 0, 0, "", 0, nullptr};
  kvx::fx_set_mask(a.fx, kvx::kFxBitsAll);
  EXPECT_EQ(kvx::fx_add_peer_offer(a.fx, &none), 0);
  // The session's end empties the table.
  kvx::fx_link(a.fx, false);
  kvx::fx_link(a.fx, true);
  EXPECT_EQ(kvx::fx_peer_offer_kinds(a.fx, 5), kvx::kFxBitsAll);
}

TEST(Records, RequestAnswersAndBytes) {
  Side a;
  kvx::fx_link(a.fx, true);
  const auto request = [&](uint32_t offer, uint32_t item, uint64_t offset, uint32_t length) {
    ::request(a.fx, offer, item, offset, length);
  };
  // No such offer: an item end (code 1) at once, outside the chunk queue.
  request(77, 3, 0, 10);
  std::vector<Record> r = a.take();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].kind, kvx::kFxRecItemEnd);
  EXPECT_EQ(r[0].body, (std::vector<uint8_t>{77, 0, 0, 0, 3, 0, 0, 0, 1}));
  // Nothing allowed: code 5.
  kvx::fx_set_mask(a.fx, 0);
  request(77, 3, 0, 10);
  r = a.take();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].body[8], kvx::kFxNotAllowed);
  kvx::fx_set_mask(a.fx, 3);
  // A short request is ignored.
  std::vector<uint8_t> shortb(19, 0);
  deliver(a.fx, kvx::kFxRecRequest, shortb.data(), shortb.size(), 1);
  EXPECT_TRUE(a.take().empty());

  // A picture served: one data record with flag 1, then nothing.
  TransferItemSpec s = picture("p.png");
  const uint32_t n = kvx::fx_set_local_items(a.fx, &s, 1, 0);
  request(n, 1, 0, 0);  // length 0 asks for one byte
  uint8_t room[1165];
  size_t len = 0;
  ASSERT_TRUE(eventually([&] { return (len = kvx::fx_next_record(a.fx, room, sizeof room)) != 0; }));
  ASSERT_EQ(len, 21u);
  EXPECT_EQ(room[0], kvx::kFxRecData);
  EXPECT_EQ(room[1] | room[2] << 8, 18);
  EXPECT_EQ(get32(room + 3), n);
  EXPECT_EQ(get32(room + 7), 1u);
  EXPECT_EQ(get64(room + 11), 0u);
  EXPECT_EQ(room[19], 0);  // one byte of four: not the end
  EXPECT_EQ(room[20], 'P');
  // The rest, cut with the smallest room: one byte per record, the last flagged. While it waits
  // the transfer asks the network thread for frequent rounds.
  EXPECT_FALSE(kvx::fx_active(a.fx));
  request(n, 1, 1, 100);
  EXPECT_TRUE(kvx::fx_active(a.fx));
  std::string got;
  int flagged = 0;
  ASSERT_TRUE(eventually([&] {
    while ((len = kvx::fx_next_record(a.fx, room, 21)) != 0) {
      EXPECT_EQ(len, 21u);
      got.push_back(static_cast<char>(room[20]));
      flagged += room[19];
    }
    return got.size() == 3;
  }));
  EXPECT_EQ(got, "ICT");
  EXPECT_EQ(flagged, 1);
  EXPECT_EQ(kvx::fx_next_record(a.fx, room, 20), 0u);
  // Starting at the end: one empty record with flag 1; beyond the listing: code 2 at once.
  request(n, 1, 4, 10);
  ASSERT_TRUE(eventually([&] { return (len = kvx::fx_next_record(a.fx, room, sizeof room)) != 0; }));
  EXPECT_EQ(len, 20u);
  EXPECT_EQ(room[19], 1);
  a.take();
  request(n, 9, 0, 10);
  r = a.take();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].body[8], kvx::kFxNoItem);
  uint64_t sent = 0, received = 0;
  double kbps = 0;
  kvx::fx_totals(a.fx, &sent, &received, &kbps);
  EXPECT_EQ(sent, 4u);
  EXPECT_EQ(kbps, 4000);
}

// Bytes asked for again (below what was already sent) go before fresh bytes already queued: the
// pulling side's stream waits for them, and behind a full window they came too late to be of use.
TEST(Records, BytesAskedAgainGoFirst) {
  Side a;
  kvx::fx_link(a.fx, true);
  TransferItemSpec s = picture();
  const uint32_t n = kvx::fx_set_local_items(a.fx, &s, 1, 0);
  uint8_t room[21];
  std::string got;
  const auto cut = [&](size_t count) {
    for (size_t len; got.size() < count && (len = kvx::fx_next_record(a.fx, room, sizeof room)) != 0;)
      got.push_back(static_cast<char>(room[20]));
  };
  request(a.fx, n, 1, 0, 2);
  ASSERT_TRUE(eventually([&] { return cut(2), got.size() == 2; }));
  request(a.fx, n, 1, 2, 2);  // fresh
  ASSERT_TRUE(eventually([&] { return kvx::fx_queued_bytes(a.fx) == 2; }));
  request(a.fx, n, 1, 1, 1);  // the second byte again
  ASSERT_TRUE(eventually([&] { return kvx::fx_queued_bytes(a.fx) == 3; }));
  cut(5);
  EXPECT_EQ(got, "PIICT");
}

// A reader that got bytes wakes the network thread after leaving the lock. Ending the engine from
// another thread meanwhile must wait for that wake: it reaches the endpoint, freed right after.
TEST(Teardown, DestroyWaitsForAReaderStillWaking) {
  struct Watch {
    std::atomic<bool> armed{false};
    std::atomic<bool> in_wake{false};
    std::atomic<bool> destroyed{false};
    std::atomic<bool> destroyed_while_waking{false};
  } w;
  kvx::FxCallbacks cb;
  cb.user = &w;
  cb.wake = [](void* u) {
    auto* watch = static_cast<Watch*>(u);
    if (!watch->armed.exchange(false)) return;
    watch->in_wake = true;
    // Long enough for fx_destroy to finish if it did not wait for this reader.
    eventually([&] { return watch->destroyed.load(); }, 300);
    watch->destroyed_while_waking = watch->destroyed.load();
  };
  kvx::FxEngine* fx = kvx::fx_create(cb, nullptr, nullptr);
  ASSERT_NE(fx, nullptr);
  kvx::fx_link(fx, true);
  const int stream = kvx::fx_open_stream(fx, 7, 1, 0);
  ASSERT_GT(stream, 0);
  std::vector<uint8_t> data;
  put32(data, 7);
  put32(data, 1);
  put64(data, 0);
  data.push_back(1);
  data.insert(data.end(), {1, 2, 3});
  deliver(fx, kvx::kFxRecData, data.data(), data.size(), 1);

  w.armed = true;
  int64_t got = 0;
  std::thread reader([&] {
    uint8_t buf[8];
    got = kvx::fx_read(fx, stream, buf, sizeof buf, 0);
  });
  EXPECT_TRUE(eventually([&] { return w.in_wake.load(); }));
  std::thread destroyer([&] {
    kvx::fx_destroy(fx);
    w.destroyed = true;
  });
  reader.join();
  destroyer.join();
  EXPECT_EQ(got, 3);
  EXPECT_FALSE(w.destroyed_while_waking);
}
