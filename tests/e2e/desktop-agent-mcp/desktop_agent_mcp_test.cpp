// An AI client set up as the README says drives a computer through tervane-desktop: the real program
// with the built front end on one Xvfb (signed in at the account server stand-in beforehand, its book
// holding the host with its password), an engine host on another, the rendezvous program on loopback.
// The client starts quilmar-cli --mcp by the link beside the desktop program
// (build/desktop/app/quilmar-cli, which points into build/cli/) and speaks MCP over its standard input
// and output. The person allows the client in the approval dialog; the agent lists the computers and
// opens a session, which opens in a tab behind the overview; there and with the main window hidden it
// gets a screenshot and its click reaches the host; the host's person ends the session and the next
// open_session connects again (the note that the first one ended is not left over it); a call line
// too long and one that is not UTF-8 are answered under their ids and the bridge goes on; input at the host through XTEST from another program (xdotool) pauses
// the agent and its Ctrl+Alt+Shift+Q stops it: its next call, made after the host ended the session,
// is told so. The screenshots the agent got go to build/screens/.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "child_process.h"
#include "connect_fixture.h"
#include "desktop_program.h"
#include "eventually.h"
#include "in_ci.h"
#include "private_keyring.h"
#include "quil/account_server/server.h"
#include "quil/base/base64.h"
#include "quil/base/json.h"
#include "quil/platform/picture_codec.h"
#include "quil/desktop/account/book_commands.h"
#include "rendezvous_program.h"
#include "stand_in_sign_in.h"
#include "temp_dir.h"
#include "xvfb.h"

// Last: their macros (None, Bool, Status) would clash with the headers above.
#include "x_screen.h"

extern char** environ;

namespace quil::desktop {
namespace {

namespace fs = std::filesystem;
using quil::testing::eventually;

constexpr const char* kPassword = "an agent in the background";
constexpr const char* kComputer = "Lab PC";
// The host's screen: two halves of colours the page never uses.
constexpr unsigned long kLeft = 0xd03020, kRight = 0x2060d0;

using quil_e2e::Box;
using quil_e2e::box_of;
using quil_e2e::px;

// The account signed in as on the person's first day (as quil_e2e::desktop_sign_in does), and its book
// holding the host with its saved password, as the person had added it. "" or what failed.
std::string sign_in_with_book(const char* email, uint64_t address) {
  using quil::account::test::run;
  auto account = account_setup();
  if (std::string e = test::sign_in_at_stand_in(*account, std::getenv("XDG_CACHE_HOME"), email, "correct horse battery");
      !e.empty())
    return e;
  auto ok = [](const AccountAnswer& r) { return r && r->is_object() && r->find("ok") && r->find("ok")->as_bool(); };
  auto opened = run(book_open(*account));
  if (!ok(opened)) return "the address book did not open";
  const std::string owner = opened->find("owner")->as_string();
  if (!ok(run(book_setup(*account, owner)))) return "the address book's key was not made";
  auto key = run(book_recovery_key(*account, owner));
  if (!ok(key) || !key->find("recoveryKey")->is_string()) return "no recovery key";
  if (!ok(run(book_recovery_key_saved(*account, owner, key->find("recoveryKey")->as_string()))))
    return "the recovery key was not saved";
  auto loaded = run(book_load(*account, owner));
  if (!ok(loaded)) return "the address book did not load";
  auto book = json::parse(R"({"computers":[{"id":"pc-lab","name":")" + std::string(kComputer) + R"(","address":")" +
                          std::to_string(address) + R"(","os":"linux"}],"groups":[],"pairs":{},"passwords":{"pc-lab":")" +
                          kPassword + R"("}})");
  if (!ok(run(book_save(*account, owner, int64_t(loaded->find("version")->number()), std::move(*book)))))
    return "the address book was not saved";
  return "";
}

