// The handshake between two endpoints on in-memory sockets: both login modes, every refusal and
// failure with the text the viewer shows, and the host's handling of repeats and odd hellos.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <thread>

#include "hs_harness.h"
#include "known_hosts.h"

using namespace kvxtest;

namespace {

const kvx::Addr kHostAt = addr("10.0.0.1", 40000);
const kvx::Addr kViewerAt = addr("10.0.0.2", 40000);

// An app's admission callbacks, answering as the test says.
struct App {
  int approve_answer = -1;
  int admit_answer = 0;
  std::vector<RequestEntry> approved;
  std::vector<RequestInfo> admitted;
  std::vector<std::pair<uint64_t, uint32_t>> outcomes;
  EngineCallbacks cbs{sizeof(EngineCallbacks), 1, this,
                      [](void* u, const RequestEntry* e) {
                        static_cast<App*>(u)->approved.push_back(*e);
                        return static_cast<App*>(u)->approve_answer;
                      },
                      [](void* u, uint64_t id, uint32_t outcome) {
                        static_cast<App*>(u)->outcomes.emplace_back(id, outcome);
                      }};
  static int admit(void* u, const RequestInfo* info) {
    static_cast<App*>(u)->admitted.push_back(*info);
    return static_cast<App*>(u)->admit_answer;
  }
};

class Handshake : public ::testing::Test {
protected:
  quil::TestClock clock{5'000'000'000};
  quil::ScopedClock scoped{clock};
};

std::string code_of(const std::string& waiting_text) {
  const std::string mark = "код сверки ";
  const size_t at = waiting_text.find(mark);
  return at == std::string::npos ? "" : waiting_text.substr(at + mark.size());
}

TEST_F(Handshake, PasswordLoginBringsBothSidesUp) {
  Node host(1, kHostAt), viewer(2, kViewerAt);
  cheap_password(host, "correct horse");
  Link link{host, viewer};
  link.viewer_dials("correct horse");
  ASSERT_NE(link.announce(), nullptr);
  link.run();

  ASSERT_EQ(viewer.conn().state, kvx::kStateUp);
  ASSERT_EQ(host.conn().state, kvx::kStateUp);
  EXPECT_EQ(host.rec.sessions, std::vector<int>{1});
  EXPECT_EQ(viewer.rec.sessions, std::vector<int>{1});
  EXPECT_EQ(viewer.rec.last_status(KVX_STATUS_UP), "напрямую 10.0.0.1:40000");
  EXPECT_EQ(host.rec.last_status(KVX_STATUS_UP), "напрямую 10.0.0.2:40000");
  // The viewer key is known now and the new-viewer try went back to the pool.
  EXPECT_TRUE(kvx::known_viewer(host.ep->adm.guard, viewer.key()));
  EXPECT_DOUBLE_EQ(host.ep->adm.guard.tries, 10);
  EXPECT_EQ(std::memcmp(&host.conn().hs.keys, &viewer.conn().hs.keys, sizeof(kvx::HandshakeKeys)), 0);
  RequestInfo info;
  ASSERT_EQ(ep_request_info(host.ep, &info), 0);
  EXPECT_EQ(info.password_login, 1u);
  EXPECT_EQ(info.viewer_id, 4242u);
  EXPECT_STREQ(info.viewer_name, "viewer-pc");

  // Session packets flow both ways under the derived keys.
  {
    auto l = viewer.lock();
    kvx::sess_queue_record(viewer.ep, kvx::kQueueUrgent, kvx::kRecText, reinterpret_cast<const uint8_t*>("hi"), 2, 0);
  }
  {
    auto l = host.lock();
    kvx::sess_queue_record(host.ep, kvx::kQueueUrgent, kvx::kRecText, reinterpret_cast<const uint8_t*>("yo"), 2, 0);
  }
  clock.advance_ms(5);
  link.step();
  link.step();
  EXPECT_EQ(host.rec.texts, std::vector<std::string>{"hi"});
  EXPECT_EQ(viewer.rec.texts, std::vector<std::string>{"yo"});
}

TEST_F(Handshake, RequestModeWaitsForThePersonWithTheSameCodeOnBothSides) {
  App app;
  Node host(1, kHostAt, &app.cbs), viewer(2, kViewerAt);
  Link link{host, viewer};
  link.viewer_dials("");
  ASSERT_NE(link.announce(), nullptr);
  link.run(6);

  ASSERT_EQ(viewer.conn().state, kvx::kStateWaitingPerson);
  ASSERT_EQ(app.approved.size(), 1u);
  const RequestEntry& e = app.approved[0];
  EXPECT_EQ(e.request_id, 1u);
  EXPECT_EQ(e.info.password_login, 0u);
  EXPECT_EQ(e.info.dialed, 123456789u);
  EXPECT_STREQ(e.info.address, "10.0.0.2:40000");
  EXPECT_EQ(std::memcmp(e.info.viewer_key, viewer.key(), 32), 0);
  const std::string shown = viewer.rec.last_status(KVX_STATUS_WAITING_PERSON);
  EXPECT_EQ(shown.rfind("ожидание подтверждения на удалённой стороне… код сверки ", 0), 0u);
  EXPECT_EQ(code_of(shown), e.info.code);
  EXPECT_EQ(host.rec.last_status(KVX_STATUS_REQUEST_HELD), "4242 viewer-pc");

  RequestOutcome out{};
  EXPECT_EQ(ep_answer_request(host.ep, e.request_id, 1, nullptr, nullptr, &out), KVX_OUTCOME_ACCEPTED);
  EXPECT_EQ(out.outcome, KVX_OUTCOME_ACCEPTED);
  EXPECT_EQ(out.request_id, e.request_id);
  EXPECT_EQ(out.session_id, host.ep->session_id);
  EXPECT_NE(out.session_id, 0u);
  link.run(4);
  EXPECT_EQ(viewer.conn().state, kvx::kStateUp);
  EXPECT_EQ(app.outcomes, (std::vector<std::pair<uint64_t, uint32_t>>{{1, KVX_OUTCOME_ACCEPTED}}));
  // Asked again, the answer comes from the ring.
  EXPECT_EQ(ep_answer_request(host.ep, e.request_id, 0, nullptr, nullptr, &out), KVX_OUTCOME_ACCEPTED);
}

TEST_F(Handshake, StoredPairingIsAdmittedByTheApp) {
  App app;
  app.admit_answer = 1;
  Node host(1, kHostAt, nullptr, &App::admit, &app);
  ep_set_accept_requests(host.ep, 0);
  Node viewer(2, kViewerAt);
  Link link{host, viewer};
  link.viewer_dials("");
  ASSERT_NE(link.announce(), nullptr);
  link.run();
  ASSERT_EQ(viewer.conn().state, kvx::kStateUp);
  ASSERT_EQ(app.admitted.size(), 1u);
  EXPECT_EQ(std::memcmp(app.admitted[0].viewer_key, viewer.key(), 32), 0);
  // Both hold the same pair key to store.
  EXPECT_EQ(std::memcmp(host.conn().hs.keys.pair, viewer.conn().hs.keys.pair, 32), 0);
}

// Every refusal a host sends reaches the viewer as its own text (status kind 7) and ends the attempt.
TEST_F(Handshake, RefusalsReachTheViewerWithTheirTexts) {
  struct Case {
    const char* name;
    std::function<void(Node& host, Link& link, std::vector<uint8_t>& extra, std::string& password)> setup;
    const char* text;
  };
  const std::vector<Case> cases = {
      {"wrong password", [](Node& h, Link&, auto&, std::string& pw) { cheap_password(h, "right"); pw = "wrong"; },
       "неверный пароль"},
      {"refused by the person",
       [](Node& h, Link&, auto&, auto&) { h.ep->cfg.on_approve = [](void*, const RequestInfo*) { return 0; }; },
       "удалённая сторона отклонила запрос"},
      {"no requests without the password", [](Node& h, Link&, auto&, auto&) { h.ep->cfg.accept_requests = 0; },
       "удалённое место принимает только вход по паролю"},
      {"no agents",
       [](Node& h, Link&, std::vector<uint8_t>& extra, auto&) {
         ep_set_allow_agents(h.ep, 0);
         extra.assign(51, 0);
         extra[50] = 1;
       },
       "удаленное место не пускает ИИ-агентов"},
      {"locked",
       [](Node& h, Link& l, auto&, std::string& pw) {
         cheap_password(h, "right");
         pw = "right";
         for (int i = 0; i < 5; ++i)
           kvx::auth_wrong_password(h.ep->adm.guard, l.viewer.key(), true, kViewerAt, clock_now_us());
       },
       "слишком много неверных паролей, повторите через 31 с"},
      {"blocked", [](Node& h, Link& l, auto&, auto&) { h.ep->rv.blocked_keys.assign(l.viewer.key(), l.viewer.key() + 32); },
       "отказано (2)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Node host(1, kHostAt), viewer(2, kViewerAt);
    Link link{host, viewer};
    std::vector<uint8_t> extra;
    std::string password;
    c.setup(host, link, extra, password);
    link.viewer_dials(password.c_str(), extra);
    ASSERT_NE(link.announce(), nullptr);
    link.run();
    EXPECT_EQ(viewer.conn().state, kvx::kStateIdle);
    EXPECT_EQ(viewer.rec.last_status(KVX_STATUS_REFUSED), c.text);
    EXPECT_TRUE(of_kind(viewer.rec, KVX_STATUS_ATTEMPT_FAILED).empty());
    EXPECT_TRUE(host.rec.sessions.empty());
  }
}

TEST_F(Handshake, AgentBitNeedsFiftyOneBytes) {
  Node host(1, kHostAt), viewer(2, kViewerAt);
  host.ep->cfg.on_approve = [](void*, const RequestInfo*) { return 1; };
  ep_set_allow_agents(host.ep, 0);
  Link link{host, viewer};
  std::vector<uint8_t> extra(50, 1);
  link.viewer_dials("", extra);
  ASSERT_NE(link.announce(), nullptr);
  link.run();
  EXPECT_EQ(viewer.conn().state, kvx::kStateUp);
  RequestInfo info;
  ASSERT_EQ(ep_request_info(host.ep, &info), 0);
  EXPECT_EQ(info.extra_len, 50u);
  EXPECT_EQ(info.extra_data[49], 1);
}

// Failures the viewer finds in the host's answer close the attempt with their texts (status kind 8).
TEST_F(Handshake, AnswersTheViewerTurnsDown) {
  struct Case {
    const char* name;
    const char* password;              // the viewer's
    const char* host_password;         // null: none
    uint32_t passes, memory_kib;       // the verifier's cost
    bool other_declared_key;
    const char* text;                  // null: the session comes up
  };
  const Case cases[] = {
      {"another key than the lookup declared", "", nullptr, 0, 0, true,
       "ключ удалённого места не совпадает с объявленным — соединение прервано"},
      {"more than eight passes", "pw", "pw", 9, 64, false, "подозрительные параметры рукопожатия"},
      {"memory above 256 MiB", "pw", "pw", 1, 262145, false, "подозрительные параметры рукопожатия"},
      {"no password proof from a host without one", "secret", nullptr, 0, 0, false,
       "удалённое место не подтвердило пароль"},
      {"a viewer without a password asks a host with one", "", "pw", 1, 64, false, nullptr},
      {"twice the protocol's cost is still taken", "pw", "pw", 4, 64, false, nullptr},
      {"eight passes are still taken", "pw", "pw", 8, 64, false, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Node host(1, kHostAt), viewer(2, kViewerAt);
    host.ep->cfg.on_approve = [](void*, const RequestInfo*) { return 1; };
    if (c.host_password) {
      // The verifier is made cheaply; the cost the host announces is the one under test.
      cheap_password(host, c.host_password, std::min<uint32_t>(c.passes, 8), 64);
      host.ep->pw.passes = c.passes;
      host.ep->pw.memory_kib = c.memory_kib;
    }
    Link link{host, viewer};
    link.viewer_dials(c.password);
    if (c.other_declared_key) viewer.conn().peer_key[0] ^= 1;
    ASSERT_NE(link.announce(), nullptr);
    link.run();
    if (!c.text) {
      EXPECT_EQ(viewer.conn().state, kvx::kStateUp);
      continue;
    }
    EXPECT_EQ(viewer.conn().state, kvx::kStateIdle);
    EXPECT_EQ(viewer.rec.last_status(KVX_STATUS_ATTEMPT_FAILED), c.text);
    EXPECT_TRUE(of_kind(viewer.rec, KVX_STATUS_REFUSED).empty());
    // A password the host does not have is told to the host's app with the viewer's id, its key, where
    // it came from (not proven: nothing came back yet) and its name; nothing else is.
    EXPECT_EQ(host.rec.last_status(KVX_STATUS_REFUSED),
              c.password[0] && !c.host_password
                  ? "вход по паролю, которого здесь нет, от зрителя 4242, ключ " + viewer.fingerprint() +
                        ", непроверенный адрес 10.0.0.2:40000, имя: viewer-pc"
                  : "");
    // Nothing was confirmed, so nothing was booked against the viewer.
    EXPECT_EQ(host.ep->adm.guard.lockouts[0].in_use, 0u);
  }
}

TEST_F(Handshake, AnswerWithAnotherVersionOrAModeTheViewerDidNotAskFor) {
  Node host(1, kHostAt), viewer(2, kViewerAt);
  Link link{host, viewer};
  link.viewer_dials("");
  ASSERT_NE(link.announce(), nullptr);
  link.step();  // the hello leaves
  link.step();  // the host answers
  auto sent = host.sent();
  ASSERT_EQ(sent.size(), 1u);
  Bytes answer = sent[0].bytes;
  ASSERT_EQ(answer.size(), kvx::kAnswerDatagram);

  Bytes v2 = answer;
  v2[9] = 2;
  Bytes mode1 = answer;
  mode1[11] = kvx::kModePassword;
  std::pair<Bytes, const char*> cases[] = {{v2, "несовместимая версия протокола"}, {mode1, "нужен пароль"}};
  for (auto& [dg, text] : cases) {
    link.viewer_dials("");
    kvx::put_u64(dg.data() + 1, viewer.conn().conn_id);
    viewer.io->inject(kHostAt, dg);
    kvx::net_round(viewer.ep);
    EXPECT_EQ(viewer.conn().state, kvx::kStateIdle);
    EXPECT_EQ(viewer.rec.last_status(KVX_STATUS_ATTEMPT_FAILED), text);
  }
}

// A password login asked for without a password learns from the host's answer whether that computer
// has one, and ends there: no confirmation goes out, so nothing is booked and the try comes back.
TEST_F(Handshake, APasswordProbeEndsAtTheAnswerWithoutAGuess) {
  for (const bool has_password : {true, false}) {
    SCOPED_TRACE(has_password ? "a host with a password" : "a host without one");
    Node host(1, kHostAt), viewer(2, kViewerAt);
    ep_set_accept_requests(host.ep, 0);
    if (has_password) cheap_password(host, "pw");
    Link link{host, viewer};
    link.viewer_dials(nullptr, {}, true, true);
    ASSERT_NE(link.announce(), nullptr);
    EXPECT_EQ(viewer.conn().hello[1], kvx::kModePassword);  // the mode byte of the hello's payload
    link.run();
    EXPECT_EQ(viewer.conn().state, kvx::kStateIdle);
    EXPECT_EQ(viewer.rec.last_status(KVX_STATUS_ATTEMPT_FAILED),
              has_password ? "нужен пароль" : "удалённое место не подтвердило пароль");
    // No confirmation reached the host: its handshake stays answered, never proven.
    EXPECT_EQ(host.ep->adm.slots[0].conn.state, kvx::kStateHandshake);
    EXPECT_EQ(host.ep->adm.slots[0].proven, 0);
    EXPECT_EQ(host.ep->adm.guard.lockouts[0].in_use, 0u);
    // The question is no password try: a host without a password has nothing to report of it (a
    // password given to such a host is reported: the table above).
    EXPECT_EQ(host.rec.last_status(KVX_STATUS_REFUSED), "");
    // The host lets the unanswered handshake go after 20 s and gives back the try it took.
    clock.advance_ms(21'000);
    kvx::net_round(host.ep);
    EXPECT_DOUBLE_EQ(host.ep->adm.guard.tries, 10);
  }
}

TEST_F(Handshake, KnownHostsPinTheKeyWhenTheLookupDeclaredNone) {
  Node host(1, kHostAt), viewer(2, kViewerAt);
  host.ep->cfg.on_approve = [](void*, const RequestInfo*) { return 1; };
  host.ep->rv.node_id = 123456;
  uint8_t other[32] = {1, 2, 3};
  ASSERT_EQ(kvx::known_hosts_check(viewer.dir.c_str(), 123456, other), 0);
  Link link{host, viewer};
  link.viewer_dials("", {}, false);
  ASSERT_NE(link.announce(), nullptr);
  link.run();
  EXPECT_EQ(viewer.conn().state, kvx::kStateIdle);
  EXPECT_EQ(viewer.rec.last_status(KVX_STATUS_ATTEMPT_FAILED), "ключ удалённого места изменился — возможна подмена");

  // With the file gone, the key is pinned on first use and the session comes up.
  std::remove((viewer.dir + "/known_hosts").c_str());
  link.viewer_dials("", {}, false);
  ASSERT_NE(link.announce(), nullptr);
  link.run();
  EXPECT_EQ(viewer.conn().state, kvx::kStateUp);
  EXPECT_EQ(kvx::known_hosts_check(viewer.dir.c_str(), 123456, host.key()), 0);
}

// A password login up to the moment the host's answer reaches the viewer.
class PendingHash : public Handshake {
protected:
  Node host{1, kHostAt};
  Node viewer{2, kViewerAt};
  Link link{host, viewer};

  void SetUp() override {
    cheap_password(host, "pw");
    link.viewer_dials("pw");
    ASSERT_NE(link.announce(), nullptr);
    link.step();
    link.step();
    for (auto& d : host.sent()) viewer.io->inject(kHostAt, d.bytes);
  }
};

TEST_F(PendingHash, TheViewerHashesWithoutTheEndpointLock) {
  // The answer arrives; the dispatch only notes that a hash is due.
  {
    auto l = viewer.lock();
    uint8_t buf[2048];
    size_t n;
    kvx::Addr from;
    ASSERT_TRUE(viewer.io->recv_from(buf, sizeof buf, &n, &from));
    kvx::net_on_datagram(viewer.ep, buf, n, from, clock_now_us());
    EXPECT_EQ(viewer.conn().hashing, 1);
    EXPECT_EQ(viewer.conn().state, kvx::kStateConnecting);
    EXPECT_TRUE(viewer.sent().empty());
  }
  static std::atomic<int> other_thread_got_lock;
  other_thread_got_lock = -1;
  kvx::hs_hash_probe = [](Endpoint* ep) {
    std::thread t([ep] {
      const bool got = ep->lock.try_lock();
      if (got) ep->lock.unlock();
      other_thread_got_lock = got;
    });
    t.join();
  };
  kvx::hs_run_pending_hash(viewer.ep);
  kvx::hs_hash_probe = nullptr;
  EXPECT_EQ(other_thread_got_lock, 1);
  EXPECT_EQ(viewer.conn().state, kvx::kStateHandshake);
  link.run();
  EXPECT_EQ(viewer.conn().state, kvx::kStateUp);
}

TEST_F(PendingHash, ANewAttemptDuringTheHashDropsTheOldAnswer) {
  static Link* current;
  current = &link;
  kvx::hs_hash_probe = [](Endpoint*) {
    kvx::hs_hash_probe = nullptr;
    current->viewer_dials("pw");  // the app starts over while the hash runs
  };
  kvx::net_round(viewer.ep);
  kvx::hs_hash_probe = nullptr;
  EXPECT_EQ(viewer.conn().state, kvx::kStateConnecting);
  EXPECT_EQ(viewer.conn().hashing, 0);
  for (auto& d : viewer.sent()) EXPECT_NE(d.bytes[0], kvx::kDgConfirm);
}

TEST_F(Handshake, PasswordsHaveOneLengthLimitOnBothSides) {
  const std::string longest(kvx::kMaxPasswordBytes, 'p'), too_long(kvx::kMaxPasswordBytes + 1, 'p');
  Node host(1, kHostAt), viewer(2, kViewerAt);
  EXPECT_EQ(ep_change_password(host.ep, too_long.c_str()), -1);
  EXPECT_EQ(ep_set_password(host.ep, too_long.c_str(), 1), -1);
  EXPECT_EQ(ep_has_password(host.ep), 0);
  {
    auto l = viewer.lock();
    viewer.ep->rv.resolved = 1;
  }
  ConnectRequest r{};
  r.address = 5;
  r.password = too_long.c_str();
  EXPECT_EQ(ep_connect(viewer.ep, &r), -1);
  EXPECT_EQ(viewer.conn().state, kvx::kStateIdle);

  EndpointConfig cfg{};
  cfg.role = 1;
  cfg.data_dir = host.dir.c_str();
  cfg.password = too_long.c_str();
  EXPECT_EQ(ep_create(&cfg, nullptr, nullptr, nullptr), nullptr);

  // The longest password gets through whole.
  cheap_password(host, longest.c_str());
  Link link{host, viewer};
  link.viewer_dials(longest.c_str());
  ASSERT_NE(link.announce(), nullptr);
  link.run();
  EXPECT_EQ(viewer.conn().state, kvx::kStateUp);
}

TEST_F(Handshake, TheRealVerifierCost) {
  // Once with the protocol's own cost (2 passes, 32 MiB) on both sides.
  Node host(1, kHostAt), viewer(2, kViewerAt);
  ASSERT_EQ(ep_change_password(host.ep, "a real one"), 0);
  EXPECT_EQ(host.ep->pw.passes, 2u);
  EXPECT_EQ(host.ep->pw.memory_kib, 32768u);
  Link link{host, viewer};
  link.viewer_dials("a real one");
  ASSERT_NE(link.announce(), nullptr);
  link.run();
  EXPECT_EQ(viewer.conn().state, kvx::kStateUp);
}

// ---- The host's side, datagram by datagram ---------------------------------------------------

class HostSide : public Handshake {
protected:
  Node host{1, kHostAt};
  Node viewer{2, kViewerAt};
  Link link{host, viewer};

  Bytes hello_of_viewer() {
    for (auto& d : viewer.sent())
      if (d.bytes[0] == kvx::kDgHello) return d.bytes;
    return {};
  }
  void to_host(const Bytes& dg, const kvx::Addr& from = kViewerAt) {
    host.io->inject(from, dg);
    kvx::net_round(host.ep);
  }
  std::vector<Bytes> host_sent_of(uint8_t type) {
    std::vector<Bytes> out;
    for (auto& d : host.sent())
      if (d.bytes[0] == type) out.push_back(d.bytes);
    return out;
  }
};

TEST_F(HostSide, HellosForUnannouncedConnectionsAndOtherVersions) {
  link.viewer_dials("");
  kvx::net_round(viewer.ep);
  Bytes hello = hello_of_viewer();
  ASSERT_FALSE(hello.empty());
  to_host(hello);  // no notice yet, but a slot is free: wait for the notice
  EXPECT_TRUE(host.sent().empty());

  // The only slot is taken by another viewer not yet past its hello: its notice would evict that one,
  // so this hello still waits for it.
  ASSERT_NE(link.announce(77), nullptr);
  to_host(hello);
  EXPECT_TRUE(host_sent_of(kvx::kDgRefusal).empty());
  // Once that request waits for the person, nothing could take its slot: busy.
  host.ep->adm.slots[0].request_id = 1;
  to_host(hello);
  auto refusals = host_sent_of(kvx::kDgRefusal);
  ASSERT_EQ(refusals.size(), 1u);
  EXPECT_EQ(refusals[0].size(), 14u);
  EXPECT_EQ(refusals[0][9], kvx::kReasonBusy);
  host.ep->adm.slots[0].request_id = 0;

  Bytes v2 = hello;
  kvx::put_u64(v2.data() + 1, 77);
  v2[9] = 2;
  to_host(v2);
  EXPECT_TRUE(host.sent().empty());
  EXPECT_EQ(host.ep->adm.slots[0].conn.state, kvx::kStateConnecting);
}

// A blocked viewer's notice never opens a request, so its hello finds none: it is answered with the
// blocked refusal (once per hello), which the viewer reports as its own text.
TEST_F(HostSide, HelloOfABlockedViewerWithoutARequestIsRefusedAsBlocked) {
  host.ep->rv.blocked_keys.assign(viewer.key(), viewer.key() + 32);
  link.viewer_dials("");
  kvx::net_round(viewer.ep);
  Bytes hello = hello_of_viewer();
  ASSERT_FALSE(hello.empty());
  to_host(hello);
  auto answers = host_sent_of(kvx::kDgAnswer);
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].size(), kvx::kAnswerRefusalDatagram);
  EXPECT_EQ(answers[0][10], kvx::kAnswerBlocked);
  EXPECT_EQ(host.ep->adm.slots[0].conn.state, kvx::kStateIdle);  // no request was made for it
  viewer.io->inject(kHostAt, answers[0]);
  kvx::net_round(viewer.ep);
  EXPECT_EQ(viewer.rec.last_status(KVX_STATUS_REFUSED), "отказано (2)");
  EXPECT_EQ(viewer.conn().state, kvx::kStateIdle);
  // The same hello with a broken version is not answered.
  Bytes v2 = hello;
  v2[9] = 2;
  to_host(v2);
  EXPECT_TRUE(host.sent().empty());
}

// Without a request, all a blocked key's hello says but the key is the sender's own word: hellos under
// it with new connection ids (0 among them), node ids and names make one report per key and window,
// without the node id the hello states; every hello is still answered.
TEST_F(HostSide, BlockedKeyWithoutARequestIsReportedAFewTimesPerWindow) {
  host.ep->rv.blocked_keys.assign(viewer.key(), viewer.key() + 32);
  link.viewer_dials("");
  kvx::net_round(viewer.ep);
  const Bytes hello = hello_of_viewer();
  ASSERT_FALSE(hello.empty());
  // After the version, the mode, the key agreement's share, the nonce and the key: the node id, then
  // the name's length and the name.
  const size_t node_id_at = kvx::kDatagramHeader + 2 + 32 + 16 + 32, name_at = node_id_at + 8 + 1;
  ASSERT_GT(hello.size(), name_at);
  auto reports = [&] { return of_kind(host.rec, KVX_STATUS_REFUSED); };
  auto send = [&](uint64_t conn_id, uint8_t node_id_byte, char name_byte = 'v') {
    Bytes h = hello;
    kvx::put_u64(h.data() + 1, conn_id);
    h[node_id_at] = node_id_byte;
    h[name_at] = static_cast<uint8_t>(name_byte);
    to_host(h);
    return host_sent_of(kvx::kDgAnswer).size();
  };
  ASSERT_EQ(send(0, 0x11), 1u);
  ASSERT_EQ(reports().size(), 1u);
  EXPECT_EQ(reports()[0].second, "заблокированный зритель снова просит вход, ключ " + viewer.fingerprint() +
                                     ", непроверенный адрес 10.0.0.2:40000, имя: viewer-pc");
  // One attempt's hello again and again: one report.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(send(0, 0x11), 1u);
  EXPECT_EQ(reports().size(), 1u);
  // New attempts, each answered: the next two are heard, the rest of the window's are not.
  for (uint64_t id = 1; id <= 20; ++id) {
    EXPECT_EQ(send(id * 7919, static_cast<uint8_t>(id), static_cast<char>('a' + id)), 1u) << id;
    clock.advance_ms(400);
  }
  EXPECT_EQ(reports().size(), 3u);
  clock.advance_ms(2'000);  // ten seconds after the window began
  send(0, 0x22);
  EXPECT_EQ(reports().size(), 4u);
  send(0, 0x22);
  EXPECT_EQ(reports().size(), 4u);
  // Whatever name and node id each attempt gave, every report names the one key it had to present,
  // which is what the app counts them by.
  const std::string key = ", ключ " + viewer.fingerprint() + ", непроверенный адрес ";
  for (const auto& [kind, text] : reports()) EXPECT_NE(text.find(key), std::string::npos) << text;
  EXPECT_NE(reports()[1].second, reports()[0].second);  // another name
}

TEST_F(HostSide, RepeatedHelloGetsTheStoredAnswerFromKnownPlacesOnly) {
  link.viewer_dials("");
  ASSERT_NE(link.announce(), nullptr);
  kvx::net_round(viewer.ep);
  Bytes hello = hello_of_viewer();
  to_host(hello);
  auto first = host_sent_of(kvx::kDgAnswer);
  ASSERT_EQ(first.size(), 1u);
  to_host(hello);
  auto again = host_sent_of(kvx::kDgAnswer);
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0], first[0]);
  to_host(hello, addr("203.0.113.9", 1));
  EXPECT_TRUE(host.sent().empty());
  Bytes changed = hello;
  changed.back() ^= 1;
  to_host(changed);
  EXPECT_TRUE(host.sent().empty());
}

TEST_F(HostSide, HelloUnderAnotherKeyThanAnnouncedIsDropped) {
  link.viewer_dials("");
  kvx::RequestSlot* slot = link.announce();
  ASSERT_NE(slot, nullptr);
  slot->conn.peer_key[5] ^= 1;
  host.ep->rv.blocked_keys.assign(viewer.key(), viewer.key() + 32);  // not even a blocked key ends it
  kvx::net_round(viewer.ep);
  to_host(hello_of_viewer());
  for (auto& d : host.sent()) EXPECT_EQ(d.bytes[0], kvx::kDgPunch);  // only the notice's punch probes
  EXPECT_EQ(slot->conn.state, kvx::kStateConnecting);
}

TEST_F(HostSide, HostWithoutPasswordAnswersRequestMode) {
  link.viewer_dials("secret");
  ASSERT_NE(link.announce(), nullptr);
  kvx::net_round(viewer.ep);
  Bytes hello = hello_of_viewer();
  EXPECT_EQ(hello[10], kvx::kModePassword);
  to_host(hello);
  auto answers = host_sent_of(kvx::kDgAnswer);
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0][11], kvx::kModeRequest);
  EXPECT_EQ(kvx::get_u32(answers[0].data() + 116), 0u);
  EXPECT_EQ(kvx::get_u32(answers[0].data() + 120), 0u);
}

