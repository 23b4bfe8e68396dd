#pragma once
// Our rendezvous server and relay, as one object without sockets: datagrams go in with receive(),
// what it sends comes out of take_due(). It answers what the engine's rendezvous and relay datagrams
// expect: hello and challenge, signed registrations with rotating tokens, nine-digit ids, minute
// addresses with collision reports, lookups with notices to the host, relay tickets, cookies,
// bindings and forwarding, presence queries. Test impairments sit on every path.
//
// Time comes from a clock the caller gives (a quil::TestClock in tests), so everything timed can be
// driven without waiting. Every public function may be called from any thread.
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quil/base/clock.h"
#include "quil/platform/net.h"
#include "quil/rendezvous/impair.h"

namespace quil::rendezvous {

using quil::net::Addr;

// The paths a datagram can take through the server, each with its own impairments.
enum class Path : int {
  in = 0,              // every datagram that reaches the server, before it is looked at
  out = 1,             // what the server itself sends: answers, notices, probe answers, presence
  host_to_viewer = 2,  // relayed from the host's side to the viewer's
  viewer_to_host = 3,  // relayed the other way
};
constexpr int kPaths = 4;
const char* path_name(Path p);
std::optional<Path> parse_path(std::string_view name);  // "in", "out", "h2v", "v2h"

struct ServerConfig {
  Addr relay;                        // the relay address given in answers; unset: 127.0.0.1 and no port
  bool keeps_minutes = true;         // keeps minute registrations (flag bit 0 of the registration answer)
  // Passes on only candidate addresses in 127.0.0.0/8, so peers on this machine never send to the
  // addresses of its real interfaces.
  bool loopback_candidates = true;
  uint16_t relay_rate_kbps = 20'000; // written into tickets and held to by the relay per side; 0: none
  bool require_request = false;      // a lookup without request data is answered "no ticket" (4)
  uint32_t lookups_per_minute = 600; // per source address; more are answered "too many tries" (3)
  uint32_t presence_per_minute = 120;
  uint32_t new_keys_per_minute = 600; // keys the server did not know, per source address (hellos and the like)
  std::vector<std::vector<uint8_t>> presence_tickets;  // accepted tickets; empty: any non-empty one
  uint64_t host_timeout_ms = 45'000; // a host not heard for this long is offline
  uint64_t ticket_lifetime_s = 300;  // a relay ticket opens a binding only this long after its lookup
  uint64_t relay_idle_ms = 60'000;   // a binding without traffic or probes is dropped after this
  int64_t clock_offset_ms = 0;       // added to the wall clock the server tells and numbers minutes by
  uint64_t seed = 0;                 // impairment randomness; 0: random
  Impairment impair[kPaths];
  std::function<void(std::string_view)> log;  // one line per event; unset: silent
};

struct Outgoing {
  Addr to;
  std::vector<uint8_t> bytes;
};

struct ServerStats {
  uint64_t hellos = 0;
  uint64_t new_keys_limited = 0;  // datagrams under a new key over its source's allowance, dropped
  uint64_t registrations = 0;
  uint64_t bad_tokens = 0;
  uint64_t bad_signatures = 0;
  uint64_t minute_registrations = 0;
  uint64_t collisions = 0;
  uint64_t lookups = 0;
  uint64_t notices = 0;
  uint64_t presence_queries = 0;
  uint64_t relay_probes = 0;
  uint64_t relay_bad_tickets = 0;
  uint64_t relay_forwarded = 0;
  uint64_t relay_rate_drops = 0;
  uint64_t dropped = 0;  // malformed or unexpected datagrams
};

struct HostInfo {
  uint64_t id = 0;
  bool registered = false;
  bool online = false;
  Addr seen;
  std::string name;
  uint16_t rtt_ms = 0xffff;
  bool has_minutes = false;
  bool rotating = false;
  uint32_t minute = 0;
};

class Server {
public:
  explicit Server(ServerConfig cfg, quil::Clock* clock = nullptr);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // One datagram that arrived from `from`.
  void receive(const uint8_t* d, size_t n, const Addr& from);
  // The datagrams due to leave now, in order.
  std::vector<Outgoing> take_due();
  // Monotonic µs when something held by the impairments is due; UINT64_MAX when nothing is.
  uint64_t next_due_us() const;

  void set_impairment(Path p, const Impairment& imp);
  LinkStats link_stats(Path p) const;
  void set_relay_address(const Addr& relay);
  Addr relay_address() const;

  // What tests look at.
  std::optional<HostInfo> host(const uint8_t key[32]) const;
  size_t relay_bindings() const;
  ServerStats stats() const;
  uint32_t current_minute() const;
  uint64_t wall_ms() const;

private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace quil::rendezvous
