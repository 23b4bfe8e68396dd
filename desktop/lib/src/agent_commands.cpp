#include "agent_commands.h"

#include <cstdlib>

#include "quil/agent/commands.h"
#include "quil/platform/process.h"
#include "quil/platform/updater.h"

namespace quil::desktop {

namespace {

using namespace quil::agent;

inline constexpr std::string_view kSetupLater = "AI agents come to this system later";

CommandResult answer(CommandOutcome r) {
  if (!r) return command_failure(std::move(r.error()));
  return std::move(*r);
}

// An argument the command table has already checked against its kind, read into its record.
template <typename T>
T arg(const CommandArgs& a, std::string_view key) {
  return *json::from_value<T>(*a.value(key), json::NullName::unit_value);
}
const std::string& text(const CommandArgs& a, std::string_view key) { return a.value(key)->as_string(); }
bool flag(const CommandArgs& a, std::string_view key) { return a.value(key)->as_bool(); }

json::Value steps_json(const std::vector<Change>& steps) {
  json::Array out;
  for (const auto& s : steps) out.push_back(json::to_value(s));
  return json::Value(std::move(out));
}

}  // namespace

std::optional<std::filesystem::path> installed_self() {
  auto self = proc::self_exe();
  if (self) self = updater::installed_program(*self);
  return self;
}

std::optional<agent::SetupEnv> agent_setup_env() { return agent_setup_env_for(installed_self()); }

std::optional<agent::SetupEnv> agent_setup_env_for(const std::optional<std::filesystem::path>& self) {
  const char* home = std::getenv("HOME");
  if (!home || *home != '/') return std::nullopt;
  const std::filesystem::path dir = self ? updater::installed_program(*self).parent_path() : std::filesystem::path();
  std::filesystem::path resources = dir / "resources";
  if (const char* r = std::getenv("QUIL_RESOURCE_DIR"); r && *r == '/') resources = r;
  const char* path = std::getenv("PATH");
  return setup_env_linux(home, dir / std::string(kBridgeProgram), resources, path ? path : "");
}

void agent_commands_register(Dispatcher& d, agent::McpState& mcp, SetupEnvSource setup_env) {
  d.set_body("mcp_status", [&mcp](const CommandArgs&) -> CommandResult { return mcp_status_body(mcp); });
  d.set_body("mcp_set_enabled",
             [&mcp](const CommandArgs& a) { return answer(mcp_set_enabled_body(mcp, flag(a, "on"))); });
  d.set_body("mcp_set_access", [&mcp](const CommandArgs& a) {
    return answer(mcp_set_access_body(mcp, text(a, "computerId"), flag(a, "on")));
  });
  d.set_body("mcp_set_folders", [&mcp](const CommandArgs& a) {
    std::optional<std::string> download;
    if (const auto* v = a.value("downloadDir")) download = v->as_string();
    return answer(mcp_set_folders_body(mcp, arg<std::vector<std::string>>(a, "uploadRoots"), std::move(download)));
  });
  d.set_body("mcp_set_full_log",
             [&mcp](const CommandArgs& a) { return answer(mcp_set_full_log_body(mcp, flag(a, "on"))); });
  d.set_body("mcp_revoke_client", [&mcp](const CommandArgs& a) {
    return answer(mcp_revoke_client_body(mcp, text(a, "name"), text(a, "path")));
  });
  d.set_body("mcp_journal",
             [&mcp](const CommandArgs& a) { return answer(mcp_journal_body(mcp, a.value("limit")->as_u64())); });
  d.set_body("mcp_catalog", [&mcp](const CommandArgs& a) {
    return answer(mcp_catalog_body(mcp, arg<std::vector<CatalogEntry>>(a, "computers")));
  });
  d.set_body("mcp_open_result", [&mcp](const CommandArgs& a) {
    return answer(mcp_open_result_body(mcp, a.value("request")->as_u64(), arg<OpenResult>(a, "result")));
  });
  d.set_body("mcp_answer_approval", [&mcp](const CommandArgs& a) {
    return answer(mcp_answer_approval_body(mcp, text(a, "id"), arg<Answer>(a, "answer")));
  });
  d.set_body("mcp_take_control",
             [&mcp](const CommandArgs& a) { return answer(mcp_take_control_body(mcp, text(a, "session"))); });
  d.set_body("mcp_resume", [&mcp](const CommandArgs& a) { return answer(mcp_resume_body(mcp, text(a, "session"))); });
  d.set_body("mcp_snippet", [](const CommandArgs&) { return answer(mcp_snippet_body(installed_self())); });

  // The set-up commands run as tasks on the runtime's workers: they read files and wait for
  // client programs.
  d.set_body("mcp_clients", [setup_env](const CommandArgs&) -> CommandResult {
    auto env = setup_env();
    if (!env) return command_failure(std::string(kSetupLater));
    json::Array out;
    for (Client c : {Client::claude_code, Client::claude_desktop, Client::codex, Client::cursor, Client::openclaw})
      out.push_back(json::to_value(client_presence_check(*env, c)));
    return json::Value(std::move(out));
  });
  using Op = tl::expected<std::vector<Change>, std::string> (*)(const SetupEnv&, Client);
  for (auto [name, each_op] : {std::pair<const char*, Op>{"mcp_install_preview", install_client_plan},
                               {"mcp_install", install_client},
                               {"mcp_uninstall", uninstall_client}}) {
    const Op op = each_op;  // clang 14 cannot capture a structured binding in a lambda
    d.set_body(name, [setup_env, op](const CommandArgs& a) -> CommandResult {
      const Client client = arg<Client>(a, "client");
      auto env = setup_env();
      if (!env) return command_failure(std::string(kSetupLater));
      auto steps = op(*env, client);
      if (!steps) return command_failure(std::move(steps.error()));
      return steps_json(*steps);
    });
  }
}

}  // namespace quil::desktop
