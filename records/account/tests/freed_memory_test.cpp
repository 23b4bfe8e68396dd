// No copy of a token text is left in memory given back to the heap, whether a token reply reads or is
// refused. A test program of its own: it replaces the global allocation functions.
#include <gtest/gtest.h>

#include <string>

#include "quil/base/testing/freed_watch.h"
#include "quil/records/account/payload.h"
#include "quil/records/account/tokens.h"

using namespace quil::account;
using quil::testing::freed_blocks_holding;

TEST(FreedMemory, TheSearchSeesWhatIsFreedUnwiped) {
  const std::string secret = "0123456789abcdefghijklmnopqrstuvwxyz";
  EXPECT_EQ(freed_blocks_holding(secret.substr(0, 16), [&] { std::string copy = secret; }), 1);
}

TEST(FreedMemory, TokenTextsAreNotLeftInFreedBlocks) {
  // Long enough to live on the heap, with escapes so that the unescaped text differs from the body's.
  const std::string access = "acc-" + std::string(200, 'k') + "-end";
  const std::string refresh = "ref-" + std::string(300, 'r') + "-end";
  const std::string me = R"({"id":"a","email":"e","name":"n","initials":"i","address_book":"b"})";
  const std::string ok_body = R"({"access_token":"\u0061)" + access + R"(","refresh_token":")" + refresh +
                              R"(\/","expires_in":60,"me":)" + me + "}";
  // Refused after the tokens were read: the record read so far is dropped.
  const std::string bad_body = R"({"access_token":"\u0061)" + access + R"(","refresh_token":")" + refresh +
                               R"(\/","expires_in":-1,"me":)" + me + "}";
  const std::string expected_access = "a" + access;
  for (const std::string* body : {&ok_body, &bad_body}) {
    for (const std::string& watch : {access.substr(0, 48), refresh.substr(0, 48), refresh.substr(refresh.size() - 40)}) {
      bool read = false;
      EXPECT_EQ(freed_blocks_holding(watch,
                                     [&] {
                                       auto t = tokens_from_json(*body);
                                       read = t && t->access_token.view() == expected_access;
                                     }),
                0)
          << watch;
      EXPECT_EQ(read, body == &ok_body);
    }
  }
}

TEST(FreedMemory, QrSecretIsNotLeftInFreedBlocks) {
  const std::string secret = "9f8e7d6c5b4a39281706f5e4d3c2b1a09f8e7d6c5b4a39281706f5e4d3c2b1a0";
  const std::string head = R"({"kind":"quil-account-book-qr-v1","origin":"o","challenge":"c","scan_token":"t","secret":")";
  const std::string good = head + secret + R"(","generation":"g"})";
  const std::string bad = head + secret + R"(","unknown":1})";  // refused after the secret was read
  for (const std::string* text : {&good, &bad}) {
    bool read = false;
    EXPECT_EQ(freed_blocks_holding(secret.substr(8, 40),
                                   [&] {
                                     auto p = qr_payload_from_json(*text);
                                     read = p && p->secret.view() == secret;
                                   }),
              0);
    EXPECT_EQ(read, text == &good);
  }
}
