#pragma once
// The session lifecycle and the network thread's timer round.
#include <cstddef>
#include <cstdint>

#include "crypto.h"
#include "send_queue.h"

struct Endpoint;

namespace kvx {

// Timer and limit values of the lifecycle (µs).
constexpr uint64_t kIdleLimitUs = 3'600'000'000ull;
constexpr uint64_t kIdleWarnUs = kIdleLimitUs - 60'000'000ull;
constexpr uint64_t kSilenceLimitUs = 8'000'000;
constexpr uint64_t kLookupIntervalUs = 500'000;
constexpr uint32_t kLookupTries = 12;
constexpr uint64_t kHelloIntervalUs = 200'000;
constexpr uint64_t kConnectLimitUs = 12'000'000;
constexpr uint64_t kConfirmIntervalUs = 300'000;
constexpr uint64_t kHandshakeLimitUs = 20'000'000;
constexpr uint64_t kWaitingResendUs = 1'000'000;

// Appends one record [kind][u16 length][body] to a queue; returns its size, 0 when it is too large
// for one packet (body over 1162 bytes) or cannot be queued. Caller holds the lock, wakes afterwards.
size_t sess_queue_record(Endpoint* ep, int queue, uint8_t kind, const uint8_t* data, size_t len, uint8_t reliable);

// The session reset: the connection goes idle and every per-session transport value returns to its
// start (queues freed, keys wiped, counters zeroed, rate control restarted); then each registered
// part resets its own state.
void sess_reset(Endpoint* ep, uint64_t now);

// Starts a viewer's attempt; -1 on a host. With `password_probe` and no password the hello asks
// for a password login all the same: the host's answer (password or request mode) tells whether it
// has a password, and the attempt ends at that answer without sending a guess.
int sess_begin(Endpoint* ep, const char* password, bool password_probe, uint64_t now);
void sess_up(Endpoint* ep, uint64_t now);
// Who ends a session: this side (an up session's peer is told so), or the peer, the network or the
// attempt's own failure (nothing is sent).
enum class Closer { peer, local };

// Ends the current session or attempt.
void sess_close(Endpoint* ep, Closer who, const char* text, uint64_t now);
void net_tick(Endpoint* ep, uint64_t now);

// Installs the two traffic contexts the handshake derived (the viewer seals with viewer-to-host).
void conn_install_traffic(Endpoint* ep, const AeadContext& viewer_to_host, const AeadContext& host_to_viewer,
                          const uint8_t loss_key[32]);

// A process-wide count of holders of the fine system timer.
int timer_resolution(int on);

}  // namespace kvx
