// Two endpoints, each with its network thread and UDP socket, meet through the quil-rendezvous
// program on loopback: the host registers, the viewer looks it up, the server tells the host, and the
// two run the handshake directly. Sessions come up with a password, with a stored pairing and with
// the person's consent; every refusal a host sends reaches the viewer with its own text.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "endpoint.h"
#include "korvex/engine.h"
#include "quil/base/clock.h"
#include "rendezvous.h"
#include "rendezvous_program.h"

namespace {

using namespace std::chrono_literals;

// The quil-rendezvous program, started once for all tests.
using Server = quil_e2e::RendezvousProgram;

// One endpoint with its thread, and what its app saw.
struct Side {
  std::string dir;
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::pair<uint32_t, std::string>> status;
  int ups = 0;
  std::vector<RequestEntry> approvals;
  std::function<int(const RequestEntry&)> approve;
  std::function<int(const RequestInfo&)> admit;
  EngineCallbacks cbs{};
  Endpoint* ep = nullptr;

  struct Options {
    const char* password = nullptr;  // host: the initial session password
    bool with_approve = false;       // host: admission callbacks (approve) instead of none
    bool with_admit = false;         // host: the admission callback (stored pairings)
    uint32_t accept_requests = 1;
  };

  Side(uint32_t role, uint16_t rv_port, Options o) {
    char tmpl[] = "/tmp/kvx-e2e-XXXXXX";
    dir = mkdtemp(tmpl);
    EndpointConfig cfg{};
    cfg.role = role;
    cfg.rv_host = "127.0.0.1";
    cfg.rv_port = rv_port;
    cfg.data_dir = dir.c_str();
    cfg.node_name = role == 1 ? "e2e-host" : "e2e-viewer";
    cfg.password = o.password;
    cfg.accept_requests = o.accept_requests;
    cfg.user = this;
    cfg.on_status = [](void* u, uint32_t kind, const char* text) {
      auto* s = static_cast<Side*>(u);
      std::lock_guard<std::mutex> l(s->m);
      s->status.emplace_back(kind, text);
      s->cv.notify_all();
    };
    cfg.on_session = [](void* u, int up) {
      auto* s = static_cast<Side*>(u);
      std::lock_guard<std::mutex> l(s->m);
      s->ups += up;
      s->cv.notify_all();
    };
    cbs.size = sizeof cbs;
    cbs.slots = 1;
    cbs.user = this;
    cbs.approve = [](void* u, const RequestEntry* e) {
      auto* s = static_cast<Side*>(u);
      {
        std::lock_guard<std::mutex> l(s->m);
        s->approvals.push_back(*e);
        s->cv.notify_all();
      }
      return s->approve ? s->approve(*e) : -1;
    };
    AdmitFn admit_fn = [](void* u, const RequestInfo* info) {
      auto* s = static_cast<Side*>(u);
      return s->admit ? s->admit(*info) : 0;
    };
    ep = ep_create(&cfg, o.with_approve ? &cbs : nullptr, o.with_admit ? admit_fn : nullptr, this);
  }
  ~Side() {
    EXPECT_EQ(ep_destroy(ep), 0);
    std::filesystem::remove_all(dir);
  }

