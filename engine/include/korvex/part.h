#pragma once
// Parts of the engine: how the host side, the viewer side, the file transfer and the clipboard plug
// into the endpoint without reaching into the transport.
//
// What a part is
//   A part owns its state in a struct of its own and registers that struct with an endpoint as an
//   opaque pointer, together with a few hooks. The transport knows nothing of the struct: it hands the
//   part the records of the kinds it registered, asks it for its next deadline in every round of the
//   network thread, and tells it when the link goes up or down and when the session is reset. The
//   part reaches the endpoint only through the functions in this header (and the public engine.h),
//   never through the transport's internal headers, which are not on its include path.
//
// The hooks (every one may be left null)
//   on_record(self, kind, body, len, now)  a record of one of the part's kinds arrived in the up
//                                          session; body is valid for the call only.
//   on_tick(self, now)                     once in every round of the network thread, after the
//                                          transport's own timers and sending pass ran (records it
//                                          queues go in the next pass). Returns the time (engine clock,
//                                          µs) the part next needs a round, or 0 when it needs none:
//                                          the network thread waits no longer than that (its own waits
//                                          stay upper bounds).
//   on_link(self, up, now)                 the session came up (after the transport's own start, before
//                                          the app hears of it) or went down (after the session reset,
//                                          before the app hears of it).
//   on_reset(self)                         the session reset ran: the connection is idle and the
//                                          transport's per-session state is back at its start. Put the
//                                          part's own per-session state back too. Also runs when an
//                                          attempt fails before the link ever came up.
//   on_arrival(self, missed)               a packet newer than every one before it arrived; `missed`
//                                          is how many packet numbers it skipped that the receiver asks
//                                          for again (0 for the next in line and after an outage).
//   on_blob(self, data, len)               a whole blob of the part's `blob_kind` arrived; it goes to
//                                          the part instead of the app's on_blob. data is valid for the
//                                          call only.
//   on_stats(self, out)                    sess_get_stats fills its record: add the part's figures.
//   on_destroy(self)                       the endpoint is being destroyed and the part was registered
//                                          with it for its whole life: free the part. Runs first, with
//                                          the part unregistered and without the lock (the part may
//                                          join its threads).
//
// Bulk that the sending pass pulls (one part per endpoint)
//   A part with much to send (the file transfer) does not queue its data: the sending pass pulls it,
//   paced at the part's own rate, so that data never stands in a queue in front of what is urgent.
//   pull_rate(self)                        the rate (bit/s) the part may send at now. The pass keeps a
//                                          budget at that rate (at most 4 ms of it, at least 12 kB).
//   on_pull(self, out, room)               the part's next record that is ready to go, framed as
//                                          [kind][u16 length][body] into out (at most room bytes); 0
//                                          when none is ready. Runs under the lock, from the pass.
//   The pass pulls in one slot out of every 32 media records while media waits and the standing queue
//   the rate control measured last is low and fresh, and after every queue is empty (within the
//   relay's budget on a relayed path). A pulled record is sealed and sent at once.
//
// Locks
//   Every hook runs on the network thread with the endpoint lock held. The lock is re-entrant, so a
//   hook may call every function below. A hook must not block, sleep, or wait for another thread that
//   takes the endpoint lock. Other threads of a part (a capture thread, a window thread) take the lock
//   through part_act / part_act_if_current, which also wake the network thread afterwards so that what
//   they queued goes out at once.
//
// What a part may call (the lock held: inside a hook, or inside part_act)
//   part_queue_record     queue one record [kind][u16 length][body] on one of the send queues
//   sess_send_control     (engine.h) a control message name=value; sess_send_blob_ex for a blob
//   part_report           a status text to the app (on_status)
//   part_session_id       the id of the up session, 0 when none; compare it with the id a thread
//                         started with to tell that its session is still the current one
//   part_is_host          which side this endpoint is
//   part_srtt_us          the smoothed round trip of the up session (µs)
//   part_record_delay     inside on_record: the queueing delay of the packet that carried the record
//   part_send_blob        start a blob of any kind but 1 (replacing one still in flight)
//   part_drop_queued      take back what the part queued, and blobs of its kind both ways
//   part_app_offer, part_app_transfer, part_app_file_access   the app's callbacks of the same names
//
// Lifetime
//   Register after ep_create, unregister before freeing the part's struct. Once part_unregister has
//   returned no hook runs any more. ep_stop and ep_destroy end the session as usual (the hooks see the
//   link go down and the reset); after ep_destroy the endpoint and its list of parts are gone.
//
// Example: a part that counts its records and asks for a round every second while the link is up.
//
//   struct Beacon {
//     Endpoint* ep = nullptr;
//     uint64_t heard = 0, next = 0;
//   };
//   const kvx::PartHooks kBeaconHooks = {
//       .first_kind = 40, .last_kind = 40,
//       .on_record = [](void* self, uint8_t, const uint8_t*, size_t, uint64_t) {
//         ++static_cast<Beacon*>(self)->heard;
//       },
//       .on_tick = [](void* self, uint64_t now) -> uint64_t {
//         auto* b = static_cast<Beacon*>(self);
//         if (b->next == 0) return 0;  // link down: no rounds needed
//         if (now >= b->next) {
//           const uint8_t ping = 1;
//           kvx::part_queue_record(b->ep, kvx::PartQueue::urgent, 40, &ping, 1, false);
//           b->next = now + 1'000'000;
//         }
//         return b->next;
//       },
//       .on_link = [](void* self, bool up, uint64_t now) { static_cast<Beacon*>(self)->next = up ? now : 0; },
//       .on_reset = [](void* self) { static_cast<Beacon*>(self)->heard = 0; },
//   };
//   // Beacon b{ep}; kvx::part_register(ep, kBeaconHooks, &b); ... kvx::part_unregister(ep, &b);
#include <cstddef>
#include <cstdint>

