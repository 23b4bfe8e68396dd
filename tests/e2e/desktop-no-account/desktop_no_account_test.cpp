// tervane-desktop as a person meets it without an account service (TERVANE_API_URL "/"): the real
// program with the built front end, a probe script beside it that reports what the main window shows,
// the rendezvous program on loopback, and the person's presses made with xdotool. First it says that
// signing in is not available; "Continue without an account" hosts this computer, and an engine viewer
// reaches it by the address the window shows (no banner blames the address service); a password it
// does not have and a request nobody answered reach its security log. Then, as a viewer, the program
// dials an engine host with a permanent password: while the person there is asked the password lets
// it in, and once turned off there it is told as not accepted. An engine host whose person never
// answers: the failure says how long the request really waited, not a time that did not pass. What
// needs an account says so where the person reaches for it, offers no sign-in (there is none to go
// to), a problem report says that it cannot be sent and keeps its text, and nothing of a
// demonstration shows in the program. A computer that takes nobody (tervane-host with requests off
// and no password) is told as such at once, with no password field on the way; a blocked viewer that
// asks again is listed in the security log. A request still waiting when the page's process dies
// comes back with the page: its progress, code and Cancel; accepted, its tab opens in front;
// cancelled, it goes there too.
// Screenshots go to build/screens/.
#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "child_process.h"
#include "desktop_program.h"
#include "engine_viewer.h"
#include "eventually.h"
#include "host_worker.h"
#include "in_ci.h"
#include "korvex/host.h"
#include "korvex/viewer.h"
#include "private_keyring.h"
#include "quil/base/json.h"
#include "rendezvous_program.h"
#include "temp_dir.h"
#include "web_processes.h"
#include "worker_program.h"
#include "xvfb.h"
// Last: Xlib's macros (None, Bool, Status) would clash with the headers above.
#include "page_probe.h"

namespace quil::desktop {
namespace {

namespace fs = std::filesystem;
using quil::testing::eventually;
using quil_e2e::Box;

constexpr int kWidth = 1280, kHeight = 800;

// An engine host whose person never answers: every request waits until it times out there.
class SilentHost {
public:
  SilentHost(uint16_t rv_port, std::string folder, const char* password = nullptr, bool accept_requests = true)
      : folder_(std::move(folder)) {
    HostConfig hc{};
    hc.rv_host = "127.0.0.1";
    hc.rv_port = rv_port;
    hc.data_dir = folder_.c_str();
    hc.computer_name = "silent-host";
    hc.accept_requests = accept_requests ? 1 : 0;
    hc.password = password;
    hc.app_version = "test";
    hc.user = this;
    hc.on_event = [](void* user, uint32_t kind, const char* text) {
      auto* self = static_cast<SilentHost*>(user);
      if ((kind == KVX_STATUS_REGISTERED || kind == KVX_STATUS_ADDRESS) && text) {
        unsigned a = 0, b = 0, c = 0;
        if (std::sscanf(text, "%u %u %u", &a, &b, &c) == 3) self->address = a * 1'000'000ull + b * 1000ull + c;
      }
      if (kind == KVX_STATUS_UP) ++self->up;
    };
    hc.on_approve = [](void* user, const RequestInfo*) {
      ++static_cast<SilentHost*>(user)->asked;
      return -1;  // the person will decide: nobody does
    };
    host_ = host_start_default(&hc, nullptr, nullptr, nullptr, nullptr);
  }
  ~SilentHost() {
    if (host_) host_stop(host_);
  }
  SilentHost(const SilentHost&) = delete;
  SilentHost& operator=(const SilentHost&) = delete;
  bool started() const { return host_ != nullptr; }
  HostEngine* engine() const { return host_; }

  std::atomic<uint64_t> address{0};
  std::atomic<int> asked{0};
  std::atomic<int> up{0};

private:
  std::string folder_;
  HostEngine* host_ = nullptr;
};

class DesktopNoAccount : public quil::test::Keyring, public quil_e2e::ProbedPages {
protected:
  void SetUp() override {
    quil::test::Keyring::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    const fs::path dist = fs::path(QUIL_SOURCE_DIR) / "web" / "dist";
    const std::string size = std::to_string(kWidth) + "x" + std::to_string(kHeight) + "x24";
    if (std::string m = quil_e2e::desktop_displays(dist, {{&app_x, size}, {&other_x, "640x480x24"}}); !m.empty())
      QUIL_COMPONENT_MISSING(m);
    ASSERT_NE(rv.port(), 0) << "the rendezvous program did not start";
    quil_e2e::desktop_places(t.path);
    ::setenv("TERVANE_RV", ("127.0.0.1:" + std::to_string(rv.port())).c_str(), 1);
    dpy = XOpenDisplay(app_x.display().c_str());
    ASSERT_TRUE(dpy);
    probe_log = t.path / "logs" / "engine.log";
    probe_dpy = dpy;
    ASSERT_EQ(quil_e2e::front_end_with_probe(dist, QUIL_PROBE_SCRIPT, t.path / "web"), "");
    // No account service: the address is empty once trimmed. The web view keeps its storage in
    // places of this test alone (the choice to go on without an account is kept there).
    ASSERT_TRUE(app.start({QUIL_DESKTOP_PROGRAM},
                          {{"DISPLAY", app_x.display()}, {"WAYLAND_DISPLAY", ""},
                           {"TERVANE_API_URL", "/"}, {"QUIL_WEB_DIR", (t.path / "web").string()},
                           {"XDG_DATA_HOME", (t.path / "data").string()}, {"XDG_CONFIG_HOME", (t.path / "config").string()},
                           {"XDG_CACHE_HOME", (t.path / "cache").string()}},
                          t.path / "app.out", t.path / "app.err"));
    // The notice, then the way on without an account, pressed as a person presses it.
    ASSERT_TRUE(eventually([&] { return !text("main", "notice").empty() && part("main", "go"); }, 60000))
        << "no notice" << why();
    EXPECT_EQ(text("main", "notice"), "Signing in isn’t available here");
    shot("notice");
    press(*part("main", "go"));
    ASSERT_TRUE(eventually([&] { return text("main", "who") == "Without an account"; }, 20000)) << why();
  }