TEST_F(HostSide, LockedKeyIsToldHowLongToWait) {
  cheap_password(host, "pw");
  for (int i = 0; i < 5; ++i) {
    kvx::auth_wrong_password(host.ep->adm.guard, viewer.key(), true, kViewerAt, clock_now_us());
    if (i == 0) clock.advance_ms(10);
  }
  // Five wrong passwords locked the key for 30 s from the fifth; 15.3 s later 14.7 s are left.
  clock.advance_us(15'300'000);
  link.viewer_dials("pw");
  ASSERT_NE(link.announce(), nullptr);
  kvx::net_round(viewer.ep);
  to_host(hello_of_viewer());
  auto answers = host_sent_of(kvx::kDgAnswer);
  ASSERT_EQ(answers.size(), 1u);
  ASSERT_EQ(answers[0].size(), 16u);
  EXPECT_EQ(answers[0][10], kvx::kAnswerLocked);
  EXPECT_EQ(kvx::get_u32(answers[0].data() + 12), 15u);
  EXPECT_EQ(host.ep->adm.slots[0].conn.conn_id, 0u);  // the request ended
}

TEST_F(HostSide, SecondPasswordHelloFromTheSameKey) {
  cheap_password(host, "pw");
  // The first attempt gets its answer, then the viewer starts over under a new connection id.
  {
    auto l = host.lock();
    host.ep->adm.slot_count = 2;
  }
  link.viewer_dials("pw");
  ASSERT_NE(link.announce(), nullptr);
  kvx::net_round(viewer.ep);
  to_host(hello_of_viewer());
  ASSERT_EQ(host_sent_of(kvx::kDgAnswer).size(), 1u);
  const uint64_t first = host.ep->adm.slots[0].conn.conn_id;
  EXPECT_EQ(host.ep->adm.guard.tries, 9);

  link.viewer_dials("pw");
  ASSERT_NE(link.announce(), nullptr);
  kvx::net_round(viewer.ep);
  to_host(hello_of_viewer());
  auto sent = host.sent();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].bytes[0], kvx::kDgRefusal);  // the first gets reason 1
  EXPECT_EQ(sent[0].bytes[9], kvx::kReasonWrongPassword);
  EXPECT_EQ(kvx::get_u64(sent[0].bytes.data() + 1), first);
  EXPECT_EQ(sent[1].bytes[0], kvx::kDgAnswer);
  EXPECT_EQ(host.ep->adm.guard.tries, 9);  // its try came back, the second took one

  // While that one is proven and numbered, a third gets busy.
  kvx::RequestSlot* second = kvx::request_slot_find(host.ep, viewer.conn().conn_id);
  ASSERT_NE(second, nullptr);
  second->proven = 1;
  second->request_id = 5;
  link.viewer_dials("pw");
  ASSERT_NE(link.announce(), nullptr);
  kvx::net_round(viewer.ep);
  to_host(hello_of_viewer());
  auto busy = host_sent_of(kvx::kDgRefusal);
  ASSERT_EQ(busy.size(), 1u);
  EXPECT_EQ(busy[0][9], kvx::kReasonBusy);
  EXPECT_EQ(kvx::request_slot_find(host.ep, viewer.conn().conn_id), nullptr);
}

