#include "session.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "admission.h"
#include "app_calls.h"
#include "control.h"
#include "elapsed.h"
#include "endpoint.h"
#include "log.h"
#include "loss.h"
#include "packet.h"
#include "pacing.h"
#include "rate.h"
#include "standins.h"
#include "video.h"

namespace kvx {
namespace {

void send_stored(Endpoint* ep, const uint8_t* d, uint32_t n) {
  if (n) net_sendto(ep, ep->conn, ep->conn.peer, d, n);
}

void build_hello(Endpoint* ep) {
  ConnRecord& c = ep->conn;
  Hello h{};
  h.version = kProtocolVersion;
  h.mode = static_cast<uint8_t>(c.login_mode);
  std::memcpy(h.eph, c.hs.eph_public, 32);
  std::memcpy(h.nonce, c.hs.viewer_nonce, 16);
  std::memcpy(h.identity, ep->identity.ed_public, 32);
  h.node_id = ep->rv.node_id;
  h.name_len = static_cast<uint8_t>(std::strlen(ep->node_name));
  std::memcpy(h.name, ep->node_name, h.name_len);
  h.probe = c.login_mode == kModePassword && c.password[0] == 0;
  c.hello_len = static_cast<uint32_t>(hello_build(c.hello, h));
  c.hs.viewer_node_id = h.node_id;
}

// The viewer's timers of an attempt; false when the attempt ended in this round.
bool attempt_tick(Endpoint* ep, uint64_t now) {
  ConnRecord& c = ep->conn;
  switch (c.state) {
    case kStateLookingUp:
      if (c.last_lookup_tx == 0 || since(now, c.last_lookup_tx) >= kLookupIntervalUs) {
        if (c.lookup_count >= kLookupTries) {
          sess_close(ep, Closer::peer, "сервер адресов не отвечает", now);
          return false;
        }
        rv_send_lookup(ep, now);
        ++c.lookup_count;
        c.last_lookup_tx = now;
      }
      break;
    case kStateConnecting:
      if (since(now, c.state_start) >= kConnectLimitUs) {
        sess_close(ep, Closer::peer, "не удалось установить соединение (NAT/сеть)", now);
        return false;
      }
      if (c.last_state_tx == 0 || since(now, c.last_state_tx) >= kHelloIntervalUs) {
        if (ep->cfg.route_mode != 2)
          for (uint32_t i = 0; i < c.candidate_count && i < kMaxCandidates; ++i) hello_send(ep, c, c.candidates[i]);
        route_try_relay(ep, now);
        c.last_state_tx = now;
      }
      break;
    case kStateHandshake:
      if (since(now, c.state_start) >= kHandshakeLimitUs) {
        sess_close(ep, Closer::peer, "удалённая сторона не отвечает", now);
        return false;
      }
      if (since(now, c.last_state_tx) >= kConfirmIntervalUs) {
        send_stored(ep, c.confirm, c.confirm_len);
        c.last_state_tx = now;
      }
      break;
    case kStateWaitingPerson:
      if (since(now, c.state_start) > ep->adm.request_timeout_us) {
        sess_close(ep, Closer::peer, "запрос не подтверждён вовремя", now);
        return false;
      }
      if (since(now, c.last_state_tx) >= kWaitingResendUs) {
        send_stored(ep, c.confirm, c.confirm_len);
        c.last_state_tx = now;
      }
      break;
    default:
      break;
  }
  return true;
}

// The host's limit on a session nobody uses: a warning a minute before, then the end.
void idle_limit_tick(Endpoint* ep, uint64_t now) {
  ConnRecord& c = ep->conn;
  const uint64_t idle = since(now, c.last_input);
  if (idle >= kIdleLimitUs) {
    log_print("sess", "ended: %.0f s without the viewer's mouse or keyboard", kIdleLimitUs / 1e6);
    sess_close(ep, Closer::local, "сеанс завершен: долго не было действий", now);
  } else if (!c.idle_warned && idle >= kIdleWarnUs) {
    char left[16];
    std::snprintf(left, sizeof left, "%u", static_cast<unsigned>((kIdleLimitUs - idle + 999'999) / 1'000'000));
    sess_send_control(ep, "idle", left);
    c.idle_warned = 1;
  }
}

}  // namespace

int timer_resolution(int on) {
  // Linux timers are fine-grained already; the count is kept so that holders pair up as elsewhere.
  static std::atomic<int> holders{0};
  return on ? ++holders : --holders;
}

size_t sess_queue_record(Endpoint* ep, int queue, uint8_t kind, const uint8_t* data, size_t len, uint8_t reliable) {
  if (queue < 0 || queue >= kQueueCount) return 0;
  QueuedRecord* r = record_make(kind, data, len);
  if (!r) return 0;
  r->reliable = reliable != 0;
  queue_push(ep->queues[queue], r);
  return r->length;
}

void conn_install_traffic(Endpoint* ep, const AeadContext& v2h, const AeadContext& h2v, const uint8_t loss_key[32]) {
  SessionKeys& k = ep->conn.keys;
  k.send = ep->is_viewer() ? v2h : h2v;
  k.recv = ep->is_viewer() ? h2v : v2h;
  std::memcpy(k.loss_key, loss_key, 32);
  k.installed = 1;
}

int sess_begin(Endpoint* ep, const char* password, bool password_probe, uint64_t now) {
  if (!ep->is_viewer()) return -1;
  if (ep->conn.state != kStateIdle) sess_close(ep, Closer::local, nullptr, now);
  sess_reset(ep, now);
  ConnRecord& c = ep->conn;
  c.conn_id = random_u64() | 1;
  const size_t pw_len = password ? std::min<size_t>(std::strlen(password), sizeof c.password - 1) : 0;
  std::memcpy(c.password, password ? password : "", pw_len);
  c.password[pw_len] = 0;
  c.login_mode = pw_len || password_probe ? kModePassword : kModeRequest;
  if (x25519_keypair(c.hs.eph_public, c.hs.eph_secret) != 0) return -1;
  random_bytes(c.hs.viewer_nonce, sizeof c.hs.viewer_nonce);
  build_hello(ep);
  c.state_start = now;
  return 0;
}

void sess_up(Endpoint* ep, uint64_t now) {
  ConnRecord& c = ep->conn;
  ep->session_id = ep->session_id == UINT64_MAX ? 1 : ep->session_id + 1;
  c.state = kStateUp;
  if (!ep->holds_timer_resolution) {
    timer_resolution(1);
    ep->holds_timer_resolution = 1;
  }
  c.last_rx = now;
  c.last_input = now;
  c.idle_warned = 0;
  c.pointer_x = c.pointer_y = -1;
  c.started_via_relay = c.via_relay;
  c.direct_known = !c.via_relay;
  if (c.direct_known) c.direct_peer = c.peer;

  addr_format(c.peer, c.peer_addr_text, sizeof c.peer_addr_text);
  trace_epoch(ep, "session_up");
  log_print("sess", "up via %s %s", c.via_relay ? "relay" : "direct", c.peer_addr_text);

  Pacing& p = ep->s.pacing;
  ep->peer_takes_files = 0;
  p.fx_budget = 0;
  p.fx_refill = now;
  p.media_picks = 0;
  p.route_change = now;
  // A relayed session starts with the relay's half second in hand, so its first key frame is not
  // held to the relay's rate from the first byte.
  if (c.relay_rate > 0) p.relay_budget = c.relay_allowance;
  parts_link(ep, true, now);

  if (app_session(ep, 1))
    ep_report(ep, KVX_STATUS_UP, "%s %s", c.via_relay ? "через реле" : "напрямую", c.peer_addr_text);
}

void sess_close(Endpoint* ep, Closer who, const char* text, uint64_t now) {
  ConnRecord& c = ep->conn;
  const int32_t was = c.state;
  if (who == Closer::local && was == kStateUp) {
    // Three times, each in its own packet: one of them should get through a lossy path.
    for (int i = 0; i < 3; ++i) {
      uint8_t dg[kSessionHeader + 7 + kAeadTagBytes];
      uint8_t* pt = dg + kSessionHeader;
      put_u32(pt, static_cast<uint32_t>(now));
      pt[4] = kRecPeerEnded;
      pt[5] = pt[6] = 0;
      sess_send_plaintext(ep, dg, 7, now, false);
    }
  }
  if (ep->is_host()) pad_release_neutral(ep);
  sess_reset(ep, now);
  if (was == kStateUp) {
    log_print("sess", "down: %s", text ? text : "сеанс завершён");
    parts_link(ep, false, now);
    ep->peer_takes_files = 0;
    app_session(ep, 0);
    ep_report(ep, KVX_STATUS_ENDED, "%s", text ? text : "сеанс завершён");
  } else if (ep->is_viewer() && was != kStateIdle && text) {
    ep_report(ep, KVX_STATUS_ATTEMPT_FAILED, "%s", text);
  }
}

namespace {

// The transport's own timers.
void transport_tick(Endpoint* ep, uint64_t now) {
  ConnRecord& c = ep->conn;
  rv_tick(ep, now);
  busy_relays_tick(ep, now);
  if (ep->is_host() && ep->up()) idle_limit_tick(ep, now);
  if (ep->is_viewer()) {
    if (ep->up()) view_video_stats(ep, now);
    if (!attempt_tick(ep, now)) return;
  } else {
    requests_tick(ep, now);
  }
  relay_tick(ep, now);
  if (!ep->up()) return;
  if (since(now, c.last_rx) > kSilenceLimitUs) {
    sess_close(ep, Closer::peer, "связь потеряна", now);
    return;
  }
  ping_tick(ep, now);
  blob_give_up(ep, now);
  if (ep->is_viewer()) {
    repair_tick(ep, now);
    loss_report_send(ep, now);
    view_video_recovery(ep, now);
    if (!ep->up()) return;  // a frame handed to the app may have ended the session
    input_tick(ep, now);
  } else {
    pad_tick(ep, now);
  }
  sess_pace_send(ep, now);
}

}  // namespace

void net_tick(Endpoint* ep, uint64_t now) {
  transport_tick(ep, now);
  parts_tick(ep, now);
}

}  // namespace kvx
