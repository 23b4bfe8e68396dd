#pragma once
// One remote-help round against tervane-host, as the app and the account service would play it: the
// worker on an Xvfb with a rendezvous server, the app on the host pipe with its indicator window and
// heartbeats, and a helper's viewer endpoint with the issuer's ticket and statements. The
// end-to-end tests and the demo both drive it; each step gives "" or what went wrong.
//
//   Round r(display, rv_port);  r.start_worker();  r.connect_app();  r.regular_online();
//   r.prepare();  r.sign_and_start();  r.install_claim(helper);  r.helper_knocks(helper);
//   r.answer();  helper.wait_up();  r.end();  r.regular_back();
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sodium.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "korvex/engine.h"
#include "quil/account/assistance.h"
#include "quil/account_server/assistance_signer.h"
#include "quil/account_server/host_ticket_issuer.h"
#include "quil/base/hex.h"
#include "quil/base/json.h"
#include "quil/platform/local_socket.h"
#include "rendezvous_program.h"
#include "rv_viewer.h"
#include "worker_program.h"
#include "xvfb.h"
// Last: Xlib's macros (None, Bool, Status) clash with names in the headers above, gtest's included.
#include "indicator_window.h"

namespace quil_e2e {

namespace fs = std::filesystem;
namespace json = quil::json;
using quil::local::LocalStream;
using SteadyClock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr const char* kService = "https://account.test";
constexpr const char* kAssistanceId = "0b6c1d52-3f1e-4c8e-9a47-2f5e8d1c7a10";
constexpr const char* kClaimId = "5d2e9c41-7a3b-4f10-8e6d-1c9b2a7f3e55";
constexpr const char* kHelperEmail = "helper@example.org";

inline json::Value bytes_json(std::span<const uint8_t> b) {
  json::Array a;
  for (uint8_t x : b) a.emplace_back(static_cast<uint64_t>(x));
  return json::Value(std::move(a));
}
template <size_t N>
std::array<uint8_t, N> bytes_of(const json::Value& v) {
  std::array<uint8_t, N> out{};
  for (size_t i = 0; i < N && i < v.as_array().size(); ++i) out[i] = static_cast<uint8_t>(v.as_array()[i].as_u64());
  return out;
}
inline uint64_t now_s() { return static_cast<uint64_t>(std::time(nullptr)); }
inline bool str_is(const json::Value& v, const char* key, const char* want) {
  const json::Value* m = v.find(key);
  return m && m->is_string() && m->as_string() == want;
}

// The app on the host pipe: JSON events in, and heartbeats every 2 s once a lease is held.
struct App : AppPipe {
  uint64_t window = 0;
  std::optional<json::Value> lease;
  bool heartbeats = true;
  SteadyClock::time_point last_beat = SteadyClock::now();
  int next_id = 1;
  // Statuses that came while the app waited for something else, oldest first. The worker pushes a
  // status from its engine's threads whenever the host's state changes, so one can come before the
  // result of the command that caused it (the temporary host may register before "assistance_start"
  // is answered); `status` reads these first, as an app that keeps the latest status would.
  std::deque<json::Value> unread_statuses;

