#pragma once
// The account server's event stream (GET "/v1/address-book/events", text/event-stream) as the
// desktop reads it: three kinds of change, each turned into one front-end event.
//
//   server block                                 AccountEvent        front-end event
//   event: book\ndata: {"version":7}\n\n         Book{7}             "book-changed" {"version":7}
//   event: devices\n\n                           Devices             "devices-changed" null
//   event: live\n\n                              Live                "live-changed" null
//
// The body arrives in pieces of any size; each piece is decoded as UTF-8 on its own (bad bytes
// become U+FFFD) and appended to `pending`, then `events_parse_sse` takes every complete block
// (ended by a blank line) off its front and leaves the rest for the next piece:
//
//   EventsPending pending;
//   events_append_piece(pending, piece);
//   for (const AccountEvent& e : events_parse_sse(pending)) emit(account_event_name(e), account_event_payload(e));
//
// `EventsPending` keeps how far its text has been read, so each byte is normalised and searched for
// a block's end once, however many pieces a long block comes in.
//
// Blocks that name no known event, a "book" whose data is not an object with an integer "version"
// in the signed 64-bit range, comment lines, "id:" and "retry:" lines: all dropped without a word.
// No lock; an `EventsPending` belongs to one connection.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "quil/base/json.h"

namespace quil::account {

struct BookEvent {
  int64_t version = 0;
  bool operator==(const BookEvent&) const = default;
};
struct DevicesEvent {
  bool operator==(const DevicesEvent&) const = default;
};
struct LiveEvent {
  bool operator==(const LiveEvent&) const = default;
};
using AccountEvent = std::variant<BookEvent, DevicesEvent, LiveEvent>;

// The stream's text that does not yet form a whole block, with how far it has been read.
struct EventsPending {
  // Every "\r\n" already turned into "\n", and so every run of carriage returns right before a line
  // feed: the run goes with it, whether it came in one piece or cut. Only a run at the very end is
  // still open (a line feed may yet come and take it away).
  std::string text;
  size_t settled = 0;  // text[settled..] is that open run of carriage returns
  size_t scanned = 0;  // no block ends before here: the next search starts one byte before it

  size_t size() const { return text.size(); }
};

// Consumes every complete block from the front of `pending` and gives the events in stream order.
std::vector<AccountEvent> events_parse_sse(EventsPending& pending);

// Appends `piece` to `pending`, every byte that is not part of well-formed UTF-8 replaced by U+FFFD
// (one per maximal ill-formed run prefix, as the Unicode standard recommends), and normalises the
// line ends of the new bytes.
void events_append_piece(EventsPending& pending, std::string_view piece);

// The longest `pending` may grow without a complete block: 1 MiB. A server that never ends a block
// would otherwise make it grow without bound; the stream ends as "network" past it.
inline constexpr size_t kEventsPendingMax = size_t{1} << 20;

// "book-changed", "devices-changed", "live-changed".
std::string_view account_event_name(const AccountEvent& e);
// {"version": n} for a book event, null for the others.
json::Value account_event_payload(const AccountEvent& e);

}  // namespace quil::account
