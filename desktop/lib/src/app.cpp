// The program entry and the GUI application's set-up.
#include "quil/desktop/lib/app.h"

#include <pthread.h>
#include <unistd.h>

#include <asio/thread_pool.hpp>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <memory>
#include <set>
#include <sstream>

#include "quil/base/atomic_file.h"
#include "quil/agent/engine.h"
#include "quil/agent/server.h"
#include "quil/bridge/bridge.h"
#include "quil/desktop/account/account.h"
#include "quil/desktop/account/auth_commands.h"
#include "quil/desktop/account/book_commands.h"
#include "quil/desktop/account/commands.h"
#include "quil/desktop/incoming_window/incoming_commands.h"
#include "quil/desktop/lib/dispatcher.h"
#include "quil/engine/catcher.h"
#include "host_drag.h"
#include "quil/desktop/session_pill/pill_commands.h"
#include "quil/platform/credentials.h"
#include "quil/platform/data_copy.h"
#include "quil/platform/places.h"
#include "quil/platform/private_dir.h"
#include "quil/platform/single_instance.h"
#include "quil/platform/web_storage.h"
#include "account_bodies.h"
#include "assistance_commands.h"
#include "quil/desktop/engine/assistance_claim.h"
#include "quil/base/clock.h"
#include "quil/desktop/engine/host.h"
#include "quil/desktop/engine/service_link.h"
#include "quil/desktop/engine/views.h"
#include "agent_commands.h"
#include "agent_host.h"
#include "engine_commands.h"
#include "plugins.h"
#include "quil/platform/desktop_session.h"
#include "public_commands.h"
#include "quil/platform/process.h"
#include "shell_commands.h"
#include "shell_views.h"
#include "view_commands.h"
#include "quil/desktop/engine/connect_account.h"
#include "web_assets.h"
#include "korvex/engine.h"

