// The desktop's link to the real tervane-host: it connects and says hello, asks the worker to host,
// shows a viewer's request and accepts it through the worker, refuses and blocks another viewer who
// is then turned away without a word to the front end, sets the permanent password, passes on the
// worker's security notes and how each session ended, follows the worker through a crash and a
// restart, and will not talk to a pipe that a non-root user serves.
#include <sys/stat.h>

#include <fstream>
#include <future>
#include <iostream>
#include <mutex>

#include "eventually.h"
#include "in_ci.h"
#include "link_fakes.h"
#include "quil/desktop/engine/service_link.h"
#include "staged_program.h"
#include "worker_hosting_harness.h"

namespace {

using namespace worker_e2e;
using namespace quil::desktop;

const int kSquatter = quil::desktop::testing::squat_if_asked();

class DesktopLink : public quil_e2e::RendezvousSuite {};

TEST_F(DesktopLink, DrivesTheWorker) {
  quil::testing::Xvfb x;
  QUIL_START_XVFB(x);
  Worker w;
  w.launch(server->port(), x.display());

  auto events = std::make_shared<quil::desktop::testing::Recorder>();
  auto store = std::make_shared<quil::desktop::testing::Secrets>();
  auto screen = std::make_shared<quil::desktop::testing::Shell>();
  screen->any_revision = "1";
  std::mutex log_m;
  std::vector<std::string> logs;
  LinkOptions o;
  o.app.emitter = events;
  o.app.incoming = screen;
  o.app.services = store;
  o.pipe = w.run / "host.sock";
  o.host_dir = w.root / "desktop-host";
  fs::create_directories(*o.host_dir);
  o.log = [&](std::string_view t) {
    std::lock_guard l(log_m);
    logs.emplace_back(t);
  };
  auto logged = [&](std::string_view t) {
    std::lock_guard l(log_m);
    return std::count_if(logs.begin(), logs.end(), [&](const std::string& s) { return s.find(t) != std::string::npos; });
  };
  ServiceLink& link = ServiceLink::create(std::move(o), LinkPurpose::hosting);
  if (::geteuid() != 0) link.test_accept_uid(::geteuid());
  link.activation_requested = true;  // hello, activate and set_blocked on every connection
  link.start();

  // The worker hosts: online with an address, and it read every opening line.
  auto online = [&] {
    json::Value s = link.host_status();
    return s.find("online")->as_bool() && !s.find("address")->as_string().empty();
  };
  ASSERT_TRUE(eventually(online, std::chrono::seconds(30))) << w.log();
  EXPECT_TRUE(link.status_snapshot()->find("activated")->as_bool());
  EXPECT_FALSE(w.logged("ignoring an unparsable command")) << w.log();
  // The address as the status gives it, with its mode: a failure says what was dialled and what shows now.
  auto address_seen = [&] {
    const json::Value s = link.host_status();
    const json::Value* at = s.find("address_rotates_at");
    return text(s, "address") + " (" + text(s, "address_mode") +
           (at && at->is_string() ? ", rotates at " + at->as_string() : std::string()) + ")";
  };
  const std::string dialled = address_seen();
  uint64_t id = std::stoull(link.host_status().find("address")->as_string());

  // A viewer asks: the request window shows it, the worker starts its time, the person accepts.
  auto incoming_count = [&] {
    size_t n = 0;
    for (const auto& e : events->of("engine-incoming")) n += text(*json::parse(e), "type") == "incoming";
    return n;
  };
  Viewer v(server->port(), "laptop");
  ASSERT_TRUE(v.connect(id));
  // As long as the other hosting tests give a viewer's request: the e2e tests run side by side. On a
  // crowded machine a dial can die in the transport (a lost lookup) before the worker sees it; that is
  // the viewer's business, not the link's, so a second dial, to the address showing then, is allowed,
  // and said.
  if (!eventually([&] { return incoming_count() == 1; }, std::chrono::seconds(20))) {
    std::cerr << "no request 20 s after dialling " << dialled << " (viewer: " << v.last_status()
              << "); dialling again, now " << address_seen() << "\n";
    id = std::stoull(link.host_status().find("address")->as_string());
    ASSERT_TRUE(v.connect(id));
  }
  ASSERT_TRUE(eventually([&] { return incoming_count() == 1; }, std::chrono::seconds(30)))
      << "dialled " << dialled << ", now " << address_seen() << "; viewer: " << v.last_status() << "\nlink:\n" << [&] {
           std::lock_guard l(log_m);
           std::string all;
           for (const auto& s : logs) all += s + "\n";
           return all;
         }() << w.log();
  const json::Value announced = *link.announced_request();
  const std::string req = text(announced, "req");
  EXPECT_TRUE(announced.find("awaiting_show")->as_bool());
  ASSERT_TRUE(link.report_shown(req, "1")) << w.log();
  auto accepted = link.answer_request(req, true, {"view", "input"}, std::nullopt, std::nullopt);
  ASSERT_TRUE(accepted) << accepted.error() << w.log();
  ASSERT_TRUE(v.wait([&] { return v.ups > 0; })) << w.log();
  EXPECT_TRUE(eventually([&] {
    auto ev = events->of("engine-incoming");
    return std::any_of(ev.begin(), ev.end(), [&](const std::string& t) {
      const json::Value e = *json::parse(t);
      return text(e, "type") == "gone" && text(e, "req") == req && text(e, "reason") == "answered";
    });
  }));
  ASSERT_TRUE(eventually([&] { return link.host_status().find("session") != nullptr; })) << w.log();
  const json::Value session = *link.host_status().find("session");
  EXPECT_EQ(link.end_session_if_current(text(session, "instance"), "0").error(), "invalid-session-epoch");
  ASSERT_TRUE(link.end_session_if_current(text(session, "instance"), text(session, "epoch")));
  ASSERT_TRUE(v.wait([&] { return v.downs > 0; }));
  // The window hears how the host's session ended: this side ended it.
  ASSERT_TRUE(eventually([&] { return events->of("engine-session-ended").size() == 1; })) << w.log();
  EXPECT_EQ(events->of("engine-session-ended")[0], R"({"id":"@host","reason":"you"})");

  // Another viewer is refused and blocked; when it asks again the front end hears nothing.
  Viewer pest(server->port(), "pest");
  ASSERT_TRUE(pest.connect(id));
  ASSERT_TRUE(eventually([&] { return incoming_count() == 2; })) << w.log();
  const std::string pest_req = text(*link.announced_request(), "req");
  auto refused = link.answer_request(pest_req, false, {}, std::nullopt, AnswerBlock{false, std::nullopt});
  ASSERT_TRUE(refused) << refused.error() << w.log();
  ASSERT_EQ(link.blocked_copy().size(), 1u);
  EXPECT_EQ(link.blocked_copy()[0].viewer_pk, quil::hex_encode(pest.key()));
  const size_t statuses_before = pest.statuses.size();
  ASSERT_TRUE(pest.connect(id));
  EXPECT_TRUE(eventually([&] {
    std::lock_guard l(pest.m);
    return pest.statuses.size() > statuses_before + 1;
  }));
  // Nothing more is to come: the worker would announce a request on this pipe right after the statuses
  // above, which have come; 3 s leaves a loaded machine room for it to arrive.
  quil::testing::quiet_for(std::chrono::seconds(3));
  EXPECT_EQ(incoming_count(), 2u);

  // The permanent password: set through the worker, kept by the credential store after the reply.
  EXPECT_EQ(link.password_call(quil::SecretBytes(std::string_view("short").data(), 5)).error(), "password-invalid");
  const std::string_view pw = "a permanent password";
  auto set = link.password_call(quil::SecretBytes(pw.data(), pw.size()));
  ASSERT_TRUE(set) << set.error() << w.log();
  EXPECT_EQ(store->stored->view(), pw);
  ASSERT_TRUE(eventually([&] { return link.host_status().find("incoming_mode")->as_string() == "unattended"; }));
  EXPECT_EQ(logged("a permanent password"), 0);

  // The security history hears of a wrong password and of a session the password let in (these
  // viewers have no node id of their own: no address, but where they came from); the viewer ends
  // that session. (The blocked
  // viewer's retry above may or may not be reported, as the engine meets it: notes are picked by kind.)
  auto security_of = [&](std::string_view kind) {
    std::vector<std::string> out;
    for (const auto& e : events->of("engine-security"))
      if (text(*json::parse(e), "kind") == kind) out.push_back(e);
    return out;
  };
  Viewer guess(server->port(), "guess");
  ASSERT_TRUE(guess.connect(id, "a wrong password here"));
  ASSERT_TRUE(eventually([&] { return !security_of("password_refused").empty(); }, std::chrono::seconds(20))) << w.log();
  // Named by the name the viewer gives itself, with its key and where it came from (not proven).
  const auto wrong = security_of("password_refused");
  ASSERT_EQ(wrong.size(), 1u);
  const json::Value note = *json::parse(wrong[0]);
  EXPECT_TRUE(note.find("address")->is_null()) << wrong[0];
  EXPECT_EQ(text(note, "subject"), "guess") << wrong[0];
  EXPECT_EQ(text(note, "from_unverified").rfind("127.0.0.1:", 0), 0u) << wrong[0];
  EXPECT_FALSE(note.find("from")) << wrong[0];
  EXPECT_EQ(text(note, "key").size(), 14u) << wrong[0];
  Viewer desk(server->port(), "desk");
  ASSERT_TRUE(desk.connect(id, std::string(pw).c_str()));
  ASSERT_TRUE(desk.wait([&] { return desk.ups > 0; })) << w.log();
  ASSERT_TRUE(eventually([&] { return !security_of("password_session").empty(); })) << w.log();
  // With the address the session came up from, proven now, and its key.
  const auto let_in = security_of("password_session");
  ASSERT_EQ(let_in.size(), 1u);
  const json::Value in = *json::parse(let_in[0]);
  EXPECT_TRUE(in.find("address")->is_null()) << let_in[0];
  EXPECT_EQ(text(in, "subject"), "desk") << let_in[0];
  EXPECT_EQ(text(in, "from").rfind("127.0.0.1:", 0), 0u) << let_in[0];
  EXPECT_EQ(text(in, "key").size(), 14u) << let_in[0];
  sess_end(desk.ep);
  ASSERT_TRUE(eventually([&] { return events->of("engine-session-ended").size() == 2; })) << w.log();
  EXPECT_EQ(events->of("engine-session-ended")[1], R"({"id":"@host","reason":"remote"})");

  // Device grants: the worker answers (its own word without a bound owner), never a time-out.
  auto grants = link.device_grants_call("acct_1", std::nullopt);
  if (!grants) {
    EXPECT_NE(grants.error(), "device-grants-timeout");
  }

  // The worker dies and comes back: the link reports the host offline, then connects again.
  const uint64_t first = *link.current_generation();
  ::kill(w.pid, SIGKILL);
  ::waitpid(w.pid, nullptr, 0);
  w.pid = -1;
  ASSERT_TRUE(eventually([&] { return !link.host_status().find("online")->as_bool(); }));
  EXPECT_FALSE(link.current_generation());
  EXPECT_EQ(link.send_line(link_cmd_end_session()).error(), kNotConnected);

  // Meanwhile a user other than root serves a socket at the pipe's place: refused, nothing written.
  if (::geteuid() == 0) {
    quil::testing::StagedProgram squatter("/proc/self/exe", "link_squatter");
    ASSERT_TRUE(squatter.ok()) << squatter.error;
    ::chmod(w.run.c_str(), 0777);
    std::error_code ec;
    fs::remove(w.run / "host.sock", ec);
    const fs::path sock = w.run / "host.sock";
    const pid_t pid = quil::desktop::testing::start_squatter(squatter.path, sock);
    int status = 0;
    EXPECT_TRUE(eventually([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, std::chrono::seconds(20)));
    EXPECT_EQ(read_file(sock.string() + ".bytes"), "0");
    // The outage was logged already ("does not answer yet"): the refusal is not logged again.
    EXPECT_EQ(logged("connected to the host service"), 1);
    EXPECT_FALSE(link.current_generation());
    fs::remove(sock, ec);
    ::chmod(w.run.c_str(), 0755);
  }

  w.launch(server->port(), x.display());
  ASSERT_TRUE(eventually([&] { return link.current_generation() > first; }, std::chrono::seconds(30))) << w.log();
  ASSERT_TRUE(eventually(online, std::chrono::seconds(30))) << w.log();
  // The blocked viewer's key went out again with the new connection.
  EXPECT_GE(logged("connected to the host service"), 2);
  link.test_stop();
}

}  // namespace
