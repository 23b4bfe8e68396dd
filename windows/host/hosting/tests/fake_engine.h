#pragma once
// An engine played in-process behind the worker's engine table: pending requests with their phases,
// one session, the setters' calls recorded, and the faults a test stages (a half-built start, a
// stop that cannot finish, an answer that contradicts itself). The test thread plays the engine's
// threads by calling the worker's callbacks through the fake.
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "quil/host/hosting/engine_ops.h"

namespace quil::host::testing {

struct FakeEngine {
  struct Request {
    RequestEntry entry{};
    int phase = 0;
  };
  struct AnswerCall {
    uint64_t id;
    int accept, input, clipboard, files;
  };

  std::recursive_mutex lock;
  bool stopping = false;
  bool hold = false;
  std::map<uint64_t, Request> requests;
  uint64_t session_id = 0;
  uint64_t next_session = 41;
  RequestInfo session_viewer{};
  uint8_t pair_key[32] = {7};
  // What the worker handed over and called.
  std::optional<HostConfig> config;
  std::string rv_host, data_dir, computer_name, app_version;
  std::optional<std::string> password;
  EngineCallbacks callbacks{};
  AdmitFn admit = nullptr;
  void* admit_user = nullptr;
  std::vector<AnswerCall> answers;
  std::vector<std::pair<std::string, std::string>> controls;
  std::vector<std::string> calls;
  int address_key_count = -1;
  int address_rotating = -1;
  int accept_requests = -1, agent_allowed = -1, input_allowed = -1, clipboard_allowed = -1;
  // Staged faults.
  bool start_fails = false, start_half = false;
  // Status reports (kind, text) the engine's threads make before its start has returned.
  std::vector<std::pair<uint32_t, std::string>> reports_during_start;
  int stop_threads_result = 0, stop_result = 0;
  std::optional<RequestOutcome> answer_override;
  std::optional<int> answer_code_override;
  bool set_password_fails = false;
  std::vector<int> has_password_answers;  // answers given before the real state, one per call
  std::vector<std::vector<uint8_t>> blocked_pushes;
  std::optional<RequestInfo> session_viewer_override;  // the viewer an accepted answer's session gets

  static FakeEngine*& current() {
    static FakeEngine* f = nullptr;
    return f;
  }
  static FakeEngine* of(HostEngine* h) { return reinterpret_cast<FakeEngine*>(h); }
  static FakeEngine* of(Endpoint* e) { return reinterpret_cast<FakeEngine*>(e); }
  HostEngine* handle() { return reinterpret_cast<HostEngine*>(this); }

  // A request that waits for the person, as the engine hands it to the approve callback.
  RequestEntry& add_request(uint64_t id, uint64_t confirmed_us, uint64_t deadline_us, const char* fingerprint,
                            int phase = 0) {
    std::lock_guard g(lock);
    Request r;
    r.entry.request_id = id;
    r.entry.confirmed_us = confirmed_us;
    r.entry.deadline_us = deadline_us;
    std::snprintf(r.entry.info.fingerprint, sizeof r.entry.info.fingerprint, "%s", fingerprint);
    std::snprintf(r.entry.info.viewer_name, sizeof r.entry.info.viewer_name, "Viewer %llu",
                  static_cast<unsigned long long>(id));
    std::snprintf(r.entry.info.code, sizeof r.entry.info.code, "%06llu", static_cast<unsigned long long>(id));
    std::snprintf(r.entry.info.address, sizeof r.entry.info.address, "192.0.2.%llu:50321",
                  static_cast<unsigned long long>(id % 256));
    r.entry.info.viewer_key[0] = static_cast<uint8_t>(id);
    r.entry.info.viewer_id = 100 + id;
    r.phase = phase;
    return (requests[id] = r).entry;
  }
  int approve(uint64_t id) { return callbacks.approve(callbacks.user, &requests.at(id).entry); }
  void outcome(uint64_t id, uint32_t code) {
    requests.erase(id);
    callbacks.outcome(callbacks.user, id, code);
  }
  // The session of request `id` comes up (the worker's answer accepted it).
  void session_up(const RequestInfo& viewer) {
    session_viewer = viewer;
    session_id = next_session++;
    config->on_session(config->user, 1);
  }
  void session_down() {
    session_id = 0;
    config->on_session(config->user, 0);
  }

