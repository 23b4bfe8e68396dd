// The event stream's parser as a table: each case feeds its pieces in order and lists the events
// (as front-end name and payload) and what stays pending.
#include <algorithm>

#include <gtest/gtest.h>

#include "quil/account/events.h"

namespace quil::account {
namespace {

std::string render(const std::vector<AccountEvent>& events) {
  std::string out;
  for (const auto& e : events) {
    if (!out.empty()) out += " ";
    out += std::string(account_event_name(e)) + " " + json::to_text(account_event_payload(e));
  }
  return out;
}

TEST(EventsParse, Table) {
  struct Case {
    const char* name;
    std::vector<std::string> pieces;
    const char* events;
    const char* left;
  } cases[] = {
      {"book 42", {"event: book\ndata: {\"version\":42}\n\n"}, "book-changed {\"version\":42}", ""},
      {"negative version", {"event: book\ndata: {\"version\":-3}\n\n"}, "book-changed {\"version\":-3}", ""},
      {"fraction", {"event: book\ndata: {\"version\":1.5}\n\n"}, "", ""},
      {"2^63", {"event: book\ndata: {\"version\":9223372036854775808}\n\n"}, "", ""},
      {"2^63-1", {"event:book\ndata:{\"version\":9223372036854775807}\n\n"},
       "book-changed {\"version\":9223372036854775807}", ""},
      {"version as text", {"event: book\ndata: {\"version\":\"7\"}\n\n"}, "", ""},
      {"data not JSON", {"event: book\ndata: {version:7}\n\n"}, "", ""},
      {"data an array", {"event: book\ndata: [7]\n\n"}, "", ""},
      {"no version", {"event: book\ndata: {}\n\n"}, "", ""},
      {"data lines joined", {"event: book\ndata: {\"version\":\ndata: 7}\n\n"}, "book-changed {\"version\":7}", ""},
      {"split block", {"event: book\nda", "ta: {\"version\":1}\n", "\n"}, "book-changed {\"version\":1}", ""},
      {"CR LF split", {"event: devices\r", "\n\r", "\n"}, "devices-changed null", ""},
      {"CR LF everywhere", {"event: live\r\ndata: x\r\n\r\n"}, "live-changed null", ""},
      // Carriage returns piled before a line feed read the same whole and cut anywhere.
      {"CR CR LF whole", {"event: live\n\r\r\n"}, "live-changed null", ""},
      {"CR CR LF cut", {"event: live\n\r", "\r", "\n"}, "live-changed null", ""},
      {"lone CR kept", {"event: live\r\rx\n"}, "", "event: live\r\rx\n"},
      {"two in one piece", {"event: devices\n\nevent: devices\n\n"}, "devices-changed null devices-changed null", ""},
      {"only data: a message", {"data: {\"version\":3}\n\n"}, "", ""},
      {"unknown name", {"event: Book\ndata: {\"version\":3}\n\nevent: books\n\n"}, "", ""},
      {"comments, id, retry", {": keep-alive\n\n:x\nid: 4\nretry: 10\nevent: live\n\n"}, "live-changed null", ""},
      {"no blank line yet", {"event: live\ndata: x\n"}, "", "event: live\ndata: x\n"},
      {"rest kept", {"event: live\n\nevent: dev"}, "live-changed null", "event: dev"},
      {"last event line wins", {"event: live\nevent: devices\n\n"}, "devices-changed null", ""},
      {"unicode spaces trimmed", {"event:\xC2\xA0 devices\xE3\x80\x80\n\n"}, "devices-changed null", ""},
      {"leading blank lines", {"\n\n\n\nevent: live\n\n"}, "live-changed null", ""},
  };
  for (const auto& c : cases) {
    // As the pieces came, and cut after every byte: the same events and the same rest either way
    // (for ASCII: a cut inside a UTF-8 sequence decodes differently, by design).
    std::string whole;
    for (const auto& p : c.pieces) whole += p;
    std::vector<std::vector<std::string>> cuts{c.pieces};
    if (std::all_of(whole.begin(), whole.end(), [](char ch) { return static_cast<unsigned char>(ch) < 0x80; })) {
      cuts.emplace_back();
      for (char ch : whole) cuts.back().push_back(std::string(1, ch));
    }
    for (const auto& pieces : cuts) {
      EventsPending pending;
      std::vector<AccountEvent> got;
      for (const auto& p : pieces) {
        events_append_piece(pending, p);
        for (auto& e : events_parse_sse(pending)) got.push_back(e);
      }
      EXPECT_EQ(render(got), c.events) << c.name << " in " << pieces.size() << " pieces";
      EXPECT_EQ(pending.text, c.left) << c.name << " in " << pieces.size() << " pieces";
    }
  }
}

TEST(EventsParse, EachByteIsReadOnce) {
  // A block that never ends, fed in small pieces: after each parse the whole text is searched and
  // settled, so the next piece starts where this one ended instead of at the front.
  EventsPending pending;
  for (int i = 0; i < 1000; ++i) {
    events_append_piece(pending, "data: 0123456789");
    EXPECT_TRUE(events_parse_sse(pending).empty());
    ASSERT_EQ(pending.scanned, pending.size()) << i;
    ASSERT_EQ(pending.settled, pending.size()) << i;
  }
  // A run of carriage returns that has not met a line feed stays open where it is; the settled text
  // before it is not searched again.
  const size_t before = pending.size();
  for (int i = 0; i < 1000; ++i) {
    events_append_piece(pending, "\r\r\r\r");
    EXPECT_TRUE(events_parse_sse(pending).empty());
    ASSERT_EQ(pending.settled, before) << i;
    ASSERT_EQ(pending.scanned, before) << i;
  }
  // The line feed that ends the run takes it away, and the blank line then ends the block.
  events_append_piece(pending, "\n\r");
  EXPECT_EQ(pending.size(), before + 2);
  events_append_piece(pending, "\nevent: live\n");
  EXPECT_TRUE(events_parse_sse(pending).empty());  // the long block named no event
  EXPECT_EQ(pending.text, "event: live\n");
  EXPECT_EQ(pending.scanned, pending.size());
  events_append_piece(pending, "\n");
  EXPECT_EQ(render(events_parse_sse(pending)), "live-changed null");
  EXPECT_EQ(pending.size(), 0u);
}

TEST(EventsParse, PiecesDecodeAsUtf8OnTheirOwn) {
  struct Case {
    std::string piece, appended;
  } cases[] = {
      {"a\xC3\xA9z", "a\xC3\xA9z"},
      {"\xFF", "\xEF\xBF\xBD"},
      {"\xE2\x82", "\xEF\xBF\xBD"},             // a sequence cut at the piece's end
      {"\xE2\x82z", "\xEF\xBF\xBDz"},           // one replacement for the ill-formed prefix
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // a surrogate: three
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},  // overlong
  };
  for (const auto& c : cases) {
    EventsPending pending;
    events_append_piece(pending, "<");
    events_append_piece(pending, c.piece);
    EXPECT_EQ(pending.text, "<" + c.appended);
  }
}

}  // namespace
}  // namespace quil::account