// quilmar-cli --mcp as an AI client starts it: by a path, its standard input and output two pipes,
// one JSON-RPC message a line.
class McpClient {
public:
  ~McpClient() { stop(); }
  bool start(const fs::path& program, const fs::path& err) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return false;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::vector<std::string> args = {program.string(), "--mcp"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const int r = posix_spawn(&pid_, program.c_str(), &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    to_ = in[1];
    from_ = out[0];
    return r == 0;
  }
  void stop() {
    if (to_ >= 0) ::close(to_);
    to_ = -1;
    if (pid_ > 0) {
      // The bridge waits up to a minute for answers still due after its input ends.
      if (!eventually([&] { return ::waitpid(pid_, nullptr, WNOHANG) == pid_; }, 10000)) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
      }
    }
    pid_ = -1;
    if (from_ >= 0) ::close(from_);
    from_ = -1;
  }
  bool send(const std::string& bytes) {
    const std::string line = bytes + "\n";
    for (size_t at = 0; at < line.size();) {
      const ssize_t n = ::write(to_, line.data() + at, line.size() - at);
      if (n <= 0) return false;
      at += size_t(n);
    }
    return true;
  }
  // The next message with this id (notifications and other answers on the way are passed over), or
  // none after `ms`.
  std::optional<json::Value> answer(const std::string& id, int ms) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
      for (size_t nl; (nl = buf_.find('\n')) != std::string::npos;) {
        auto v = json::parse(std::string_view(buf_).substr(0, nl));
        buf_.erase(0, nl + 1);
        if (v && v->find("id") && json::compact_text(*v->find("id")) == id) return std::move(*v);
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{from_, POLLIN, 0};
      if (::poll(&p, 1, int(left.count())) <= 0) continue;
      char chunk[65536];
      const ssize_t n = ::read(from_, chunk, sizeof chunk);
      if (n <= 0) return std::nullopt;
      buf_.append(chunk, size_t(n));
    }
  }
  std::optional<json::Value> request(int id, const std::string& method, const std::string& params, int ms = 60000) {
    if (!send(R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":")" + method + R"(","params":)" + params +
              "}"))
      return std::nullopt;
    return answer(std::to_string(id), ms);
  }
  std::string call_line(int id, const std::string& tool, const std::string& args) {
    return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":"tools/call","params":{"name":")" + tool +
           R"(","arguments":)" + args + "}}";
  }
  // A tool call's result (the "result" member), or none.
  std::optional<json::Value> call(int id, const std::string& tool, const std::string& args, int ms = 90000) {
    if (!send(call_line(id, tool, args))) return std::nullopt;
    auto a = answer(std::to_string(id), ms);
    if (!a || !a->find("result")) return std::nullopt;
    return *a->find("result");
  }

private:
  pid_t pid_ = -1;
  int to_ = -1, from_ = -1;
  std::string buf_;
};

// The text of a tool result, and its first picture.
std::string text_of(const json::Value& r) {
  std::string out;
  if (const json::Value* c = r.find("content"); c && c->is_array())
    for (const auto& item : c->as_array())
      if (item.find("text")) out += item.find("text")->as_string();
  return out;
}
std::optional<quil::picture::Bgra> picture_of(const json::Value& r, const std::string& save_as) {
  const json::Value* c = r.find("content");
  if (!c || !c->is_array()) return std::nullopt;
  for (const auto& item : c->as_array()) {
    if (!item.find("type") || item.find("type")->as_string() != "image") continue;
    auto bytes = base64_decode(item.find("data")->as_string());
    if (!bytes) return std::nullopt;
    auto pic = quil::picture::decode(bytes->data(), bytes->size());
    if (!pic) return std::nullopt;
    // Kept as PNG whatever it came as, to be looked at beside the other screenshots.
    std::vector<uint8_t> png;
    if (quil::picture::encode(pic->pixels.data(), pic->width, pic->height, 0, &png))
      std::ofstream(fs::path(QUIL_SCREENS_DIR) / (save_as + ".png"), std::ios::binary)
          .write(reinterpret_cast<const char*>(png.data()), std::streamsize(png.size()));
    return std::move(*pic);
  }
  return std::nullopt;
}
// Whether the picture shows the host's screen: its left half red, its right half blue.
bool shows_host(const quil::picture::Bgra& p) {
  auto at = [&](int x, int y) {
    const uint8_t* b = &p.pixels[(size_t(y) * size_t(p.width) + size_t(x)) * 4];
    return (uint32_t(b[2]) << 16) | (uint32_t(b[1]) << 8) | b[0];
  };
  return p.width > 0 && quil_e2e::near(at(p.width / 4, p.height / 2), kLeft) &&
         quil_e2e::near(at(p.width * 3 / 4, p.height / 2), kRight);
}

