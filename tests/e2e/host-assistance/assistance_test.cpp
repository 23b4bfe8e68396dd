// Temporary assistance through tervane-host: the whole road from prepare to the helper's session and
// back to the permanent host, and the ends the worker forces when the app's conditions fail.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sodium.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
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
#include "xvfb.h"
// After gtest: Xlib's macros would clash with its names.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace {

namespace fs = std::filesystem;
namespace json = quil::json;
using quil::local::LocalStream;
using SteadyClock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr const char* kService = "https://account.test";
constexpr const char* kAssistanceId = "0b6c1d52-3f1e-4c8e-9a47-2f5e8d1c7a10";
constexpr const char* kClaimId = "5d2e9c41-7a3b-4f10-8e6d-1c9b2a7f3e55";
constexpr const char* kHelperEmail = "helper@example.org";

json::Value bytes_json(std::span<const uint8_t> b) {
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
uint64_t now_s() { return static_cast<uint64_t>(std::time(nullptr)); }
bool str_is(const json::Value& v, const char* key, const char* want) {
  const json::Value* m = v.find(key);
  return m && m->is_string() && m->as_string() == want;
}

// The app's indicator window: a top-level window of the display naming `pid` as its owner.
struct IndicatorWindow {
  Display* d = nullptr;
  Window w = 0;
  IndicatorWindow(const std::string& display, pid_t pid) {
    d = XOpenDisplay(display.c_str());
    if (!d) return;
    w = XCreateSimpleWindow(d, DefaultRootWindow(d), 10, 10, 120, 40, 0, 0, 0xffffff);
    long p = pid;
    XChangeProperty(d, w, XInternAtom(d, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(&p), 1);
    XMapWindow(d, w);
    XSync(d, False);
  }
  void unmap() {
    XUnmapWindow(d, w);
    XSync(d, False);
  }
  ~IndicatorWindow() {
    if (d) XCloseDisplay(d);
  }
};

// The app on the host pipe: lines out, JSON events in, and heartbeats every 2 s once a lease is held.
struct App {
  LocalStream s;
  std::string pending;
  uint64_t window = 0;
  std::optional<json::Value> lease;
  bool heartbeats = true;
  SteadyClock::time_point last_beat = SteadyClock::now();
  int next_id = 1;

  void send(const json::Value& v) { send_text(json::compact_text(v)); }
  void send_text(const std::string& line) {
    std::string b = line + "\n";
    size_t done = 0;
    while (done < b.size()) {
      auto n = s.write_some(b.data() + done, b.size() - done);
      if (!n) return;
      done += *n;
    }
  }
  void beat() {
    if (!lease || !heartbeats) return;
    json::Value h = json::Object{};
    h.set("t", "assistance_heartbeat");
    h.set("lease", *lease);
    h.set("indicator_hwnd", window);
    send(h);
    last_beat = SteadyClock::now();
  }
  // The next event for which `want` says yes, within `limit`; other events are skipped.
  std::optional<json::Value> await(const std::function<bool(const json::Value&)>& want,
                                   std::chrono::milliseconds limit = 20s) {
    const auto end = SteadyClock::now() + limit;
    for (;;) {
      while (size_t lf = pending.find('\n')) {
        if (lf == std::string::npos) break;
        std::string l = pending.substr(0, lf);
        pending.erase(0, lf + 1);
        auto v = json::parse(l);
        if (v && want(*v)) return *v;
      }
      if (SteadyClock::now() - last_beat > 2s) beat();
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - SteadyClock::now()).count();
      if (left <= 0) return std::nullopt;
      pollfd p{s.native_handle(), POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(std::min<int64_t>(left, 200))) <= 0) continue;
      char buf[65536];
      auto n = s.read_some(buf, sizeof buf);
      if (!n || *n == 0) return std::nullopt;
      pending.append(buf, *n);
    }
  }
  // Sends an assistance operation and waits for its result.
  std::optional<json::Value> op(const char* t, json::Value members = json::Object{}) {
    const std::string id = std::string("c-") + std::to_string(next_id++);
    members.set("t", t);
    members.set("command_id", id);
    members.set("connection_generation", uint64_t{1});
    send(members);
    return await([&](const json::Value& v) { return str_is(v, "t", "assistance_result") && str_is(v, "command_id", id.c_str()); });
  }
  std::optional<json::Value> with_lease(const char* t, json::Value members = json::Object{}) {
    members.set("lease", *lease);
    return op(t, std::move(members));
  }
  std::optional<json::Value> status(const std::function<bool(const json::Value&)>& also,
                                    std::chrono::milliseconds limit = 20s) {
    return await([&](const json::Value& v) { return str_is(v, "t", "status") && also(v); }, limit);
  }
};

