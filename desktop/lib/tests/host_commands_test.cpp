// The blocked-list and device-grant commands through the dispatcher while no host runs in this
// process: the host folder's file is the blocked list, and grants need a host.
#include <gtest/gtest.h>

#include <thread>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>

#include "engine_commands.h"
#include "quil/desktop/lib/app.h"
#include "temp_dir.h"

namespace quil::desktop {
namespace {

json::Value obj(std::string_view text) { return *json::parse(text); }

TEST(BlockedCommandsThroughTheDispatcher, FileRouteAnswersAndRefusals) {
  quil::testing::TempDir dir;
  Engine engine{App{dir.path / "data", dir.path / "logs", "1.0.59", nullptr}};
  asio::io_context io;
  Dispatcher d{io.get_executor()};
  blocked_commands_register(d, engine, [](std::string_view owner) -> tl::expected<std::string, std::string> {
    if (owner != "inst-7") return tl::unexpected(std::string("unauthorized"));
    return std::string("acct-1");
  });
  auto call = [&](std::string name, std::string_view args) {
    std::string got = "<no answer>";
    d.invoke(Invocation{std::move(name), obj(args), "main"}, Responder([&](CommandResult r) {
               got = r ? "<ok " + json::compact_text(*r) + ">" : r.error().as_string();
             }));
    io.restart();
    io.run();
    return got;
  };
  const std::string pk(64, 'c');
  const std::string entries = R"([{"id":"b-K","key":"K","viewer_pk":")" + pk +
                              R"(","device":"laptop","since":"2026-12-01T10:00:00Z","extra":1}])";
  EXPECT_EQ(call("engine_set_blocks", R"({"entries":)" + entries + "}"), "unauthorized");
  EXPECT_EQ(call("engine_set_blocks", R"({"owner":"inst-6","entries":)" + entries + "}"), "unauthorized");
  EXPECT_EQ(call("engine_blocks_export", R"({"owner":"inst-7"})"), "<ok []>");
  EXPECT_EQ(call("engine_set_blocks", R"({"owner":"inst-7","entries":)" + entries + "}"), "<ok null>");
  EXPECT_EQ(call("engine_blocks_export", R"({"owner":"inst-7"})"),
            R"(<ok [{"account":null,"device":"laptop","id":"b-K","key":"K","reported":false,"since":"2026-12-01T10:00:00Z","viewer_pk":")" +
                pk + R"("}]>)");
  EXPECT_EQ(call("engine_blocked", "{}"), "the host is not started");
  EXPECT_EQ(call("engine_unblock", R"({"id":"b-K"})"), "the host is not started");

  // The grant commands need a host in this process.
  grant_commands_register(d, engine, [](std::string_view, const std::function<void()>& body) -> tl::expected<void, std::string> {
    body();
    return {};
  });
  EXPECT_EQ(call("engine_device_grants", "{}"), "the host is not started");
  EXPECT_EQ(call("engine_set_device_grant", R"({"id":"g-)" + std::string(64, 'a') +
                                                R"(","revision":0,"enabled":true,"perms":["view"]})"),
            "host-unavailable");

  // Host mode: the permissions need nothing here; the setters need a host, the mode check comes first.
  engine_commands_register(d, engine, {}, io.get_executor());
  EXPECT_EQ(call("engine_permissions", "{}"), R"(<ok {"accessibility":true,"screen_recording":true}>)");
  EXPECT_EQ(call("engine_ask_permission", R"({"kind":"camera"})"), "unknown permission");
  EXPECT_EQ(call("engine_set_address_mode", R"({"mode":"Rotating"})"), "unknown mode");
  EXPECT_EQ(call("engine_set_address_mode", R"({"mode":"rotating"})"), "the host is not started");
  EXPECT_EQ(call("engine_set_accept", R"({"on":false})"), "the host is not started");
  EXPECT_EQ(call("engine_returning", "{}"), "the host is not started");
  EXPECT_EQ(call("engine_revoke_returning", R"({"id":"p-1"})"), "the host is not started");
  // The password rule comes before the host: 11 characters, or a NUL, are "too short"; 12 pass it.
  EXPECT_EQ(call("engine_set_unattended", R"({"password":"12345678901"})"), "too short");
  EXPECT_EQ(call("engine_set_unattended", R"({"password":"1234567890\u00001"})"), "too short");
  EXPECT_EQ(call("engine_set_unattended", R"({"password":"123456789012"})"), "the host is not started");
  EXPECT_EQ(call("engine_clear_unattended", "{}"), "the host is not started");
}

