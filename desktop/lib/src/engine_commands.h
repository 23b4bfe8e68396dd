#pragma once
// Host mode in the desktop program: the `Engine` with the shell's side of it (front-end events posted
// to the main thread, the main window's focus, the request's presentation, the chime, the account's
// sign-in and the credential store), and the bodies of the host commands.
//
// This program has no separate request window yet: every request is published to the main window,
// whose page shows it in its own dialog and reports it on screen with incoming_request_presented.
#include <memory>
#include <string>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "quil/desktop/account/account.h"
#include "quil/desktop/engine/host.h"
#include "quil/desktop/engine/host_route.h"
#include "quil/desktop/lib/dispatcher.h"
#include "quil/platform/shell.h"

namespace quil::desktop {

// The engine of this process, its events going to `shell`'s windows.
std::unique_ptr<Engine> engine_setup(std::weak_ptr<shell::Shell> shell, Account& account);

// engine_host_start, engine_host_stop, engine_answer, incoming_request_presented, engine_set_unattended,
// engine_clear_unattended, engine_end_session and engine_end_session_if_current. `blocking`: the
// blocking pool (blocking.h).
void engine_commands_register(Dispatcher& d, Engine& engine, std::weak_ptr<shell::Shell> shell,
                              asio::any_io_executor blocking);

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

// The unattended password's rule: at least 12 characters (Unicode scalar values) and no NUL.
bool unattended_password_acceptable(std::string_view text);

// The request-shown step on the blocking pool: the in-process host marks the request shown at that
// window revision (passed as received). Its result unchanged: "host-unavailable" without an
// in-process host, "request-gone" when the host no longer holds the request.
asio::awaitable<tl::expected<void, std::string>> request_shown_step(asio::any_io_executor blocking, Engine& engine,
                                                                    std::string req, std::string revision);

}  // namespace quil::desktop
