#pragma once
// tervane-host as the service starts it, driven over its pipe as the app drives it, with what its
// status lines, requests and security notes said so far; for the desktop end-to-end tests that need
// the real host worker on the other side (each target defines TERVANE_HOST_PROGRAM).
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "quil/base/json.h"
#include "worker_program.h"

namespace quil_e2e {

class HostWorker : public WorkerProgram {
public:
  explicit HostWorker(std::string session) : WorkerProgram(std::move(session)) {}
  void launch(uint16_t rv_port, const std::string& display) {
    env = {{"QUIL_APP_DATA", (root / "app-data").string()}, {"TERVANE_RV", "127.0.0.1"},
           {"TERVANE_RV_PORT", std::to_string(rv_port)}, {"DISPLAY", display}};
    WorkerProgram::launch();
    pipe = {connect_stream(), {}};
  }
  void send(std::string_view line) { pipe.send(line); }
  // Takes in every line the worker has written by now.
  void drain() {
    namespace json = quil::json;
    while (auto l = pipe.line(std::chrono::milliseconds(10))) {
      auto v = json::parse(*l);
      if (!v || !v->is_object()) continue;
      const json::Value* t = v->find("t");
      if (!t || !t->is_string()) continue;
      if (t->as_string() == "status") status = *v;
      if (t->as_string() == "incoming") ++incoming;
      const json::Value* kind = v->find("kind");
      if (t->as_string() == "security") ++security;
      if (t->as_string() == "security" && kind && kind->is_string() && kind->as_string() == "password_stale")
        ++password_stale;
    }
  }
  bool status_is(std::string_view key, bool want) {
    const quil::json::Value* v = status.is_object() ? status.find(key) : nullptr;
    return v && v->is_bool() && v->as_bool() == want;
  }
  std::string address() {
    const quil::json::Value* v = status.is_object() ? status.find("address") : nullptr;
    return v && v->is_string() ? v->as_string() : std::string();
  }
  bool in_session() {
    const quil::json::Value* v = status.is_object() ? status.find("session") : nullptr;
    return v && !v->is_null();
  }

  quil::json::Value status;
  // Password logins asked for where no permanent password is set, as the worker noted them.
  int password_stale = 0;
  // Every security note (of any kind) the worker wrote for this computer's log.
  int security = 0;
  // Viewers' requests handed to the app for the person here.
  int incoming = 0;

private:
  AppPipe pipe;
};

}  // namespace quil_e2e
