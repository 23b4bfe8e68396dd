#pragma once
// The address book's computer pictures, which of its computers are online, and which are in a live
// session. Each body passes the account gate (a refusal is the rejection text) and answers
// {"ok":true,...} or {"ok":false,"error":kind,...}.
//
//   book_picture_get(owner, computerId, hash) -> {"jpeg":"<base64>"|null,"ok":true}
//       a cached file for the slot and hash costs no request; a picture that does not open or is not
//       the one `hash` names answers null and leaves no cached file for the slot
//   book_picture_put(owner, computerId, jpeg) -> {"hash":"<32 hex>","ok":true} | "bad-request" | "too-large"
//   book_picture_delete(owner, computerId) -> {"ok":true}
//   presence_query(computers) -> {"items":[{"id","online","rtt_ms"}],"ok":true}
//   live_list(computers) -> {"ok":true,"sessions":[{"agent","computer_id","device_id",..}]}
//
// `hash` must be 32 lower-case hex digits ("bad-request" otherwise, before any file or request).
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>
#include <tl/expected.hpp>

#include "quil/desktop/account/auth_commands.h"

namespace quil::desktop {

inline constexpr size_t kPictureMaxBytes = 64'000;

asio::awaitable<AccountAnswer> book_picture_get(Account& a, std::string owner, std::string computer_id,
                                                std::string hash);
asio::awaitable<AccountAnswer> book_picture_put(Account& a, std::string owner, std::string computer_id,
                                                std::string jpeg);
asio::awaitable<AccountAnswer> book_picture_delete(Account& a, std::string owner, std::string computer_id);

// ---- presence

// One computer's answer from the rendezvous server.
struct PresenceSeen {
  bool online = false;
  std::optional<uint32_t> rtt_ms;
};
// The UDP question for the targets the caller derived, with this ticket: one answer per target in
// order, or "network", "denied", "limited". Blocking: the caller runs it off the runtime.
using PresenceAsk =
    std::function<asio::awaitable<tl::expected<std::vector<PresenceSeen>, std::string>>(std::vector<uint8_t> ticket)>;

// A ticket is used while more than this much of its life is left.
inline constexpr std::chrono::seconds kPresenceTicketMargin{60};

// `ids` are the asked entries that gave a target, in the order of the targets `ask` sends. No id: no
// ticket and no datagram. A cached ticket with more than the margin left is used as it is; "denied"
// on the first try forgets it and fetches one new ticket for a second try.
asio::awaitable<AccountAnswer> presence_query(Account& a, std::vector<std::string> ids, PresenceAsk ask);

// Live sessions on the given computers, mapped back from their slots; the ids are never sent.
asio::awaitable<AccountAnswer> live_list(Account& a, std::vector<std::string> computers);

}  // namespace quil::desktop
