// The dispatcher as one table: a message, the state it meets, and what it answers or changes.
#include "control.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <functional>

#include "fakes.h"
#include "layouts.h"
#include "pad_host.h"
#include "quil/platform/named_event.h"

namespace kvx::host {
namespace {

using Sent = std::vector<std::pair<std::string, std::string>>;
constexpr uint64_t kNow = 10'000'000;

struct World {
  HostCore core;
  test::FakeDesktop desk;
  test::RecordingLink link;
  HostFacts facts{"1.2.3", false};
  Injector in{core, desk, link};
  World() {
    core.video.session_up = 1;
    core.video.monitor_count = 2;
    core.watch_exists = 1;
    core.guards_ready = 1;
    core.injector_desktop = core.watch_desktop = "Default";
  }
  void run(const char* n, const char* v, uint64_t now = kNow) { host_on_control(in, facts, n, v, now); }
};

struct Case {
  const char* what;
  std::vector<std::pair<const char*, const char*>> messages;
  std::function<void(World&)> before;
  Sent answers;
  std::function<void(World&)> check;
};

const Sent kPermsAndCaps = {{"input", "on"},     {"clipboard", "on"}, {"fx-live", "1"},      {"version", "1.2.3"},
                            {"os", "linux"},   {"rumble-cap", "1"}, {"device", "desktop"}, {"displays", "2 0 1"},
                            {"colours", "bt601"}, {"mouse", "free"}};

TEST(Dispatcher, Table) {
  auto none = [](World&) {};
  std::vector<Case> cases = {
      {"perms? sends permissions then capabilities", {{"perms?", "1"}}, none, kPermsAndCaps,
       [](World& w) { EXPECT_EQ(w.core.pad_wakes, 1); }},
      {"perms? with input off, clipboard off, all displays, held mouse, empty version",
       {{"perms?", "1"}},
       [](World& w) {
         w.core.input_off = 1;
         w.core.clipboard_off = 1;
         w.core.video.display = -1;
         w.core.mouse_held = 1;
         w.facts.version = "";
         w.facts.battery = true;
       },
       {{"input", "off"}, {"clipboard", "off"}, {"fx-live", "0"}, {"os", "linux"}, {"rumble-cap", "1"},
        {"device", "laptop"}, {"displays", "2 all 1"}, {"colours", "bt601"}, {"mouse", "held"}},
       none},
      {"agent while forbidden: one disabled", {{"agent", "Claude"}},
       [](World& w) { agent_state_set_enabled(w.core.agent, 0); }, {{"agent-state", "disabled"}},
       [](World& w) { EXPECT_TRUE(w.link.names.empty()); }},
      {"agent starts and ends a drive", {{"agent", "Claude"}, {"agent", ""}}, none, {{"agent-state", "ok"}},
       [](World& w) {
         EXPECT_EQ(w.link.names, (std::vector<std::string>{"Claude", ""}));
         EXPECT_EQ(w.core.watch_run, 0);
         EXPECT_TRUE(w.link.logged("an AI agent drives: Claude"));
         EXPECT_TRUE(w.link.logged("no AI agent drives now"));
       }},
      {"clip? without the clipboard window", {{"clip?", "1"}}, none, {{"clip-set", "none"}}, none},
      {"wallpaper?", {{"wallpaper?", "1"}}, none, {}, [](World& w) { EXPECT_EQ(w.core.video.wallpaper_wanted, 1); }},
      {"view takes 1280x720", {{"view", "1280x720"}}, none, {},
       [](World& w) {
         EXPECT_EQ(w.core.video.view_size, (1280u << 16) | 720u);
         EXPECT_EQ(w.core.video.view_burst, 0);
         EXPECT_EQ(w.core.capture_wakes, 1);
       }},
      {"view ignores 0x480, 1920x70000, junk", {{"view", "0x480"}, {"view", "1920x70000"}, {"view", "12x"},
                                                 {"view", "x3"}, {"view", "+5x5"}, {"view", "5 x5"}},
       none, {}, [](World& w) { EXPECT_EQ(w.core.video.view_count, 0u); }},
      {"two sizes within 200 ms are a burst", {{"view", "1280x720"}}, [](World& w) {
         w.run("view", "1600x900", kNow - 100'000);
       }, {}, [](World& w) { EXPECT_EQ(w.core.video.view_burst, 1); }},
      {"rumble-on ignores 0, 12a and 21 digits",
       {{"rumble-on", "0"}, {"rumble-on", "12a"}, {"rumble-on", "184467440737095516150"}, {"rumble-on", ""}},
       none, {}, [](World& w) {
         EXPECT_EQ(w.core.rumble.live, 0);
         EXPECT_EQ(w.core.pad_wakes, 0);
       }},
      {"rumble-on takes the largest token, rumble-off of it ends it",
       {{"rumble-on", "18446744073709551615"}}, none, {},
       [](World& w) {
         EXPECT_EQ(w.core.rumble.live, 1);
         EXPECT_EQ(w.core.rumble.session, 7u);
         EXPECT_EQ(w.core.rumble.expiry, kNow + 2'500'000);
         w.run("rumble-off", "5");
         EXPECT_EQ(w.core.rumble.live, 1);
         w.run("rumble-off", "18446744073709551615");
         EXPECT_EQ(w.core.rumble.live, 0);
       }},
      {"rumble-on with input forbidden", {{"rumble-on", "9"}}, [](World& w) { w.core.input_off = 1; }, {},
       [](World& w) { EXPECT_EQ(w.core.rumble.live, 0); }},
      {"pad-on", {{"pad-on", "1"}}, none, {}, [](World& w) { EXPECT_EQ(w.core.pad_on_request, 1); }},
      {"pad-kind xbox right after start does nothing", {{"pad-kind", "xbox"}, {"pad-kind", "wii"}}, none, {},
       [](World& w) { EXPECT_EQ(w.core.pad_wakes, 0); }},
      {"pad-kind ds4 changes the kind", {{"pad-kind", "ds4"}}, none, {},
       [](World& w) {
         EXPECT_EQ(w.core.pad_kind, PadKind::DualShock4);
         EXPECT_EQ(w.core.pad_wakes, 1);
       }},
      {"video on while not paused: only the key frame", {{"video", "on"}}, none, {},
       [](World& w) {
         EXPECT_TRUE(w.link.logs.empty());
         EXPECT_EQ(w.core.video.key_frame_wanted, 1);
       }},
      {"video off twice logs once", {{"video", "off"}, {"video", "off"}, {"video", "Off"}}, none, {},
       [](World& w) {
         EXPECT_EQ(w.core.video.video_paused, 1);
         EXPECT_EQ(w.link.logs.size(), 1u);
       }},
      {"crisp and crisp-reset", {{"crisp", "1"}, {"crisp-reset", ""}}, none, {},
       [](World& w) {
         EXPECT_EQ(w.core.video.crisp_on, 1);
         EXPECT_EQ(w.core.video.crisp_reset, 1);
         w.run("crisp", "yes");
         EXPECT_EQ(w.core.video.crisp_on, 0);
       }},
      {"drag-taken presses Escape and lets go of the left button", {{"drag-taken", "1"}},
       [](World& w) {
         w.core.drag_out_pending = 1;
         input_button(w.in, 1, true);
       },
       {},
       [](World& w) {
         EXPECT_EQ(w.core.drag_out_pending, 0);
         EXPECT_EQ(w.desk.calls,
                   (std::vector<std::string>{"key 01 0 1", "key 01 0 0", "button 1 0"}));
       }},
      {"layout switches the window in front", {{"layout", "ru 00000419"}},
       [](World& w) { w.desk.langs = {"en", "ru"}; }, {},
       [](World& w) {
         EXPECT_EQ(w.desk.group, 1);
         EXPECT_TRUE(w.link.logged("the viewer's input language ru: its layout asked of the window in front"));
       }},
      {"layout without such a layout only logs", {{"layout", "de 00000407"}}, none, {},
       [](World& w) { EXPECT_TRUE(w.link.logged("no keyboard layout for the viewer's language de")); }},
      {"layout with input forbidden does nothing", {{"layout", "en 1"}}, [](World& w) { w.core.input_off = 1; }, {},
       [](World& w) { EXPECT_TRUE(w.desk.calls.empty()); }},
      {"layout-set goes to the watch thread", {{"layout-set", "ru req-9"}},
       [](World& w) { w.link.watch = true; }, {},
       [](World& w) {
         EXPECT_EQ(w.link.posted, (std::vector<WatchMessage>{WatchMessage::LayoutRequest}));
         EXPECT_STREQ(w.core.layout_language, "ru");
         EXPECT_STREQ(w.core.layout_id, "req-9");
       }},
      {"layout-set without the watch thread is answered at once", {{"layout-set", "ru"}},
       [](World& w) { w.core.watch_exists = 0; }, {{"layout-done", "en en 0"}}, none},
      {"layout-set whose post fails is answered at once", {{"layout-set", "de r1"}},
       [](World& w) {
         w.link.watch = true;
         w.link.post_ok = false;
       },
       {{"layout-done", "en en r1"}}, none},
      {"field? without a field thread: an empty field at once", {{"field?", "f1"}}, none, {{"field-done", "f1\t"}},
       none},
      {"inspect? waits for the inspection", {{"inspect?", "i1"}}, none, {}, none},
      {"ctrl-alt-del with input forbidden", {{"ctrl-alt-del", "1"}}, [](World& w) { w.core.input_off = 1; },
       {{"ctrl-alt-del", "off"}}, none},
      {"ctrl-alt-del without a service", {{"ctrl-alt-del", "1"}}, none, {{"ctrl-alt-del", "cannot"}},
       [](World& w) { EXPECT_TRUE(w.link.logged("Ctrl+Alt+Del: no service to send it")); }},
      {"display all and -1 both show all, 8 is ignored", {{"display", "all"}, {"display", "-1"}, {"display", "8"}},
       none, {},
       [](World& w) {
         EXPECT_EQ(w.core.video.display, -1);
         EXPECT_EQ(w.core.capture_wakes, 1);
       }},
      {"the same display twice wakes once", {{"display", "1"}, {"display", "1"}}, none, {},
       [](World& w) {
         EXPECT_EQ(w.core.video.display, 1);
         EXPECT_EQ(w.core.capture_wakes, 1);
       }},
      {"unknown names and case", {{"Perms?", "1"}, {"nothing", "x"}}, none, {}, none},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    World w;
    c.before(w);
    w.link.sent.clear();
    w.link.logs.clear();
    w.desk.calls.clear();
    w.core.capture_wakes = 0;
    for (auto& [n, v] : c.messages) w.run(n, v);
    EXPECT_EQ(w.link.sent, c.answers);
    c.check(w);
  }
}

TEST(Dispatcher, NamedEventsOfTheService) {
  auto dir = std::filesystem::temp_directory_path() / ("quil-events-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  ::setenv("QUIL_EVENTS_DIR", dir.c_str(), 1);
  {
    auto cad = quil::named_event::Waiter::create(kCtrlAltDelEvent);
    auto pad = quil::named_event::Waiter::create(kPadInstallEvent);
    ASSERT_TRUE(cad && pad);
    World w;
    // "pad-install" goes to the gamepad thread's state: only a driver the service can install is asked for.
    quil::padbus::SimBus bus;
    PadOutlets out;
    out.send = [&w](const char* n, const char* v) { w.link.send_control(n, v); };
    out.ask_install = ask_pad_install_service;
    PadHost gamepad{w.core, bus, out};
    w.core.pad_install = [&gamepad](uint64_t now) { host_pad_install(gamepad, now); };
    w.core.pad_thread.store(1);
    w.run("ctrl-alt-del", "1");
    w.run("pad-install", "1");
    EXPECT_EQ(w.link.sent, (Sent{{"ctrl-alt-del", "sent"}})) << "no installable driver: nothing asked";
    gamepad.driver = PadDriver::installable;
    w.run("pad-install", "1");
    EXPECT_EQ(w.link.sent, (Sent{{"ctrl-alt-del", "sent"}, {"pad", "installing"}}));
    EXPECT_EQ(gamepad.driver, PadDriver::installing);
    EXPECT_TRUE(w.link.logged("Ctrl+Alt+Del: asked of the service"));
    EXPECT_TRUE(cad->wait(1000));
    EXPECT_TRUE(pad->wait(1000));
  }
  World w;
  w.run("pad-install", "1");
  EXPECT_TRUE(w.link.sent.empty()) << "no gamepad thread: nothing was asked";
  EXPECT_FALSE(ask_pad_install_service()) << "no service: its event is not there";
  ::unsetenv("QUIL_EVENTS_DIR");
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace kvx::host

TEST(Layouts, RelatedCodesFindEachOtherThroughTheirPrimaryLanguage) {
  kvx::host::test::FakeDesktop d;
  d.langs = {"en", "no", "sr", "kab", "", "he", "mon", "fr"};
  const struct {
    const char* asked;
    int layout;  // -1: none
  } cases[] = {
      {"en", 0},    {"EN-gb", 0}, {"nb", 1},  {"nn_NO", 1}, {"hr", 2}, {"bs", 2}, {"tzm", 3}, {"ber", 3},
      {"iw", 5},    {"he", 5},    {"mn", 6},  {"fr-CA", 7}, {"de", -1}, {"", -1}, {"fran", -1}, {"e1", -1},
  };
  for (const auto& c : cases) {
    const auto found = kvx::host::layout_find_for_language(d, c.asked);
    EXPECT_EQ(found ? *found : -1, c.layout) << c.asked;
  }
}