  void TearDown() override {
    app.stop();
    if (dpy) XCloseDisplay(dpy);
    ::unsetenv("TERVANE_RV");
  }

  std::string log() { return quil::testing::read_file(probe_log); }
  std::string why() {
    shot("failed");
    return "\n" + log() + quil::testing::read_file(t.path / "app.err") + unread_pages();
  }
  // The screen once the window has painted what the page changed (it repaints a little later).
  void shot(const std::string& what) {
    quil_e2e::save(quil_e2e::grab_settled_screen(dpy), QUIL_SCREENS_DIR, "desktop-no-account-" + what + ".png");
  }
  void xdo(const std::string& args) { ASSERT_EQ(app_x.run("xdotool " + args), 0) << args; }
  bool key_until(const std::string& key, const std::function<bool()>& done, int ms = 10000) {
    return quil_e2e::key_until(app_x, key, done, ms);
  }
  void press(const Box& b) {
    const std::string args = click_args("Quilmar", b);
    ASSERT_FALSE(args.empty()) << "no main window";
    xdo(args);
  }
  // The password dialog's field typed into until it holds every key: on a busy machine xdotool can
  // lose a field's last keys before the next one, and a person who saw some missing would type again.
  bool typed_password(const std::string& password) {
    for (int attempt = 0; attempt < 3; ++attempt) {
      const std::optional<Box> field = part("main", "password");
      if (!field) return false;
      press(*field);
      xdo("key ctrl+a BackSpace");
      xdo("type --delay 20 '" + password + "'");
      if (eventually([&] {
            const json::Value p = page("main");
            const json::Value* n = p.is_object() ? p.find("passwordLength") : nullptr;
            return n && n->is_number() && n->number() == double(password.size());
          }, 5000))
        return true;
    }
    return false;
  }
  std::vector<std::string> banners() {
    std::vector<std::string> out;
    const json::Value p = page("main");
    const json::Value* b = p.is_object() ? p.find("banners") : nullptr;
    if (b && b->is_array())
      for (const auto& v : b->as_array()) out.push_back(v.as_string());
    return out;
  }

  // What an engine viewer of this test heard: told to wait for the person there, or turned away.
  struct Heard {
    std::atomic<bool> waiting{false};
    std::atomic<int> failed{0};
  };
  // An engine viewer (on whatever display DISPLAY names) with the rendezvous program of this test.
  ViewerEngine* engine_viewer(Heard& heard) {
    viewer_dir = (t.path / "viewer").string();
    fs::create_directories(viewer_dir);
    return quil_e2e::start_engine_viewer(rv.port(), viewer_dir, "someone", &heard,
                                         {.on_status = [](void* u, int32_t kind, const char*) {
                                           if (kind == KVX_STATUS_WAITING_PERSON) static_cast<Heard*>(u)->waiting = true;
                                           if (kind == KVX_STATUS_ATTEMPT_FAILED || kind == KVX_STATUS_REFUSED)
                                             ++static_cast<Heard*>(u)->failed;
                                         }});
  }
  std::string viewer_dir;
  // The engine viewer dials this computer's address as the window shows it now.
  void dial(ViewerEngine* view, const char* password) {
    std::string now = text("main", "address");
    std::erase(now, ' ');
    ConnectRequest request{};
    request.address = std::stoull(now);
    request.password = password;
    int rc = -2;
    EXPECT_TRUE(eventually([&] { return (rc = view_connect(view, &request)) != -2; }, 10000));
    EXPECT_EQ(rc, 0);
  }
  // Waits for this computer's address, then starts an engine viewer on the other screen.
  ViewerEngine* viewer_for_this_computer(Heard& heard) {
    std::string shown;
    EXPECT_TRUE(eventually([&] { return !(shown = text("main", "address")).empty(); }, 60000)) << "no address" << why();
    ::setenv("DISPLAY", other_x.display().c_str(), 1);
    return engine_viewer(heard);
  }

  // The probe's list `name` (texts), or whether its `name` is true.
  std::vector<std::string> strings(const char* name) {
    std::vector<std::string> out;
    const json::Value p = page("main");
    const json::Value* v = p.is_object() ? p.find(name) : nullptr;
    if (v && v->is_array())
      for (const auto& x : v->as_array()) out.push_back(x.as_string());
    return out;
  }
  bool flag(const char* name) {
    const json::Value p = page("main");
    const json::Value* v = p.is_object() ? p.find(name) : nullptr;
    return v && v->is_bool() && v->as_bool();
  }
  bool has(const std::vector<std::string>& list, const std::string& s) { return std::ranges::count(list, s) > 0; }

