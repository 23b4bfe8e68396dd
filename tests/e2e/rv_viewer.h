#pragma once
// A viewer endpoint on the test's rendezvous server, in a temporary folder of its own, that keeps what
// its app would be told: sessions up and down, statuses (kind and text) and control messages. The
// engine calls back on its network thread; a test reads the counts inside wait() or once they settle.
//
//   quil_e2e::RvViewer v(rv.port(), "laptop");
//   v.connect(address);
//   ASSERT_TRUE(v.wait([&] { return v.ups > 0 && v.got_control("pair"); }));
#include <stdlib.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "korvex/engine.h"

namespace quil_e2e {

struct RvViewer {
  std::string dir;
  Endpoint* ep = nullptr;
  std::mutex m;
  std::condition_variable cv;
  int ups = 0, downs = 0;
  std::vector<std::pair<uint32_t, std::string>> statuses;
  std::vector<std::pair<std::string, std::string>> controls;

  // `route_mode` 2: through the rendezvous program's relay only.
  RvViewer(uint16_t rv_port, const char* name, uint32_t route_mode = 0) {
    std::string tmpl = (std::filesystem::temp_directory_path() / "quil-viewer-XXXXXX").native();
    dir = ::mkdtemp(tmpl.data());
    EndpointConfig cfg{};
    cfg.role = 2;
    cfg.rv_host = "127.0.0.1";
    cfg.rv_port = rv_port;
    cfg.data_dir = dir.c_str();
    cfg.node_name = name;
    cfg.route_mode = route_mode;
    cfg.user = this;
    cfg.on_session = [](void* u, int up) {
      auto* v = static_cast<RvViewer*>(u);
      std::lock_guard l(v->m);
      (up ? v->ups : v->downs)++;
      v->cv.notify_all();
    };
    cfg.on_status = [](void* u, uint32_t kind, const char* text) {
      auto* v = static_cast<RvViewer*>(u);
      // On stderr too, beside the engine's own lines: a failing test's output then shows how far a dial got.
      std::fprintf(stderr, "viewer %s: status %u %s\n", v->dir.c_str(), kind, text ? text : "");
      std::lock_guard l(v->m);
      v->statuses.emplace_back(kind, text ? text : "");
      v->cv.notify_all();
    };
    cfg.on_control = [](void* u, const char* control, const char* value) {
      auto* v = static_cast<RvViewer*>(u);
      std::lock_guard l(v->m);
      v->controls.emplace_back(control, value);
      v->cv.notify_all();
    };
    ep = ep_create_plain(&cfg);
  }
  ~RvViewer() {
    if (ep) ep_destroy(ep);
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  RvViewer(const RvViewer&) = delete;
  RvViewer& operator=(const RvViewer&) = delete;

  // Asks the rendezvous server for `address`; `extra` travels with the request (a host ticket).
  bool connect(uint64_t address, const char* password = "", const std::vector<uint8_t>& extra = {}) {
    ConnectRequest r{};
    r.address = address;
    r.password = password;
    r.extra_data = extra.empty() ? nullptr : extra.data();
    r.extra_len = extra.size();
    return ep_connect(ep, &r) == 0;
  }
  std::array<uint8_t, 32> key() {
    std::array<uint8_t, 32> k{};
    ep_public_key(ep, k.data());
    return k;
  }
  // Until `p` holds (read under the lock), or `limit` passes.
  template <class P>
  bool wait(P p, std::chrono::seconds limit = std::chrono::seconds(30)) {
    std::unique_lock l(m);
    return cv.wait_for(l, limit, p);
  }
  // Call inside wait() or once the callbacks have settled.
  bool saw_status(uint32_t kind) const {
    return std::any_of(statuses.begin(), statuses.end(), [&](const auto& s) { return s.first == kind; });
  }
  bool got_control(const std::string& name) const {
    return std::any_of(controls.begin(), controls.end(), [&](const auto& c) { return c.first == name; });
  }
  // The last status as "kind text", for a failure's message.
  std::string last_status() {
    std::lock_guard l(m);
    return statuses.empty() ? "" : std::to_string(statuses.back().first) + " " + statuses.back().second;
  }
};

}  // namespace quil_e2e