TEST_F(HostSide, WrongPasswordsAreBookedAndLock) {
  cheap_password(host, "right");
  for (int attempt = 0; attempt < 6; ++attempt) {
    link.viewer_dials("wrong");
    ASSERT_NE(link.announce(), nullptr);
    link.run();
    clock.advance_ms(1000);
    const std::string text = viewer.rec.last_status(KVX_STATUS_REFUSED);
    if (attempt < 5)
      EXPECT_EQ(text, "неверный пароль") << attempt;
    else  // locked at the fifth, one second ago, for 30 s
      EXPECT_EQ(text, "слишком много неверных паролей, повторите через 30 с");
  }
  // Each wrong password (not the locked hello) is told to the host's app with the viewer's id, where it
  // came from and the name it gives itself.
  EXPECT_EQ(of_kind(host.rec, KVX_STATUS_REFUSED).size(), 5u);
  EXPECT_EQ(host.rec.last_status(KVX_STATUS_REFUSED), "неверный пароль от зрителя 4242, ключ " + viewer.fingerprint() +
                                                         ", непроверенный адрес 10.0.0.2:40000, имя: viewer-pc");
  // The tries the unknown key took at its hellos stay taken (the pool refills a sixtieth a second).
  EXPECT_NEAR(host.ep->adm.guard.tries, 5 + 4.0 / 60, 1e-9);
}

