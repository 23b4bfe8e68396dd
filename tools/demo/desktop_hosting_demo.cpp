// Demo step: the desktop hosting in its own process (the desktop harness: the engine façade with a
// recording app shell) on an Xvfb and a rendezvous server of its own. A viewer asks, the demo shows
// and accepts the request with "remember", the session shows in "engine-host"; the viewer comes back
// by its pair's address and gets in without asking. Then a second desktop (the harness's viewer side,
// its windows on a second Xvfb) connects to the same host by its address through `engine_connect`,
// with the host's unattended password and a stand-in account's admission: its state messages print as
// the front end receives them, the picture window is placed in its main window, stats, then the close.
//   Usage: quil-desktop-hosting-demo
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>

#include "connect_fixture.h"
#include "quil/base/hex.h"
#include "quil/desktop/harness/harness.h"
#include "quil/desktop/engine/presence.h"
#include "rendezvous_program.h"
#include "rv_viewer.h"
#include "temp_dir.h"
#include "xvfb.h"

// Last: its macros (None, Bool, Status) would clash with the headers above.
#include <X11/Xlib.h>

using namespace quil;
using namespace quil::desktop;
using namespace std::chrono_literals;

namespace {

std::string text_of(const json::Value& v, std::string_view key) {
  const json::Value* m = v.find(key);
  return m && m->is_string() ? m->as_string() : std::string();
}

bool step(const char* what, bool ok, const std::string& why = "") {
  std::printf("  %-66s %s\n", what, ok ? "ok" : ("failed " + why).c_str());
  return ok;
}

// The host's latest address from its "engine-host" events (it rotates).
std::string latest_address(HarnessShell& shell) {
  auto lines = shell.lines();
  for (auto it = lines.rbegin(); it != lines.rend(); ++it)
    if (it->kind == "event" && it->event == "engine-host" && !text_of(it->json, "address").empty())
      return text_of(it->json, "address");
  return {};
}

// The viewer's side: a second desktop whose main window is a plain window on its own Xvfb, connecting
// to the hosting desktop by its address through `engine_connect`.
bool connect_step(HarnessShell& host_shell) {
  const char* password = "open sesame, demo";
  testing::Xvfb view_x;
  if (auto why = view_x.start("800x600x24"); !why.empty()) return step("a second Xvfb for the viewer", false, why);
  ::setenv("DISPLAY", view_x.display().c_str(), 1);  // the viewer's windows open on its own screen
  Display* dpy = XOpenDisplay(view_x.display().c_str());
  if (!dpy) return step("the viewer's screen opens", false);
  const Window main_window = XCreateSimpleWindow(dpy, DefaultRootWindow(dpy), 0, 0, 800, 600, 0, 0, 0x303030);
  XMapWindow(dpy, main_window);
  XSync(dpy, False);
  std::printf("    the viewer's desktop: main window 0x%lx on Xvfb %s\n", main_window, view_x.display().c_str());

  testing::TempDir dir;
  auto shell = std::make_shared<HarnessShell>();
  std::optional<test::ViewerSide> side;
  side.emplace(harness_app(dir.path, shell), main_window);
  Engine& viewer = side->engine;
  auto account = std::make_shared<test::StandInAccount>();

  std::mutex m;
  std::condition_variable cv;
  bool connected = false;
  ConnectArgs a;
  a.attempt_id = "d6d6d6d6-0000-4000-8000-000000000001";
  a.address = latest_address(host_shell);
  a.password = SecretBytes(password, std::strlen(password));
  a.on_state = [&](const json::Value& v) {
    std::printf("    onState: %s\n", json::compact_text(v).c_str());
    std::lock_guard l(m);
    if (v.find("state")->as_string() == "connected") connected = true;
    cv.notify_all();
  };
  // The address book's question to the rendezvous server: is the demo host online?
  {
    const ServerEndpoint rv = native_relay_address();
    std::vector<PresenceTarget> targets = {PresenceTarget{std::nullopt, std::stoull(a.address)}};
    auto found = presence_lookup(rv.host, rv.port, std::vector<uint8_t>{1}, targets, 800ms);
    const bool online = found && found->size() == 1 && (*found)[0].online;
    step("presence: the demo host is online", online, found ? "" : found.error());
    if (online && (*found)[0].rtt_ms) std::printf("    presence of %s: online, rtt %u ms\n", a.address.c_str(), *(*found)[0].rtt_ms);
  }
  // engine.log of the viewer's desktop, for the session report's line.
  native_log_open(viewer.app);
  const size_t host_from = host_shell.size();
  std::printf("    engine_connect to %s with the unattended password\n", a.address.c_str());
  auto answer = side->connect(account, std::move(a));
  bool ok = answer.wait_for(30s) == std::future_status::ready;
  auto id = ok ? answer.get() : tl::unexpected(std::string("no answer in 30 s"));
  ok = step("engine_connect answers the view's id (the admission's session_id)", id.has_value(), id ? "" : id.error());
  if (ok) {
    std::unique_lock l(m);
    ok = step("the state messages reach \"connected\"", cv.wait_for(l, 20s, [&] { return connected; }));
  }
  if (ok) {
    auto session = host_shell.wait_for(
        [](const HarnessLine& l) {
          return l.kind == "event" && l.event == "engine-host" && l.json.find("session")->is_object();
        },
        host_from, 20s);
    ok = step("the hosting desktop shows the session in engine-host", session.has_value());
    if (session) {
      const json::Value& s = *session->json.find("session");
      std::printf("    session: viewer_device %s, perms %s\n", text_of(s, "viewer_device").c_str(),
                  json::compact_text(*s.find("perms")).c_str());
    }
    ok = step("placed at 40,40 480x360 (engine_surface's call)",
              native_place_view(viewer, *id, records::Rect{40, 40, 480, 360, {8, 8, 8, 8}}).has_value());
    side->ui->drain();
    Window root = 0, parent = 0, *kids = nullptr;
    unsigned n = 0;
    XWindowAttributes at{};
    for (int i = 0; i < 200 && n == 0; ++i) {
      XSync(dpy, False);
      if (kids) XFree(kids);
      kids = nullptr;
      XQueryTree(dpy, main_window, &root, &parent, &kids, &n);
      if (n == 0) std::this_thread::sleep_for(25ms);
    }
    if (n > 0 && XGetWindowAttributes(dpy, kids[0], &at))
      std::printf("    picture window 0x%lx: %dx%d at %d,%d in 0x%lx\n", kids[0], at.width, at.height, at.x, at.y,
                  main_window);
    if (kids) XFree(kids);
    ok = step("the picture window is the main window's one child, at that rectangle",
              n == 1 && at.x == 40 && at.y == 40 && at.width == 480 && at.height == 360) && ok;
    std::optional<ViewStatsJson> stats;
    for (int i = 0; i < 200; ++i) {
      auto s = native_session_stats(viewer, *id);
      if (s && s->frames > 0) {
        stats = *s;
        break;
      }
      std::this_thread::sleep_for(50ms);
    }
    ok = step("engine_stats: pictures arrive", stats.has_value()) && ok;
    if (stats) std::printf("    engine_stats: %s\n", json::to_text(*stats).c_str());
    const auto t0 = std::chrono::steady_clock::now();
    auto closed = views_close_wait(viewer, *id, std::nullopt, nullptr);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
    ok = step("closed (views_close_wait)", closed.has_value(), closed ? "" : closed.error()) && ok;
    std::printf("    closed in %lld ms; the view is gone: %s\n", static_cast<long long>(took.count()),
                native_view_lookup(viewer, *id) ? "no" : "yes");
    // The close made the session's report; the upload writes its line into engine.log.
    const std::string mark = "session " + *id + ": ";
    std::string line;
    for (int i = 0; i < 100 && line.empty(); ++i) {
      std::ifstream log(viewer.app.log_dir / "engine.log");
      for (std::string l; std::getline(log, l);)
        if (auto from = l.find(mark); from != std::string::npos) line = l.substr(from);
      if (line.empty()) std::this_thread::sleep_for(50ms);
    }
    ok = step("the session's report is sent, its line in engine.log", !line.empty()) && ok;
    if (!line.empty()) std::printf("    engine.log: %s\n", line.c_str());
  }
  side.reset();
  XCloseDisplay(dpy);
  return ok;
}

}  // namespace