namespace quil::desktop {

std::string content_security_policy() {
  // connect-src: the IPC scheme and the shell's local IPC origin only.
  return "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; "
         "font-src 'self'; connect-src ipc: http://ipc.localhost; object-src 'none'; base-uri 'none'; "
         "form-action 'none'; frame-ancestors 'none'";
}

shell::WindowSpec main_window_spec(std::string_view app_id) {
  shell::WindowSpec w;
  w.label = "main";
  w.page = agent_edition(app_id) ? "index.html?edition=agent" : "index.html";
  w.title = std::string(kProductName);
  w.width = 1280;
  w.height = 800;
  w.min_width = 960;
  w.min_height = 640;
  w.visible = false;
  return w;
}

bool agent_edition(std::string_view app_id) {
  constexpr std::string_view suffix = ".agent";
  return app_id.size() >= suffix.size() && app_id.substr(app_id.size() - suffix.size()) == suffix;
}

std::string_view edition_app_id(const std::vector<std::string>& args) {
  for (size_t i = 1; i < args.size(); ++i)
    if (args[i] == kAgentEditionArg) return kAgentAppId;
  return kAppId;
}

std::string_view web_folder(std::string_view app_id) { return agent_edition(app_id) ? kAgentAppId : kMainWebFolder; }

std::vector<shell::TrayItem> tray_menu_items(std::string_view app_id, std::string_view open, std::string_view copy,
                                             std::string_view quit) {
  std::vector<shell::TrayItem> items;
  items.push_back({"open", std::string(open)});
  if (!agent_edition(app_id)) items.push_back({"copy-address", std::string(copy)});
  items.push_back({"", ""});
  items.push_back({"quit", std::string(quit)});
  return items;
}

ShellValues& shell_values() {
  static ShellValues v;
  return v;
}

bool catcher_mode(const std::vector<std::string>& args) { return args.size() >= 2 && args[1] == "--catcher"; }

bool has_hidden_flag(const std::vector<std::string>& args) {
  for (const auto& a : args)
    if (a == "--hidden") return true;
  return false;
}

int desktop_main(std::vector<std::string> args) {
  // The drag helper a host in this process starts when it runs as root: a copy of this program in the
  // person's session that runs the catcher and nothing else (no display of the shell, no second window).
  if (catcher_mode(args)) return host::clip_catcher_main();
  // Only the first argument after the program's path chooses a bridge mode, exactly as written.
  if (auto code = bridge::bridge_run(args)) return *code;
  // Not running as root, a host in this process runs its drag helper's catcher on a thread of its own.
  kvx::clip::clip_set_catcher_runner(host::catcher_run_fds);
  return gui_run(args);
}

namespace {

// What the shell is built from: made on the context thread, then handed to the builder.
struct AppContext {
  shell::WindowSpec main_window;
  std::string csp;
  std::filesystem::path web_dir;  // empty: the files compiled into the program
  bool bare_handler = false;      // the invoke benchmark's yardstick
};

// The page files of a folder in place of the compiled-in ones (QUIL_WEB_DIR: the front end's
// developers and the shell's tests). Only plain names below the folder are served; each read
// replaces the last one (the shell copies the bytes before the next lookup).
class FolderAssets {
public:
  explicit FolderAssets(std::filesystem::path dir) : dir_(std::move(dir)) {}
  const shell::Asset* find(std::string_view path) {
    if (path.empty() || path.find("..") != std::string_view::npos || path.front() == '/') return nullptr;
    std::ifstream in(dir_ / std::string(path), std::ios::binary);
    if (!in) return nullptr;
    std::ostringstream ss;
    ss << in.rdbuf();
    bytes_ = ss.str();
    mime_ = web_mime_type(path);
    asset_ = shell::Asset{"", mime_, bytes_};
    return &asset_;
  }

private:
  std::filesystem::path dir_;
  std::string bytes_, mime_;
  shell::Asset asset_;
};

AppContext build_context() {
  AppContext c;
  c.main_window = main_window_spec();
  c.csp = content_security_policy();
  if (const char* d = std::getenv("QUIL_WEB_DIR"); d && *d == '/') c.web_dir = d;
  if (const char* b = std::getenv("QUIL_SHELL_BARE_HANDLER"); b && std::string_view(b) == "1") c.bare_handler = true;
  return c;
}

// Builds the context on a thread of its own with an 8 MiB stack, as the shell's generated context
// needs; none when the thread cannot be made (the message is written here).
std::optional<AppContext> context_thread() {
  struct Job {
    std::optional<AppContext> out;
  } job;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 8u << 20);
  pthread_t t;
  int rc = pthread_create(
      &t, &attr,
      [](void* p) -> void* {
        static_cast<Job*>(p)->out = build_context();
        return nullptr;
      },
      &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    std::fputs("unable to create thread with 8MiB stack\n", stderr);
    return std::nullopt;
  }
  pthread_join(t, nullptr);
  if (!job.out) std::fputs("the generated application context failed while it was being built\n", stderr);
  return std::move(job.out);
}

// The tray's and windows' icon as a file (the indicator takes a path): in the private runtime folder.
std::string icon_file() {
  const auto dir = places::user_run_dir();
  if (!files::ensure_private_dir(dir)) return "";
  const auto path = dir / "quilmar-app-icon.png";
  const shell::Asset* a = web_asset("icon.png");
  if (!a || !write_file_atomic(path.string(), a->bytes, 0600)) return "";
  return path.string();
}

// The application's cache folder: $XDG_CACHE_HOME (or ~/.cache) and the application identifier.
std::filesystem::path cache_dir() {
  const char* x = std::getenv("XDG_CACHE_HOME");
  if (x && *x == '/') return std::filesystem::path(x) / kAppId;
  const char* home = std::getenv("HOME");
  return std::filesystem::path(home && *home ? home : "/") / ".cache" / kAppId;
}

// The agent service's window events: posted to the main thread, where the windows live; none waits
// for the front end.
std::shared_ptr<agent::UiEventPoster> agent_ui(std::weak_ptr<shell::Shell> shell) {
  agent::UiShell ui;
  ui.post = [shell](std::function<void()> task) {
    if (auto s = shell.lock()) s->post(std::move(task));
  };
  ui.emit = [shell](const std::string& name, const json::Value& payload) {
    if (auto s = shell.lock()) s->emit(name, payload);
  };
  ui.show_main_window = [shell] {
    if (auto s = shell.lock()) app_show_main_window(*s);
  };
  return std::make_shared<agent::UiEventPoster>(std::move(ui));
}

// The view events the agent side applies, handed to the agent service while one of its sessions
// is on that view; the rest never reach its queue.
void agent_view_events(Engine& engine, agent::McpState& mcp) {
  engine.app.view_events = [&mcp](std::string_view view, std::string_view kind, std::string_view payload) {
    static const std::set<std::string_view> words{"size",        "front",       "field",     "field-done",
                                                  "tree",        "layout-now",  "layout-done", "clipboard",
                                                  "transfer",    "local-input", "agent-state", "session-ended"};
    if (!words.contains(kind)) return;
    auto service = mcp.service();
    if (!service || !service->registry().find(std::string(view))) return;
    service->view_event(std::string(view), std::string(kind), std::string(payload));
  };
}

std::string current_dir() {
  std::error_code ec;
  auto p = std::filesystem::current_path(ec);
  return ec ? std::string() : p.string();
}

}  // namespace