// A viewer's key travels in clear. A stranger at another address who hellos under it and fails the
// confirmation (it lacks the key's secret half, whatever password it gives) is locked out from its
// own address like any guesser, and the viewer still logs in from its address.
TEST_F(HostSide, AStrangerUnderTheViewersKeyCannotLockItOut) {
  cheap_password(host, "right");
  Node stranger(2, addr("203.0.113.80", 40000));
  std::memcpy(stranger.ep->identity.ed_public, viewer.key(), 32);
  Link forged{host, stranger, 7000};
  for (int attempt = 0; attempt < 6; ++attempt) {
    forged.viewer_dials("right");
    ASSERT_NE(forged.announce(), nullptr);
    forged.run();
    clock.advance_ms(1000);
    EXPECT_EQ(stranger.rec.last_status(KVX_STATUS_REFUSED),
              attempt < 5 ? "неверный пароль" : "слишком много неверных паролей, повторите через 30 с")
        << attempt;
  }
  link.viewer_dials("right");
  ASSERT_NE(link.announce(), nullptr);
  link.run();
  EXPECT_EQ(viewer.conn().state, kvx::kStateUp);
}

// A hello under the viewer's key from another address does not end the viewer's attempt in progress:
// the stranger is told the host is busy, and the viewer logs in.
TEST_F(HostSide, AStrangersHelloDoesNotEndTheViewersAttempt) {
  cheap_password(host, "right");
  {
    auto l = host.lock();
    host.ep->adm.slot_count = 2;
  }
  Node stranger(2, addr("203.0.113.80", 40000));
  std::memcpy(stranger.ep->identity.ed_public, viewer.key(), 32);
  Link forged{host, stranger, 7000};
  link.viewer_dials("right");
  ASSERT_NE(link.announce(), nullptr);
  link.step();
  link.step();  // the host answered the viewer's hello; the answer is on its way
  ASSERT_EQ(host.ep->adm.slots[0].conn.state, kvx::kStateHandshake);

  forged.viewer_dials("right");
  ASSERT_NE(forged.announce(), nullptr);
  forged.run();
  EXPECT_EQ(stranger.rec.last_status(KVX_STATUS_REFUSED), "удалённое место занято");
  ASSERT_NE(kvx::request_slot_find(host.ep, viewer.conn().conn_id), nullptr);
  link.run();
  EXPECT_EQ(viewer.conn().state, kvx::kStateUp);
}