  quil_e2e::RendezvousProgram rv;
  quil::testing::TempDir t;
  quil::testing::Xvfb app_x, other_x;
  quil::testing::Child app;
  Display* dpy = nullptr;
};

TEST_F(DesktopNoAccount, HostsWithoutAnAccountAndIsReachedByItsAddress) {
  if (IsSkipped()) return;
  // This computer's address as the window shows it, registered with the rendezvous server.
  std::string shown;
  ASSERT_TRUE(eventually([&] { return !(shown = text("main", "address")).empty(); }, 60000)) << "no address" << why();
  std::erase(shown, ' ');
  EXPECT_EQ(shown.size(), 9u);
  // The server is up: no banner blames it (once the host's first status after registering is in).
  EXPECT_TRUE(eventually([&] { return std::ranges::count(banners(), std::string("rendezvous")) == 0; }, 5000))
      << "a banner blames the address service" << why();
  shot("hosting");

  // An engine viewer on another screen dials the shown address and is told to wait for the person.
  ::setenv("DISPLAY", other_x.display().c_str(), 1);
  Heard heard;
  ViewerEngine* view = engine_viewer(heard);
  ASSERT_NE(view, nullptr);
  // The address of this minute: read again when the minute turned before the request arrived.
  for (int attempt = 0; attempt < 3 && !heard.waiting; ++attempt) {
    std::string now = text("main", "address");
    std::erase(now, ' ');
    ConnectRequest request{};
    request.address = std::stoull(now);
    request.password = "";
    int rc = -2;
    ASSERT_TRUE(eventually([&] { return (rc = view_connect(view, &request)) != -2; }, 10000));
    ASSERT_EQ(rc, 0);
    (void)eventually([&] { return heard.waiting.load(); }, 15000);
  }
  EXPECT_TRUE(heard.waiting) << "the request did not reach the program" << why();
  shot("reached");
  view_end_session(view);
  EXPECT_TRUE(eventually([&] { return view_stop(view) == 0; }, 10000));
  EXPECT_TRUE(app.running());
}

// While the person at that computer is asked, the viewer uses the permanent password instead and is
// let in; once that computer turned its password off, the same password is told as one that computer
// no longer has (a password answer, never a network fault), and asking the person there is one press
// away.
TEST_F(DesktopNoAccount, ThePermanentPasswordWhileAskedAndOneTurnedOff) {
  if (IsSkipped()) return;
  ::setenv("DISPLAY", other_x.display().c_str(), 1);
  const std::string password = "a permanent password 42";
  SilentHost host(rv.port(), (t.path / "silent").string(), password.c_str());
  ASSERT_TRUE(host.started());
  ASSERT_TRUE(eventually([&] { return host.address != 0; }, 20000)) << "the host did not register";
  ASSERT_TRUE(eventually([&] { return part("main", "field").has_value(); }, 30000)) << why();
  const auto ask = [&](int before) {
    for (int attempt = 0; attempt < 3 && host.asked == before; ++attempt) {
      press(*part("main", "field"));
      xdo("key ctrl+a BackSpace");
      xdo("type --delay 20 " + std::to_string(host.address.load()));
      xdo("key Return");
      (void)eventually([&] { return host.asked > before || !text("main", "failed").empty(); }, 15000);
    }
    ASSERT_GT(host.asked, before) << "the request did not reach the host" << why();
    ASSERT_TRUE(eventually([&] { return part("main", "usePassword").has_value(); }, 10000)) << why();
  };
  const auto type_password = [&] {
    ASSERT_TRUE(eventually([&] { return part("main", "password").has_value(); }, 10000)) << why();
    ASSERT_TRUE(typed_password(password)) << why();
    xdo("key Return");
  };

  // Requests on: the request waits for the person, and the password is offered beside it.
  ask(0);
  shot("asked-with-password-offer");
  press(*part("main", "usePassword"));
  type_password();
  // The password waits until that computer has withdrawn the request, and the dialog says so.
  ASSERT_TRUE(eventually([&] { return text("main", "passwordNote").rfind("First the request to the person there is withdrawn", 0) == 0; }, 10000))
      << text("main", "passwordNote") << why();
  shot("password-withdrawing");
  ASSERT_TRUE(eventually([&] { return host.up > 0; }, 30000)) << "the password did not let the viewer in" << why();
  shot("in-by-password");
  host_end_session(host.engine());
  // "Session ended" says so; closed as a person closes it.
  const auto dialogs = [&] {
    const json::Value p = page("main");
    const json::Value* d = p.is_object() ? p.find("dialogs") : nullptr;
    return d && d->is_array() ? d->as_array().size() : size_t{0};
  };
  ASSERT_TRUE(eventually([&] { return dialogs() > 0; }, 20000)) << "the end of the session was not told" << why();
  shot("ended-by-host");
  ASSERT_TRUE(key_until("Escape", [&] { return dialogs() == 0; })) << "Escape did not close the dialog" << why();

  // The host turns its password off; the viewer still has it.
  ASSERT_EQ(host_set_password(host.engine(), nullptr), 0);
  ASSERT_TRUE(eventually([&] { return part("main", "field").has_value() && text("main", "progress").empty(); }, 20000))
      << "the ended session's tab stayed" << why();
  const int asked = host.asked;
  ask(asked);
  press(*part("main", "usePassword"));
  type_password();
  std::string note;
  ASSERT_TRUE(eventually([&] { return (note = text("main", "passwordBody")).find("That computer isn’t taking a permanent password now") == 0; }, 30000))
      << note << why();
  EXPECT_EQ(text("main", "failed"), "") << "a refused password was told as a failure";
  // No password there: no field to type another into, asking the person there is the way on.
  EXPECT_FALSE(part("main", "password").has_value()) << "a password field was offered where no password exists";
  EXPECT_FALSE(part("main", "askPerson").has_value()) << "asking the person there is offered twice";
  shot("password-turned-off");
  // Asking the person there instead: a new request, waiting for that person.
  ASSERT_TRUE(part("main", "passwordPrimary").has_value()) << why();
  const int before = host.asked;
  press(*part("main", "passwordPrimary"));
  ASSERT_TRUE(eventually([&] { return host.asked > before && text("main", "progress") == "awaiting_host"; }, 20000)) << why();
  EXPECT_FALSE(part("main", "password").has_value());
  shot("asked-again");
  EXPECT_TRUE(app.running());
}

// tervane-host driven over its pipe as the app drives it.
class HostWorker : public quil_e2e::HostWorker {
public:
  HostWorker() : quil_e2e::HostWorker("no-account-e2e") {}
};

// A computer that takes nobody (tervane-host with requests off and no permanent password): the first
// thing the viewer reads is that nobody can connect to it now, with no password field on the way
// (that computer's answer to a password login asked for without a password says it has none), and
// "Try again" says so again. Those questions are no password tries: that computer's security log gets
// nothing of them (a password given to such a computer is kept there: the security log's test below).
// Once a permanent password is set there, the field is offered, without asking the person there, and
// the password lets the viewer in.
TEST_F(DesktopNoAccount, AComputerThatTakesNobodySaysSo) {
  if (IsSkipped()) return;
  HostWorker host;
  host.launch(rv.port(), other_x.display());
  if (HasFatalFailure()) return;
  host.send(R"({"t":"hello"})");
  host.send(R"({"t":"activate"})");
  host.send(R"({"t":"set_accept","on":false})");
  ASSERT_TRUE(eventually([&] {
    host.drain();
    return host.status_is("online", true) && host.status_is("accept_requests", false) &&
           host.status_is("unattended", false) && !host.address().empty();
  }, 30000)) << "the worker is not hosting with requests off: " << json::compact_text(host.status) << host.log();
  ASSERT_TRUE(eventually([&] { return part("main", "field").has_value(); }, 30000)) << why();
  // Whether a password field showed at any look while the attempt ran.
  bool field_shown = false;
  const auto ended = [&] {
    host.drain();
    field_shown = field_shown || part("main", "password").has_value();
    return !text("main", "failed").empty();
  };
  // The address of this minute: typed again when the minute turned before the attempt reached it.
  const auto dial = [&](const std::function<bool()>& done) {
    for (int attempt = 0; attempt < 3 && !done(); ++attempt) {
      host.drain();
      press(*part("main", "field"));
      xdo("key ctrl+a BackSpace");
      xdo("type --delay 20 " + host.address());
      xdo("key Return");
      (void)eventually(done, 15000);
    }
  };
  const auto says_nobody = [&] {
    const std::string failed = text("main", "failed");
    EXPECT_NE(failed.find("Nobody can connect to"), std::string::npos) << failed;
    EXPECT_NE(failed.find("it takes no requests and has no permanent password"), std::string::npos) << failed;
  };
  // The viewer's questions whether that computer takes a password, as that computer's log tells them.
  const auto questions = [&] {
    const std::string log = host.log();
    size_t n = 0;
    for (size_t at = 0; (at = log.find("asked whether this computer takes a password", at)) != std::string::npos; ++at)
      ++n;
    return n;
  };
  dial(ended);
  ASSERT_FALSE(text("main", "failed").empty()) << "the attempt did not end" << why();
  says_nobody();
  EXPECT_FALSE(field_shown) << "a password field was offered where no password exists";
  EXPECT_TRUE(eventually([&] { return questions() >= 1; }, 10000))
      << "that computer heard no question whether it takes a password" << host.log();
  shot("takes-nobody");

  // "Try again" says it again, again without a field.
  ASSERT_TRUE(part("main", "retry").has_value()) << why();
  const size_t heard = questions();
  press(*part("main", "retry"));
  ASSERT_TRUE(eventually([&] { return questions() > heard; }, 30000)) << "no new attempt reached that computer" << why();
  ASSERT_TRUE(eventually(ended, 30000)) << why();
  says_nobody();
  EXPECT_FALSE(field_shown) << "a password field was offered on the second try";
  // It stays so: no dialog comes after.
  EXPECT_FALSE(eventually([&] { return part("main", "password").has_value(); }, 2000)) << why();
  shot("takes-nobody-again");
  EXPECT_FALSE(host.in_session());
  press(*part("main", "dismiss"));
  // Nobody tried a password there: the questions left nothing for that computer's security log.
  host.drain();
  EXPECT_EQ(host.security, 0) << "security notes for questions nobody asked as a password try" << host.log();

  // A permanent password set there, requests still off: the field, and no request to the person.
  const std::string password = "only the password 7";
  host.send(R"({"t":"set_unattended","command_id":"p1","connection_generation":1,"password":")" + password + R"("})");
  ASSERT_TRUE(eventually([&] { host.drain(); return host.status_is("unattended", true); }, 20000)) << host.log();
  dial([&] { return part("main", "password").has_value() || !text("main", "failed").empty(); });
  ASSERT_TRUE(part("main", "password").has_value()) << "no password field" << why();
  EXPECT_EQ(text("main", "passwordBody"),
            "That computer takes only its permanent password: requests to the person there are turned off. Enter the "
            "password if you know it.");
  EXPECT_FALSE(part("main", "askPerson").has_value()) << "asking the person there is offered where nobody is asked" << why();
  shot("password-only");
  ASSERT_TRUE(typed_password(password)) << why();
  xdo("key Return");
  ASSERT_TRUE(eventually([&] { host.drain(); return host.in_session(); }, 30000))
      << "the password did not let the viewer in" << why() << host.log();
  shot("in-by-password-only");
  EXPECT_TRUE(app.running());
}

// This computer as a host without an account: a viewer that still has a permanent password this
// computer does not have, and a request nobody answers, both land in the security log named as the
// request names the viewer (the password with where it came from); the request that ran out of time
// is also told in the window and stays in the notifications.
TEST_F(DesktopNoAccount, TheSecurityLogKeepsAStalePasswordAndAMissedRequest) {
  if (IsSkipped()) return;
  Heard heard;
  ViewerEngine* view = viewer_for_this_computer(heard);
  ASSERT_NE(view, nullptr);
  // A password this computer does not have: the viewer turns away, this computer keeps it.
  for (int attempt = 0; attempt < 3 && heard.failed == 0; ++attempt) {
    dial(view, "an old permanent password");
    (void)eventually([&] { return heard.failed > 0; }, 15000);
  }
  ASSERT_GT(heard.failed, 0) << "the viewer never heard from this computer" << why();
  // A request nobody answers: it runs out of time after a minute.
  for (int attempt = 0; attempt < 3 && !heard.waiting; ++attempt) {
    dial(view, "");
    (void)eventually([&] { return heard.waiting.load(); }, 15000);
  }
  ASSERT_TRUE(heard.waiting) << "the request did not reach the program" << why();
  const auto toasted = [&] {
    const json::Value p = page("main");
    const json::Value* ts = p.is_object() ? p.find("toasts") : nullptr;
    if (ts && ts->is_array())
      for (const auto& v : ts->as_array())
        if (v.as_string().find("A connection request timed out") != std::string::npos) return true;
    return false;
  };
  EXPECT_TRUE(eventually(toasted, 90000)) << "no word of the request that ran out of time" << why();
  shot("missed-request");
  view_end_session(view);
  EXPECT_TRUE(eventually([&] { return view_stop(view) == 0; }, 10000));

  ASSERT_TRUE(part("main", "securityNav").has_value()) << why();
  press(*part("main", "securityNav"));
  std::vector<std::string> rows;
  const auto read_rows = [&] {
    rows.clear();
    const json::Value p = page("main");
    const json::Value* r = p.is_object() ? p.find("security") : nullptr;
    if (r && r->is_array())
      for (const auto& v : r->as_array()) rows.push_back(v.as_string());
    return rows.size() >= 2;
  };
  ASSERT_TRUE(eventually(read_rows, 20000)) << "the security log shows " << rows.size() << " rows" << why();
  shot("security-log");
  const auto row = [&](const std::string& words) {
    const auto r = std::ranges::find_if(rows, [&](const std::string& x) { return x.find(words) != std::string::npos; });
    return r == rows.end() ? std::string() : *r;
  };
  const std::string missed = row("Connection request not answered in time");
  EXPECT_NE(missed.find("calls itself someone"), std::string::npos) << missed << why();
  // Named as its request would name it (as what it calls itself), and where it came from.
  const std::string stale = row("Someone tried a permanent password that is turned off here");
  EXPECT_NE(stale.find("calls itself someone"), std::string::npos) << stale << why();
  EXPECT_NE(stale.find("network address 127.0.0.1:"), std::string::npos) << stale << why();

  // The missed request stays in the notifications, with whom it was from.
  ASSERT_TRUE(part("main", "bell").has_value()) << why();
  press(*part("main", "bell"));
  std::vector<std::string> bell;
  EXPECT_TRUE(eventually([&] { return !(bell = strings("bellItems")).empty(); }, 10000)) << why();
  EXPECT_TRUE(std::ranges::any_of(bell, [](const std::string& i) {
    return i.find("Connection request not answered in time") != std::string::npos && i.find("calls itself someone") != std::string::npos;
  })) << (bell.empty() ? std::string() : bell[0]) << why();
  shot("missed-request-bell");
  xdo("key Escape");
  EXPECT_TRUE(app.running());
}

// A viewer blocked from its request window that asks again is listed in the security log, named and
// with where it came from; its repeated asking is one row that counts the tries.
TEST_F(DesktopNoAccount, ABlockedViewerAskingAgainIsListed) {
  if (IsSkipped()) return;
  Heard heard;
  ViewerEngine* view = viewer_for_this_computer(heard);
  ASSERT_NE(view, nullptr);
  for (int attempt = 0; attempt < 3 && !part("main", "unknown"); ++attempt) {
    dial(view, "");
    (void)eventually([&] { return part("main", "unknown").has_value(); }, 15000);
  }
  ASSERT_TRUE(part("main", "unknown").has_value()) << "no request window" << why();
  press(*part("main", "unknown"));
  ASSERT_TRUE(eventually([&] { return part("main", "block").has_value(); }, 10000)) << why();
  shot("blocking");
  press(*part("main", "block"));
  ASSERT_TRUE(eventually([&] { return !part("main", "dialog").has_value(); }, 10000)) << why();
  view_end_session(view);
  // It asks again, twice: turned away at once, each time.
  for (int i = 0; i < 2; ++i) {
    const int before = heard.failed;
    view_end_session(view);
    dial(view, "");
    EXPECT_TRUE(eventually([&] { return heard.failed > before; }, 15000)) << "the blocked viewer was not turned away" << why();
  }
  EXPECT_TRUE(eventually([&] { return view_stop(view) == 0; }, 10000));
  ASSERT_TRUE(part("main", "securityNav").has_value()) << why();
  press(*part("main", "securityNav"));
  std::string retry;
  const auto find_retry = [&] {
    const json::Value p = page("main");
    const json::Value* r = p.is_object() ? p.find("security") : nullptr;
    if (r && r->is_array())
      for (const auto& v : r->as_array())
        if (v.as_string().find("A blocked viewer tried to connect again") != std::string::npos) return !(retry = v.as_string()).empty();
    return false;
  };
  ASSERT_TRUE(eventually(find_retry, 20000)) << "no row of the blocked viewer asking again" << why();
  EXPECT_TRUE(eventually([&] { return find_retry() && retry.find(", 2 times") != std::string::npos; }, 10000)) << retry << why();
  EXPECT_NE(retry.find("calls itself someone"), std::string::npos) << retry;
  EXPECT_NE(retry.find("network address 127.0.0.1:"), std::string::npos) << retry;
  shot("blocked-retry");
  EXPECT_TRUE(app.running());
}

TEST_F(DesktopNoAccount, ARequestNobodyAnswersSaysHowLongItReallyWaited) {
  if (IsSkipped()) return;
  ::setenv("DISPLAY", other_x.display().c_str(), 1);
  SilentHost host(rv.port(), (t.path / "silent").string());
  ASSERT_TRUE(host.started());
  ASSERT_TRUE(eventually([&] { return host.address != 0; }, 20000)) << "the host did not register";
  ASSERT_TRUE(eventually([&] { return part("main", "field").has_value(); }, 30000)) << why();

  // Typed into the connect box as a person types it, without an account.
  const auto started = std::chrono::steady_clock::now();
  for (int attempt = 0; attempt < 3 && host.asked == 0; ++attempt) {
    press(*part("main", "field"));
    xdo("key ctrl+a BackSpace");
    xdo("type --delay 20 " + std::to_string(host.address.load()));
    xdo("key Return");
    (void)eventually([&] { return host.asked > 0 || !text("main", "failed").empty(); }, 15000);
    if (host.asked == 0 && !text("main", "failed").empty()) shot("redial");
  }
  ASSERT_GT(host.asked, 0) << "the request did not reach the host" << why();
  // The host's person never answers; the failure comes when the host's wait is over.
  std::string failed;
  ASSERT_TRUE(eventually([&] { return !(failed = text("main", "failed")).empty(); }, 120000)) << why();
  const auto waited = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started).count();
  shot("unanswered");
  // "… within N s." with N the seconds that passed (the host waits a minute), never fewer.
  const std::string mark = "Nobody answered the request on that computer within ";
  const size_t at = failed.find(mark);
  ASSERT_NE(at, std::string::npos) << failed;
  const int said = std::atoi(failed.c_str() + at + mark.size());
  EXPECT_GE(said, 55) << failed;
  EXPECT_LE(said, waited + 1) << failed;
  EXPECT_TRUE(app.running());
}

// The page's process dies while the request waits for the person there, as a crash ends it: the page
// loaded again shows the same attempt, its progress, the code the person there reads and its Cancel.
// Let in then, the session's tab opens in front, not behind the Overview; so does it when the person
// there lets the viewer in while the page is down. A third request, its page killed the same way, is
// cancelled from the page loaded again: the host's request goes too.
TEST_F(DesktopNoAccount, AWaitingRequestComesBackWithThePageAfterItsProcessDied) {
  if (IsSkipped()) return;
  ::setenv("DISPLAY", other_x.display().c_str(), 1);
  SilentHost host(rv.port(), (t.path / "silent").string());
  ASSERT_TRUE(host.started());
  ASSERT_TRUE(eventually([&] { return host.address != 0; }, 20000)) << "the host did not register";
  ASSERT_TRUE(eventually([&] { return part("main", "field").has_value(); }, 30000)) << why();
  // The host's waiting requests.
  const auto requests = [&] {
    std::vector<RequestEntry> out(8);
    const int n = host_list_requests(host.engine(), out.data(), int(out.size()));
    out.resize(n > 0 ? size_t(n) : 0);
    return out;
  };
  const auto bare = [](std::string code) {
    std::erase(code, ' ');
    return code;
  };
  // Asks the host's person (the address typed as a person types it) until the request is there, and
  // answers the code the viewer's progress shows, which the host's request carries.
  const auto ask = [&](int before) -> std::string {
    for (int attempt = 0; attempt < 3 && host.asked == before; ++attempt) {
      press(*part("main", "field"));
      xdo("key ctrl+a BackSpace");
      xdo("type --delay 20 " + std::to_string(host.address.load()));
      xdo("key Return");
      (void)eventually([&] { return host.asked > before || !text("main", "failed").empty(); }, 15000);
    }
    EXPECT_GT(host.asked, before) << "the request did not reach the host" << why();
    std::string code;
    EXPECT_TRUE(eventually([&] {
      code = bare(text("main", "code"));
      return text("main", "progress") == "awaiting_host" && !code.empty() && part("main", "cancel").has_value();
    }, 20000)) << why();
    const auto waiting = requests();
    EXPECT_EQ(waiting.size(), 1u);
    if (!waiting.empty()) {
      EXPECT_EQ(bare(waiting[0].info.code), code);
    }
    return code;
  };
  // The host's person lets the viewer in.
  const auto accept = [&] {
    const auto waiting = requests();
    ASSERT_EQ(waiting.size(), 1u);
    const int before = host.up;
    RequestOutcome outcome{};
    ASSERT_EQ(host_answer_request(host.engine(), waiting[0].request_id, 1, 1, 1, 1, &outcome), 0);
    ASSERT_TRUE(eventually([&] { return host.up > before; }, 30000)) << "the accept did not let the viewer in" << why();
  };
  // Ends every page process of the program as a crash would, runs `meanwhile` once the main page is
  // gone, and waits for it to be back.
  const auto kill_pages = [&](const std::function<void()>& meanwhile) {
    const size_t from = log().size();
    const std::vector<pid_t> pages = quil::testing::page_processes(app.pid());
    ASSERT_FALSE(pages.empty()) << "no page process below the program";
    for (pid_t pg : pages) ASSERT_EQ(::kill(pg, SIGKILL), 0);
    ASSERT_TRUE(eventually([&] {
      return log().find("the page of the window \"main\" lost its process (it crashed)", from) != std::string::npos;
    }, 10000)) << why();
    meanwhile();
    if (HasFatalFailure()) return;
    // Back: the probe of the new page reports (its first report after the loss).
    ASSERT_TRUE(eventually([&] {
      const size_t lost = log().find("the page of the window \"main\" lost its process", from);
      return lost != std::string::npos && log().find("page-probe main ", lost) != std::string::npos;
    }, 90000)) << "the page did not come back" << why();
  };

  // Asked, the page dies while the person there has not answered: back, the same attempt is shown.
  const std::string code = ask(0);
  if (HasFatalFailure() || code.empty()) return;
  shot("waiting-before-restart");
  kill_pages([] {});
  if (HasFatalFailure()) return;
  ASSERT_TRUE(eventually([&] {
    return text("main", "progress") == "awaiting_host" && bare(text("main", "code")) == code && part("main", "cancel").has_value();
  }, 20000)) << "the waiting attempt did not come back with the page" << why();
  shot("waiting-after-restart");
  EXPECT_EQ(requests().size(), 1u) << "the request there did not wait on";
  EXPECT_EQ(host.asked, 1) << "the page asked the person there again";

  // The person there accepts: the session's tab opens in front of the Overview, and the session ends.
  const auto in_front = [&](const char* what) {
    std::string front;
    std::vector<std::string> tabs;
    ASSERT_TRUE(eventually([&] {
      tabs = strings("tabs");
      front = text("main", "inFront");
      return tabs.size() == 2 && front == tabs[1];
    }, 30000)) << "in front: \"" << front << "\" of " << tabs.size() << " tabs" << why();
    // The connection panel lets the attempt go once its tab is up: a moment after the tab comes to
    // the front on a loaded machine.
    EXPECT_TRUE(eventually([&] { return text("main", "progress").empty(); }, 10000))
        << "the connection panel still shows \"" << text("main", "progress") << "\"" << why();
    shot(what);
    host_end_session(host.engine());
    ASSERT_TRUE(eventually([&] { return strings("tabs").size() == 1 && !strings("dialogs").empty(); }, 20000)) << why();
    ASSERT_TRUE(key_until("Escape", [&] { return strings("dialogs").empty() && part("main", "field").has_value(); }))
        << why();
  };
  accept();
  if (HasFatalFailure()) return;
  in_front("accepted-after-restart");
  if (HasFatalFailure()) return;

  // Asked again, the page dies and the person there accepts before it is back (a page that died again
  // is loaded again after a pause): its tab opens in front as well.
  if (ask(host.asked).empty() || HasFatalFailure()) return;
  kill_pages(accept);
  if (HasFatalFailure()) return;
  in_front("accepted-while-restarting");
  if (HasFatalFailure()) return;

  // Asked a third time, the page dies again; Cancel on the page loaded again cancels there too.
  const std::string second = ask(host.asked);
  if (HasFatalFailure() || second.empty()) return;
  kill_pages([] {});
  if (HasFatalFailure()) return;
  ASSERT_TRUE(eventually([&] { return bare(text("main", "code")) == second && part("main", "cancel").has_value(); }, 20000))
      << "the second waiting attempt did not come back" << why();
  press(*part("main", "cancel"));
  EXPECT_TRUE(eventually([&] { return text("main", "progress").empty() && text("main", "failed").empty(); }, 10000)) << why();
  EXPECT_TRUE(eventually([&] { return requests().empty(); }, 20000)) << "the request stayed on the host" << why();
  shot("cancelled-after-restart");
  EXPECT_EQ(strings("tabs").size(), 1u);
  EXPECT_TRUE(app.running());
}

TEST_F(DesktopNoAccount, WhatNeedsAnAccountSaysSoAndNothingIsMadeUp) {
  if (IsSkipped()) return;
  const std::string book = "The address book needs an account";
  // The overview: the address book's statement, nothing to add, no groups.
  ASSERT_TRUE(eventually([&] { return has(strings("needs"), book) && part("main", "main"); }, 30000)) << why();
  EXPECT_FALSE(flag("add")) << why();
  EXPECT_FALSE(flag("groups")) << why();
  // Keys go to the page once the person has clicked into it (an empty place of the main region).
  const Box m = *part("main", "main");
  press(Box{m.x + m.w - 40, m.y + m.h - 40, 1, 1});

  // Ctrl+N says what adding a computer needs; no dialog that could only fail opens.
  xdo("key ctrl+n");
  EXPECT_TRUE(eventually([&] { return has(strings("toastTitles"), book); }, 10000)) << why();
  EXPECT_FALSE(flag("modal")) << why();
  shot("needs-account-add");  // the overview with its statement, and the toast

  // The palette offers neither adding nor the account's pages, whatever is typed.
  xdo("key ctrl+k");
  ASSERT_TRUE(eventually([&] { return !strings("options").empty(); }, 10000)) << why();
  // Each word is read once the field holds all of it: the options the page drew for it come in the
  // same report (typed again should a busy machine lose a key). "Account" and "Devices" find nothing.
  for (const char* typed : {"", "Account", "Devices", "Add"}) {
    bool holds = !*typed;
    for (int attempt = 0; attempt < 3 && !holds; ++attempt) {
      xdo("key ctrl+a BackSpace");
      xdo(std::string("type --delay 20 ") + typed);
      holds = eventually([&] { return text("main", "paletteText") == typed; }, 10000);
    }
    ASSERT_TRUE(holds) << "the palette's field does not hold \"" << typed << "\"" << why();
    const auto shown = strings("options");
    for (const char* no : {"Go to Account", "Go to Devices", "Add a computer"}) EXPECT_FALSE(has(shown, no)) << no << " for " << typed << why();
  }
  // "Add" offers the statement first, and Enter on it runs nothing (no address is copied).
  const auto offered = strings("options");
  EXPECT_TRUE(!offered.empty() && offered.front() == book) << why();
  xdo("key Return");
  // Nothing is to happen: a copy would show its toast within a second or two of Enter even on a busy
  // machine (the toast above came within that after Ctrl+N); 3 s leaves room on a loaded one.
  quil::testing::quiet_for(std::chrono::seconds(3));
  for (const auto& title : strings("toastTitles")) EXPECT_EQ(title.find("copied"), std::string::npos) << title << why();
  EXPECT_FALSE(strings("options").empty()) << "the palette closed" << why();
  ASSERT_TRUE(key_until("Escape", [&] { return strings("options").empty(); })) << "the palette stayed" << why();

  // Settings: updates not set up and no release notes; trusted devices say they need an account.
  xdo("key ctrl+comma");
  EXPECT_TRUE(eventually([&] { return text("main", "updates") == "Updates aren’t set up for this copy of Quilmar"; }, 15000))
      << why();
  EXPECT_FALSE(flag("whatsNew")) << why();
  EXPECT_TRUE(eventually([&] { return text("main", "trusted").find("Trusted devices need an account") != std::string::npos; }, 10000))
      << why();
  shot("needs-account-settings");
  // The version chip opens the updates section, which says so of this copy.
  ASSERT_TRUE(part("main", "chip").has_value()) << why();
  press(*part("main", "chip"));
  EXPECT_TRUE(eventually([&] { return text("main", "route").find("section=updates") != std::string::npos; }, 10000)) << why();
  shot("updates-not-set-up");

  // "Report a problem" has nowhere to send a report: it says so and why, twice, and keeps the text.
  ASSERT_TRUE(eventually([&] { return part("main", "report").has_value(); }, 10000)) << why();
  press(*part("main", "report"));
  // Pressed once the dialog stands still (it grows in as it opens).
  std::optional<Box> field;
  ASSERT_TRUE(eventually([&] {
    auto now = part("main", "feedbackText");
    const bool still = now && field && now->x == field->x && now->y == field->y && now->w == field->w;
    field = now;
    return still;
  }, 10000)) << why();
  // Sent once the field holds every key typed, as a person sends it: on a busy machine a key can go
  // astray (xdotool's typing), where a person would see it missing and type the text again.
  bool typed = false;
  for (int attempt = 0; attempt < 3 && !typed; ++attempt) {
    press(*field);
    xdo("key ctrl+a BackSpace");
    xdo("type --delay 20 'The picture froze'");
    typed = eventually([&] { return text("main", "feedbackValue") == "The picture froze"; }, 5000);
  }
  ASSERT_TRUE(typed) << text("main", "feedbackValue") << why();
  for (int i = 0; i < 2; ++i) {
    press(*part("main", "feedbackSend"));
    EXPECT_TRUE(eventually([&] {
      return text("main", "feedbackNotSent") ==
             "Not sent: this program has no account service to take reports. Your text is kept here.";
    }, 10000)) << text("main", "feedbackNotSent") << why();
    EXPECT_EQ(text("main", "feedbackValue"), "The picture froze");
  }
  shot("report-not-sent");
  ASSERT_TRUE(key_until("Escape", [&] { return !part("main", "feedbackText").has_value(); })) << why();
  press(*part("main", "report"));
  EXPECT_TRUE(eventually([&] { return text("main", "feedbackValue") == "The picture froze"; }, 10000)) << why();
  ASSERT_TRUE(key_until("Escape", [&] { return !part("main", "feedbackText").has_value(); })) << why();

  // The developer panel keeps its diagnostics and offers no demonstration data.
  xdo("key ctrl+shift+d");
  EXPECT_TRUE(eventually([&] { return text("main", "dev").find("inside the desktop program") != std::string::npos; }, 10000)) << why();
  EXPECT_FALSE(flag("devChoice")) << why();
  shot("dev-panel");
  xdo("key ctrl+shift+d");

  // Without an account service there is no sign-in to go to: the statement says why and offers none.
  xdo("key ctrl+1");
  ASSERT_TRUE(eventually([&] { return has(strings("needs"), book); }, 10000)) << why();
  EXPECT_NE(text("main", "needsBody").find("has no account service set up"), std::string::npos) << why();
  EXPECT_FALSE(part("main", "needsSignIn").has_value()) << why();
  shot("needs-account-no-sign-in");
  EXPECT_TRUE(app.running());
}

}  // namespace
}  // namespace quil::desktop