int main() {
  ::setenv("KORVEX_RV_KA_MS", "100", 1);
  testing::Xvfb x;
  if (auto why = x.start("800x600x24"); !why.empty()) return step("an Xvfb of the demo's own", false, why), 1;
  quil_e2e::RendezvousProgram rv;
  if (rv.port() == 0) return step("quil-rendezvous", false), 1;
  ::setenv("DISPLAY", x.display().c_str(), 1);
  ::setenv("TERVANE_RV", ("127.0.0.1:" + std::to_string(rv.port())).c_str(), 1);
  testing::TempDir dir;
  auto shell = std::make_shared<HarnessShell>();
  Engine engine(harness_app(dir.path, shell));
  auto host_line = [&](size_t from, auto&& want) {
    return shell->wait_for([&](const HarnessLine& l) { return l.kind == "event" && l.event == "engine-host" && want(l.json); },
                           from, 20s);
  };

  bool ok = step("the desktop hosts in its own process", native_host_start(engine).has_value());
  auto online = ok ? host_line(0, [](const json::Value& s) { return s.find("online")->as_bool() && !text_of(s, "address").empty(); })
                   : std::nullopt;
  ok = step("online at a rotating address", online.has_value());
  if (!ok) return 1;
  const std::string address = text_of(online->json, "address");
  std::printf("    engine-host: address %s, mode %s\n", address.c_str(), text_of(online->json, "address_mode").c_str());

  quil_e2e::RvViewer v(rv.port(), "demo-laptop");
  v.connect(std::stoull(address));
  auto opened = shell->wait_for([](const HarnessLine& l) { return l.kind == "window opened"; }, 0, 20s);
  ok = step("a viewer asks: the request window opens (the main window has no focus)", opened.has_value());
  if (!ok) return 1;
  const std::string req = opened->text.substr(0, opened->text.find(' '));
  const std::string revision = opened->text.substr(opened->text.find(' ') + 1);
  ok = step("shown at its revision: the person's 60 s start", incoming_mark_shown(engine, req, revision).has_value());
  const size_t before = shell->size();
  ok = ok && step("accepted with view, input and remember",
                  incoming_answer_native(engine, req, true, {"view", "input"}, 1, std::nullopt).has_value());
  auto session = host_line(before, [](const json::Value& s) { return s.find("session")->is_object(); });
  ok = ok && step("the session shows in engine-host", session.has_value());
  if (!ok) return 1;
  std::printf("    session: %s\n", json::compact_text(*session->json.find("session")).c_str());
  ok = step("the viewer heard \"pair\" and \"address\"",
            v.wait([&] { return v.ups > 0 && v.got_control("pair") && v.got_control("address"); }, 20s));
  native_end_session(engine);
  v.wait([&] { return v.downs > 0; }, 20s);

  std::ifstream in(dir.path / "data" / "engine" / "host" / "pairs.json");
  auto pairs = json::parse(std::string(std::istreambuf_iterator<char>(in), {}));
  auto key = pairs && pairs->is_array() && !pairs->as_array().empty()
                 ? hex_decode(text_of(pairs->as_array()[0], "secret"))
                 : std::nullopt;
  ok = ok && step("pairs.json holds the viewer's pair", key && key->size() == 32);
  if (!ok) return 1;
  const size_t before_back = shell->size();
  const int ups = v.ups;
  v.connect(rv_minute_address(key->data(), 113, static_cast<uint32_t>(clock_wall_us() / 60'000'000), 0));
  ok = step("back by its pair's address: in without asking", v.wait([&] { return v.ups > ups; }, 20s));
  bool asked = false;
  auto lines = shell->lines();
  for (size_t i = before_back; i < lines.size(); ++i)
    if (lines[i].kind == "window opened" || (lines[i].event == "engine-incoming" && text_of(lines[i].json, "type") == "incoming"))
      asked = true;
  ok = step("no request reached the person the second time", !asked) && ok;
  native_end_session(engine);

  ok = step("the host takes the unattended password",
            native_set_unattended(engine, SecretBytes("open sesame, demo", 17)).has_value()) && ok;
  ok = connect_step(*shell) && ok;
  native_host_stop(engine);
  return ok ? 0 : 1;
}
