#pragma once
// Host mode in the desktop program: the `Engine` with the shell's side of it (front-end events posted
// to the main thread, the main window's focus, the request's presentation, the chime, the account's
// sign-in and the credential store), and the bodies of the host commands.
//
// A request goes to the request window "incoming" (desktop/incoming_window) unless the main window has
// the focus; then the main window's page shows it and reports it with incoming_request_presented.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "quil/desktop/account/account.h"
#include "quil/desktop/engine/host.h"
#include "quil/desktop/engine/host_route.h"
#include "quil/desktop/lib/dispatcher.h"
#include "quil/platform/shell.h"

namespace quil::desktop {

// The engine of this process, its events going to `shell`'s windows; the account service's calls of
// host mode (ticket keys, complaints) run on `runtime`.
// `incoming`: the app's request window; none: every request is shown in the main window.
std::unique_ptr<Engine> engine_setup(std::weak_ptr<shell::Shell> shell, Account& account,
                                     asio::any_io_executor runtime, std::shared_ptr<IncomingHooks> incoming = nullptr);
// Host mode's account side over `account`: the sign-in checks, the credential store, and the account
// service's ticket keys (GET /v1/network/keys) and complaints (POST /v1/abuse), sent on `runtime`.
std::shared_ptr<HostServices> account_host_services(Account& account, asio::any_io_executor runtime);
// The incoming-request chime, from memory, without waiting.
void play_request_chime();

// engine_host_start, engine_host_stop, engine_answer, incoming_request_presented, engine_set_unattended,
// engine_clear_unattended, engine_end_session and engine_end_session_if_current. `blocking`: the
// blocking pool (blocking.h).
// engine_host_stop: the host stopped (the link's activation mark cleared) and every view closing; also
// what sign-out and account deletion run.
void engine_host_stop_all(Engine& engine);
// The remote-help helper's road of engine_answer, asked first on `blocking`: a result when the
// request is the helper's of a current remote-help session, none for the ordinary roads.
using HelperAnswerRoad = std::function<std::optional<tl::expected<void, std::string>>(
    std::string req, bool accept, std::vector<std::string> perms, std::optional<AnswerBlock> block)>;
void engine_commands_register(Dispatcher& d, Engine& engine, std::weak_ptr<shell::Shell> shell,
                              asio::any_io_executor blocking, HelperAnswerRoad helper_road = {});

// The blocked-list commands (engine_blocked, engine_unblock, engine_blocks_export, engine_set_blocks)
// over the route host_route.h chooses; `owner_check` is the address book's (book_owner_check_of).
void blocked_commands_register(Dispatcher& d, Engine& engine, BookOwnerCheck owner_check);
// The address book's owner check over the signed-in account: "unauthorized" without a ready client.
BookOwnerCheck book_owner_check_of(Account& account);

// The device-grant commands (engine_device_grants, engine_set_device_grant) over the route host_route.h
// chooses; `guard` is the owner's session guard (owner_guard_of).
void grant_commands_register(Dispatcher& d, Engine& engine, OwnerGuard guard);
// The owner's session guard over the signed-in account: "unauthorized" without a ready client or when
// another account (or nobody) is signed in; the body runs with the session held unchanged.
OwnerGuard owner_guard_of(Account& account);

// book_own_host_binding over the route host_route.h chooses, on the blocking pool.
void own_binding_commands_register(Dispatcher& d, Engine& engine, Account& account, asio::any_io_executor blocking);

// The unattended password's rule: at least 12 characters (Unicode scalar values) and no NUL.
bool unattended_password_acceptable(std::string_view text);

// The request-shown step on the blocking pool: the in-process host marks the request shown at that
// window revision (passed as received). Its result unchanged: "host-unavailable" without an
// in-process host, "request-gone" when the host no longer holds the request.
asio::awaitable<tl::expected<void, std::string>> request_shown_step(asio::any_io_executor blocking, Engine& engine,
                                                                    std::string req, std::string revision);

}  // namespace quil::desktop