  // The first status of one of these kinds within 20 s (empty when none came).
  std::string wait_status(std::initializer_list<uint32_t> kinds) {
    std::unique_lock<std::mutex> l(m);
    std::string found;
    cv.wait_for(l, 20s, [&] {
      for (auto& [k, t] : status)
        for (uint32_t want : kinds)
          if (k == want) return found = t, true;
      return false;
    });
    return found;
  }
  bool wait_up() {
    std::unique_lock<std::mutex> l(m);
    return cv.wait_for(l, 20s, [&] { return ups > 0; });
  }
  bool wait_approval() {
    std::unique_lock<std::mutex> l(m);
    return cv.wait_for(l, 20s, [&] { return !approvals.empty(); });
  }
  // The host's numeric id once the server registered it.
  uint64_t registered_id() {
    const std::string text = wait_status({KVX_STATUS_REGISTERED});
    unsigned a, b, c;
    if (std::sscanf(text.c_str(), "%u %u %u", &a, &b, &c) != 3) return 0;
    return uint64_t{a} * 1'000'000 + b * 1000 + c;
  }
  // The confirmation code of the current session or attempt, as this side computes it.
  std::string code() {
    std::lock_guard<std::recursive_mutex> l(ep->lock);
    char out[8];
    kvx::hs_confirm_code(ep->conn.hs, out);
    return out;
  }
};

std::string connect(Side& viewer, uint64_t address, const char* password, const std::vector<uint8_t>& extra = {}) {
  ConnectRequest r{};
  r.address = address;
  r.password = password;
  r.extra_data = extra.empty() ? nullptr : extra.data();
  r.extra_len = extra.size();
  return ep_connect(viewer.ep, &r) == 0 ? "" : "ep_connect failed";
}

class Handshake : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    // Idle endpoints look at their timers every 101 ms instead of every second: hosts register sooner.
    setenv("KORVEX_RV_KA_MS", "100", 1);
    server = new Server();
  }
  static void TearDownTestSuite() {
    delete server;
    server = nullptr;
  }
  void SetUp() override { ASSERT_NE(server->port(), 0) << "quil-rendezvous did not start"; }
  static uint16_t port() { return server->port(); }
  static Server* server;
};
Server* Handshake::server = nullptr;

TEST_F(Handshake, PasswordLogin) {
  Side host(1, port(), {.password = "open sesame", .accept_requests = 0});
  Side viewer(2, port(), {});
  const uint64_t id = host.registered_id();
  ASSERT_NE(id, 0u);
  EXPECT_EQ(connect(viewer, id, "open sesame"), "");
  ASSERT_TRUE(viewer.wait_up()) << viewer.wait_status({KVX_STATUS_REFUSED, KVX_STATUS_ATTEMPT_FAILED});
  ASSERT_TRUE(host.wait_up());
  EXPECT_EQ(viewer.wait_status({KVX_STATUS_UP}).rfind("напрямую 127.0.0.1:", 0), 0u);
  RequestInfo info;
  ASSERT_EQ(ep_request_info(host.ep, &info), 0);
  EXPECT_EQ(info.password_login, 1u);
  EXPECT_STREQ(info.viewer_name, "e2e-viewer");
  EXPECT_EQ(std::string(info.code), viewer.code());
}

TEST_F(Handshake, StoredPairing) {
  // The host's app knows this viewer's key (a pairing stored earlier) and lets it in without asking.
  Side host(1, port(), {.with_admit = true, .accept_requests = 0});
  Side viewer(2, port(), {}), stranger(2, port(), {});  // the stranger has no pairing
  uint8_t paired[32];
  ASSERT_EQ(ep_public_key(viewer.ep, paired), 0);
  host.admit = [&](const RequestInfo& info) { return std::memcmp(info.viewer_key, paired, 32) == 0 ? 1 : 0; };
  const uint64_t id = host.registered_id();
  EXPECT_EQ(connect(viewer, id, ""), "");
  ASSERT_TRUE(viewer.wait_up()) << viewer.wait_status({KVX_STATUS_REFUSED, KVX_STATUS_ATTEMPT_FAILED});
  ASSERT_TRUE(host.wait_up());
  {
    std::lock_guard<std::recursive_mutex> a(host.ep->lock);
    std::lock_guard<std::recursive_mutex> b(viewer.ep->lock);
    EXPECT_EQ(std::memcmp(host.ep->conn.hs.keys.pair, viewer.ep->conn.hs.keys.pair, 32), 0);
  }
  ep_stop(host.ep, 0);  // the session ends; a request from a stranger is decided by the usual rules

  Side again(1, port(), {.with_admit = true, .accept_requests = 0});
  again.admit = host.admit;
  EXPECT_EQ(connect(stranger, again.registered_id(), ""), "");
  EXPECT_EQ(stranger.wait_status({KVX_STATUS_REFUSED, KVX_STATUS_ATTEMPT_FAILED}),
            "удалённое место принимает только вход по паролю");
}