class DesktopAgentMcp : public quil::test::Keyring {
protected:
  void SetUp() override {
    quil::test::Keyring::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    const fs::path dist = fs::path(QUIL_SOURCE_DIR) / "web" / "dist";
    if (std::string m = quil_e2e::desktop_displays(dist, {{&host_x, "640x480x24"}, {&view_x, "1280x800x24"}}); !m.empty())
      QUIL_COMPONENT_MISSING(m);
    ASSERT_NE(rv.port(), 0) << "the rendezvous program did not start";
    ASSERT_EQ(quil_e2e::desktop_world(t.path, rv.port(), nullptr, server), "");

    host_dpy = XOpenDisplay(host_x.display().c_str());
    dpy = XOpenDisplay(view_x.display().c_str());
    ASSERT_TRUE(host_dpy && dpy);
    left = XCreateSimpleWindow(host_dpy, DefaultRootWindow(host_dpy), 0, 0, 640, 480, 0, 0, kLeft);
    XSelectInput(host_dpy, left, ButtonPressMask);
    const Window right = XCreateSimpleWindow(host_dpy, left, 320, 0, 320, 480, 0, 0, kRight);
    XMapWindow(host_dpy, right);
    XMapWindow(host_dpy, left);
    XSync(host_dpy, False);
    ::setenv("DISPLAY", host_x.display().c_str(), 1);
    ASSERT_EQ(log_open((t.path / "host.log").c_str()), 0);
    host = std::make_unique<test::PasswordHost>(rv.port(), (t.path / "host").string(), kPassword);
    ASSERT_NE(host->address, 0u) << "the host did not register";
    host->allow_agents();
    ASSERT_EQ(sign_in_with_book("ada@example.test", host->address), "");

    ASSERT_EQ(quil_e2e::front_end_with_probe(dist, QUIL_PROBE_SCRIPT, t.path / "web"), "");
    // The pipe and the marker by their default names: the bridge checks who serves the pipe.
    ::unsetenv("QUILMAR_MCP_SOCKET");
    ::unsetenv("QUILMAR_MCP_MARKER");
    ASSERT_TRUE(app.start({QUIL_DESKTOP_PROGRAM},
                          {{"DISPLAY", view_x.display()}, {"WAYLAND_DISPLAY", ""},
                           {"QUIL_WEB_DIR", (t.path / "web").string()}},
                          t.path / "app.out", t.path / "app.err"));
  }

  void TearDown() override {
    mcp.stop();
    app.stop();
    host.reset();
    if (dpy) XCloseDisplay(dpy);
    if (host_dpy) XCloseDisplay(host_dpy);
    quil_e2e::desktop_world_end();
  }