  static const EngineOps& ops() {
    static const EngineOps o{
        [](const HostConfig* cfg, const EngineCallbacks* cbs, AdmitFn admit, void* admit_user,
           HostEngine** out) -> HostEngine* {
          FakeEngine* f = current();
          f->calls.push_back("start");
          f->config = *cfg;
          f->rv_host = cfg->rv_host;
          f->data_dir = cfg->data_dir;
          f->computer_name = cfg->computer_name;
          f->app_version = cfg->app_version;
          f->password = cfg->password ? std::optional<std::string>(cfg->password) : std::nullopt;
          f->callbacks = *cbs;
          f->admit = admit;
          f->admit_user = admit_user;
          for (const auto& [kind, text] : f->reports_during_start) cfg->on_event(cfg->user, kind, text.c_str());
          if (out) *out = f->start_half ? f->handle() : nullptr;
          return f->start_fails || f->start_half ? nullptr : f->handle();
        },
        [](HostEngine* h) {
          of(h)->calls.push_back("stop");
          return of(h)->stop_result;
        },
        [](HostEngine* h, int only_if_idle) {
          FakeEngine* f = of(h);
          f->calls.push_back(only_if_idle ? "stop_threads idle" : "stop_threads");
          if (only_if_idle && f->session_id != 0) return 1;
          return f->stop_threads_result;
        },
        [](HostEngine* h) { return reinterpret_cast<Endpoint*>(h); },
        [](HostEngine* h, uint64_t id, int accept, int input, int clipboard, int files, RequestOutcome* out) {
          FakeEngine* f = of(h);
          f->answers.push_back({id, accept, input, clipboard, files});
          uint32_t code = KVX_OUTCOME_NO_SUCH_REQUEST;
          uint64_t session = 0;
          if (f->requests.count(id)) {
            code = accept ? KVX_OUTCOME_ACCEPTED : KVX_OUTCOME_REFUSED;
            // As the engine does: the session comes up inside the answer, then the outcome is reported.
            if (accept) {
              session = f->next_session;
              f->session_up(f->session_viewer_override ? *f->session_viewer_override : f->requests.at(id).entry.info);
            }
            f->outcome(id, code);
          }
          *out = f->answer_override ? *f->answer_override : RequestOutcome{code, id, session};
          return f->answer_code_override ? *f->answer_code_override : static_cast<int>(code);
        },
        [](HostEngine* h, RequestInfo* out) {
          FakeEngine* f = of(h);
          if (f->session_id == 0) return -1;
          *out = f->session_viewer;
          return 0;
        },
        [](HostEngine* h, RequestEntry* out, int capacity) {
          FakeEngine* f = of(h);
          int n = 0;
          for (auto& [id, r] : f->requests) {
            if (n < capacity) out[n] = r.entry;
            ++n;
          }
          return n;
        },
        [](HostEngine* h) { of(h)->calls.push_back("end_session"); },
        [](HostEngine* h, int on) { of(h)->accept_requests = on; },
        [](HostEngine* h, int on) { of(h)->agent_allowed = on; },
        [](HostEngine* h, int on) { of(h)->input_allowed = on; },
        [](HostEngine* h, int on) { of(h)->clipboard_allowed = on; },
        [](Endpoint* e, void (*fn)(void*), void* arg) {
          FakeEngine* f = of(e);
          std::lock_guard g(f->lock);
          if (f->stopping) return -1;
          fn(arg);
          return 0;
        },
        [](Endpoint*, uint8_t out[32]) {
          for (int i = 0; i < 32; ++i) out[i] = static_cast<uint8_t>(i);
          return 0;
        },
        [](Endpoint* e) {
          FakeEngine* f = of(e);
          if (!f->has_password_answers.empty()) {
            const int a = f->has_password_answers.front();
            f->has_password_answers.erase(f->has_password_answers.begin());
            return a;
          }
          return f->password ? 1 : 0;
        },
        [](Endpoint* e, uint64_t id, RequestEntry* out) {
          FakeEngine* f = of(e);
          std::lock_guard g(f->lock);
          auto it = f->requests.find(id);
          if (f->stopping || it == f->requests.end()) return -1;
          if (out) *out = it->second.entry;
          return it->second.phase;
        },
        [](Endpoint* e, uint64_t id, RequestEntry* out) {
          FakeEngine* f = of(e);
          std::lock_guard g(f->lock);
          auto it = f->requests.find(id);
          if (it == f->requests.end()) return -1;
          if (it != f->requests.begin()) return -2;
          if (it->second.phase == 1) {
            it->second.phase = 2;
            it->second.entry.deadline_us = clock_now_us() + 60'000'000;
          }
          if (out) *out = it->second.entry;
          return it->second.phase;
        },
        [](Endpoint* e, int hold) { of(e)->hold = hold != 0; },
        [](Endpoint* e, int rotating, const uint8_t*, int count) {
          of(e)->address_key_count = count;
          of(e)->address_rotating = rotating;
          return 0;
        },
        [](Endpoint* e, const uint8_t* keys, int count) {
          of(e)->blocked_pushes.emplace_back(keys, keys + 32 * static_cast<size_t>(count < 0 ? 0 : count));
          return 0;
        },
        [](Endpoint* e) { return of(e)->session_id; },
        [](Endpoint* e, uint64_t id) {
          FakeEngine* f = of(e);
          if (id == 0 || id != f->session_id) return -1;
          f->calls.push_back("end_session_if_current " + std::to_string(id));
          return 0;
        },
        [](Endpoint* e, uint8_t pair_key[32], uint8_t peer_key[32]) {
          FakeEngine* f = of(e);
          if (f->session_id == 0) return -1;
          std::memcpy(pair_key, f->pair_key, 32);
          std::memcpy(peer_key, f->session_viewer.viewer_key, 32);
          return 0;
        },
        [](Endpoint* e, const char* name, const char* value) { of(e)->controls.emplace_back(name, value); },
        [](HostEngine* h, const char* text) {
          FakeEngine* f = of(h);
          f->calls.push_back(text ? "set_password" : "clear_password");
          if (f->set_password_fails) return -1;
          f->password = text ? std::optional<std::string>(text) : std::nullopt;
          return 0;
        },
    };
    return o;
  }
};

}  // namespace quil::host::testing