TEST_F(Handshake, ThePersonDecidesAndBothSidesShowTheSameCode) {
  Side host(1, port(), {.with_approve = true});
  Side viewer(2, port(), {});
  const uint64_t id = host.registered_id();
  EXPECT_EQ(connect(viewer, id, ""), "");
  const std::string waiting = viewer.wait_status({KVX_STATUS_WAITING_PERSON});
  ASSERT_TRUE(host.wait_approval());
  const RequestEntry entry = host.approvals[0];
  EXPECT_EQ(waiting, std::string("ожидание подтверждения на удалённой стороне… код сверки ") + entry.info.code);
  EXPECT_EQ(entry.info.dialed, id);
  RequestOutcome out{};
  EXPECT_EQ(ep_answer_request(host.ep, entry.request_id, 1, nullptr, nullptr, &out), KVX_OUTCOME_ACCEPTED);
  ASSERT_TRUE(viewer.wait_up());
  EXPECT_EQ(out.session_id, host.ep->session_id);
}

// Every refusal a host sends, through the rendezvous server, with the text the viewer shows.
TEST_F(Handshake, RefusalsReachTheViewer) {
  struct Case {
    const char* name;
    Side::Options host;
    int approve;           // the host's person: 0 refuses, -1 has not answered yet
    const char* password;  // the viewer's
    std::vector<uint8_t> extra;
    bool agents_allowed;
    bool another_waiting;  // another viewer's request already waits in the one slot
    const char* text;
  };
  std::vector<uint8_t> agent(51, 0);
  agent[50] = 1;
  const Case cases[] = {
      {"wrong password", {.password = "right"}, 0, "wrong", {}, true, false, "неверный пароль"},
      {"refused by the person", {.with_approve = true}, 0, "", {}, true, false, "удалённая сторона отклонила запрос"},
      {"password logins only", {.accept_requests = 0}, 0, "", {}, true, false,
       "удалённое место принимает только вход по паролю"},
      {"no AI agents", {}, 0, "", agent, false, false, "удаленное место не пускает ИИ-агентов"},
      {"no password proof", {}, 0, "secret", {}, true, false, "удалённое место не подтвердило пароль"},
      {"busy", {.with_approve = true}, -1, "", {}, true, true, "удалённое место занято"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Side host(1, port(), c.host);
    const int answer = c.approve;
    host.approve = [answer](const RequestEntry&) { return answer; };
    ep_set_allow_agents(host.ep, c.agents_allowed);
    const uint64_t id = host.registered_id();
    ASSERT_NE(id, 0u);
    std::unique_ptr<Side> first;
    if (c.another_waiting) {
      first = std::make_unique<Side>(2, port(), Side::Options{});
      EXPECT_EQ(connect(*first, id, ""), "");
      EXPECT_FALSE(first->wait_status({KVX_STATUS_WAITING_PERSON}).empty());
    }
    Side viewer(2, port(), {});
    EXPECT_EQ(connect(viewer, id, c.password, c.extra), "");
    EXPECT_EQ(viewer.wait_status({KVX_STATUS_REFUSED, KVX_STATUS_ATTEMPT_FAILED}), c.text);
    EXPECT_EQ(viewer.ups, 0);
  }
}

// A request nobody answers runs out: the engines' clock is moved on by the minute it would take.
TEST_F(Handshake, AnUnansweredRequestTimesOut) {
  quil::TestClock clock(quil::system_mono_us(), quil::system_wall_us());
  quil::ScopedClock scoped(clock);
  std::atomic<bool> ticking{true};
  std::thread ticker([&] {  // the test clock follows real time, so the engines' timers run as usual
    uint64_t last = quil::system_mono_us();
    while (ticking) {
      std::this_thread::sleep_for(2ms);
      const uint64_t now = quil::system_mono_us();
      clock.advance_us(now - last);
      last = now;
    }
  });
  {
    Side host(1, port(), {.with_approve = true});
    Side viewer(2, port(), {});
    const uint64_t id = host.registered_id();
    EXPECT_EQ(connect(viewer, id, ""), "");
    EXPECT_FALSE(viewer.wait_status({KVX_STATUS_WAITING_PERSON}).empty());
    clock.advance_ms(61'000);  // past the 60 s the person had
    EXPECT_EQ(viewer.wait_status({KVX_STATUS_REFUSED, KVX_STATUS_ATTEMPT_FAILED}), "запрос не подтверждён вовремя");
    EXPECT_EQ(host.wait_status({KVX_STATUS_REQUEST_GONE}), "время ожидания истекло");  // no outcome callback
  }
  ticking = false;
  ticker.join();
}

TEST_F(Handshake, WrongPasswordsLockTheViewerKey) {
  Side host(1, port(), {.password = "right"});
  Side viewer(2, port(), {});
  const uint64_t id = host.registered_id();
  for (int i = 0; i < 5; ++i) {
    {
      std::lock_guard<std::mutex> l(viewer.m);
      viewer.status.clear();
    }
    EXPECT_EQ(connect(viewer, id, "wrong"), "");
    EXPECT_EQ(viewer.wait_status({KVX_STATUS_REFUSED, KVX_STATUS_ATTEMPT_FAILED}), "неверный пароль") << i;
  }
  {
    std::lock_guard<std::mutex> l(viewer.m);
    viewer.status.clear();
  }
  EXPECT_EQ(connect(viewer, id, "right"), "");  // even the right one waits out the lock
  const std::string text = viewer.wait_status({KVX_STATUS_REFUSED, KVX_STATUS_ATTEMPT_FAILED});
  EXPECT_EQ(text.rfind("слишком много неверных паролей, повторите через ", 0), 0u) << text;
}

// The request limiter counts per the address the server saw the viewer at, whatever addresses the
// viewer wrote into its lookup.
TEST(HandshakeLimiter, KeyedOnTheAddressTheServerSaw) {
  setenv("KORVEX_RV_KA_MS", "100", 1);
  Server all(std::vector<std::string>{"--all-candidates"});
  ASSERT_NE(all.port(), 0);
  kvx::rv_set_local_address_source([](uint32_t* out, int room) {
    if (room < 1) return 0;
    out[0] = kvx::Addr::v4(203, 0, 113, 77).v4_net();  // what the viewer claims to be
    return 1;
  });
  Side host(1, all.port(), {.with_approve = true});
  Side viewer(2, all.port(), {});
  const uint64_t id = host.registered_id();
  EXPECT_EQ(connect(viewer, id, ""), "");
  ASSERT_TRUE(host.wait_approval());
  {
    std::lock_guard<std::recursive_mutex> l(host.ep->lock);
    const kvx::RequestSlot& s = host.ep->adm.slots[0];
    ASSERT_GE(s.conn.candidate_count, 2u);
    EXPECT_EQ(s.conn.candidates[1], kvx::Addr::v4(203, 0, 113, 77, viewer.ep->rv.bound_port));
    EXPECT_EQ(s.source_key, kvx::Addr::v4(127, 0, 0, 1).v4_net());
    int used = 0;
    for (const kvx::LimiterEntry& e : host.ep->adm.tables.limiter)
      if (e.in_use) {
        ++used;
        EXPECT_EQ(e.source, kvx::Addr::v4(127, 0, 0, 1).v4_net());
      }
    EXPECT_EQ(used, 1);
  }
  kvx::rv_set_local_address_source(nullptr);
}

}  // namespace
