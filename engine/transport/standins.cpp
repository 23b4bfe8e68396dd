// Stand-ins for the transport's later parts; see standins.h. Each is replaced where its part is built.
#include "standins.h"

#include <array>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

#include "endpoint.h"
#include "packet.h"
#include "session.h"

namespace kvx {

// ---- Admission requests -------------------------------------------------------------------------
void requests_tick(Endpoint* ep, uint64_t now) {
  for (uint32_t i = 0; i < ep->adm.slot_count; ++i)
    if (ep->adm.slots[i].conn.conn_id) relay_slot_tick(ep, ep->adm.slots[i].conn, now);
}

RequestSlot* request_slot_new(Endpoint* ep, uint64_t conn_id, int32_t, uint64_t now) {
  if (conn_id == 0 || ep->up()) return nullptr;
  for (uint32_t i = 0; i < ep->adm.slot_count; ++i) {
    RequestSlot& s = ep->adm.slots[i];
    if (s.conn.conn_id == 0) {
      conn_wipe(s.conn);
      s.request_id = 0;
      s.conn.conn_id = conn_id;
      s.conn.hello_time = now;
      return &s;
    }
  }
  return nullptr;
}

void ep_drop_requests(Endpoint* ep, uint32_t, uint8_t) {
  for (uint32_t i = 0; i < ep->adm.slot_count; ++i) {
    if (ep->adm.slots[i].conn.conn_id) {
      conn_wipe(ep->adm.slots[i].conn);
      ep->adm.slots[i].request_id = 0;
    }
  }
}

void requests_end_password_logins(Endpoint*) {}
void requests_end_blocked(Endpoint*) {}

// ---- Input and gamepad records ------------------------------------------------------------------
void host_on_input_batch(Endpoint*, Reader&, uint64_t) {}
void viewer_on_input_ack(Endpoint*, Reader&) {}
bool input_ack_take(Endpoint*, uint32_t*) { return false; }
void input_tick(Endpoint*, uint64_t) {}
void pad_tick(Endpoint*, uint64_t) {}
void pad_release_neutral(Endpoint*) {}

// ---- Handshake ----------------------------------------------------------------------------------
void hs_on_datagram(Endpoint*, ConnRecord&, const uint8_t*, size_t, const Addr&, uint64_t) {}

void net_send_refusal(Endpoint* ep, const Addr& to, uint64_t conn_id, uint8_t reason, uint32_t value) {
  uint8_t dg[kDatagramHeader + 5];
  dg[0] = kDgRefusal;
  put_u64(dg + 1, conn_id);
  dg[9] = reason;
  put_u32(dg + 10, value);
  net_sendto(ep, ep->conn, to, dg, sizeof dg);
}

// Remembers keys by (folder, id) for the life of the process; the file comes with the handshake.
int known_hosts_check(const char* data_dir, uint64_t host_id, const uint8_t key[32]) {
  static std::mutex lock;
  static std::map<std::pair<std::string, uint64_t>, std::array<uint8_t, 32>> known;
  if (host_id == 0) return 0;
  std::array<uint8_t, 32> k;
  std::memcpy(k.data(), key, 32);
  std::lock_guard<std::mutex> l(lock);
  auto [it, added] = known.emplace(std::make_pair(std::string(data_dir ? data_dir : ""), host_id), k);
  return added || it->second == k ? 0 : -1;
}

// ---- Repair and blobs ---------------------------------------------------------------------------
void repair_on_arrival(Endpoint* ep, uint64_t pn, uint64_t) {
  RxState& rx = ep->s.rx;
  for (uint32_t i = 0; i < rx.repair_count; ++i) {
    if (rx.repair[i].pn == pn) {
      rx.repair[i] = rx.repair[--rx.repair_count];
      return;
    }
  }
}

void repair_tick(Endpoint*, uint64_t) {}
void net_on_nack(Endpoint*, const uint8_t*, size_t, const Addr&, uint64_t) {}
void blob_give_up(Endpoint*, uint64_t) {}
void blob_on_piece(Endpoint*, Reader&) {}
void blob_on_ack(Endpoint*, Reader&) {}

void blob_out_end(Endpoint* ep) {
  BlobOut& b = ep->s.blob_out;
  std::free(b.data);
  std::free(b.acked);
  std::free(b.queued);
  std::free(b.sent_at);
  b = BlobOut{};
}

void blob_in_clear(Endpoint*) {}

// ---- File transfer ------------------------------------------------------------------------------
double fx_rate(FxEngine* fx) { return fx ? fx->rate : 0; }
size_t fx_next_record(FxEngine* fx, uint8_t* room, size_t cap) {
  return fx && fx->next_record ? fx->next_record(room, cap) : 0;
}
void fx_note_outage(FxEngine*, uint32_t) {}
void fx_on_record(FxEngine*, uint8_t, Reader&, int64_t, uint64_t) {}
void fx_link(FxEngine*, bool) {}
void fx_pace(FxEngine*, double, uint64_t) {}

}  // namespace kvx
