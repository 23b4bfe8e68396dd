// The desktop hosting in its own process, end to end: the rendezvous program on loopback, an Xvfb as
// the display, the desktop harness (the engine façade with a recording app shell) hosting in this
// process, and viewer endpoints beside it. A viewer asks, the request window shows it, the person
// accepts with "remember"; the viewer gets its pair and comes back by the pair's address without a
// question; a password login needs no question either; a blocked viewer is refused; stopping the host
// with three waiting requests tells the front end of three departures in queue order. A session that
// only the relay carried ends when the relay stops: the host's window is told it was lost.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <thread>

#include "eventually.h"
#include "korvex/engine.h"
#include "quil/base/hex.h"
#include "quil/desktop/engine/blocked.h"
#include "quil/desktop/engine/host_stores.h"
#include "quil/desktop/engine/incoming.h"
#include "quil/desktop/harness/harness.h"
#include "rendezvous_program.h"
#include "rendezvous_suite.h"
#include "rv_viewer.h"
#include "temp_dir.h"
#include "xvfb.h"

namespace quil::desktop {
namespace {

using namespace std::chrono_literals;
using Viewer = quil_e2e::RvViewer;

std::string text_of(const json::Value& v, std::string_view key) {
  const json::Value* m = v.find(key);
  return m && m->is_string() ? m->as_string() : std::string();
}

bool is_event(const HarnessLine& l, std::string_view name, std::string_view type = "") {
  return l.kind == "event" && l.event == name && (type.empty() || text_of(l.json, "type") == type);
}

std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class DesktopHosting : public quil_e2e::RendezvousSuite {
protected:
  void SetUp() override {
    RendezvousSuite::SetUp();
    if (HasFatalFailure()) return;
    QUIL_START_XVFB(x);
    ::setenv("DISPLAY", x.display().c_str(), 1);
    ::setenv("TERVANE_RV", ("127.0.0.1:" + std::to_string(server->port())).c_str(), 1);
    engine = std::make_unique<Engine>(harness_app(dir.path, shell));
  }
  void TearDown() override {
    if (engine) native_host_stop(*engine);
  }

  // The host's current address from its latest "engine-host" with one.
  uint64_t address() {
    auto lines = shell->lines();
    for (auto it = lines.rbegin(); it != lines.rend(); ++it)
      if (is_event(*it, "engine-host") && it->json.find("online")->as_bool() && !text_of(it->json, "address").empty())
        return std::stoull(text_of(it->json, "address"));
    return 0;
  }
  // A viewer's request reaches the queue: its "incoming" event (from line `from` on).
  std::optional<HarnessLine> asked(Viewer& v, size_t from, const char* password = "", const std::vector<uint8_t>& extra = {}) {
    for (int attempt = 0; attempt < 3; ++attempt) {
      const size_t mark = shell->size();
      if (!v.connect(address(), password, extra)) return std::nullopt;
      auto found = shell->wait_for([](const HarnessLine& l) { return is_event(l, "engine-incoming", "incoming"); },
                                   std::max(from, mark), 15s);
      if (found) return found;
    }
    return std::nullopt;
  }

  quil::testing::Xvfb x;
  quil::testing::TempDir dir;
  std::shared_ptr<HarnessShell> shell = std::make_shared<HarnessShell>();
  std::unique_ptr<Engine> engine;
};

TEST_F(DesktopHosting, AskedShownAcceptedRememberedBackByPairThenPasswordBlockedAndStopped) {
  auto started = native_host_start(*engine);
  ASSERT_TRUE(started) << started.error();
  EXPECT_EQ(text_of(*started, "incoming_mode"), "on-request");
  // A second start answers the running host's status and starts nothing.
  ASSERT_TRUE(native_host_start(*engine));
  ASSERT_TRUE(shell->wait_for([&](const HarnessLine& l) {
    return is_event(l, "engine-host") && l.json.find("online")->as_bool() && !text_of(l.json, "address").empty() &&
           text_of(l.json, "address_mode") == "rotating";
  }));

  // The main window has no focus: the request goes to the request window, with the chime.
  Viewer v(server->port(), "laptop");
  auto incoming = asked(v, 0);
  ASSERT_TRUE(incoming) << v.last_status();
  EXPECT_TRUE(incoming->json.find("window")->as_bool());
  const json::Value& request = *incoming->json.find("request");
  EXPECT_TRUE(request.find("awaiting_show")->as_bool());
  EXPECT_EQ(text_of(request, "viewer_device"), "laptop");
  EXPECT_TRUE(request.find("first_contact")->as_bool());
  const std::string req = text_of(request, "req");
  ASSERT_TRUE(shell->wait_for([](const HarnessLine& l) { return l.kind == "chime"; }));
  auto opened = shell->wait_for([&](const HarnessLine& l) { return l.kind == "window opened" && l.text.rfind(req, 0) == 0; });
  ASSERT_TRUE(opened);
  const std::string revision = opened->text.substr(req.size() + 1);

  // Shown: the 60 s start now. A wrong revision is "request-gone".
  EXPECT_EQ(incoming_mark_shown(*engine, req, revision + "0").error(), "request-gone");
  ASSERT_TRUE(incoming_mark_shown(*engine, req, revision));
  auto shown = shell->wait_for([](const HarnessLine& l) { return l.kind == "window opened" && l.json.find("deadline_at")->is_u64(); });
  ASSERT_TRUE(shown);
  EXPECT_FALSE(shown->json.find("request")->find("awaiting_show")->as_bool());

  // Accepted with "remember": the session, the pair, and the viewer hears "pair" and "address".
  const size_t before_answer = shell->size();
  auto answered = incoming_answer_native(*engine, req, true, {"view", "input"}, 1, std::nullopt);
  ASSERT_TRUE(answered) << answered.error();
  ASSERT_TRUE(v.wait([&] { return v.ups > 0 && v.got_control("pair") && v.got_control("address"); })) << v.last_status();
  auto session = shell->wait_for(
      [](const HarnessLine& l) { return is_event(l, "engine-host") && l.json.find("session")->is_object(); }, before_answer);
  ASSERT_TRUE(session);
  const json::Value& s = *session->json.find("session");
  EXPECT_EQ(s.find("perms")->as_array().size(), 2u);
  EXPECT_EQ(text_of(s, "viewer_device"), "laptop");
  EXPECT_NE(text_of(s, "epoch"), "0");
  ASSERT_TRUE(shell->wait_for([&](const HarnessLine& l) {
    return is_event(l, "engine-incoming", "gone") && text_of(l.json, "req") == req && text_of(l.json, "reason") == "answered";
  }));
  const std::filesystem::path host_dir = dir.path / "data" / "engine" / "host";
  auto pairs = json::parse(slurp(host_dir / "pairs.json"));
  ASSERT_TRUE(pairs && pairs->is_array() && pairs->as_array().size() == 1);
  const std::string secret = text_of(pairs->as_array()[0], "secret");

  // The front end ends exactly this session.
  ASSERT_TRUE(native_end_session_if_current(*engine, text_of(s, "instance"), text_of(s, "epoch")));
  ASSERT_TRUE(v.wait([&] { return v.downs > 0; }));

  // Back by the pair's address of this minute: no question, the session comes up.
  auto key = hex_decode(secret);
  ASSERT_TRUE(key && key->size() == 32);
  const size_t before_back = shell->size();
  const int ups = v.ups;
  ASSERT_TRUE(v.connect(rv_minute_address(key->data(), 113, static_cast<uint32_t>(clock_wall_us() / 60'000'000), 0)));
  ASSERT_TRUE(v.wait([&] { return v.ups > ups; })) << v.last_status();
  {
    auto lines = shell->lines();
    for (size_t i = before_back; i < lines.size(); ++i) EXPECT_FALSE(is_event(lines[i], "engine-incoming", "incoming"));
  }
  ASSERT_TRUE(native_end_session(*engine));
  ASSERT_TRUE(v.wait([&] { return v.downs > 1; }));

  // A viewer let in without "remember" is no first contact when it asks again, nor the time after;
  // with a ticket of an account beside its request (one this host cannot check) as without.
  for (const std::vector<uint8_t>& ticket : {std::vector<uint8_t>{}, std::vector<uint8_t>(120, 0x5a)}) {
    Viewer again(server->port(), ticket.empty() ? "tablet" : "phone");
    for (int round = 0; round < 3; ++round) {
      auto asked_again = asked(again, shell->size(), "", ticket);
      ASSERT_TRUE(asked_again) << again.last_status();
      const json::Value& r = *asked_again->json.find("request");
      EXPECT_EQ(r.find("first_contact")->as_bool(), round == 0) << "round " << round << ", ticket " << ticket.size();
      const int up = again.ups, down = again.downs;
      ASSERT_TRUE(incoming_answer_native(*engine, text_of(r, "req"), true, {"view"}, 0, std::nullopt));
      ASSERT_TRUE(again.wait([&] { return again.ups > up; })) << again.last_status();
      ASSERT_TRUE(native_end_session(*engine));
      ASSERT_TRUE(again.wait([&] { return again.downs > down; }));
    }
  }

  // The unattended password: a password login comes up without a question.
  ASSERT_TRUE(native_set_unattended(*engine, SecretBytes("open sesame", 11)));
  ASSERT_TRUE(shell->peek_secret(kUnattendedPasswordEntry));
  EXPECT_EQ(native_set_unattended(*engine, SecretBytes(std::string(128, 'p').data(), 128)).error(), "invalid-password");
  Viewer p(server->port(), "desk");
  const size_t before_password = shell->size();
  ASSERT_TRUE(p.connect(address(), "open sesame"));
  ASSERT_TRUE(p.wait([&] { return p.ups > 0; })) << p.last_status();
  {
    auto lines = shell->lines();
    for (size_t i = before_password; i < lines.size(); ++i) EXPECT_FALSE(is_event(lines[i], "engine-incoming", "incoming"));
  }
  // The password viewer is blocked while its session runs: its next login is refused.
  HostState* h = *native_running_host(*engine);
  // The host records the session's request a moment after the viewer has seen the session come up.
  const auto request_of = [&] { return host_with_main(*h, [](MainState& m) { return m.session_request; }); };
  decltype(request_of()) described;
  ASSERT_TRUE(quil::testing::eventually([&] { return (described = request_of()).has_value(); }, 10000))
      << "the host recorded no request for the session";
  ASSERT_TRUE(native_end_session(*engine));
  ASSERT_TRUE(p.wait([&] { return p.downs > 0; }));
  Key32 pk{};
  std::copy(std::begin(described->viewer_key), std::end(described->viewer_key), pk.begin());
  native_add_block(*h, host::blocked_entry_new(incoming_fingerprint(*described), pk, std::nullopt, "desk",
                                               native_now_rfc3339()));
  const int p_ups = p.ups;
  ASSERT_TRUE(p.connect(address(), "open sesame"));
  // The engine drops a blocked key's handshake: the attempt fails, and no question is asked.
  const size_t before_blocked = shell->size();
  ASSERT_TRUE(p.wait([&] {
    return p.saw_status(KVX_STATUS_REFUSED) || p.saw_status(KVX_STATUS_ATTEMPT_FAILED) || p.ups > p_ups;
  })) << p.last_status();
  EXPECT_EQ(p.ups, p_ups);
  {
    auto lines = shell->lines();
    for (size_t i = before_blocked; i < lines.size(); ++i) EXPECT_FALSE(is_event(lines[i], "engine-incoming", "incoming"));
  }

  // Three viewers wait; stopping the host tells of three departures, in queue order.
  ASSERT_TRUE(native_set_unattended(*engine, std::nullopt));
  std::vector<std::unique_ptr<Viewer>> waiting;
  std::vector<std::string> reqs;
  for (int i = 0; i < 3; ++i) {
    waiting.push_back(std::make_unique<Viewer>(server->port(), ("waiting-" + std::to_string(i)).c_str()));
    auto l = asked(*waiting.back(), shell->size());
    ASSERT_TRUE(l) << waiting.back()->last_status();
    reqs.push_back(text_of(*l->json.find("request"), "req"));
  }
  std::sort(reqs.begin(), reqs.end());
  const size_t before_stop = shell->size();
  native_host_stop(*engine);
  std::vector<std::string> gone;
  auto lines = shell->lines();
  for (size_t i = before_stop; i < lines.size(); ++i)
    if (is_event(lines[i], "engine-incoming", "gone")) {
      EXPECT_EQ(text_of(lines[i].json, "reason"), "cancelled");
      gone.push_back(text_of(lines[i].json, "req"));
    }
  EXPECT_EQ(gone, reqs);
}

// A session only the relay carries, and the relay stops: the host's side ends it as lost and tells its
// window so (its toast names the viewer: "The connection with … was lost"), not as ended by anyone.
TEST_F(DesktopHosting, ASessionLostWithItsRelayIsToldAsLost) {
  // A rendezvous program of this test alone, so that stopping it leaves the suite's alone.
  auto relay = std::make_unique<quil_e2e::RendezvousProgram>();
  ASSERT_NE(relay->port(), 0);
  ::setenv("TERVANE_RV", ("127.0.0.1:" + std::to_string(relay->port())).c_str(), 1);
  engine = std::make_unique<Engine>(harness_app(dir.path, shell));
  auto started = native_host_start(*engine);
  ASSERT_TRUE(started) << started.error();
  ASSERT_TRUE(shell->wait_for([&](const HarnessLine& l) {
    return is_event(l, "engine-host") && l.json.find("online")->as_bool() && !text_of(l.json, "address").empty();
  }));
  ASSERT_TRUE(native_set_unattended(*engine, SecretBytes("open sesame", 11)));
  Viewer p(relay->port(), "desk", 2);
  ASSERT_TRUE(p.connect(address(), "open sesame"));
  ASSERT_TRUE(p.wait([&] { return p.ups > 0; })) << p.last_status();
  const size_t before = shell->size();
  relay.reset();
  // 8 s of silence end it; the limit leaves room for a loaded machine.
  auto ended = shell->wait_for([](const HarnessLine& l) { return is_event(l, "engine-session-ended"); }, before, 30s);
  ASSERT_TRUE(ended) << "the host's window was not told that the session ended";
  EXPECT_EQ(text_of(ended->json, "id"), "@host");
  EXPECT_EQ(text_of(ended->json, "reason"), "lost");
  EXPECT_TRUE(p.wait([&] { return p.downs > 0; }, 30s));
}

}  // namespace
}  // namespace quil::desktop
