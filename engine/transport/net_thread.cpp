#include "net_thread.h"

#include <algorithm>

#include "endpoint.h"
#include "handshake.h"
#include "log.h"
#include "packet.h"
#include "session.h"

namespace kvx {
namespace {
constexpr int kDatagramsPerRound = 256;  // timers and sending run at least this often under a flood
constexpr uint64_t kHostIdleWaitUs = 10'000;
}

uint64_t net_wait_us(Endpoint* ep) {
  uint64_t wait;
  if (ep->up()) {
    bool queued = false;
    for (const SendQueue& q : ep->queues) queued = queued || q.head;
    // Nothing queued, a host has no timer finer than tens of ms (pings, blob retries, the pad's
    // latches) and is woken for what it must send or answer; the viewer's repairs and reports want
    // its 2 ms. Woken every 2 ms for nothing, a host's network thread spent a tenth of the host's
    // video CPU.
    wait = queued ? 1'000 : ep->is_host() ? kHostIdleWaitUs : 2'000;
  } else if (ep->conn.state == kStateIdle) {
    wait = 1'000'000;
    if (ep->rv.keepalive_us < 1'000'000 && ep->rv.keepalive_set) wait = (ep->rv.keepalive_us / 1000 + 1) * 1000;
  } else {
    wait = 20'000;
  }
  // Pending requests need their 20 ms timers; an up session keeps its shorter wait.
  for (uint32_t i = 0; i < ep->adm.slot_count; ++i)
    if (ep->adm.slots[i].conn.conn_id) wait = std::min<uint64_t>(wait, 20'000);
  // No part waits longer than it asked: the earliest deadline any part gave shortens the wait.
  if (const uint64_t due = parts_next_deadline(ep)) {
    const uint64_t now = clock_now_us();
    wait = std::min(wait, due > now ? due - now : 0);
  }
  return wait;
}

bool net_round(Endpoint* ep) {
  uint64_t wait;
  {
    Lock lock(ep->lock);
    if (ep->stopping) return false;
    wait = net_wait_us(ep);
  }
  bool readable = false, woken = false;
  ep->io->wait(wait, &readable, &woken);

  {
    Lock lock(ep->lock);
    if (ep->stopping) return false;
    if (woken) ep->io->drain();
    uint8_t buf[kReceiveBuffer];
    for (int i = 0; i < kDatagramsPerRound && !ep->stopping; ++i) {
      size_t n = 0;
      Addr from;
      if (!ep->io->recv_from(buf, sizeof buf, &n, &from)) break;
      net_on_datagram(ep, buf, n, from, clock_now_us());
    }
    rtt_commit_sample(ep);
    net_tick(ep, clock_now_us());
  }
  // A viewer's password hash for the host's answer: argon2id never runs under the endpoint lock.
  hs_run_pending_hash(ep);
  return true;
}

int net_loop(Endpoint* ep) {
  std::string password;
  {
    Lock lock(ep->lock);
    // Copied and wiped, not swapped: a swap of short strings leaves the text in the member's own
    // buffer, where nothing would wipe it any more.
    password = ep->initial_password;
    secure_zero(ep->initial_password.data(), ep->initial_password.size());
    ep->initial_password.clear();
  }
  if (!password.empty()) {
    if (ep_set_password(ep, password.c_str(), 1) != 0 && !ep->stopping) log_print("ep", "argon2id failed");
    secure_zero(password.data(), password.size());
  }
  while (net_round(ep)) {
  }
  return 0;
}

}  // namespace kvx
