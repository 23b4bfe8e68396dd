// The demo: runs what the system can do so far and says what it did.
//
// It starts our rendezvous server on loopback, a host endpoint with a session password and a viewer
// endpoint. The host registers and gets a nine-digit id; the viewer looks that id up, runs the
// password-authenticated handshake with the host, and the session comes up. Both sides print the
// six-digit confirmation code they derived, and a text crosses the sealed session.
#include <sodium.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "endpoint.h"
#include "korvex/engine.h"
#include "quil/base/hex.h"
#include "quil/rendezvous/udp_server.h"
#include "session.h"

namespace {

void say(const std::string& line) { log_print_wrap("demo", line.c_str()); }

std::string make_dir() {
  char tmpl[] = "/tmp/quil-demo-XXXXXX";
  return mkdtemp(tmpl) ? tmpl : "";
}

// One endpoint and what its app hears: status texts, the session, texts from the peer.
struct Side {
  const char* who;
  std::string dir = make_dir();
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::pair<uint32_t, std::string>> status;
  std::vector<std::string> texts;
  bool up = false;
  Endpoint* ep = nullptr;

  Side(const char* name, uint32_t role, uint16_t rv_port, const char* password) : who(name) {
    EndpointConfig cfg{};
    cfg.role = role;
    cfg.rv_host = "127.0.0.1";
    cfg.rv_port = rv_port;
    cfg.data_dir = dir.c_str();
    cfg.node_name = name;
    cfg.password = password;
    cfg.user = this;
    cfg.on_status = [](void* u, uint32_t kind, const char* text) {
      auto* s = static_cast<Side*>(u);
      say(std::string(s->who) + " status " + std::to_string(kind) + ": " + text);
      std::lock_guard<std::mutex> l(s->m);
      s->status.emplace_back(kind, text);
      s->cv.notify_all();
    };
    cfg.on_session = [](void* u, int on) {
      auto* s = static_cast<Side*>(u);
      std::lock_guard<std::mutex> l(s->m);
      s->up = on != 0;
      s->cv.notify_all();
    };
    cfg.on_text = [](void* u, const char* text) {
      auto* s = static_cast<Side*>(u);
      std::lock_guard<std::mutex> l(s->m);
      s->texts.emplace_back(text);
      s->cv.notify_all();
    };
    ep = ep_create(&cfg, nullptr, nullptr, nullptr);
  }
  ~Side() {
    ep_destroy(ep);
    std::filesystem::remove_all(dir);
  }

  std::string wait_status(uint32_t kind) {
    std::unique_lock<std::mutex> l(m);
    std::string text;
    cv.wait_for(l, std::chrono::seconds(20), [&] {
      for (auto& [k, t] : status)
        if (k == kind) return text = t, true;
      return false;
    });
    return text;
  }
  template <typename F>
  bool wait(F done) {
    std::unique_lock<std::mutex> l(m);
    return cv.wait_for(l, std::chrono::seconds(20), done);
  }
  // The confirmation code this side derived from the handshake.
  std::string code() {
    std::lock_guard<std::recursive_mutex> l(ep->lock);
    char out[8];
    kvx::hs_confirm_code(ep->conn.hs, out);
    return out;
  }
  void send_text(const std::string& text) {
    {
      std::lock_guard<std::recursive_mutex> l(ep->lock);
      kvx::sess_queue_record(ep, kvx::kQueueUrgent, kvx::kRecText, reinterpret_cast<const uint8_t*>(text.data()),
                             text.size(), 0);
    }
    kvx::ep_wake(ep);
  }
};

bool identity_part(const std::string& dir) {
  const std::string message = "hello from the quilmar demo";
  uint8_t sig[64], pk[32];
  if (identity_sign(dir.c_str(), reinterpret_cast<const uint8_t*>(message.data()), message.size(), sig) != 0 ||
      identity_peek_public_key(dir.c_str(), pk) != 0) {
    say("signing failed");
    return false;
  }
  const bool ok = crypto_sign_verify_detached(sig, reinterpret_cast<const uint8_t*>(message.data()), message.size(),
                                              pk) == 0;
  say("identity " + quil::hex_encode(pk, sizeof pk) + " signed \"" + message + "\": the signature " +
      (ok ? "verifies" : "does NOT verify"));
  return ok;
}

}  // namespace

int main() {
  const std::string scratch = make_dir();
  if (scratch.empty() || !identity_part(scratch)) return 1;
  std::filesystem::remove_all(scratch);

  // Idle endpoints look at their timers every 101 ms instead of every second, so the host registers
  // at once.
  setenv("KORVEX_RV_KA_MS", "100", 0);
  auto server = quil::rendezvous::UdpServer::start(quil::net::Addr::v4(127, 0, 0, 1, 0), {});
  if (!server) {
    say("the rendezvous server did not start: " + server.error());
    return 1;
  }
  const uint16_t port = (*server)->address().port;
  say("rendezvous server and relay on 127.0.0.1:" + std::to_string(port));

  const char* password = "correct horse battery staple";
  Side host("demo-host", 1, port, password);
  Side viewer("demo-viewer", 2, port, nullptr);
  if (!host.ep || !viewer.ep) return 1;
  const std::string id_text = host.wait_status(KVX_STATUS_REGISTERED);
  unsigned a = 0, b = 0, c = 0;
  if (std::sscanf(id_text.c_str(), "%u %u %u", &a, &b, &c) != 3) {
    say("the host did not register");
    return 1;
  }
  say("the host registered as " + id_text + "; the viewer dials it with the password \"" + password + "\"");

  ConnectRequest request{};
  request.address = uint64_t{a} * 1'000'000 + b * 1000 + c;
  request.password = password;
  if (ep_connect(viewer.ep, &request) != 0 || !viewer.wait([&] { return viewer.up; }) ||
      !host.wait([&] { return host.up; })) {
    say("no session came up");
    return 1;
  }

  RequestInfo info;
  const std::string host_code = ep_request_info(host.ep, &info) == 0 ? info.code : "?";
  const std::string viewer_code = viewer.code();
  say("confirmation code on the host:   " + host_code + " (viewer \"" + info.viewer_name + "\", key " +
      info.fingerprint + ", from " + info.address + ")");
  say("confirmation code on the viewer: " + viewer_code);
  say(host_code == viewer_code ? "the codes match: both sides hold the same session keys" : "the codes DIFFER");

  viewer.send_text("hello, host: this text travelled sealed");
  if (host.wait([&] { return !host.texts.empty(); })) say("the host received: " + host.texts[0]);

  ep_stop(viewer.ep, 0);  // the viewer ends the session; the host hears of it
  host.wait_status(KVX_STATUS_ENDED);
  say("done");
  return host_code == viewer_code ? 0 : 1;
}