TEST(EngineAnswer, TheHelpersRoadAnswersFirstAndTheOthersGoOnAsBefore) {
  quil::testing::TempDir dir;
  Engine engine{App{dir.path / "data", dir.path / "logs", "1.0.59", nullptr}};
  asio::io_context io;
  asio::io_context pool;  // the blocking steps, run on this thread too
  auto work = asio::make_work_guard(pool);
  std::thread pool_thread([&] { pool.run(); });
  Dispatcher d{io.get_executor()};
  std::vector<std::string> seen;
  engine_commands_register(d, engine, {}, pool.get_executor(),
                           [&](std::string req, bool accept, std::vector<std::string> perms,
                               std::optional<AnswerBlock> block) -> std::optional<tl::expected<void, std::string>> {
                             seen.push_back(req + (accept ? " accept " : " decline ") + std::to_string(perms.size()) +
                                            (block && block->report ? " report " + block->claimed.value_or("-") : ""));
                             if (req != "q-helper") return std::nullopt;
                             return tl::unexpected(std::string("request-stale"));
                           });
  auto call = [&](std::string_view args) {
    std::string got = "<no answer>";
    d.invoke(Invocation{"engine_answer", obj(args), "main"}, Responder([&](CommandResult r) {
               got = r ? "<ok " + json::compact_text(*r) + ">" : r.error().as_string();
             }));
    io.restart();
    io.run();
    return got;
  };
  EXPECT_EQ(call(R"({"req":"q-helper","accept":false,"perms":[],"block":{"report":true,"claimed":"bank"}})"),
            "request-stale");
  // Not the helper's: the in-process road, and no host runs here.
  EXPECT_EQ(call(R"({"req":"q-other","accept":true,"perms":["view","input"]})"), "host-unavailable");
  EXPECT_EQ(seen, (std::vector<std::string>{"q-helper decline 0 report bank", "q-other accept 2"}));
  work.reset();
  pool_thread.join();
}

// A shell whose main thread is a thread of its own: the main window's state as the test sets it, and
// the threads its window functions were called on.
class ThreadShell final : public shell::Shell {
public:
  ThreadShell() : guard_(asio::make_work_guard(main_)), thread_([this] { main_.run(); }) {}
  ~ThreadShell() override {
    guard_.reset();
    thread_.join();
  }
  std::thread::id main_thread() const { return thread_.get_id(); }

  bool visible = true, minimized = false;
  std::mutex m;
  std::vector<std::thread::id> callers;

  void post(std::function<void()> step) override { asio::post(main_, std::move(step)); }
  tl::expected<bool, std::string> window_is_visible(std::string_view) override { return noted(visible); }
  tl::expected<bool, std::string> window_is_minimized(std::string_view) override { return noted(minimized); }

  tl::expected<void, std::string> create_window(const shell::WindowSpec&) override { return {}; }
  bool has_window(std::string_view) const override { return true; }
  tl::expected<void, std::string> window_show(std::string_view) override { return {}; }
  tl::expected<void, std::string> window_hide(std::string_view) override { return {}; }
  tl::expected<void, std::string> window_focus(std::string_view) override { return {}; }
  tl::expected<void, std::string> window_minimize(std::string_view) override { return {}; }
  tl::expected<void, std::string> window_unminimize(std::string_view) override { return {}; }
  tl::expected<void, std::string> window_maximize(std::string_view) override { return {}; }
  tl::expected<void, std::string> window_unmaximize(std::string_view) override { return {}; }
  tl::expected<bool, std::string> window_is_maximized(std::string_view) override { return false; }
  tl::expected<void, std::string> window_close(std::string_view) override { return {}; }
  tl::expected<void, std::string> window_set_title(std::string_view, std::string_view) override { return {}; }
  tl::expected<void, std::string> window_set_decorations(std::string_view, bool) override { return {}; }
  tl::expected<void, std::string> window_set_size(std::string_view, double, double) override { return {}; }
  tl::expected<void, std::string> window_set_position(std::string_view, int, int) override { return {}; }
  tl::expected<std::pair<int, int>, std::string> window_outer_position(std::string_view) override {
    return std::pair<int, int>{0, 0};
  }
  tl::expected<std::pair<int, int>, std::string> window_outer_size(std::string_view) override {
    return std::pair<int, int>{0, 0};
  }
  tl::expected<double, std::string> window_scale_factor(std::string_view) override { return 1.0; }
  tl::expected<std::optional<shell::Monitor>, std::string> window_current_monitor(std::string_view) override {
    return std::nullopt;
  }
  tl::expected<void, std::string> window_exclude_from_capture(std::string_view) override { return {}; }
  tl::expected<void, std::string> window_set_input_region(std::string_view,
                                                          const std::vector<shell::RegionRect>&) override {
    return {};
  }
  uint64_t window_xid(std::string_view) override { return 0; }
  std::optional<PagePlace> window_page_place(std::string_view) override { return std::nullopt; }
  void window_redraw_page(std::string_view, double, double, double, double) override {}
  void emit(std::string_view, const json::Value&, std::string_view) override {}
  void channel_send(std::string_view, uint64_t, uint64_t, const json::Value&) override {}
  void channel_end(std::string_view, uint64_t, uint64_t) override {}
  tl::expected<void, std::string> tray_set(std::string_view, const std::vector<shell::TrayItem>&) override {
    return {};
  }
  bool has_tray() const override { return false; }
  void dialog_save(std::string_view, const std::string&, const std::string&,
                   std::function<void(std::optional<std::string>)> done) override {
    done(std::nullopt);
  }
  void dialog_folder(std::string_view, const std::string&, std::function<void(std::optional<std::string>)> done) override {
    done(std::nullopt);
  }
  int run(std::function<void()>) override { return 0; }
  void quit(int) override {}

private:
  bool noted(bool v) {
    std::lock_guard l(m);
    callers.push_back(std::this_thread::get_id());
    return v;
  }
  asio::io_context main_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::thread thread_;
};