  void send_json(const json::Value& v) { send(json::compact_text(v)); }
  void send_text(const std::string& line) { send(line); }
  void beat() {
    if (!lease || !heartbeats) return;
    json::Value h = json::Object{};
    h.set("t", "assistance_heartbeat");
    h.set("lease", *lease);
    h.set("indicator_hwnd", window);
    send_json(h);
    last_beat = SteadyClock::now();
  }
  // The next event for which `want` says yes, within `limit`; other events are skipped.
  std::optional<json::Value> await(const std::function<bool(const json::Value&)>& want,
                                   std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    const auto end = SteadyClock::now() + limit;
    while (SteadyClock::now() < end) {
      if (SteadyClock::now() - last_beat > std::chrono::seconds(2)) beat();
      auto l = line(std::chrono::milliseconds(200));
      if (!l) continue;
      auto v = json::parse(*l);
      if (!v) continue;
      if (want(*v)) return *v;
      if (str_is(*v, "t", "status")) unread_statuses.push_back(std::move(*v));
    }
    return std::nullopt;
  }
  // Sends an assistance operation and waits for its result.
  std::optional<json::Value> op(const char* t, json::Value members = json::Object{}) {
    const std::string id = std::string("c-") + std::to_string(next_id++);
    members.set("t", t);
    members.set("command_id", id);
    members.set("connection_generation", uint64_t{1});
    send_json(members);
    return await([&](const json::Value& v) { return str_is(v, "t", "assistance_result") && str_is(v, "command_id", id.c_str()); });
  }
  std::optional<json::Value> with_lease(const char* t, json::Value members = json::Object{}) {
    members.set("lease", *lease);
    return op(t, std::move(members));
  }
  // The first status, in the order the worker sent them, for which `also` says yes; the statuses
  // before it are used up, so a later call never goes back to an older state.
  std::optional<json::Value> status(const std::function<bool(const json::Value&)>& also,
                                    std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    while (!unread_statuses.empty()) {
      json::Value v = std::move(unread_statuses.front());
      unread_statuses.pop_front();
      if (also(v)) return v;
    }
    auto found = await([&](const json::Value& v) { return str_is(v, "t", "status") && also(v); }, limit);
    unread_statuses.clear();  // only those that did not match, all older than `found`
    return found;
  }
};

// tervane-host on the test's display and rendezvous server.
struct Worker {
  WorkerProgram program{"assist"};

  Worker(const std::string& display, uint16_t rv_port) {
    program.env = {{"DISPLAY", display},
                   {"KORVEX_RV_KA_MS", "100"},
                   {"TERVANE_RV", "127.0.0.1:" + std::to_string(rv_port)}};
  }
  bool launch() {
    program.pid = program.start();
    return eventually([&] { return fs::exists(program.run / "host.sock"); }, std::chrono::seconds(15));
  }
  std::optional<App> connect(uint64_t window) {
    std::optional<App> a;
    eventually([&] {
      auto s = LocalStream::connect(program.run / "host.sock");
      if (!s) return false;
      a.emplace();
      a->s = std::move(*s);
      a->window = window;
      return true;
    });
    return a;
  }
};

// A helper's viewer endpoint on the same rendezvous server.
struct Helper : RvViewer {
  explicit Helper(uint16_t rv_port) : RvViewer(rv_port, "helper") {}
  bool connect(uint64_t address, const std::vector<uint8_t>& ticket) { return RvViewer::connect(address, "", ticket); }
  bool wait_up() {
    return wait([&] { return ups > 0; }, 20s);
  }
};

// The steps of one round; each gives "" or what went wrong.
class Round {
public:
  Round(std::string display, uint16_t rv_port) : display_(std::move(display)), rv_port_(rv_port) {}

