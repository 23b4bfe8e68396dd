// tervane-desktop's sign-in as a person meets it on the first start: the real program with the built
// front end and a probe script beside it that reports what the sign-in screen shows, the account
// server stand-in on loopback with nobody signed in, and the person's presses and typing made with
// xdotool at typing speed. The address typed into Email stays there, letter by letter; the focus
// moves to Password only by the person's Tab, and the password goes there. Screenshots go to
// build/screens/.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "child_process.h"
#include "desktop_program.h"
#include "eventually.h"
#include "in_ci.h"
#include "private_keyring.h"
#include "quil/account_server/server.h"
#include "quil/base/json.h"
#include "rendezvous_program.h"
#include "temp_dir.h"
#include "xvfb.h"
// Last: Xlib's macros (None, Bool, Status) would clash with the headers above.
#include "page_probe.h"

namespace quil::desktop {
namespace {

namespace fs = std::filesystem;
using quil::testing::eventually;
using quil_e2e::Box;

constexpr int kWidth = 1280, kHeight = 800;
constexpr const char* kAddress = "ines.moreau@example.test";
constexpr const char* kSecret = "orchard lantern";

class DesktopSignIn : public quil::test::Keyring, public quil_e2e::ProbedPages {
protected:
  void SetUp() override {
    quil::test::Keyring::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    const fs::path dist = fs::path(QUIL_SOURCE_DIR) / "web" / "dist";
    const std::string size = std::to_string(kWidth) + "x" + std::to_string(kHeight) + "x24";
    if (std::string m = quil_e2e::desktop_displays(dist, {{&app_x, size}}); !m.empty())
      QUIL_COMPONENT_MISSING(m);
    ASSERT_NE(rv.port(), 0) << "the rendezvous program did not start";
    // The account service is there; nobody is signed in.
    ASSERT_EQ(quil_e2e::desktop_world(t.path, rv.port(), nullptr, server), "");
    dpy = XOpenDisplay(app_x.display().c_str());
    ASSERT_TRUE(dpy);
    probe_log = t.path / "logs" / "engine.log";
    probe_dpy = dpy;
    ASSERT_EQ(quil_e2e::front_end_with_probe(dist, QUIL_PROBE_SCRIPT, t.path / "web"), "");
    ASSERT_TRUE(app.start({QUIL_DESKTOP_PROGRAM},
                          {{"DISPLAY", app_x.display()}, {"WAYLAND_DISPLAY", ""},
                           {"QUIL_WEB_DIR", (t.path / "web").string()}},
                          t.path / "app.out", t.path / "app.err"));
  }

  void TearDown() override {
    app.stop();
    if (dpy) XCloseDisplay(dpy);
    quil_e2e::desktop_world_end();
  }

  std::string why() {
    shot("failed");
    return "\n" + quil_e2e::log_tail(quil::testing::read_file(probe_log)) + quil::testing::read_file(t.path / "app.err") +
           unread_pages();
  }
  void shot(const std::string& what) {
    quil_e2e::save(quil_e2e::grab_settled_screen(dpy), QUIL_SCREENS_DIR, "desktop-sign-in-" + what + ".png");
  }
  void xdo(const std::string& args) { ASSERT_EQ(app_x.run("xdotool " + args), 0) << args; }
  // A click in the middle of the main window's part `b`.
  void press(const Box& b) {
    const std::string click = main_click(b);
    ASSERT_FALSE(click.empty()) << "no main window";
    xdo(click);
  }
  std::string value(const char* key) {
    const json::Value p = page("main");
    const json::Value* v = p.is_object() ? p.find(key) : nullptr;
    return v ? json::to_text(*v) : "";
  }

  quil_e2e::RendezvousProgram rv;
  quil::testing::TempDir t;
  quil::testing::Xvfb app_x;
  std::unique_ptr<account_server::AccountServer> server;
  quil::testing::Child app;
  Display* dpy = nullptr;
};

TEST_F(DesktopSignIn, AnAddressTypedAtTypingSpeedStaysInEmail) {
  if (IsSkipped()) return;
  // The first start greets; "Sign in" leads to the form, whose Email has the focus.
  ASSERT_TRUE(eventually([&] { return part("main", "greet") || part("main", "email"); }, 60000)) << "no sign-in" << why();
  if (auto greet = part("main", "greet")) {
    shot("greeting");
    press(*greet);
  }
  ASSERT_TRUE(eventually([&] { return part("main", "email").has_value(); }, 20000)) << why();
  ASSERT_TRUE(eventually([&] { return value("focus") == "\"email\""; }, 10000)) << "Email has no focus" << why();
  // The window takes the keyboard as a person's click gives it; the click lands in Email once the
  // form has stopped sliding in.
  auto email = settled_part("main", "email");
  ASSERT_TRUE(email) << "Email kept moving" << why();
  press(*email);
  ASSERT_TRUE(eventually([&] { return value("focus") == "\"email\""; }, 5000)) << why();

  // About eight keys a second, as a person types; after every key the focus is still in Email.
  const std::string address = kAddress;
  for (size_t i = 0; i < address.size(); ++i) {
    xdo(std::string("type --delay 0 '") + address[i] + "'");
    std::this_thread::sleep_for(std::chrono::milliseconds(120));
  }
  ASSERT_TRUE(eventually([&] { return value("typed").size() == address.size() + 2; }, 5000))
      << "Email holds " << value("typed") << why();
  EXPECT_EQ(value("secret"), "0") << "letters of the address went into Password" << why();
  EXPECT_EQ(value("focus"), "\"email\"");
  EXPECT_EQ(value("typed"), "\"" + address + "\"") << "(a key mistyped under load?)";

  // Tab moves the focus on; the password goes into Password, and Email keeps the address.
  xdo("key Tab");
  ASSERT_TRUE(eventually([&] { return value("focus") == "\"password\""; }, 5000)) << why();
  xdo(std::string("type --delay 110 '") + kSecret + "'");
  ASSERT_TRUE(eventually([&] { return value("secret") == std::to_string(std::strlen(kSecret)); }, 10000))
      << "Password holds " << value("secret") << " characters" << why();
  EXPECT_EQ(value("typed").size(), address.size() + 2) << value("typed");
  shot("typed");

  // Sent: the service answers about the account, never that the address is malformed.
  ASSERT_TRUE(quil_e2e::key_until(app_x, "Return", [&] { return !value("error").empty() && value("error") != "\"\""; },
                                  30000))
      << why();
  EXPECT_EQ(value("error").find("Check the email address"), std::string::npos) << value("error");
  shot("answered");
  EXPECT_TRUE(app.running());
}

}  // namespace
}  // namespace quil::desktop