// The request shown in the main window is reported only while that window is on screen and focused;
// its state is read on the shell's main thread, never on the runtime's thread that runs the task.
TEST(RequestPresented, ReadsTheMainWindowOnTheMainThread) {
  quil::testing::TempDir dir;
  Engine engine{App{dir.path / "data", dir.path / "logs", "1.0.59", nullptr}};
  auto sh = std::make_shared<ThreadShell>();
  asio::io_context io;
  Dispatcher d{io.get_executor()};
  engine_commands_register(d, engine, sh, io.get_executor());
  const bool focused_before = shell_values().main_window_focused.load();

  struct Case {
    std::string window;
    bool visible, minimized, focused;
    std::string answer;  // past the window's checks: no host in this process
  } cases[] = {
      {"main", true, false, true, "host-unavailable"},
      {"main", false, false, true, "request-gone"},
      {"main", true, true, true, "request-gone"},
      {"main", true, false, false, "request-gone"},
      {"incoming", true, false, true, "request-gone"},
  };
  for (const Case& c : cases) {
    sh->visible = c.visible;
    sh->minimized = c.minimized;
    shell_values().main_window_focused = c.focused;
    std::string got = "<no answer>";
    auto work = asio::make_work_guard(io);
    d.invoke(Invocation{"incoming_request_presented", obj(R"({"req":"req-1","windowRevision":"3"})"), c.window},
             Responder([&](CommandResult r) {
               got = r ? "<ok " + json::compact_text(*r) + ">" : r.error().as_string();
               work.reset();
             }));
    io.restart();
    io.run();
    EXPECT_EQ(got, c.answer) << c.window << c.visible << c.minimized << c.focused;
  }
  shell_values().main_window_focused = focused_before;
  std::lock_guard l(sh->m);
  ASSERT_FALSE(sh->callers.empty());
  for (std::thread::id t : sh->callers) EXPECT_EQ(t, sh->main_thread());

  // Without a shell any more the request is gone too.
  Dispatcher after{io.get_executor()};
  engine_commands_register(after, engine, std::weak_ptr<shell::Shell>(), io.get_executor());
  std::string got;
  after.invoke(Invocation{"incoming_request_presented", obj(R"({"req":"req-1","windowRevision":"3"})"), "main"},
               Responder([&](CommandResult r) { got = r ? "ok" : r.error().as_string(); }));
  io.restart();
  io.run();
  EXPECT_EQ(got, "request-gone");
}

TEST(UnattendedPassword, CountsCharactersNotBytes) {
  struct Case {
    std::string text;
    bool ok;
  } cases[] = {
      {"123456789012", true},
      {"12345678901", false},
      {"\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9", false},  // 11 characters, 22 bytes
      {"\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9", true},
      {std::string("12345678901\0" "2", 13), false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(unattended_password_acceptable(c.text), c.ok) << c.text.size();
}

}  // namespace
}  // namespace quil::desktop
