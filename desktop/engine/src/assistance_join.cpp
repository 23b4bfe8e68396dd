// The helper's join by code: inspection, signed claim, readiness wait, then the view's opening.
#include "quil/desktop/engine/assistance_join.h"

#include <algorithm>
#include <atomic>
#include <string>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/this_coro.hpp>

#include <korvex/engine.h>

#include "quil/account/account_context.h"
#include "quil/account/assistance.h"
#include "quil/account/assistance_checks.h"
#include "quil/account/client.h"
#include "quil/account/crypto.h"
#include "quil/account/seam_timer.h"
#include "quil/base/bytes.h"
#include "quil/base/clock.h"
#include "quil/base/hex.h"
#include "quil/desktop/engine/native.h"
#include "quil/records/desktop/account_forms.h"

namespace quil::desktop {
// Named, not anonymous: the steps' records live in the frames of the public coroutines below.
namespace join_steps {

using Result = tl::expected<std::string, std::string>;
template <class T>
using Step = tl::expected<T, std::string>;

using ReadPreview = tl::expected<account::PreviewWire, json::Error> (*)(std::string_view);
using ReadLocated = tl::expected<account::LocatedWire, json::Error> (*)(std::string_view);
constexpr ReadPreview read_preview = &account::preview_wire_deserialize;
constexpr ReadLocated read_located = &account::located_wire_deserialize;

tl::unexpected<std::string> fail(std::string_view text) { return tl::unexpected(std::string(text)); }
tl::unexpected<std::string> fail(const account::AccountError& e) { return tl::unexpected(e.kind); }

// The viewer identity: the engine key of <app data>/engine/viewer, which the view presents.
struct Viewer {
  std::string folder;  // in the engine's text form
  std::array<uint8_t, 32> key{};
};

Step<Viewer> viewer_identity(const App& app) {
  auto folder = native_data_dir(app, "viewer");
  if (!folder) return fail(folder.error());
  auto text = native_path_cstring(*folder);
  if (!text) return fail(text.error());
  Viewer v{std::move(*text), {}};
  if (identity_public_key(v.folder.c_str(), v.key.data()) != 0) return fail("native-proof");
  return v;
}

bool cancelled(const AttemptPtr& a) { return a && attempt_cancel_asked(*a); }

// One line of the join in the engine log: which step, and how it ended. The code itself is never
// written: it is what lets a helper in.
void join_log(std::string_view step, std::string_view outcome) {
  native_log_line("app", "remote help join: " + std::string(step) + ": " + std::string(outcome));
}

// The generation still current, then the owner account read under the session lock.
Step<std::string> owner_for(account::AccountClient& c, uint64_t g) {
  auto held = account::events_check_generation(c, g);
  if (!held) return fail(held.error());
  auto owner = account::book_state_text(c);
  if (!owner) return fail("unauthorized");
  return std::move(*owner);
}

Step<int64_t> unix_now() {
  auto now = account::crypto_unix_now();
  if (!now) return fail("damaged");
  return *now;
}

// After a reply: the generation still current, then the wall clock the reply is checked at.
Step<int64_t> checked_now(account::AccountClient& c, uint64_t g) {
  if (auto again = owner_for(c, g); !again) return tl::unexpected(again.error());
  return unix_now();
}

struct Inspection {
  account::PreviewWire preview;
  std::string code, instance_id;
  uint64_t deadline_us = 0;
  std::array<uint8_t, 32> viewer_key{};
  uint64_t generation = 0;
};

asio::awaitable<Step<Inspection>> inspect(JoinContext& ctx, const Viewer& viewer, std::string code) {
  account::AccountClient& c = *ctx.client;
  Step<Inspection> out = fail("damaged");
  do {
    if (!account::assistance_is_code(code)) {
      out = fail("invalid-code");
      break;
    }
    auto g = account::client_session_generation(c);
    if (!g) {
      out = fail(g.error());
      break;
    }
    auto token = co_await account::client_access_token(c, *g);
    if (!token) {
      out = fail(token.error());
      break;
    }
    auto owner = owner_for(c, *g);
    if (!owner) {
      out = tl::unexpected(owner.error());
      break;
    }
    if (cancelled(ctx.attempt)) {
      out = fail("assistance-cancelled");
      break;
    }
    const std::string body = json::to_text(records::AssistanceInspectBody{code, hex_encode(viewer.key)});
    auto preview = co_await account::api_get_json(c.api, "POST", "/v1/assistance/inspect", body, std::move(*token),
                                                  read_preview);
    if (!preview) {
      out = fail(preview.error());
      break;
    }
    auto now = checked_now(c, *g);
    if (!now) {
      out = tl::unexpected(now.error());
      break;
    }
    const std::string jkt = account::device_jwk_thumbprint(*c.api.identity);
    if (auto ok = account::preview_check(*preview, *owner, jkt, *now); !ok) {
      out = fail(ok.error());
      break;
    }
    auto deadline = account::assistance_deadline(preview->expires_at);
    if (!deadline) {
      out = fail(deadline.error());
      break;
    }
    out = Inspection{std::move(*preview), std::move(code), c.instance_id, *deadline, viewer.key, *g};
  } while (false);
  co_return out;
}

// The wall clock before the expiry and the monotonic clock before the join's deadline.
bool in_time(int64_t expires_at, uint64_t deadline_us) {
  auto now = account::crypto_unix_now();
  return now && expires_at > *now && mono_us() < deadline_us;
}

asio::awaitable<Step<AssistanceJoin>> claim(JoinContext& ctx, const Viewer& viewer, const Inspection& in) {
  account::AccountClient& c = *ctx.client;
  const account::PreviewWire& p = in.preview;
  Step<AssistanceJoin> out = fail("damaged");
  do {
    if (c.instance_id != in.instance_id || viewer.key != in.viewer_key) break;
    if (!in_time(p.expires_at, in.deadline_us)) {
      out = fail("expired");
      break;
    }
    auto token = co_await account::client_access_token(c, in.generation);
    if (!token) {
      out = fail(token.error());
      break;
    }
    auto owner = owner_for(c, in.generation);
    if (!owner) {
      out = tl::unexpected(owner.error());
      break;
    }
    if (*owner != p.helper_account) break;
    auto statement = account::assistance_helper_statement(c.api.base, p, in.viewer_key,
                                                          account::sha256(as_bytes(in.code)),
                                                          account::sha256(as_bytes(p.preview)));
    if (!statement) break;
    std::vector<uint8_t> signature(64);
    if (statement->size() > 4096 ||
        identity_sign(viewer.folder.c_str(), statement->data(), statement->size(), signature.data()) != 0) {
      out = fail("native-proof");
      break;
    }
    if (!account::assistance_verify_signature(in.viewer_key, *statement, signature)) break;
    if (auto again = owner_for(c, in.generation); !again) {
      out = tl::unexpected(again.error());
      break;
    }
    if (!in_time(p.expires_at, in.deadline_us)) {
      out = fail("expired");
      break;
    }
    if (cancelled(ctx.attempt)) {
      out = fail("assistance-cancelled");
      break;
    }
    const std::string body =
        json::to_text(records::AssistanceClaimBody{in.code, p.preview, hex_encode(in.viewer_key), std::move(signature)});
    const std::string path = "/v1/assistance/" + account::api_path_value(p.id) + "/claim";
    auto located = co_await account::api_get_json(c.api, "POST", path, body, std::move(*token),
                                                  read_located);
    if (!located) {
      out = fail(located.error());
      break;
    }
    auto now = checked_now(c, in.generation);
    if (!now) {
      out = tl::unexpected(now.error());
      break;
    }
    auto keys = account::located_check(*located, p, *now, in.deadline_us, mono_us());
    if (!keys) {
      out = fail(keys.error());
      break;
    }
    out = AssistanceJoin{p.id,       located->claim_id, p.helper_account, in.instance_id, in.deadline_us,
                         keys->host_key, in.viewer_key, SecretBytes(keys->pair_secret.data(), keys->pair_secret.size()),
                         p.expires_at, in.generation};
  } while (false);
  co_return out;
}

// About once a second until the receiving computer has taken the claim; "network" is asked again.
asio::awaitable<Step<bool>> wait_ready(JoinContext& ctx, const AssistanceJoin& join) {
  account::AccountContext ac{join.id,         join.claim_id,  join.helper_account, join.instance_id,
                             join.deadline_us, join.expires_at, join.generation};
  Step<bool> out = fail("expired");
  for (;;) {
    if (!in_time(join.expires_at, join.deadline_us)) break;
    if (cancelled(ctx.attempt)) {
      out = fail("assistance-cancelled");
      break;
    }
    // The question is bounded by the time left: the join's deadline ends it.
    auto asked = std::make_shared<std::optional<tl::expected<bool, account::AccountError>>>();
    auto ex = co_await asio::this_coro::executor;
    auto done = std::make_shared<std::atomic<bool>>(false);
    asio::co_spawn(
        ex,
        [c = ctx.client, ac, asked, done]() -> asio::awaitable<void> {
          auto r = co_await account::assistance_ready_request(c, ac);
          *asked = std::move(r);
          done->store(true);
        },
        asio::detached);
    while (!done->load() && mono_us() < join.deadline_us && !cancelled(ctx.attempt))
      co_await account::seam_sleep_for(std::min<uint64_t>(20'000, join.deadline_us - std::min(join.deadline_us, mono_us())));
    if (!done->load()) {
      if (cancelled(ctx.attempt)) out = fail("assistance-cancelled");
      break;  // the deadline came first: "expired"
    }
    const auto& r = **asked;
    if (r && *r) {
      out = true;
      break;
    }
    if (!r && r.error().kind != "network") {
      out = fail(r.error());
      break;
    }
    const uint64_t now = mono_us();
    const uint64_t left = join.deadline_us > now ? join.deadline_us - now : 0;
    if (left == 0) break;
    co_await account::seam_sleep_for(std::min(left, kReadyPauseUs));
  }
  co_return out;
}

}  // namespace join_steps

using namespace join_steps;

asio::awaitable<Result> assistance_inspect_connect(JoinContext ctx, std::string code) {
  Result out = fail("unauthorized");
  do {
    if (!ctx.client) break;
    auto viewer = viewer_identity(ctx.engine.app);
    if (!viewer) {
      join_log("viewer identity", "failed: " + viewer.error());
      out = tl::unexpected(viewer.error());
      break;
    }
    join_log("inspecting the code", "asked");
    auto inspection = co_await inspect(ctx, *viewer, std::move(code));
    if (!inspection) {
      join_log("inspecting the code", "failed: " + inspection.error());
      out = tl::unexpected(inspection.error());
      break;
    }
    join_log("claiming help " + inspection->preview.id, "asked");
    auto join = co_await claim(ctx, *viewer, *inspection);
    if (!join) {
      join_log("claiming help " + inspection->preview.id, "failed: " + join.error());
      out = tl::unexpected(join.error());
      break;
    }
    join_log("waiting for the receiving computer", "claimed");
    auto ready = co_await wait_ready(ctx, *join);
    if (!ready) {
      join_log("waiting for the receiving computer", "failed: " + ready.error());
      out = tl::unexpected(ready.error());
      break;
    }
    join_log("opening the view", "the receiving computer is ready");
    ConnectArgs args;
    args.relay = ctx.relay;
    const std::string secret = hex_encode(join->pair_secret.data(), join->pair_secret.size());
    args.pair = std::make_pair(SecretBytes(secret.data(), secret.size()), hex_encode(join->host_key));
    args.on_state = ctx.on_state;
    out = co_await connect_open_view(ctx.engine, *ctx.connect, std::move(args), ctx.attempt);
    join_log("opening the view", out ? std::string("open") : "failed: " + out.error());
  } while (false);
  co_return out;
}

asio::awaitable<Result> engine_assistance_connect(Engine& e, std::shared_ptr<account::AccountClient> client,
                                                  std::shared_ptr<ConnectAccount> connect, JoinArgs args) {
  Result out = fail("assistance-attempt-invalid");
  auto registered = attempt_register(*e.attempts, args.attempt_id);
  if (!registered) {
    out = tl::unexpected(registered.error());
  } else {
    AttemptPtr attempt = *registered;
    JoinContext ctx{e, std::move(client), std::move(connect), attempt, args.relay, std::move(args.on_state)};
    std::function<asio::awaitable<Result>()> join = [ctx = std::move(ctx), code = std::move(args.code)]() mutable {
      return assistance_inspect_connect(std::move(ctx), std::move(code));
    };
    out = co_await attempt_race(attempt, std::move(join));
    attempt_finish(*attempt);
  }
  co_return out;
}

}  // namespace quil::desktop