  std::string log() { return quil::testing::read_file(t.path / "logs" / "engine.log"); }
  json::Value page() {
    const std::string l = log();
    const size_t at = l.rfind("page-probe ");
    if (at == std::string::npos) return json::Value();
    const size_t start = at + 11, end = l.find('\n', start);
    return json::parse(l.substr(start, end - start)).value_or(json::Value());
  }
  std::string text(const char* key) {
    const json::Value p = page();
    const json::Value* v = p.is_object() ? p.find(key) : nullptr;
    return v && v->is_string() ? v->as_string() : std::string();
  }
  // The tab strip: each tab's text and whether it is the one in front.
  std::vector<std::pair<std::string, bool>> tabs() {
    std::vector<std::pair<std::string, bool>> out;
    const json::Value p = page();
    const json::Value* list = p.is_object() ? p.find("tabs") : nullptr;
    if (list && list->is_array())
      for (const auto& t : list->as_array()) out.emplace_back(t.find("text")->as_string(), t.find("selected")->as_bool());
    return out;
  }
  std::string why() {
    if (dpy) quil_e2e::save(quil_e2e::grab_screen(dpy), QUIL_SCREENS_DIR, "desktop-agent-mcp-failed.png");
    return "\n" + log() + quil::testing::read_file(t.path / "app.err") + quil::testing::read_file(t.path / "cli.err") +
           "\nthe host:\n" + quil::testing::read_file(t.path / "host.log");
  }
  void xdo(const std::string& args) { ASSERT_EQ(view_x.run("xdotool " + args), 0) << args; }
  // A click in the middle of a part of the page.
  void click(const Box& b) {
    const json::Value p = page();
    const double ratio = p.find("dpr")->number();
    XWindowAttributes mw{};
    XGetWindowAttributes(dpy, main, &mw);
    const long ox = mw.width - px(p.find("inner")->as_array()[0].number(), ratio);
    const long oy = mw.height - px(p.find("inner")->as_array()[1].number(), ratio);
    xdo("mousemove --window " + std::to_string(main) + " " + std::to_string(ox + px(b.x + b.w / 2, ratio)) + " " +
        std::to_string(oy + px(b.y + b.h / 2, ratio)) + " click 1");
  }
  // The agent clicks at the host's left half and takes a screenshot: the click reaches the host's
  // window there, and the picture shows the host's screen (saved as `name`).
  void click_and_look(int id, const std::string& session, const std::string& name) {
    XEvent ev;
    while (XCheckWindowEvent(host_dpy, left, ButtonPressMask, &ev)) {
    }
    auto r = mcp.call(id, "act",
                      R"({"session":")" + session +
                          R"(","actions":[{"action":"left_click","coordinate":[100,240]},{"action":"screenshot"}]})");
    ASSERT_TRUE(r) << "no answer to act" << why();
    EXPECT_FALSE(r->find("isError")->as_bool()) << text_of(*r);
    XEvent pressed{};
    EXPECT_TRUE(eventually([&] { return XCheckWindowEvent(host_dpy, left, ButtonPressMask, &pressed); }, 10000))
        << "the agent's click did not reach the host (" << name << "): " << text_of(*r);
    EXPECT_NEAR(pressed.xbutton.x, 100, 4);
    auto pic = picture_of(*r, name);
    ASSERT_TRUE(pic) << "no screenshot in the act result (" << name << "): " << text_of(*r);
    EXPECT_TRUE(shows_host(*pic)) << name;
  }
  // open_session on the book's computer: connected, with a first screenshot of the host's screen.
  std::string open_session(int id, const std::string& name) {
    auto r = mcp.call(id, "open_session", R"({"computer":")" + std::string(kComputer) + R"("})");
    EXPECT_TRUE(r) << "no answer to open_session" << why();
    if (!r) return "";
    EXPECT_FALSE(r->find("isError")->as_bool()) << text_of(*r) << why();
    const json::Value* sc = r->find("structuredContent");
    const json::Value* s = sc ? sc->find("session") : nullptr;
    EXPECT_TRUE(s && s->is_string()) << json::compact_text(*r);
    auto pic = picture_of(*r, name);
    EXPECT_TRUE(pic && shows_host(*pic)) << name << ": " << text_of(*r);
    return s && s->is_string() ? s->as_string() : "";
  }

  quil_e2e::RendezvousProgram rv;
  quil::testing::TempDir t;
  quil::testing::Xvfb host_x, view_x;
  std::unique_ptr<account_server::AccountServer> server;
  std::unique_ptr<test::PasswordHost> host;
  quil::testing::Child app;
  McpClient mcp;
  Display* host_dpy = nullptr;
  Display* dpy = nullptr;
  Window left = 0, main = 0;
};

