#include <gtest/gtest.h>

#include "events.h"

using namespace kvx::viewer;

TEST(ViewerEvents, EscapingOfNamesAndPaths) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"a\tb\"c", "a\\u0009b\\\"c"},
      {"back\\slash", "back\\\\slash"},
      {"\xd0\x9f\xd1\x80\xd0\xb8\xd0\xb2\xd0\xb5\xd1\x82", "\xd0\x9f\xd1\x80\xd0\xb8\xd0\xb2\xd0\xb5\xd1\x82"},
      {"\x01\x1f", "\\u0001\\u001f"},
      // Broken UTF-8 becomes U+FFFD, one per byte that is not part of a valid sequence.
      {"a\xff" "b", "a\xef\xbf\xbd" "b"},
      {"\xd0", "\xef\xbf\xbd"},
      {"\xe2\x82", "\xef\xbf\xbd\xef\xbf\xbd"},
      {"\xed\xa0\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},  // a surrogate
      {"\xc0\xaf", "\xef\xbf\xbd\xef\xbf\xbd"},                  // overlong
      {"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
  };
  for (const Case& c : cases) {
    std::string out;
    view_json_escape(c.in, out);
    EXPECT_EQ(out, c.out) << c.in;
  }
}

TEST(ViewerEvents, OfferJsonListsPicturesOnlyBesideOtherItems) {
  TransferOfferItem only_picture[] = {{2, 10, "image.png"}};
  TransferOffer o{7, 1, 0, 0, "", 1, only_picture};
  EXPECT_FALSE(view_offer_json(o, "clipboard").has_value());
  o.count = 0;
  EXPECT_FALSE(view_offer_json(o, "clipboard").has_value());

  TransferOfferItem mixed[] = {{2, 10, "image.png"}, {0, 1234567890123ull, "a \"b\".txt"}, {1, 0, "dir"}};
  TransferOffer m{9, 3, 0, 0, "", 3, mixed};
  EXPECT_EQ(*view_offer_json(m, "drag"),
            "{\"offer\":9,\"from\":\"drag\",\"items\":[{\"name\":\"image.png\",\"kind\":\"picture\",\"size\":10},"
            "{\"name\":\"a \\\"b\\\".txt\",\"kind\":\"file\",\"size\":1234567890123},"
            "{\"name\":\"dir\",\"kind\":\"folder\",\"size\":0}]}");
}

TEST(ViewerEvents, ProgressTexts) {
  EXPECT_EQ(view_send_progress_json(3, 0, 0), "{\"send\":3,\"got\":0,\"total\":0,\"state\":\"run\",\"error\":0}");
  EXPECT_EQ(view_send_progress_json(3, 5, 5), "{\"send\":3,\"got\":5,\"total\":5,\"state\":\"done\",\"error\":0}");
  EXPECT_EQ(view_send_progress_json(3, 4, 5), "{\"send\":3,\"got\":4,\"total\":5,\"state\":\"run\",\"error\":0}");

  struct Case {
    int32_t result;
    const char* path;
    const char* out;
  } cases[] = {
      {0, nullptr, "{\"save\":2,\"got\":1,\"total\":9,\"state\":\"run\",\"error\":0}"},
      {1, "/tmp/a\tb", "{\"save\":2,\"got\":1,\"total\":9,\"state\":\"done\",\"error\":0,\"path\":\"/tmp/a\\u0009b\"}"},
      {1, "", "{\"save\":2,\"got\":1,\"total\":9,\"state\":\"done\",\"error\":0}"},
      {-6, nullptr, "{\"save\":2,\"got\":1,\"total\":9,\"state\":\"cancelled\",\"error\":6}"},
      {-5, nullptr, "{\"save\":2,\"got\":1,\"total\":9,\"state\":\"failed\",\"error\":5}"},
  };
  for (const Case& c : cases) EXPECT_EQ(view_save_progress_json(2, 1, 9, c.result, c.path), c.out);

  EXPECT_EQ(view_drop_json(3, 4096), "{\"items\":3,\"size\":4096}");
  EXPECT_EQ(view_drop_error_json("refused"), "{\"error\":\"refused\"}");
}
