// The command table and the reading of arguments: counts, order, and the exact answers the page gets
// for malformed calls, through the dispatcher as the shell drives it.
#include <gtest/gtest.h>

#include <algorithm>
#include <asio/io_context.hpp>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "quil/desktop/lib/app.h"
#include "quil/desktop/lib/command_table.h"
#include "quil/desktop/lib/dispatcher.h"
#include "plugins.h"

namespace quil::desktop {
namespace {

json::Value obj(std::string_view text) { return *json::parse(text); }

TEST(CommandTable, HoldsEveryCommandOnceInNameOrderWithTheRunModeCounts) {
  const auto& t = command_table();
  ASSERT_EQ(t.size(), 139u);
  std::map<RunMode, int> runs;
  for (size_t i = 0; i < t.size(); ++i) {
    if (i > 0) {
      EXPECT_LT(t[i - 1].name, t[i].name) << t[i].name;
    }
    EXPECT_EQ(command_find(t[i].name), &t[i]);
    ++runs[t[i].runs];
  }
  EXPECT_EQ(runs[RunMode::inline_], 5);
  EXPECT_EQ(runs[RunMode::sync], 45);
  EXPECT_EQ(runs[RunMode::task], 89);
  for (const char* n : {"debug_log", "quit_app", "window_button", "set_shell_texts", "set_close_to_tray"})
    EXPECT_EQ(command_find(n)->runs, RunMode::inline_) << n;
}

// docs/desktop.md says how many commands the table has, how many run each way and which are ours
// beyond the documented set; a command added or removed without the paragraph must fail here.
TEST(CommandTable, TheDocsSayTheTablesCounts) {
  std::ifstream in(QUIL_DOCS_DIR "/desktop.md");
  ASSERT_TRUE(in) << QUIL_DOCS_DIR "/desktop.md";
  std::stringstream buf;
  buf << in.rdbuf();
  const std::string doc = std::regex_replace(buf.str(), std::regex("\\s+"), " ");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(doc, m, std::regex(R"(All (\d+) commands are in one table)"))) << "no total";
  const auto& t = command_table();
  EXPECT_EQ(std::stoul(m[1]), t.size());
  std::map<RunMode, int> runs;
  for (const auto& c : t) ++runs[c.runs];
  ASSERT_TRUE(std::regex_search(doc, m, std::regex(R"(\((\d+) inline, (\d+) on the main thread, (\d+) as tasks)")))
      << "no run modes";
  EXPECT_EQ(std::stoi(m[1]), runs[RunMode::inline_]);
  EXPECT_EQ(std::stoi(m[2]), runs[RunMode::sync]);
  EXPECT_EQ(std::stoi(m[3]), runs[RunMode::task]);

