// The demo: runs what the system can do so far and says what it did.
//
// It starts our rendezvous server on loopback, a host endpoint with a session password and a viewer
// endpoint. The host registers and gets a nine-digit id; the viewer looks that id up, runs the
// password-authenticated handshake with the host, and the session comes up. Both sides print the
// six-digit confirmation code they derived, and a text crosses the sealed session. Then the host
// offers a file, the viewer saves it into its own folder, and both print the file's SHA-256.
#include <sodium.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <mutex>
#include <string>
#include <thread>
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
  std::vector<uint32_t> offers;
  int32_t saved = 0;  // the save's end: 1, or a negative code
  std::string saved_path;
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
    cfg.on_offer = [](void* u, const TransferOffer* offer) {
      auto* s = static_cast<Side*>(u);
      std::lock_guard<std::mutex> l(s->m);
      s->offers.push_back(offer->offer);
      s->cv.notify_all();
    };
    ep = ep_create(&cfg, nullptr, nullptr, nullptr);
  }
  static void on_save(void* u, uint32_t, uint64_t, uint64_t, int32_t state, const char* path) {
    auto* s = static_cast<Side*>(u);
    if (state == 0) return;
    std::lock_guard<std::mutex> l(s->m);
    s->saved = state;
    s->saved_path = path ? path : "";
    s->cv.notify_all();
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

std::string sha256_of(const std::string& path) {
  crypto_hash_sha256_state st;
  crypto_hash_sha256_init(&st);
  std::ifstream in(path, std::ios::binary);
  std::vector<char> buf(1 << 16);
  while (in) {
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    crypto_hash_sha256_update(&st, reinterpret_cast<const unsigned char*>(buf.data()), static_cast<size_t>(in.gcount()));
  }
  uint8_t out[32];
  crypto_hash_sha256_final(&st, out);
  return quil::hex_encode(out, sizeof out);
}

// The host offers a file of 8 MiB; the viewer saves it into its own folder. True when the sums match.
bool transfer_part(Side& host, Side& viewer) {
  const std::string offered = host.dir + "/demo-file.bin";
  {
    std::mt19937_64 g(20261214);
    std::vector<uint64_t> words((8u << 20) / 8);
    for (uint64_t& w : words) w = g();
    std::ofstream(offered, std::ios::binary).write(reinterpret_cast<const char*>(words.data()),
                                                   static_cast<std::streamsize>(words.size() * 8));
  }
  TransferItemSpec spec{};
  spec.kind = 0;
  spec.path = offered.c_str();
  spec.size = std::filesystem::file_size(offered);
  for (int i = 0; i < 400 && ep_fx_ready(host.ep) != 1; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(25));  // until the viewer says it takes files
  const uint32_t offer = ep_fx_set_items(host.ep, &spec, 1);
  if (offer == 0 || ep_fx_announce(host.ep, offer, 1, "", 0, 0) != 0 ||
      !viewer.wait([&] { return !viewer.offers.empty(); })) {
    say("the offer did not reach the viewer");
    return false;
  }
  const std::string folder = viewer.dir + "/saved";
  std::filesystem::create_directories(folder);
  if (ep_fx_start_save(viewer.ep, viewer.offers[0], folder.c_str(), Side::on_save, &viewer) <= 0 ||
      !viewer.wait([&] { return viewer.saved != 0; }) || viewer.saved != 1) {
    say("the viewer could not save the offer (" + std::to_string(viewer.saved) + ")");
    return false;
  }
  const std::string sent = sha256_of(offered), got = sha256_of(viewer.saved_path);
  say("the host offered " + offered + ", SHA-256 " + sent);
  say("the viewer saved " + viewer.saved_path + ", SHA-256 " + got);
  say(sent == got ? "the sums match: the file arrived whole" : "the sums DIFFER");
  return sent == got;
}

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
  const bool file_ok = transfer_part(host, viewer);

  ep_stop(viewer.ep, 0);  // the viewer ends the session; the host hears of it
  host.wait_status(KVX_STATUS_ENDED);
  say("done");
  return host_code == viewer_code && file_ok ? 0 : 1;
}