TEST_F(HostSide, RepeatedConfirmationsAreAnsweredFromStore) {
  App app;
  Node h2(1, kHostAt, &app.cbs);
  Link l2{h2, viewer};
  l2.viewer_dials("");
  ASSERT_NE(l2.announce(), nullptr);
  l2.run(6);
  ASSERT_EQ(viewer.conn().state, kvx::kStateWaitingPerson);
  Bytes confirm(viewer.conn().confirm, viewer.conn().confirm + viewer.conn().confirm_len);
  h2.sent();
  h2.io->inject(kViewerAt, confirm);
  kvx::net_round(h2.ep);
  auto sent = h2.sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].bytes, (Bytes{0x45, confirm[1], confirm[2], confirm[3], confirm[4], confirm[5], confirm[6],
                                  confirm[7], confirm[8], 0}));
  ASSERT_EQ(ep_answer_request(h2.ep, 1, 1, nullptr, nullptr, nullptr), KVX_OUTCOME_ACCEPTED);
  auto ok = h2.sent();
  ASSERT_EQ(ok.size(), 1u);
  EXPECT_EQ(ok[0].bytes.size(), 41u);
  h2.io->inject(kViewerAt, confirm);
  kvx::net_round(h2.ep);
  auto again = h2.sent();
  ASSERT_GE(again.size(), 1u);
  EXPECT_EQ(again[0].bytes, ok[0].bytes);
}