int gui_run(const std::vector<std::string>& args) {
  // Single instance first: a second start hands its arguments over and never opens the display.
  std::shared_ptr<shell::Shell> shell_slot;
  std::mutex shell_m;
  auto second_start = [&](std::vector<std::string> a, std::string) {
    std::lock_guard<std::mutex> l(shell_m);
    if (!shell_slot || has_hidden_flag(a)) return;
    std::weak_ptr<shell::Shell> weak = shell_slot;
    shell_slot->post([weak] {
      if (auto s = weak.lock()) app_show_main_window(*s);
    });
  };
  // The agent edition is a program of its own: its own single instance, tray and page.
  const std::string app_id(edition_app_id(args));
  shell_values().agent_edition = agent_edition(app_id);
  auto single = single::SingleInstance::acquire(places::user_run_dir(), app_id, args, current_dir(),
                                                second_start);
  if (!single) {
    std::cerr << "failed to start the control app: " << single.error() << "\n";
    return kGuiFailedExit;
  }
  if (!(*single)->primary()) return 0;
  // Each edition keeps its own data folder, named by its application identifier. An agent edition
  // that kept its data in the main edition's folder takes a copy of it once, so that it keeps its
  // host identity, address, pairs and settings; the main edition's folder is only read.
  places::set_app_id(app_id);
  std::string data_note;
  if (app_id != kAppId) {
    const auto shared = places::app_data_of(kAppId), own = places::app_data();
    if (auto copied = data_copy::copy_once(shared, own); !copied) {
      // Not a new host in a folder of its own: this start keeps to the shared folder, and the next
      // one tries the copy again.
      data_note = "the data folder could not be copied from " + shared.string() + ", used as it is: " + copied.error();
      places::set_app_id(kAppId);
    } else if (*copied)
      data_note = "the data folder copied from " + shared.string() + " to " + own.string();
  }
  // Before either edition's web view opens its storage: whichever edition starts first after an
  // update takes the agent edition's entries out of the main edition's storage into its own, so that
  // neither page sees the other's (the administrator password's verifier and tries among them).
  std::string storage_note;
  if (auto moved = web_storage::move_entries(web_storage::data_folder(kMainWebFolder),
                                             web_storage::data_folder(kAgentAppId), kAgentEntriesPrefix);
      !moved)
    storage_note = "the agent edition's page entries stay where they are for now: " + moved.error();
  else if (*moved > 0)
    storage_note = "the agent edition's page entries moved to its own storage: " + std::to_string(*moved);

  // Managed state in its order: Account, then the others as their subsystems land (McpState here).
  std::unique_ptr<Account> account = account_setup();
  agent::McpState mcp;
  mcp.log_line = [](const std::string& line) { native_log_line("web", line); };
  asio::thread_pool runtime(4);
  // Slow steps that block (blocking.h) run here, never on the runtime's threads.
  asio::thread_pool blocking(4);
  Dispatcher dispatcher(runtime.get_executor());

  auto context = context_thread();
  if (!context) return kGuiFailedExit;
  context->main_window = main_window_spec(app_id);

  std::unique_ptr<FolderAssets> folder;
  if (!context->web_dir.empty()) folder = std::make_unique<FolderAssets>(context->web_dir);

  std::unique_ptr<ShellContext> ctx;
  shell::ShellSettings settings;
  settings.app_id = app_id;
  settings.web_data_dir = web_storage::data_folder(web_folder(app_id));
  settings.web_cache_dir = web_storage::cache_folder(web_folder(app_id));
  settings.scheme = "quil";
  settings.csp = context->csp;
  settings.asset = [&folder](std::string_view path) -> const shell::Asset* {
    return folder ? folder->find(path) : web_asset(path);
  };
  settings.icon_path = icon_file();
  settings.bare_handler = context->bare_handler;
  settings.on_invoke = [&dispatcher, &shell_slot](shell::Invoke inv, shell::Reply reply) {
    Invocation i{inv.name, std::move(inv.payload), inv.window};
    const std::string name = i.name;
    Responder r([reply](CommandResult res) {
      if (res)
        reply(true, std::move(*res));
      else
        reply(false, std::move(res.error()));
    });
    if (plugin_invoke(i, r, shell_slot.get())) return;
    dispatcher.invoke(std::move(i), std::move(r));
  };
  settings.on_window_event = [&ctx](const std::string& label, shell::WindowEvent ev) {
    return ctx && app_window_event_handler(*ctx, label, ev);
  };
  settings.on_tray_menu = [&ctx](const std::string& id) {
    if (!ctx) return;
    tray_menu_event_handler(*ctx, id);
    app_menu_event_handler(*ctx, id);
  };
  settings.on_tray_host = [&ctx](bool present) {
    if (ctx)
      tray_host_event_handler(*ctx, present);
    else {
      shell_values().tray_host = present;
      shell_values().tray_host_known = true;
    }
  };

  // A page whose process ended is loaded again by the shell; the program's log says which and why.
  // Set once the engine is there: what else follows a page's loss.
  auto page_gone_next = std::make_shared<std::function<void(const std::string& label)>>();
  settings.on_page_gone = [page_gone_next](const std::string& label, const std::string& reason,
                                           std::chrono::milliseconds reload_in) {
    native_log_line("app", "the page of the window \"" + label + "\" lost its process (it " + reason +
                               "): loading it again in " + std::to_string(reload_in.count()) + " ms");
    if (*page_gone_next) (*page_gone_next)(label);
  };
  settings.on_page_answering = [](const std::string& label, bool answering, std::chrono::milliseconds quiet) {
    native_log_line("app", "the page of the window \"" + label + "\" " +
                               (answering ? "answers again after " + std::to_string(quiet.count()) + " ms"
                                          : "does not answer (" + std::to_string(quiet.count()) +
                                                " ms): covered, its presses are not carried out"));
  };
  // Links opened outside the page go to the system's handler when the opener's scope has them.
  settings.on_external_link = [](const std::string& uri) {
    if (opener_in_scope(uri)) (void)session::open_uri(uri);
  };
  auto built = shell::Shell::create(std::move(settings));
  if (!built) {
    std::cerr << "failed to start the control app: " << built.error() << "\n";
    return kGuiFailedExit;
  }
  {
    std::lock_guard<std::mutex> l(shell_m);
    shell_slot = std::shared_ptr<shell::Shell>(std::move(*built));
  }
  shell::Shell& sh = *shell_slot;
  // Channel messages go to the calling window's page from the main thread, in the order sent.
  dispatcher.set_channel_sink([weak = std::weak_ptr<shell::Shell>(shell_slot)](
                                  const std::string& window, uint64_t id, uint64_t index,
                                  std::optional<json::Value> message) {
    auto s = weak.lock();
    if (!s) return;
    s->post([weak, window, id, index, message = std::move(message)] {
      auto live = weak.lock();
      if (!live) return;
      if (message)
        live->channel_send(window, id, index, *message);
      else
        live->channel_end(window, id, index);
    });
  });
  ctx = std::make_unique<ShellContext>(ShellContext{sh, *account, app_id});
  shell_commands_register(dispatcher, *ctx);
  // The private windows: the request window and the session pill, shown only once excluded from
  // capture; their failures go to the engine log under "web".
  std::unique_ptr<Engine> engine;
  PrivateWindowEnv private_windows{shell_slot, [](std::string_view tag, std::string_view text) {
                                     native_log_line(tag, text);
                                   },
                                   {}};
  auto title = [] { return shell_values().shell_title(); };
  auto request_window = std::make_shared<IncomingWindow>(
      private_windows, title, [] { return wall_ms(); },
      [&engine, pool = blocking.get_executor()](std::string req, std::string revision) {
        // Told off the main thread; the outcome is not looked at.
        asio::post(pool, [&engine, req = std::move(req), revision = std::move(revision)] {
          if (ServiceLink* link = service_link_get())
            (void)link->report_shown(req, revision);
          else if (engine)
            (void)incoming_mark_shown(*engine, req, revision);
        });
      });
  incoming_commands_register(dispatcher, request_window);
  engine = engine_setup(shell_slot, *account, runtime.get_executor(),
                        std::make_shared<AppIncomingHooks>(
                            request_window, [] { return shell_values().main_window_focused.load(); },
                            [] { play_request_chime(); }));
  // A request waiting in the main window would be lost with its page: it goes over to the request
  // window at once (off the main thread: the host's lock may be held meanwhile by a step that waits
  // for it).
  *page_gone_next = [&engine, pool = blocking.get_executor()](const std::string& label) {
    if (label != "main") return;
    // The holes the page had cut into a session's picture for its notices and menus would show the
    // cover's grey there until the page is back (up to a minute): the picture is whole meanwhile.
    if (engine) (void)native_set_overlays(*engine, {}, false);
    asio::post(pool, [&engine] {
      ServiceLink* link = service_link_get();
      if (link ? link->leave_main_window() : engine && incoming_leave_main_window(*engine))
        native_log_line("app", "the request waiting in the main window is shown in the request window meanwhile");
    });
  };
  auto assistance =
      std::shared_ptr<AssistanceCommands>(new AssistanceCommands{*engine, shell_slot, blocking.get_executor()});
  auto pill = std::make_shared<SessionPill>(private_windows, assistance_indicator_check(assistance), title);
  pill_commands_register(dispatcher, pill);
  assistance->api_base = config_api_base_url;
  if (const char* ca = std::getenv("QUIL_ACCOUNT_CA_FILE"); ca && *ca) assistance->ca_file = ca;
  assistance->version = std::string(kAppVersion);
  {
    // One remote-help flow for the program: the shell's windows, its main thread and its exit.
    auto flow = std::make_shared<AssistanceApp>(AssistanceApp{*engine, *account, assistance_server_real(),
                                                              assistance_shell_windows(shell_slot, pill)});
    flow->claim_follower = assistance_claim_follower(claim_server_real());
    std::weak_ptr<shell::Shell> weak = shell_slot;
    flow->run_on_main = [weak](std::function<void()> job) -> tl::expected<void, std::string> {
      auto s = weak.lock();
      if (!s) return tl::unexpected(std::string("no event loop"));
      s->post(std::move(job));
      return {};
    };
    flow->exit_app = [weak] {
      if (auto s = weak.lock()) s->post([weak] {
          if (auto live = weak.lock()) live->quit(0);
        });
    };
    assistance->flow = flow;
  }
  assistance_commands_register(dispatcher, assistance);
  // The main window's close and the quit wait for an assistance's stop.
  ctx->assistance_holds_close = [assistance] { return assistance_end_on_main_close(assistance_flow(*assistance)); };
  ctx->assistance_holds_exit = [assistance] { return assistance_stop_before_exit(assistance_flow(*assistance)); };
  ctx->assistance_window_destroyed = [assistance] {
    AssistanceAppPtr flow = assistance_flow(*assistance);
    if (!flow || !assistance_in_progress(flow->engine)) return;
    native_log_line("app", "a window of remote help went away: the help ends");
    assistance_close_and_stop(flow);
  };
  agent_view_events(*engine, mcp);
  auto agent_host = std::make_shared<EngineAgentHost>(*engine);
  engine_commands_register(dispatcher, *engine, shell_slot, blocking.get_executor(),
                           assistance_helper_road(assistance));
  blocked_commands_register(dispatcher, *engine, book_owner_check_of(*account));
  grant_commands_register(dispatcher, *engine, owner_guard_of(*account));
  own_binding_commands_register(dispatcher, *engine, *account, blocking.get_executor());
  account_commands_register(dispatcher, *account, blocking.get_executor(), [&engine] { engine_host_stop_all(*engine); },
                            [] { return tl::expected<std::filesystem::path, std::string>(cache_dir()); },
                            [&engine] { native_host_read_locked_password(*engine); });
  book_commands_register(dispatcher, *account);
  std::function<void()> stop_book_streams = book_sync_commands_register(dispatcher, *account,
                              {runtime.get_executor(), blocking.get_executor(),
                               [weak = std::weak_ptr<shell::Shell>(shell_slot)](std::string_view name,
                                                                                const json::Value& payload) {
                                 if (auto s = weak.lock()) s->emit(std::string(name), payload);
                               }});
  // An install swaps the program folder; the restart then starts the program found at the same path.
  std::optional<std::filesystem::path> restart_path;
  if (auto exe = proc::self_exe()) restart_path = *exe;
  std::atomic<bool> restart_requested{false};
  PublicState public_state;
  public_state.restart = [&restart_requested, weak = std::weak_ptr<shell::Shell>(shell_slot)] {
    restart_requested = true;
    if (auto s = weak.lock()) s->post([weak] {
        if (auto live = weak.lock()) live->quit(0);
      });
  };
  public_commands_register(dispatcher, public_state, shell_slot.get());
  // The picture windows of open views live in the shell; the view commands reach the account through it.
  engine->view_shell = shell_views(shell_slot);
  view_commands_register(
      dispatcher, *engine, blocking.get_executor(), [acc = account.get()] { return account_connect_context(*acc); },
      [&mcp](const std::string& id) {
        if (auto service = mcp.service()) service->registry().on_tab_closed(id);
      },
      [acc = account.get()] { return account_ready_client(*acc); });

  agent_commands_register(dispatcher, mcp, agent_setup_env);

  const bool hidden = has_hidden_flag(args);
  int code = sh.run([&] {
    if (auto w = sh.create_window(context->main_window); !w) {
      std::cerr << "Failed to setup app: " << w.error() << "\n";
      sh.quit(kGuiFailedExit);
      return;
    }
    // app_setup: the account's cache folder, the main window's look, the engine log, then show.
    if (auto client = account_ready_client(*account)) {
      client_set_cache_dir(*client, cache_dir());
    }
    (void)sh.window_set_decorations("main", false);
    native_log_open(engine->app);
    if (!data_note.empty()) native_log_line("app", data_note);
    if (!storage_note.empty()) native_log_line("app", storage_note);
    {
      const shell::WebRendering r = sh.web_rendering();
      native_log_line("app", std::string("web views drawn ") +
                                 (r.accelerated ? "with GL" : "on the processor, without GL") + " (GL renderer: " +
                                 (r.renderer.empty() ? std::string("none found") : r.renderer) + ")");
    }
    agent::AppShell agents;
    agents.app_data = places::app_data();
    if (const char* home = std::getenv("HOME"); home && *home == '/') agents.home = std::filesystem::path(home);
    agents.log_dir = places::log_dir();
    agents.version = std::string(kAppVersion);
    agents.host = agent_host;
    agents.ui = agent_ui(shell_slot);
    agent::mcp_setup(mcp, agents);
    // A hidden start stays hidden only where a tray can bring the window back; when the desktop
    // has already said it has none, the tray host's report found no window to show.
    if (!hidden || (shell_values().tray_host_known && !shell_values().tray_host)) app_show_main_window(sh);
  });
  // An unlock prompt left open would hold the blocking pool, which is joined below, until answered.
  credentials::keystore_unlocks_end();
  native_take_and_stop_host(*engine);  // the views go with the engine, after the loop
  // The agent service outlives the engine: from here on its sessions find no view. (The view events'
  // hook reaches `mcp`, which outlives the engine too.)
  agent_host->release();
  stop_book_streams();
  *page_gone_next = nullptr;
  runtime.join();
  blocking.join();
  {
    std::lock_guard<std::mutex> l(shell_m);
    shell_slot.reset();
  }
  if (restart_requested && restart_path) {
    single->reset();  // the new program takes the single-instance lock
    std::vector<std::string> again(args.begin() + (args.empty() ? 0 : 1), args.end());
    (void)proc::spawn_detached(*restart_path, again);
  }
  return code;
}

}  // namespace quil::desktop