  std::string start_worker() {
    worker = std::make_unique<Worker>(display_, rv_port_);
    if (!worker->launch()) return "tervane-host did not open its pipe";
    window = std::make_unique<IndicatorWindow>(display_, getpid());
    return window->d ? "" : "the display cannot be opened";
  }
  std::string connect_app() {
    auto a = worker->connect(window->w);
    if (!a) return "the host pipe does not answer";
    app.emplace(std::move(*a));
    app->send_text(R"({"t":"hello"})");
    return "";
  }
  // Activates the computer and waits for the regular host to come online; keeps its key.
  std::string regular_online() {
    app->send_text(R"({"t":"activate"})");
    auto online = app->status([](const json::Value& v) {
      const json::Value* k = v.find("host_key");
      return v.find("online")->as_bool() && k && k->is_string();
    });
    if (!online) return "the regular host did not come online";
    regular_key = online->find("host_key")->as_string();
    return "";
  }
  std::string prepare() {
    std::array<uint8_t, 32> nonce{};
    randombytes_buf(nonce.data(), nonce.size());
    json::Value m = json::Object{};
    m.set("authority_nonce", bytes_json(nonce));
    m.set("indicator_hwnd", static_cast<uint64_t>(window->w));
    auto r = app->op("assistance_prepare", std::move(m));
    if (!r) return "prepare: no answer";
    if (r->find("error")) return "prepare: " + json::compact_text(*r);
    app->lease = *r->find("data")->find("lease");
    lease_key = bytes_of<32>(*app->lease->find("host_key"));
    return "";
  }
  // Signs the receiver statement and starts the temporary host; `address` is where it registered.
  std::string sign_and_start() {
    const auto nonce = bytes_of<32>(*app->lease->find("authority_nonce"));
    std::array<uint8_t, 32> digest{}, second{};
    crypto_hash_sha256(digest.data(), secret.data(), secret.size());
    second.fill(0x44);
    const auto statement = quil::account::assistance_receiver_statement(
        {kService, "receiver-jkt", nonce, lease_key, digest, second, app->lease->find("name")->as_string(), "windows"});
    json::Value sm = json::Object{};
    sm.set("message", bytes_json(statement));
    auto sig = app->with_lease("assistance_sign", std::move(sm));
    if (!sig || sig->find("error")) return "sign: " + (sig ? json::compact_text(*sig) : "no answer");

    expires_at = now_s() + 300;
    json::Value keys = json::Array{};
    for (const auto& k : {quil::account_server::test_assistance_signer().ticket_key(),
                          quil::account_server::test_ticket_signer().ticket_key()}) {
      json::Value pair = json::Array{};
      pair.as_array().push_back(bytes_json(k.first));
      pair.as_array().push_back(bytes_json(k.second));
      keys.as_array().push_back(std::move(pair));
    }
    json::Value st = json::Object{};
    st.set("id", kAssistanceId);
    st.set("discovery_secret", bytes_json(secret));
    st.set("expires_at", expires_at);
    st.set("keys", std::move(keys));
    auto started = app->with_lease("assistance_start", std::move(st));
    if (!started || started->find("error")) return "start: " + (started ? json::compact_text(*started) : "no answer");
    auto temp = app->status([](const json::Value& v) {
      const json::Value* a = v.find("address");
      return v.find("temporary")->as_bool() && a && a->is_string() && !a->as_string().empty();
    });
    if (!temp) return "the temporary host did not register";
    if (!str_is(*temp, "host_key", quil::hex_encode(lease_key).c_str()))
      return "the temporary host runs under another key: " + json::compact_text(*temp);
    if (!str_is(*temp, "assistance_id", kAssistanceId)) return "the temporary status names another assistance";
    std::string digits;
    for (char c : temp->find("address")->as_string())
      if (c >= '0' && c <= '9') digits += c;
    address = std::stoull(digits);
    return "";
  }
  quil::host::Claim claim_for(const std::array<uint8_t, 32>& viewer_key) const {
    quil::host::Claim c;
    c.id = kAssistanceId;
    c.claim_id = kClaimId;
    c.authority_nonce = bytes_of<32>(*app->lease->find("authority_nonce"));
    c.host_key = lease_key;
    c.viewer_key = viewer_key;
    c.helper_account = "9a8b7c6d-1e2f-4a3b-8c4d-5e6f7a8b9c0d";
    c.helper_auth_session = "1f2e3d4c-5b6a-4978-8a9b-0c1d2e3f4a5b";
    c.helper_jkt = "helper-jkt";
    c.helper_email = kHelperEmail;
    c.helper_device_name = "Helper's laptop";
    return c;
  }
  std::string install_claim(Helper& helper) {
    claim = claim_for(helper.key());
    json::Value cm = json::Object{};
    cm.set("claim", json::to_value(*claim));
    auto installed = app->with_lease("assistance_install_claim", std::move(cm));
    if (!installed || json::compact_text(*installed->find("data")) != R"({"installed":true})")
      return "install_claim: " + (installed ? json::compact_text(*installed) : "no answer");
    return "";
  }
  // The helper dials the temporary host with its ticket; the app receives the helper's request.
  std::string helper_knocks(Helper& helper) {
    quil::account_server::HostTicketOrder o;
    o.host_id = address;
    o.viewer_pk = helper.key();
    o.name = kHelperEmail;
    o.not_before = static_cast<uint32_t>(now_s() - 5);
    o.not_after = static_cast<uint32_t>(now_s() + 600);
    if (!helper.connect(address, quil::account_server::host_ticket_issue(o, quil::account_server::test_ticket_signer())))
      return "the helper cannot dial";
    incoming = app->await([](const json::Value& v) { return str_is(v, "t", "incoming"); });
    if (!incoming) return "no incoming request (helper: " + helper.last_status() + ")";
    return "";
  }
  // Accepts the helper's request with the account service's signed admission.
  std::string answer() {
    quil::account::AdmissionWire a;
    a.id = kAssistanceId;
    a.authority_nonce = quil::hex_encode(claim->authority_nonce);
    a.claim_id = kClaimId;
    a.host_key = quil::hex_encode(lease_key);
    a.viewer_key = quil::hex_encode(claim->viewer_key);
    a.helper_account = claim->helper_account;
    a.helper_session = claim->helper_auth_session;
    a.helper_jkt = claim->helper_jkt;
    a.helper_email = kHelperEmail;
    a.expires_at = static_cast<int64_t>(expires_at);
    a.approved_at = static_cast<int64_t>(now_s());
    const auto signed_admission =
        quil::account_server::admission_sign(a, kService, quil::account_server::test_assistance_signer());
    json::Value receipt = json::Object{};
    receipt.set("message", bytes_json(signed_admission.message));
    receipt.set("signature", bytes_json(signed_admission.signature));
    receipt.set("key_id", bytes_json(signed_admission.key_id));
    json::Value am = json::Object{};
    am.set("req", incoming->find("req")->as_string());
    am.set("accept", true);
    am.set("perms", json::Array{json::Value("input")});
    am.set("receipt", std::move(receipt));
    answered = app->with_lease("assistance_answer", std::move(am));
    if (!answered || answered->find("error")) return "answer: " + (answered ? json::compact_text(*answered) : "no answer");
    return "";
  }
  std::string end() {
    auto ended = app->with_lease("assistance_end");
    if (!ended || ended->find("error") || !ended->find("data")->find("ended")->as_bool())
      return "end: " + (ended ? json::compact_text(*ended) : "no answer");
    app->lease.reset();
    return "";
  }
  // The permanent host is back: a regular status, online under the regular key.
  std::string regular_back() {
    auto back = app->status([&](const json::Value& v) {
      const json::Value* k = v.find("host_key");
      return !v.find("temporary")->as_bool() && v.find("online")->as_bool() && k && k->is_string() &&
             k->as_string() == regular_key;
    }, std::chrono::seconds(30));
    return back ? "" : "the permanent host did not come back";
  }

  // The runtime's probe once it no longer calls the assistance active (or the last one after 10 s).
  // The worker brings the permanent host back before it marks the assistance ended, so the regular
  // host's status may come while the probe still says active.
  std::optional<json::Value> probe_after_end() {
    std::optional<json::Value> probe;
    eventually([&] {
      probe = app->op("assistance_probe");
      return !probe || !probe->find("data")->find("active")->as_bool();
    });
    return probe;
  }

  std::unique_ptr<Worker> worker;
  std::unique_ptr<IndicatorWindow> window;
  std::optional<App> app;
  std::string regular_key;
  std::array<uint8_t, 32> lease_key{};
  std::array<uint8_t, 32> secret = [] {
    std::array<uint8_t, 32> s{};
    randombytes_buf(s.data(), s.size());
    return s;
  }();
  uint64_t expires_at = 0;
  uint64_t address = 0;
  std::optional<quil::host::Claim> claim;
  std::optional<json::Value> incoming, answered;

private:
  std::string display_;
  uint16_t rv_port_;
};

}  // namespace quil_e2e
