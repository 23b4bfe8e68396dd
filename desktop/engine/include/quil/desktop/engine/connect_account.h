#pragma once
// The connection opening's account side over the desktop's `Account`: the ready client, the signed-in
// session captured once, the admission "/v1/sessions" and the session guard around the registration.
//
//   auto account = account_connect_context(desktop_account);
//   auto id = co_await engine_connect(engine, account, std::move(args));
#include <memory>

#include "quil/desktop/account/account.h"
#include "quil/desktop/engine/connect.h"

namespace quil::desktop {

std::shared_ptr<ConnectAccount> account_connect_context(Account& account);

}  // namespace quil::desktop
