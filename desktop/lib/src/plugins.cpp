#include "plugins.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "agent_commands.h"
#include "quil/desktop/lib/app.h"
#include "quil/platform/desktop_session.h"

namespace quil::desktop {
namespace {

// Exact pages, and sites whose every path is in scope (given with their closing "/").
constexpr std::string_view kOpenerPages[] = {
    "https://ko-fi.com/quilmar",
    "https://liberapay.com/quilmar/donate",
    "https://webkitgtk.org/",
};
constexpr std::string_view kOpenerSites[] = {"https://quilmar.app/"};

tl::expected<std::string, std::string> text_of(const Invocation& inv, std::string_view key) {
  const auto* args = std::get_if<json::Value>(&inv.payload);
  const json::Value* v = args ? args->find(key) : nullptr;
  if (!v || !v->is_string()) return tl::unexpected("plugin operation " + inv.name + " needs the text " + std::string(key));
  return v->as_string();
}

// The installed program, which later starts find: not the folder an update moved aside.
std::filesystem::path own_program() { return installed_self().value_or("tervane-desktop"); }

// The services this copy was started with (the rendezvous server, the account service and its
// certificate): the copy the session starts at log-in talks to the same ones, not the operator's. A
// relative certificate path is made absolute, since the session starts the program elsewhere.
std::vector<std::pair<std::string, std::string>> service_environment() {
  std::vector<std::pair<std::string, std::string>> env;
  for (const char* name : {"TERVANE_RV", "TERVANE_API_URL", "QUIL_ACCOUNT_CA_FILE"}) {
    const char* v = std::getenv(name);
    if (!v || !*v) continue;
    std::string value = v;
    if (std::string_view(name) == "QUIL_ACCOUNT_CA_FILE") {
      std::error_code ec;
      const auto abs = std::filesystem::absolute(value, ec);
      if (!ec) value = abs.string();
    }
    env.emplace_back(name, std::move(value));
  }
  return env;
}

}  // namespace

bool opener_in_scope(std::string_view url) {
  for (std::string_view p : kOpenerPages)
    if (url == p) return true;
  for (std::string_view s : kOpenerSites)
    if (url.substr(0, s.size()) == s || url == s.substr(0, s.size() - 1)) return true;
  constexpr std::string_view kPanes = "x-apple.systempreferences:";
  return url.substr(0, kPanes.size()) == kPanes;
}

bool plugin_invoke(const Invocation& inv, Responder& r, shell::Shell* shell) {
  constexpr std::string_view prefix = "plugin:";
  if (std::string_view(inv.name).substr(0, prefix.size()) != prefix) return false;
  // Events between the windows: granted to every window of the program.
  if (inv.name == "plugin:event|emit_to") {
    auto target = text_of(inv, "target");
    auto event = text_of(inv, "event");
    if (!target || !event) {
      r.answer(command_failure(!target ? target.error() : event.error()));
    } else if (!shell || !shell->has_window(*target)) {
      r.answer(command_failure("no window \"" + *target + "\""));
    } else {
      const auto* args = std::get_if<json::Value>(&inv.payload);
      const json::Value* payload = args->find("payload");
      shell->emit(*event, payload ? *payload : json::Value(), *target);
      r.answer(CommandResult(nullptr));
    }
    return true;
  }
  // A window without a title bar is moved by its own drag strip: every window, the calling one only.
  if (inv.name == "plugin:window|start_dragging") {
    if (!shell) {
      r.answer(command_failure(inv.name + " needs the shell"));
    } else {
      auto moved = shell->window_start_drag(inv.window);
      r.answer(moved ? CommandResult(nullptr) : command_failure(std::move(moved.error())));
    }
    return true;
  }
  if (inv.window != "main") {
    r.answer(command_failure(inv.name + " not allowed on window \"" + inv.window + "\""));
    return true;
  }
  // The agent edition has its own entry, which starts it as the agent edition.
  const bool agent = shell_values().agent_edition.load();
  const auto entry = session::autostart_entry_path(std::string(agent ? kAgentAppId : kAppId));
  auto done = [&r](tl::expected<void, std::string> x) {
    r.answer(x ? CommandResult(nullptr) : command_failure(std::move(x.error())));
  };
  if (inv.name == "plugin:autostart|enable") {
    // The session starts the program in the tray.
    std::vector<std::string> args{"--hidden"};
    if (agent) args.emplace_back(kAgentEditionArg);
    done(session::autostart_enable(entry, std::string(kProductName), own_program(), args, service_environment()));
  } else if (inv.name == "plugin:autostart|disable") {
    done(session::autostart_disable(entry));
  } else if (inv.name == "plugin:autostart|is_enabled") {
    r.answer(json::Value(session::autostart_is_enabled(entry)));
  } else if (inv.name == "plugin:notification|notify") {
    auto title = text_of(inv, "title");
    auto body = text_of(inv, "body");
    if (!title || !body) {
      done(tl::unexpected(!title ? title.error() : body.error()));
      return true;
    }
    auto id = session::notify(std::string(kProductName), *title, *body);
    r.answer(id ? CommandResult(json::Value(*id)) : command_failure(id.error()));
  } else if (inv.name == "plugin:opener|open_url") {
    auto url = text_of(inv, "url");
    if (!url) {
      done(tl::unexpected(url.error()));
    } else if (!opener_in_scope(*url)) {
      done(tl::unexpected("Not allowed to open url " + *url));
    } else {
      done(session::open_uri(*url));
    }
  } else if (inv.name == "plugin:window|is_maximized") {
    // Read again by the page on every resize: its maximize button turns into "restore".
    tl::expected<bool, std::string> m = tl::unexpected(inv.name + " needs the shell");
    if (shell) m = shell->window_is_maximized(inv.window);
    r.answer(m ? CommandResult(json::Value(*m)) : command_failure(std::move(m.error())));
  } else if (inv.name == "plugin:window|show" || inv.name == "plugin:window|unminimize" ||
             inv.name == "plugin:window|set_focus") {
    // The window's own actions, on the calling window (the main window, as checked above).
    if (!shell) {
      done(tl::unexpected(inv.name + " needs the shell"));
    } else if (inv.name == "plugin:window|show") {
      done(shell->window_show(inv.window));
    } else if (inv.name == "plugin:window|unminimize") {
      done(shell->window_unminimize(inv.window));
    } else {
      done(shell->window_focus(inv.window));
    }
  } else if (inv.name == "plugin:dialog|save" || inv.name == "plugin:dialog|open") {
    const auto* args = std::get_if<json::Value>(&inv.payload);
    auto opt_text = [&](std::string_view key) {
      const json::Value* v = args ? args->find(key) : nullptr;
      return v && v->is_string() ? v->as_string() : std::string();
    };
    const json::Value* dir = args ? args->find("directory") : nullptr;
    if (inv.name == "plugin:dialog|open" && !(dir && dir->is_bool() && dir->as_bool())) {
      r.answer(command_failure("plugin:dialog|open opens folders only (\"directory\": true)"));
      return true;
    }
    if (!shell) {
      r.answer(command_failure(inv.name + " needs the shell"));
      return true;
    }
    // The answer waits for the person; the responder goes with the dialog.
    auto held = std::make_shared<Responder>(std::move(r));
    auto chosen = [held](std::optional<std::string> path) {
      held->answer(path ? CommandResult(json::Value(*path)) : CommandResult(nullptr));
    };
    if (inv.name == "plugin:dialog|save")
      shell->dialog_save(inv.window, opt_text("title"), opt_text("defaultPath"), std::move(chosen));
    else
      shell->dialog_folder(inv.window, opt_text("title"), std::move(chosen));
  } else {
    r.answer(command_failure(command_not_found_text(inv.name)));
  }
  return true;
}

}  // namespace quil::desktop
