#pragma once
// One endpoint of a session that quil-rendezvous relays, with its thread, and what its app was told
// (statuses, sessions up), waited on from the test's thread. A test's own side derives (naming
// itself, CRTP), adds its callbacks to config() and calls create(); its destructor calls destroy()
// first, so that no callback reaches its members once they are gone.
//
//   struct Side : quil_e2e::RelaySide<Side> {
//     std::vector<std::string> controls;
//     Side(uint32_t role, uint16_t port) {
//       EndpointConfig cfg = config(role, port, nullptr, role == 1 ? "e2e-host" : "e2e-viewer");
//       cfg.on_control = ...;  // static_cast<Side*>(u)->note([&](Side& s) { ... });
//       create(cfg);
//     }
//     ~Side() { destroy(); }
//   };
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "harness.h"
#include "korvex/engine.h"

namespace quil_e2e {

template <class Self>
struct RelaySide {
  std::string dir = kvxtest::temp_dir();
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::pair<uint32_t, std::string>> status;
  int up = 0;
  Endpoint* ep = nullptr;
  int wait_seconds = 30;  // wait()'s limit when it is given none

  // The host (role 1) registers with the server; the viewer (role 2) goes through the relay only.
  EndpointConfig config(uint32_t role, uint16_t rv_port, const char* password, const char* name) {
    EndpointConfig cfg{};
    cfg.role = role;
    cfg.rv_host = "127.0.0.1";
    cfg.rv_port = rv_port;
    cfg.data_dir = dir.c_str();
    cfg.node_name = name;
    cfg.route_mode = role == 2 ? 2 : 0;
    cfg.password = password;
    cfg.user = self();
    cfg.on_status = [](void* u, uint32_t kind, const char* text) {
      static_cast<Self*>(u)->note([&](Self& s) { s.status.emplace_back(kind, text); });
    };
    cfg.on_session = [](void* u, int on) { static_cast<Self*>(u)->note([&](Self& s) { s.up += on ? 1 : 0; }); };
    return cfg;
  }
  void create(const EndpointConfig& cfg) { ep = ep_create_plain(&cfg); }
  void destroy() {
    if (!ep) return;
    EXPECT_EQ(ep_destroy(ep), 0);
    ep = nullptr;
  }
  ~RelaySide() {
    destroy();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }

  // Changes what the side saw, under its lock, and wakes wait().
  template <class F>
  void note(F f) {
    std::lock_guard<std::mutex> l(m);
    f(*self());
    cv.notify_all();
  }
  template <class P>
  bool wait(P done, int seconds = 0) {
    std::unique_lock<std::mutex> l(m);
    return cv.wait_for(l, std::chrono::seconds(seconds > 0 ? seconds : wait_seconds), [&] { return done(*self()); });
  }
  // The text of the first status of `kind`; call under the lock (inside wait()) or once it settled.
  std::string first_status(uint32_t kind) {
    for (auto& [k, t] : status)
      if (k == kind) return t;
    return "";
  }

 private:
  Self* self() { return static_cast<Self*>(this); }
};

}  // namespace quil_e2e