TEST_F(DesktopAgentMcp, AnAgentWorksBehindAnotherTabAndWithTheWindowHiddenAndAgainAfterTheHostEndsItsSession) {
  if (IsSkipped() || HasFatalFailure()) return;
  // The README's set-up: the link beside the desktop program.
  const fs::path cli = fs::path(QUIL_DESKTOP_PROGRAM).parent_path() / "quilmar-cli";
  ASSERT_TRUE(fs::is_symlink(cli)) << cli << " is the link the README names";

  ASSERT_TRUE(eventually([&] { return text("setUp") == "ok"; }, 60000)) << "agents not turned on: " << text("setUp")
                                                                        << why();
  ASSERT_TRUE(eventually([&] { return (main = quil_e2e::shown_window(dpy, "Quilmar")) != 0; }, 10000)) << why();

  ASSERT_TRUE(mcp.start(cli, t.path / "cli.err"));
  auto init = mcp.request(0, "initialize",
                          R"({"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"claude-code","version":"2.1"}})");
  ASSERT_TRUE(init && init->find("result")) << why();
  ASSERT_TRUE(mcp.send(R"({"jsonrpc":"2.0","method":"notifications/initialized"})"));

  // The first call asks the person, who allows the client.
  ASSERT_TRUE(mcp.send(mcp.call_line(1, "list_computers", "{}")));
  std::optional<Box> allow;
  ASSERT_TRUE(eventually([&] { return (allow = box_of(page().find("allow"))).has_value(); }, 30000))
      << "no approval dialog" << why();
  quil_e2e::save(quil_e2e::grab_screen(dpy), QUIL_SCREENS_DIR, "desktop-agent-mcp-approval.png");
  click(*allow);
  auto listed = mcp.answer("1", 30000);
  ASSERT_TRUE(listed && listed->find("result")) << why();
  const std::string list_text = text_of(*listed->find("result"));
  ASSERT_NE(list_text.find(kComputer), std::string::npos) << list_text << why();

  // The session opens in a tab behind the overview, which stays in front.
  const std::string session = open_session(2, "desktop-agent-mcp-opened-behind");
  ASSERT_FALSE(session.empty()) << why();
  // The agent hears of the session as soon as the program has it; the page draws its tab a moment
  // later (on a busy machine, after the probe's next report).
  std::vector<std::pair<std::string, bool>> strip;
  ASSERT_TRUE(eventually([&] { return (strip = tabs()).size() == 2; }, 20000)) << json::compact_text(page());
  EXPECT_TRUE(strip[0].second) << "the overview is no longer in front";
  EXPECT_FALSE(strip[1].second);
  quil_e2e::save(quil_e2e::grab_screen(dpy), QUIL_SCREENS_DIR, "desktop-agent-mcp-behind.png");
  click_and_look(3, session, "desktop-agent-mcp-act-behind");
  if (HasFatalFailure()) return;

  // The person brings the session's tab to the front, then hides the main window (as in the tray).
  std::optional<Box> tab;
  {
    const json::Value now = page();
    const json::Value* list = now.find("tabs");
    if (list && list->is_array() && list->as_array().size() == 2) tab = box_of(list->as_array()[1].find("box"));
  }
  ASSERT_TRUE(tab) << json::compact_text(page());
  click(*tab);
  ASSERT_TRUE(eventually([&] {
    const auto now = tabs();
    return now.size() == 2 && now[1].second;
  }, 10000)) << json::compact_text(page());
  click_and_look(4, session, "desktop-agent-mcp-act-in-front");
  if (HasFatalFailure()) return;
  quil_e2e::save(quil_e2e::grab_screen(dpy), QUIL_SCREENS_DIR, "desktop-agent-mcp-in-front.png");
  xdo("windowunmap --sync " + std::to_string(main));
  click_and_look(5, session, "desktop-agent-mcp-act-hidden");
  if (HasFatalFailure()) return;
  xdo("windowmap --sync " + std::to_string(main));

  // The person at the host ends the session: the tab goes, and the next open_session connects anew.
  host->end_session();
  ASSERT_TRUE(eventually([&] { return tabs().size() == 1; }, 30000)) << json::compact_text(page()) << why();
  const std::string again = open_session(6, "desktop-agent-mcp-opened-again");
  ASSERT_FALSE(again.empty()) << why();
  // The note that the first session ended speaks of that one: it does not stay over the new session.
  ASSERT_TRUE(eventually([&] {
    const json::Value now = page();
    return tabs().size() == 2 && now.find("ended") && now.find("ended")->is_null();
  }, 20000)) << "the new session runs under an old dialog: " << json::compact_text(page());
  click_and_look(10, again, "desktop-agent-mcp-act-again");
  if (HasFatalFailure()) return;

  // Lines that cannot be read whole are answered under their ids, and the bridge goes on.
  ASSERT_TRUE(mcp.send(R"({"jsonrpc":"2.0","method":"tools/call","params":{"name":"act","arguments":{"text":")" +
                       std::string(9 << 20, 'x') + R"("}},"id":7})"));
  auto too_large = mcp.answer("7", 30000);
  ASSERT_TRUE(too_large) << "the line too long was not answered under its id" << why();
  EXPECT_EQ(too_large->find("error")->find("code")->number(), -32600);
  ASSERT_TRUE(mcp.send(mcp.call_line(8, "act", "{\"text\":\"\xff\"}")));
  auto not_utf8 = mcp.answer("8", 30000);
  ASSERT_TRUE(not_utf8) << "the line that is not UTF-8 was not answered under its id" << why();
  EXPECT_EQ(not_utf8->find("error")->find("code")->number(), -32700);

  // Input at the host through XTEST from another program (xdotool here, an on-screen keyboard or an
  // assistive tool for a person) pauses the agent, as the host's own injected input does not; its
  // Ctrl+Alt+Shift+Q stops it.
  // (A key: xdotool's mousemove warps the pointer, which makes no input event at all.)
  ASSERT_EQ(host_x.run("xdotool key shift"), 0);
  std::string refusal;
  int id = 20;
  ASSERT_TRUE(eventually([&] {
    auto r = mcp.call(id++, "act", R"({"session":")" + again + R"(","actions":[{"action":"mouse_move","coordinate":[10,10]}]})");
    refusal = r ? text_of(*r) : "no answer";
    return refusal.starts_with("paused_by_human");
  }, 15000)) << refusal << why();
  // No call of the agent runs when the person stops it, and the host ends the session a moment later
  // (the tab goes): the agent's next call is still told that the person stopped it, once.
  ASSERT_EQ(host_x.run("xdotool key ctrl+alt+shift+q"), 0);
  ASSERT_TRUE(eventually([&] { return tabs().size() == 1; }, 30000)) << json::compact_text(page()) << why();
  auto told = mcp.call(id++, "act", R"({"session":")" + again + R"(","actions":[{"action":"screenshot"}]})");
  ASSERT_TRUE(told) << "no answer to act" << why();
  EXPECT_TRUE(told->find("isError")->as_bool());
  const std::string told_text = text_of(*told);
  EXPECT_TRUE(told_text.starts_with("stopped: the person at the remote computer stopped you; the session is over. Ask "
                                    "the user."))
      << told_text << why();
  auto later = mcp.call(id++, "act", R"({"session":")" + again + R"(","actions":[{"action":"screenshot"}]})");
  ASSERT_TRUE(later) << "no answer to act" << why();
  EXPECT_NE(text_of(*later).find("that session ended: the person at the remote computer stopped you"), std::string::npos)
      << text_of(*later);
}

}  // namespace
}  // namespace quil::desktop
