// Demo step: the desktop hosting in its own process (the desktop harness: the engine façade with a
// recording app shell) on an Xvfb and a rendezvous server of its own. A viewer asks, the demo shows
// and accepts the request with "remember", the session shows in "engine-host"; the viewer comes back
// by its pair's address and gets in without asking.
//   Usage: quil-desktop-hosting-demo
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>

#include "quil/base/hex.h"
#include "quil/desktop/harness/harness.h"
#include "rendezvous_program.h"
#include "rv_viewer.h"
#include "temp_dir.h"
#include "xvfb.h"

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
  native_host_stop(engine);
  return ok ? 0 : 1;
}