#include "korvex/engine.h"

namespace kvx {

// The send queues, in the order the sending pass serves them.
enum class PartQueue : int {
  urgent = 0,      // small and time-critical; goes even without budget
  retransmit = 1,  // the transport's own repairs
  media = 2,       // video and the like
  blob = 3,        // bulk, one pick in eight while media waits
};

struct PartHooks {
  // The record kinds [first_kind, last_kind] handed to on_record; 0 and 0 for none. Kinds the
  // transport reads itself, and kinds another part took, cannot be registered.
  uint8_t first_kind = 0;
  uint8_t last_kind = 0;
  void (*on_record)(void* self, uint8_t kind, const uint8_t* body, size_t len, uint64_t now) = nullptr;
  uint64_t (*on_tick)(void* self, uint64_t now) = nullptr;
  void (*on_link)(void* self, bool up, uint64_t now) = nullptr;
  void (*on_reset)(void* self) = nullptr;
  void (*on_arrival)(void* self, uint32_t missed) = nullptr;
  // Blobs of this kind go to on_blob; 0 for none. 1 (texts) cannot be taken.
  uint8_t blob_kind = 0;
  void (*on_blob)(void* self, const uint8_t* data, size_t len) = nullptr;
  void (*on_stats)(void* self, SessionStats* out) = nullptr;
  void (*on_destroy)(void* self) = nullptr;
  // Only one registered part may pull.
  double (*pull_rate)(void* self) = nullptr;
  size_t (*on_pull)(void* self, uint8_t* out, size_t room) = nullptr;
};

constexpr int kMaxParts = 8;

// 0, or -1 when the endpoint holds kMaxParts parts, `self` is registered already, the kinds or the
// blob kind are not free, or another part pulls already. Takes the lock itself.
int part_register(Endpoint* ep, const PartHooks& hooks, void* self);
// Takes the lock itself; after it returns no hook of `self` runs again.
void part_unregister(Endpoint* ep, void* self);

// ---- With the lock held ---------------------------------------------------------------------------
// The record's size, 0 when it does not fit one packet (body over 1162 bytes) or cannot be queued.
size_t part_queue_record(Endpoint* ep, PartQueue queue, uint8_t kind, const uint8_t* body, size_t len,
                         bool reliable);
void part_report(Endpoint* ep, uint32_t kind, const char* text);
uint64_t part_session_id(const Endpoint* ep);
bool part_is_host(const Endpoint* ep);
double part_srtt_us(const Endpoint* ep);
// µs, < 0 when unknown; outside on_record always < 0.
int64_t part_record_delay(const Endpoint* ep);
// The blob's number, 0 when it cannot start (no up session, kind 0 or 1, too long).
uint32_t part_send_blob(Endpoint* ep, uint8_t kind, const uint8_t* data, size_t len);
// Removes the part's records (its kinds, not the transport's repairs of them) from every send queue,
// drops a blob of its blob_kind that is arriving and ends one that is going out.
void part_drop_queued(Endpoint* ep, void* self);
// The app's callbacks; true when the session that was up before the call is up still.
bool part_app_offer(Endpoint* ep, const TransferOffer* offer);
void part_app_transfer(Endpoint* ep, uint32_t offer, uint64_t sent, uint64_t total);
void part_app_file_access(Endpoint* ep, int on);

// ---- From any thread --------------------------------------------------------------------------------
void part_lock(Endpoint* ep);
void part_unlock(Endpoint* ep);
// Wakes the network thread (call it after leaving the lock).
void part_wake(Endpoint* ep);

// Holds the endpoint lock for one scope.
class PartLock {
public:
  explicit PartLock(Endpoint* ep) : ep_(ep) { part_lock(ep_); }
  ~PartLock() { part_unlock(ep_); }
  PartLock(const PartLock&) = delete;
  PartLock& operator=(const PartLock&) = delete;

private:
  Endpoint* ep_;
};

// Runs `action` under the lock and wakes the network thread after it.
template <class F>
void part_act(Endpoint* ep, F action) {
  {
    PartLock lock(ep);
    action();
  }
  part_wake(ep);
}

// The same, only when `id` is the up session's id (checked under the same lock hold): 0, else -1.
template <class F>
int part_act_if_current(Endpoint* ep, uint64_t id, F action) {
  {
    PartLock lock(ep);
    if (id == 0 || part_session_id(ep) != id) return -1;
    action();
  }
  part_wake(ep);
  return 0;
}

// ---- The parts every endpoint carries ------------------------------------------------------------
// The file transfer: ep_create attaches one to each endpoint it makes (registered for the endpoint's
// whole life, freed by on_destroy). -1 when it could not be made: the endpoint runs without file
// transfer. `trace` logs each step (KORVEX_FX_TRACE).
int transfer_part_attach(Endpoint* ep, bool trace);

}  // namespace kvx
