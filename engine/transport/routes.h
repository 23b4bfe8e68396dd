#pragma once
// Routes between a viewer and a host: hellos to the peer's candidates and through the relay, the
// relay binding (probe, answer, cookie), the bindings a busy host keeps to refuse viewers it cannot
// take, the viewer's move to a much closer relay, the ping sender, the loss notice and the ping
// trace. Everything runs under the endpoint lock.
#include <cstddef>
#include <cstdint>

#include "conn.h"
#include "netaddr.h"

struct Endpoint;

namespace kvx {

constexpr int kBusyBindings = 4;
constexpr uint64_t kBusyBindingUs = 5'000'000;
constexpr uint64_t kRelayProbeUs = 300'000;
constexpr uint64_t kRelayRefreshUs = 10'000'000;
constexpr uint64_t kRelayAfterUs = 1'200'000;   // mode 0: the relay joins the direct attempts after this
constexpr uint64_t kRelaySampleLimitUs = 2'000'000;
constexpr uint64_t kPingIntervalUs = 200'000;
// A relayed session from which nothing has come for this long (ten pings unanswered) goes back to the
// direct path it had, when it had one; the peer follows a packet from its own address once the relay
// has been quiet for kRelayQuietUs.
constexpr uint64_t kRelaySilentUs = 2'000'000;
constexpr uint64_t kRelayQuietUs = 1'000'000;
constexpr int kTraceRing = 16;

// A relay binding for a viewer the host turned away as busy: it hears the refusal even when only the
// relay reaches it.
struct BusyBinding {
  uint64_t conn_id;  // 0: free
  uint64_t until;
  uint64_t last_probe;
  Addr relay;
  uint8_t ticket[48];
};

struct RouteState {
  BusyBinding busy[kBusyBindings];
};

// The ping trace of one session (KORVEX_RTT_TRACE=1): the ring by ping id, low 4 bits.
struct TraceEntry {
  uint32_t id;
  uint64_t enqueue;
  uint64_t send;
};
struct PingTrace {
  uint32_t epoch;
  TraceEntry ring[kTraceRing];
  uint64_t relay_check;  // the last look at moving to a closer relay
};

// Relay probes (0x88) with the connection's ticket.
void relay_open(Endpoint* ep, ConnRecord& c, uint64_t now);
void busy_relay_open(Endpoint* ep, BusyBinding& b, uint64_t now);
// Takes the first free or expired busy binding for a viewer turned away and probes its relay at once;
// nothing when one is live for this connection already or none is free.
void busy_relay_add(Endpoint* ep, uint64_t conn_id, const Addr& relay, const uint8_t ticket[32], uint64_t now);
void busy_relays_tick(Endpoint* ep, uint64_t now);
// True when a live busy binding took the datagram.
bool busy_relay_on_datagram(Endpoint* ep, const uint8_t* d, size_t n, const Addr& from, uint64_t now);

// A relay's probe answer (0x89) for the connection it was picked for.
void relay_on_answer(Endpoint* ep, ConnRecord& c, const uint8_t* d, size_t n, const Addr& from, uint64_t now);
// Relay upkeep of the session record and the viewer's move to a closer relay (net_tick).
void relay_tick(Endpoint* ep, uint64_t now);
// Relay upkeep of a pending request's connection: probes every 300 ms until the relay answers.
// The request timers call it for every slot in use.
void relay_slot_tick(Endpoint* ep, ConnRecord& c, uint64_t now);
// The viewer's relay share of one connecting round (after the hellos to the candidates).
void route_try_relay(Endpoint* ep, uint64_t now);
void hello_send(Endpoint* ep, ConnRecord& c, const Addr& to);

void ping_tick(Endpoint* ep, uint64_t now);
// The loss notice (0x8A) for these packet numbers, tagged with the session's loss-notice key.
void nack_send(Endpoint* ep, const uint64_t* numbers, size_t count);

// "relay", "lan" or "direct".
const char* route_label(const Endpoint* ep, const Addr& a);
void trace_epoch(Endpoint* ep, const char* reason);
void trace_pong_rx(Endpoint* ep, uint32_t id, uint64_t enqueue, const Addr& from, uint64_t read_time, int accepted);
void trace_sent(Endpoint* ep, const uint8_t* plaintext, size_t len, uint64_t now);

}  // namespace kvx