struct Worker {
  fs::path root;
  pid_t pid = -1;
  std::string display;
  uint16_t rv_port = 0;

  Worker(std::string d, uint16_t port) : display(std::move(d)), rv_port(port) {
    std::string t = (fs::temp_directory_path() / "quil-assist-XXXXXX").native();
    root = ::mkdtemp(t.data());
    fs::create_directories(root / "run");
    std::ofstream(root / "console-user") << getuid();
  }
  ~Worker() {
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  bool launch() {
    pid = fork();
    if (pid == 0) {
      ::setenv("QUIL_PROGRAMDATA", (root / "data").c_str(), 1);
      ::setenv("QUIL_RUN_DIR", (root / "run").c_str(), 1);
      ::setenv("QUIL_MACHINE_KEY", (root / "machine.key").c_str(), 1);
      ::setenv("QUIL_CONSOLE_USER_FILE", (root / "console-user").c_str(), 1);
      ::setenv("QUIL_WORKER_SESSION", "assist", 1);
      ::setenv("DISPLAY", display.c_str(), 1);
      ::setenv("KORVEX_RV_KA_MS", "100", 1);
      ::setenv("TERVANE_RV", ("127.0.0.1:" + std::to_string(rv_port)).c_str(), 1);
      int devnull = ::open("/dev/null", O_WRONLY);
      ::dup2(devnull, 2);
      ::dup2(devnull, 1);
      ::execl(TERVANE_HOST_PROGRAM, TERVANE_HOST_PROGRAM, static_cast<char*>(nullptr));
      ::_exit(127);
    }
    const auto end = SteadyClock::now() + 15s;
    while (SteadyClock::now() < end) {
      if (fs::exists(root / "run" / "host.sock")) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }
  std::optional<App> connect(uint64_t window) {
    const auto end = SteadyClock::now() + 10s;
    while (SteadyClock::now() < end) {
      if (auto s = LocalStream::connect(root / "run" / "host.sock")) {
        App a;
        a.s = std::move(*s);
        a.window = window;
        return a;
      }
      std::this_thread::sleep_for(20ms);
    }
    return std::nullopt;
  }
};

// A helper's viewer endpoint on the same rendezvous server.
struct Helper {
  std::string dir;
  Endpoint* ep = nullptr;
  std::mutex m;
  std::condition_variable cv;
  int ups = 0;
  std::vector<std::pair<uint32_t, std::string>> status;

  explicit Helper(uint16_t rv_port) {
    char tmpl[] = "/tmp/quil-helper-XXXXXX";
    dir = ::mkdtemp(tmpl);
    EndpointConfig cfg{};
    cfg.role = 2;
    cfg.rv_host = "127.0.0.1";
    cfg.rv_port = rv_port;
    cfg.data_dir = dir.c_str();
    cfg.node_name = "helper";
    cfg.user = this;
    cfg.on_status = [](void* u, uint32_t kind, const char* text) {
      auto* h = static_cast<Helper*>(u);
      std::lock_guard l(h->m);
      h->status.emplace_back(kind, text);
      h->cv.notify_all();
    };
    cfg.on_session = [](void* u, int up) {
      auto* h = static_cast<Helper*>(u);
      std::lock_guard l(h->m);
      h->ups += up;
      h->cv.notify_all();
    };
    ep = ep_create(&cfg, nullptr, nullptr, this);
  }
  ~Helper() {
    if (ep) ep_destroy(ep);
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  std::array<uint8_t, 32> key() {
    std::array<uint8_t, 32> k{};
    ep_public_key(ep, k.data());
    return k;
  }
  bool connect(uint64_t address, const std::vector<uint8_t>& ticket) {
    ConnectRequest r{};
    r.address = address;
    r.password = "";
    r.extra_data = ticket.data();
    r.extra_len = ticket.size();
    return ep_connect(ep, &r) == 0;
  }
  bool wait_up() {
    std::unique_lock l(m);
    return cv.wait_for(l, 20s, [&] { return ups > 0; });
  }
  std::string last_status() {
    std::lock_guard l(m);
    return status.empty() ? "" : std::to_string(status.back().first) + " " + status.back().second;
  }
};

class HostAssistance : public ::testing::Test {
protected:
  void SetUp() override {
    if (auto why = x_.start("640x480x24"); !why.empty()) {
      if (quil::testing::in_ci()) FAIL() << why;
      GTEST_SKIP() << why;
    }
    ASSERT_NE(rv_.port(), 0) << "quil-rendezvous did not start";
    worker_ = std::make_unique<Worker>(x_.display(), rv_.port());
    ASSERT_TRUE(worker_->launch());
    window_ = std::make_unique<IndicatorWindow>(x_.display(), getpid());
    ASSERT_TRUE(window_->d);
    auto a = worker_->connect(window_->w);
    ASSERT_TRUE(a);
    app_.emplace(std::move(*a));
    app_->send_text(R"({"t":"hello"})");
    app_->send_text(R"({"t":"activate"})");
    auto online = app_->status([](const json::Value& v) {
      const json::Value* k = v.find("host_key");
      return v.find("online")->as_bool() && k && k->is_string();
    });
    ASSERT_TRUE(online) << "the regular host did not come online";
    regular_key_ = online->find("host_key")->as_string();
  }

  // prepare: the lease with the temporary host key.
  void prepare() {
    std::array<uint8_t, 32> nonce{};
    randombytes_buf(nonce.data(), nonce.size());
    json::Value m = json::Object{};
    m.set("authority_nonce", bytes_json(nonce));
    m.set("indicator_hwnd", static_cast<uint64_t>(window_->w));
    auto r = app_->op("assistance_prepare", std::move(m));
    ASSERT_TRUE(r);
    ASSERT_EQ(r->find("error"), nullptr) << json::compact_text(*r);
    app_->lease = *r->find("data")->find("lease");
    lease_key_ = bytes_of<32>(*app_->lease->find("host_key"));
  }
  // sign and start; gives the temporary host's address once it registered.
  uint64_t sign_and_start() {
    const auto nonce = bytes_of<32>(*app_->lease->find("authority_nonce"));
    std::array<uint8_t, 32> digest{}, second{};
    crypto_hash_sha256(digest.data(), secret_.data(), secret_.size());
    second.fill(0x44);
    const auto statement = quil::account::assistance_receiver_statement(
        {kService, "receiver-jkt", nonce, lease_key_, digest, second, app_->lease->find("name")->as_string(), "windows"});
    json::Value sm = json::Object{};
    sm.set("message", bytes_json(statement));
    auto sig = app_->with_lease("assistance_sign", std::move(sm));
    EXPECT_TRUE(sig && !sig->find("error")) << (sig ? json::compact_text(*sig) : "no answer");

    expires_at_ = now_s() + 300;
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
    st.set("discovery_secret", bytes_json(secret_));
    st.set("expires_at", expires_at_);
    st.set("keys", std::move(keys));
    auto started = app_->with_lease("assistance_start", std::move(st));
    EXPECT_TRUE(started && !started->find("error")) << (started ? json::compact_text(*started) : "no answer");
    auto temp = app_->status([](const json::Value& v) {
      const json::Value* a = v.find("address");
      return v.find("temporary")->as_bool() && a && a->is_string() && !a->as_string().empty();
    });
    EXPECT_TRUE(temp) << "the temporary host did not register";
    if (!temp) return 0;
    EXPECT_EQ(temp->find("host_key")->as_string(), quil::hex_encode(lease_key_));
    EXPECT_TRUE(str_is(*temp, "assistance_id", kAssistanceId));
    std::string digits;
    for (char c : temp->find("address")->as_string())
      if (c >= '0' && c <= '9') digits += c;
    return std::stoull(digits);
  }
  quil::host::Claim claim_for(const std::array<uint8_t, 32>& viewer_key) {
    quil::host::Claim c;
    c.id = kAssistanceId;
    c.claim_id = kClaimId;
    c.authority_nonce = bytes_of<32>(*app_->lease->find("authority_nonce"));
    c.host_key = lease_key_;
    c.viewer_key = viewer_key;
    c.helper_account = "9a8b7c6d-1e2f-4a3b-8c4d-5e6f7a8b9c0d";
    c.helper_auth_session = "1f2e3d4c-5b6a-4978-8a9b-0c1d2e3f4a5b";
    c.helper_jkt = "helper-jkt";
    c.helper_email = kHelperEmail;
    c.helper_device_name = "Helper's laptop";
    return c;
  }
  // The permanent host is back: a regular status, online under the regular key.
  void expect_regular_back() {
    auto back = app_->status([&](const json::Value& v) {
      const json::Value* k = v.find("host_key");
      return !v.find("temporary")->as_bool() && v.find("online")->as_bool() && k && k->is_string() &&
             k->as_string() == regular_key_;
    }, 30s);
    EXPECT_TRUE(back) << "the permanent host did not come back";
  }

  quil::testing::Xvfb x_;
  quil_e2e::RendezvousProgram rv_;
  std::unique_ptr<Worker> worker_;
  std::unique_ptr<IndicatorWindow> window_;
  std::optional<App> app_;
  std::string regular_key_;
  std::array<uint8_t, 32> lease_key_{};
  std::array<uint8_t, 32> secret_ = [] {
    std::array<uint8_t, 32> s{};
    randombytes_buf(s.data(), s.size());
    return s;
  }();
  uint64_t expires_at_ = 0;
};

TEST_F(HostAssistance, WholeRoad) {
  prepare();
  EXPECT_NE(quil::hex_encode(lease_key_), regular_key_);
  const uint64_t address = sign_and_start();
  ASSERT_NE(address, 0u);

  Helper helper(rv_.port());
  const auto claim = claim_for(helper.key());
  json::Value cm = json::Object{};
  cm.set("claim", json::to_value(claim));
  auto installed = app_->with_lease("assistance_install_claim", std::move(cm));
  ASSERT_TRUE(installed);
  EXPECT_EQ(json::compact_text(*installed->find("data")), R"({"installed":true})");

  quil::account_server::HostTicketOrder o;
  o.host_id = address;
  o.viewer_pk = helper.key();
  o.name = kHelperEmail;
  o.not_before = static_cast<uint32_t>(now_s() - 5);
  o.not_after = static_cast<uint32_t>(now_s() + 600);
  ASSERT_TRUE(helper.connect(address, quil::account_server::host_ticket_issue(o, quil::account_server::test_ticket_signer())));

  auto incoming = app_->await([](const json::Value& v) { return str_is(v, "t", "incoming"); });
  ASSERT_TRUE(incoming) << helper.last_status();
  EXPECT_TRUE(incoming->find("temporary")->as_bool());
  EXPECT_TRUE(str_is(*incoming, "helper_email", kHelperEmail));
  EXPECT_TRUE(incoming->find("helper_verified")->as_bool());
  EXPECT_TRUE(str_is(*incoming, "assistance_id", kAssistanceId));

  quil::account::AdmissionWire a;
  a.id = kAssistanceId;
  a.authority_nonce = quil::hex_encode(claim.authority_nonce);
  a.claim_id = kClaimId;
  a.host_key = quil::hex_encode(lease_key_);
  a.viewer_key = quil::hex_encode(claim.viewer_key);
  a.helper_account = claim.helper_account;
  a.helper_session = claim.helper_auth_session;
  a.helper_jkt = claim.helper_jkt;
  a.helper_email = kHelperEmail;
  a.expires_at = static_cast<int64_t>(expires_at_);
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
  auto answered = app_->with_lease("assistance_answer", std::move(am));
  ASSERT_TRUE(answered);
  ASSERT_EQ(answered->find("error"), nullptr) << json::compact_text(*answered);
  EXPECT_EQ(answered->find("data")->find("code")->number(), 0);
  EXPECT_TRUE(helper.wait_up()) << helper.last_status();

  auto ended = app_->with_lease("assistance_end");
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->find("error"), nullptr) << json::compact_text(*ended);
  EXPECT_TRUE(ended->find("data")->find("ended")->as_bool());
  app_->lease.reset();
  expect_regular_back();
}

// Each way the app's conditions can fail ends the assistance without the app asking, and the
// permanent host comes back.
TEST_F(HostAssistance, WindowUnmapped) {
  prepare();
  ASSERT_NE(sign_and_start(), 0u);
  window_->unmap();
  expect_regular_back();
  auto probe = app_->op("assistance_probe");
  ASSERT_TRUE(probe);
  EXPECT_FALSE(probe->find("data")->find("active")->as_bool());
}

TEST_F(HostAssistance, HeartbeatsStopped) {
  prepare();
  ASSERT_NE(sign_and_start(), 0u);
  app_->heartbeats = false;
  expect_regular_back();
  auto ended = app_->with_lease("assistance_end");
  ASSERT_TRUE(ended);
  EXPECT_TRUE(ended->find("data")->find("ended")->as_bool());
}

TEST_F(HostAssistance, AppReconnects) {
  prepare();
  ASSERT_NE(sign_and_start(), 0u);
  const json::Value lease = *app_->lease;
  app_->s.close();
  auto again = worker_->connect(window_->w);
  ASSERT_TRUE(again);
  app_.emplace(std::move(*again));
  app_->send_text(R"({"t":"hello"})");
  expect_regular_back();
  // The old lease is good on the new connection once its assistance has ended.
  app_->lease = lease;
  app_->heartbeats = false;
  auto ended = app_->with_lease("assistance_end");
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->find("error"), nullptr);
  EXPECT_TRUE(ended->find("data")->find("ended")->as_bool());
}

TEST_F(HostAssistance, AppKilled) {
  // The app is a process of its own here: it prepares, shows its window and keeps beating until killed.
  app_->s.close();  // the pipe serves one app at a time
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const pid_t child = fork();
  if (child == 0) {
    IndicatorWindow own(x_.display(), getpid());
    auto a = worker_->connect(own.w);
    if (!a) _exit(1);
    std::array<uint8_t, 32> nonce{};
    nonce.fill(3);
    json::Value m = json::Object{};
    m.set("authority_nonce", bytes_json(nonce));
    m.set("indicator_hwnd", static_cast<uint64_t>(own.w));
    auto r = a->op("assistance_prepare", std::move(m));
    if (!r || r->find("error")) _exit(2);
    a->lease = *r->find("data")->find("lease");
    (void)!write(ready[1], "r", 1);
    for (;;) a->await([](const json::Value&) { return false; }, 1s);
  }
  close(ready[1]);
  char c = 0;
  ASSERT_EQ(read(ready[0], &c, 1), 1) << "the app did not prepare";
  close(ready[0]);
  // The killed app held the pipe: the test's app takes it over afterwards and asks.
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  auto again = worker_->connect(window_->w);
  ASSERT_TRUE(again);
  app_.emplace(std::move(*again));
  app_->send_text(R"({"t":"hello"})");
  expect_regular_back();
  auto probe = app_->op("assistance_probe");
  ASSERT_TRUE(probe);
  EXPECT_FALSE(probe->find("data")->find("active")->as_bool());
  EXPECT_TRUE(probe->find("data")->find("current")->find("ended")->as_bool());
}

}  // namespace