  // The commands of ours: what the paragraph names, each in the table, and the rest counted as the
  // documented ones.
  ASSERT_TRUE(std::regex_search(doc, m, std::regex(R"(([A-Z][a-z]+) of them, (.*?), are commands of ours beyond the documented set; the other (\d+) are the documented ones)")))
      << "no sentence of our own commands";
  const std::string list = m[2];
  std::set<std::string> named;
  const std::regex tick("`([a-z_]+)`");
  for (std::sregex_iterator i(list.begin(), list.end(), tick), e; i != e; ++i) named.insert((*i)[1]);
  EXPECT_EQ(named, (std::set<std::string>{"engine_follow", "engine_views", "incoming_main_listens", "pill_pointer", "tray_host"}));
  for (const auto& n : named) EXPECT_NE(command_find(n), nullptr) << n;
  const std::vector<std::string> words{"None", "One", "Two", "Three", "Four", "Five", "Six", "Seven", "Eight"};
  const auto word = std::find(words.begin(), words.end(), m[1].str());
  ASSERT_NE(word, words.end()) << m[1];
  EXPECT_EQ(size_t(word - words.begin()), named.size());
  EXPECT_EQ(std::stoul(m[3]), t.size() - named.size());
}

TEST(CommandTable, MatchesNamesExactly) {
  for (const char* n : {"Debug_log", "debug_log ", " debug_log", "debug_lo", "debug_logs", "", "DEBUG_LOG"})
    EXPECT_EQ(command_find(n), nullptr) << "'" << n << "'";
  EXPECT_NE(command_find("engine_focus"), nullptr);
}

TEST(CommandTable, KeepsTheReadOrderOfArguments) {
  const CommandSpec* c = command_find("engine_connect");
  std::vector<std::string_view> keys;
  for (const auto& a : c->args) keys.push_back(a.key);
  EXPECT_EQ(keys, (std::vector<std::string_view>{"attemptId", "address", "password", "relay", "pair", "agent",
                                                  "computer", "passwordProbe", "onState"}));
  EXPECT_EQ(c->args.back().kind, ArgKind::channel);
  EXPECT_EQ(command_find("book_own_host_binding")->args[1].key, "access_floors");
  EXPECT_EQ(command_find("engine_files_cancel")->args[1].kind, ArgKind::i32);
  EXPECT_EQ(command_find("mcp_journal")->args[0].kind, ArgKind::usize);
}

// The dispatcher on a runtime the test runs itself; bodies that say what they were given.
struct Harness {
  asio::io_context io;
  Dispatcher d{io.get_executor()};
  std::vector<std::string> ran;
  std::optional<CommandResult> call(std::string name, std::variant<json::Value, std::string> payload,
                                    std::string window = "main") {
    std::optional<CommandResult> got;
    int answers = 0;
    d.invoke(Invocation{std::move(name), std::move(payload), std::move(window)}, Responder([&](CommandResult r) {
               got = std::move(r);
               ++answers;
             }));
    io.restart();
    io.run();
    EXPECT_LE(answers, 1);
    return got;
  }
};

std::string error_text(const std::optional<CommandResult>& r) {
  if (!r) return "<no answer>";
  if (*r) return "<ok " + json::compact_text(**r) + ">";
  return r->error().is_string() ? r->error().as_string() : json::compact_text(r->error());
}

TEST(Dispatch, AnswersMalformedCallsWithTheirExactTextsAndRunsNothing) {
  Harness h;
  for (const auto& c : command_table())
    h.d.set_body(c.name, [&h, name = std::string(c.name)](const CommandArgs&) -> CommandResult {
      h.ran.push_back(name);
      return nullptr;
    });
  struct Case {
    const char* name;
    std::variant<json::Value, std::string> payload;
    const char* window;
    std::string answer;  // exact, or a prefix when it ends with "..."
  };
  const Case cases[] = {
      {"Set_close_to_tray", obj(R"({"enabled":true})"), "main", "Command Set_close_to_tray not found"},
      {"set_close_to_tray ", obj(R"({"enabled":true})"), "main", "Command set_close_to_tray  not found"},
      {"no_such_command", obj("{}"), "main", "Command no_such_command not found"},
      {"set_close_to_tray", obj(R"({"enabled":"true"})"), "main",
       "invalid args `enabled` for command `set_close_to_tray`: invalid type: string \"true\", expected a boolean"},
      {"set_close_to_tray", obj("{}"), "main", "command set_close_to_tray missing required key enabled"},
      {"set_close_to_tray", std::string("\x01\x02"), "main",
       "command set_close_to_tray expected a value for key enabled but the IPC call used a bytes payload"},
      {"debug_log", obj(R"({"message":5})"), "main", "invalid args `message` for command `debug_log`: invalid type: integer `5`, expected a string"},
      {"debug_log", obj(R"({"message":null})"), "main", "invalid args `message` for command `debug_log`: invalid type: unit value, expected a string"},
      {"engine_connect", obj(R"({"attemptId":"a","address":"123456789"})"), "main",
       "command engine_connect missing required key onState"},
      {"engine_connect", obj(R"({"attemptId":"a","address":"1","pair":null,"onState":"nope"})"), "main",
       "invalid args `onState` for command `engine_connect`: ..."},
      {"engine_connect", obj(R"({"attemptId":"a","address":"1","pair":{"secret":1},"onState":"__CHANNEL__:3"})"), "main",
       "invalid args `pair` for command `engine_connect`: ..."},
      {"engine_files_cancel", obj(R"({"id":"v","save":2147483648})"), "main",
       "invalid args `save` for command `engine_files_cancel`: ..."},
      {"engine_files_save", obj(R"({"id":"v","offer":-1})"), "main",
       "invalid args `offer` for command `engine_files_save`: ..."},
      {"set_shell_texts", obj(R"({"title":"T","open":"O","copy":"C","quit":"Q","menu":["a"]})"), "main",
       "invalid args `menu` for command `set_shell_texts`: ..."},
      {"set_shell_texts", obj(R"({"title":"T","open":"O","copy":"C","quit":"Q"})"), "main",
       "command set_shell_texts missing required key menu"},
      {"pill_input_region", obj(R"({"rectangles":[[1,2,3,4]]})"), "pill",
       "invalid args `rectangles` for command `pill_input_region`: ..."},
      // Window refusals come after the arguments have been read.
      {"incoming_window_ready", obj("{}"), "main", "not the incoming window"},
      {"incoming_window_present", obj(R"({"windowRevision":"1"})"), "pill", "not the incoming window"},
      {"incoming_input_region", obj(R"({"rectangles":[]})"), "main",
       "only the incoming window may shape its input region"},
      {"pill_input_region", obj(R"({"rectangles":[[1,2,3,4,5]]})"), "incoming",
       "only the pill may shape its input region"},
      {"assistance_start", obj("{}"), "pill", "assistance-window-refused"},
      {"assistance_end", obj("{}"), "incoming", "assistance-window-refused"},
      {"assistance_report", obj(R"({"id":"x","details":"d"})"), "pill", "assistance-window-refused"},
      {"assistance_indicator", obj(R"({"id":"x"})"), "main", "assistance-indicator-unavailable"},
      {"window_button", obj(R"({"action":"close"})"), "", "current webview is not a WebviewWindow"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string got = error_text(h.call(c.name, c.payload, c.window));
    std::string want = c.answer;
    if (want.size() > 3 && want.substr(want.size() - 3) == "...") {
      want.resize(want.size() - 3);
      EXPECT_EQ(got.substr(0, want.size()), want) << got;
      EXPECT_GT(got.size(), want.size());
    } else {
      EXPECT_EQ(got, want);
    }
  }
  EXPECT_TRUE(h.ran.empty()) << h.ran.front();
}

TEST(Dispatch, RunsWellFormedCallsAndReadsOptionalNullAsAbsent) {
  Harness h;
  std::optional<bool> had_pair;
  std::optional<uint64_t> channel;
  h.d.set_body("engine_connect", [&](const CommandArgs& a) -> CommandResult {
    had_pair = a.value("pair") != nullptr;
    channel = a.channel("onState");
    return json::Value("v-1");
  });
  auto r = h.call("engine_connect", obj(R"({"attemptId":"a","address":"1","pair":null,"onState":"__CHANNEL__:42"})"));
  ASSERT_TRUE(r && *r);
  EXPECT_EQ(**r, json::Value("v-1"));
  EXPECT_EQ(had_pair, false);
  EXPECT_EQ(channel, 42u);
  // A command with no argument takes a bytes payload: it has nothing to read.
  h.d.set_body("auth_config", [](const CommandArgs&) -> CommandResult { return json::Value(true); });
  r = h.call("auth_config", std::string("raw"));
  ASSERT_TRUE(r && *r);
  // Every name answers: a body this build lacks says so, after its arguments were checked.
  EXPECT_EQ(error_text(h.call("updater_check", obj(R"({"channel":"stable"})"))), "updater_check is not built yet");
  EXPECT_EQ(error_text(h.call("engine_stats", obj(R"({"id":"v"})"))), "engine_stats is not built yet");
  EXPECT_EQ(error_text(h.call("incoming_window_ready", obj("{}"), "incoming")),
            "incoming_window_ready is not built yet");
}

TEST(Dispatch, AwaitsTaskBodiesOnTheRuntimeAndAnswersEachCallOnce) {
  Harness h;
  h.d.set_task("engine_snapshot", [](CommandArgs a) -> asio::awaitable<CommandResult> {
    co_return json::Value("shot of " + a.value("id")->as_string());
  });
  auto r = h.call("engine_snapshot", obj(R"({"id":"v-7"})"));
  ASSERT_TRUE(r && *r);
  EXPECT_EQ(**r, json::Value("shot of v-7"));
  EXPECT_EQ(error_text(h.call("engine_snapshot", obj("{}"))), "command engine_snapshot missing required key id");
  // A responder dropped without an answer still answers once.
  std::vector<std::string> got;
  { Responder lost([&](CommandResult x) { got.push_back(error_text(std::optional<CommandResult>(x))); }); }
  EXPECT_EQ(got, (std::vector<std::string>{"the command ended without an answer"}));
}

TEST(Dispatch, ChannelMessagesAreNumberedInOrderThenEndedOnce) {
  Harness h;
  std::vector<std::string> sent;
  h.d.set_channel_sink([&](const std::string& w, uint64_t id, uint64_t i, std::optional<json::Value> m) {
    sent.push_back(w + " " + std::to_string(id) + " " + std::to_string(i) + " " +
                   (m ? json::compact_text(*m) : std::string("end")));
  });
  h.d.set_task("updater_download", [&](CommandArgs a) -> asio::awaitable<CommandResult> {
    auto ch = h.d.channel(a, "onProgress");
    if (!ch) co_return command_failure("no channel");
    ch->send(json::Value(1));
    Channel copy = *ch;
    copy.send(json::Value(2));
    ch->end();
    copy.end();
    ch->send(json::Value(3));
    co_return nullptr;
  });
  auto r = h.call("updater_download", obj(R"({"onProgress":"__CHANNEL__:9"})"), "main");
  ASSERT_TRUE(r && *r);
  EXPECT_EQ(sent, (std::vector<std::string>{"main 9 0 1", "main 9 1 2", "main 9 2 end"}));
}

TEST(ShellConfig, PolicyMenuAndFlags) {
  EXPECT_EQ(content_security_policy(),
            "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; "
            "font-src 'self'; connect-src ipc: http://ipc.localhost; object-src 'none'; base-uri 'none'; "
            "form-action 'none'; frame-ancestors 'none'");
  auto ids = [](const std::vector<shell::TrayItem>& items) {
    std::vector<std::string> v;
    for (const auto& i : items) v.push_back(i.id.empty() ? "-" : i.id);
    return v;
  };
  EXPECT_EQ(ids(tray_menu_items("quilmar-app.desktop", "O", "C", "Q")),
            (std::vector<std::string>{"open", "copy-address", "-", "quit"}));
  EXPECT_EQ(ids(tray_menu_items("quilmar-app.agent", "O", "C", "Q")), (std::vector<std::string>{"open", "-", "quit"}));
  EXPECT_TRUE(has_hidden_flag({"/bin/tervane-desktop", "--x", "--hidden"}));
  EXPECT_FALSE(has_hidden_flag({"/bin/tervane-desktop", "--Hidden", "--hidden=1"}));
  auto w = main_window_spec();
  EXPECT_EQ(std::tie(w.label, w.page, w.width, w.height, w.min_width, w.min_height, w.visible),
            std::make_tuple(std::string("main"), std::string("index.html"), 1280, 800, 960, 640, false));
  // The agent edition: started with "--edition=agent" anywhere after the program's path, its own
  // identifier and page; the drag helper only with "--catcher" right after it.
  const std::vector<std::pair<std::vector<std::string>, std::string_view>> editions = {
      {{"/bin/tervane-desktop"}, kAppId},
      {{"/bin/tervane-desktop", "--hidden", "--edition=agent"}, kAgentAppId},
      {{"/bin/tervane-desktop", "--edition=Agent"}, kAppId},
      {{"/bin/tervane-desktop", "--edition", "agent"}, kAppId},
      {{"--edition=agent"}, kAppId},
  };
  for (const auto& [args, id] : editions) EXPECT_EQ(edition_app_id(args), id) << args.size();
  EXPECT_EQ(main_window_spec(kAgentAppId).page, "index.html?edition=agent");
  EXPECT_TRUE(catcher_mode({"/bin/tervane-desktop", "--catcher"}));
  EXPECT_FALSE(catcher_mode({"/bin/tervane-desktop", "--hidden", "--catcher"}));
  EXPECT_FALSE(catcher_mode({"/bin/tervane-desktop", "--catcher=1"}));
}

TEST(ShellConfig, OpenerScope) {
  for (const char* ok : {"https://quilmar.app", "https://quilmar.app/", "https://quilmar.app/download?x=1",
                         "https://ko-fi.com/quilmar", "x-apple.systempreferences:com.apple.preference.security"})
    EXPECT_TRUE(opener_in_scope(ok)) << ok;
  for (const char* no : {"https://quilmar.app.evil.example/", "https://quilmar.appx/", "http://quilmar.app/",
                         "https://ko-fi.com/quilmar/../other", "file:///etc/passwd", "javascript:alert(1)", ""})
    EXPECT_FALSE(opener_in_scope(no)) << no;
}

TEST(ShellConfig, PluginOperationsAreTheMainWindowsOnly) {
  std::optional<CommandResult> got;
  Responder r([&](CommandResult x) { got = std::move(x); });
  EXPECT_TRUE(plugin_invoke(Invocation{"plugin:autostart|enable", json::Value(json::Object{}), "pill"}, r, nullptr));
  ASSERT_TRUE(got && !*got);
  EXPECT_EQ(got->error(), json::Value("plugin:autostart|enable not allowed on window \"pill\""));
  Responder r2([&](CommandResult) {});
  EXPECT_FALSE(plugin_invoke(Invocation{"debug_log", json::Value(json::Object{}), "main"}, r2, nullptr));
}

TEST(ShellConfig, EventsGoFromEveryWindowWindowActionsOnlyFromTheMain) {
  auto args = json::parse(R"({"target":"main","event":"pill://end"})");
  ASSERT_TRUE(args);
  // Without a shell every operation fails, but each with what it checked first.
  const std::tuple<const char*, const char*, json::Value, std::string> rows[] = {
      {"plugin:event|emit_to", "pill", *args, "no window \"main\""},
      {"plugin:event|emit_to", "incoming", json::Value(json::Object{}), "plugin operation plugin:event|emit_to needs the text target"},
      {"plugin:window|show", "pill", json::Value(json::Object{}), "plugin:window|show not allowed on window \"pill\""},
      {"plugin:window|set_focus", "incoming", json::Value(json::Object{}), "plugin:window|set_focus not allowed on window \"incoming\""},
      {"plugin:window|unminimize", "main", json::Value(json::Object{}), "plugin:window|unminimize needs the shell"},
      {"plugin:window|is_maximized", "main", json::Value(json::Object{}), "plugin:window|is_maximized needs the shell"},
      {"plugin:window|is_maximized", "pill", json::Value(json::Object{}), "plugin:window|is_maximized not allowed on window \"pill\""},
      {"plugin:window|start_dragging", "pill", json::Value(json::Object{}), "plugin:window|start_dragging needs the shell"},
  };
  for (const auto& [name, window, payload, error] : rows) {
    std::optional<CommandResult> got;
    Responder r([&](CommandResult x) { got = std::move(x); });
    EXPECT_TRUE(plugin_invoke(Invocation{name, payload, window}, r, nullptr));
    ASSERT_TRUE(got && !*got) << name;
    EXPECT_EQ(got->error(), json::Value(error)) << name << " from " << window;
  }
}

}  // namespace
}  // namespace quil::desktop