TEST_F(HostSide, AConfirmationTwentySecondsAfterTheHelloIsTooLate) {
  host.ep->cfg.on_approve = [](void*, const RequestInfo*) { return 1; };
  link.viewer_dials("");
  ASSERT_NE(link.announce(), nullptr);
  link.step();
  link.step();
  link.step();  // the viewer's confirmation is on its way
  clock.advance_ms(19'000);
  {
    auto l = host.lock();
    host.ep->adm.slots[0].conn.hello_time -= 1'000'000;  // the notice came 20 s ago
  }
  link.run();
  EXPECT_EQ(viewer.rec.last_status(KVX_STATUS_REFUSED), "запрос не подтверждён вовремя");
}

}  // namespace

// A viewer's name is its own word, shown by the host beside facts of its own: what could change how
// the rest of a line shows, or hide in it, is dropped; controls stay blanks; a cut keeps whole
// characters.
TEST(ViewerName, FormatBidiAndControlCharactersAreDroppedAndCutsKeepCharacters) {
  const std::pair<std::string, std::string> cases[] = {
      {"\u202Emoc.knab-ruoy", "moc.knab-ruoy"},                    // right-to-left override
      {"x\", network address 10.9.8.7", "x\", network address 10.9.8.7"},  // text stays text
      {"Quil\u200Bmar", "Quilmar"},                                // zero-width space
      {"This computer", "This computer"},
      {"\u2066a\u2069\u200E\u200F\u202A\u202B\u202C\u202D", "a"},  // isolates, marks, embeddings
      {"one\u2028two\u2029three", "onetwothree"},                  // line and paragraph separators
      {"\xC2\x85" "nel\xC2\x9F", "nel"},                           // C1 controls
      {"\xEF\xBB\xBF" "bom\u2060\u00AD", "bom"},                   // byte order mark, word joiner, soft hyphen
      {"tab\tnew\nline\x7F", "tab new line "},                     // C0 controls and DEL are blanks
      {"\xFF\xFEok\xC3", "ok"},                                    // bytes that make no character
      {"\xE0\x80\xAF" "overlong", "overlong"},
      {"Zoë 日本", "Zoë 日本"},
  };
  for (const auto& [in, want] : cases) {
    char out[kvx::kMaxNodeName + 1];
    kvx::name_for_report(in.data(), in.size(), out, sizeof out);
    EXPECT_EQ(std::string(out), want) << in;
  }
  // 31 letters and a two-byte letter: the 32-byte field takes the letters only.
  const std::string long_name = std::string(31, 'a') + "é";
  EXPECT_EQ(kvx::utf8_cut(long_name.data(), long_name.size(), 32), 31u);
  EXPECT_EQ(kvx::utf8_cut("日本", 6, 4), 3u);
  EXPECT_EQ(kvx::utf8_cut("abc", 3, 32), 3u);
  kvx::Hello h{};
  h.name_len = 32;  // as a caller might pass it, cut already in the middle of the "é"
  std::memcpy(h.name, long_name.data(), 32);
  uint8_t payload[kvx::kHelloPayloadMax];
  EXPECT_EQ(kvx::hello_build(payload, h), kvx::kHelloFixed + 31);
  // A name cut by a peer in the middle of a character loses the piece: no replacement character.
  char out[kvx::kMaxNodeName + 1];
  kvx::name_for_report(long_name.data(), 32, out, sizeof out);
  EXPECT_EQ(std::string(out), std::string(31, 'a'));
}
