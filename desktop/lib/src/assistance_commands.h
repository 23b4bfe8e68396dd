#pragma once
// The remote-help commands of the receiving computer: assistance_capabilities, assistance_start,
// assistance_status, assistance_indicator, assistance_end and assistance_report, a thin layer over the
// engine's remote-help flow (quil/desktop/engine/assistance.h), engine_answer's road for the helper,
// and that flow's windows over the app shell.
//
//   auto c = std::shared_ptr<AssistanceCommands>(new AssistanceCommands{engine, shell, blocking});
//   c->flow = std::make_shared<AssistanceApp>(AssistanceApp{engine, account, server, windows});
//   assistance_commands_register(dispatcher, c);
//
// The calling windows are checked by the dispatcher ("main" for the start and the end, "pill" for the
// indicator) before a body runs. The start and the end wait on the flow's turn and on the main thread:
// they run on `blocking`, never on the runtime's threads or the main thread.
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <tl/expected.hpp>

#include "engine_commands.h"
#include "quil/desktop/engine/assistance.h"
#include "quil/desktop/lib/dispatcher.h"
#include "quil/desktop/session_pill/pill.h"
#include "quil/platform/shell.h"

namespace quil::desktop {

using AssistanceResult = tl::expected<json::Value, std::string>;

struct AssistanceCommands {
  Engine& engine;
  std::weak_ptr<shell::Shell> shell;
  asio::any_io_executor blocking;  // where the start and the end run
  // The account server's base address (none: not configured), its CA file, the program's version.
  std::function<std::optional<std::string>()> api_base;
  std::optional<std::string> ca_file;
  std::string version;
  // Whether the host worker offers "assistance_v1", asked when a host-service link exists; empty:
  // the link's last status says.
  std::function<asio::awaitable<bool>()> worker_offers_assistance;
  // The remote-help flow; set before the commands are registered. Read through `assistance_flow`,
  // which gives it the host-service link once this run has one.
  AssistanceAppPtr flow;
  std::mutex flow_m;  // "assistance flow"
};

// The flow as it stands now: once the host-service link exists, a flow that hosts through it.
AssistanceAppPtr assistance_flow(AssistanceCommands& c);

void assistance_commands_register(Dispatcher& d, std::shared_ptr<AssistanceCommands> c);

// engine_answer's road for the helper of the current remote-help session (through the host worker).
HelperAnswerRoad assistance_helper_road(std::shared_ptr<AssistanceCommands> c);

// The session pill's check of its session (assistance_indicator_current) over the current flow.
SessionPill::CurrentCheck assistance_indicator_check(std::shared_ptr<AssistanceCommands> c);

// The flow's windows over the app shell: each call runs on the main thread (posted and awaited from
// any other), and a shell that is gone or drops the step answers "not visible" / does nothing.
std::shared_ptr<AssistanceWindows> assistance_shell_windows(std::weak_ptr<shell::Shell> shell,
                                                            std::shared_ptr<SessionPill> pill);

}  // namespace quil::desktop
