// The account events part of the demo: a sign-up completed against the stand-in, the address book
// watched through the event stream (the stand-in pushes a new version), and the receiving side of
// remote help approving a helper's claim with the admission checked against the network keys.
#include <sodium.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include "quil/account/assistance_calls.h"
#include "quil/account/signup.h"
#include "quil/account_server/demo.h"
#include "quil/account_server/extras.h"
#include "quil/account_server/server.h"
#include "quil/account/book_calls.h"
#include "quil/account/book_session.h"
#include "quil/account/device_identity.h"
#include "quil/account_server/sign_in_client.h"
#include "quil/base/hex.h"
#include "quil/desktop/account/events_task.h"

namespace quil::account_server {

namespace {

template <typename T>
asio::awaitable<void> store(asio::awaitable<T> aw, std::optional<T>* out) {
  T v = co_await std::move(aw);
  out->emplace(std::move(v));
}

template <typename T>
T run(asio::awaitable<T> aw) {
  asio::io_context io;
  std::optional<T> out;
  asio::co_spawn(io, store(std::move(aw), &out), asio::detached);
  io.run();
  return std::move(*out);
}

bool sign_up(std::FILE* out, const std::shared_ptr<account::AccountClient>& client) {
  auto pending = run(stand_in_sign_up(client->api, "demo@example.test", "a demo passphrase", true));
  if (!pending) {
    std::fprintf(out, "sign-up steps: %s\n", pending.error().c_str());
    return false;
  }
  auto me = run(account::signup_finish(client, *pending, false));
  std::fprintf(out, "sign-up finished: %s\n",
               me ? (me->email + " is signed in as " + me->id).c_str() : me.error().kind.c_str());
  return me.has_value();
}

// The key store as the front end's book status shows it: first before any device wrapped a book key
// to this one, then after the stand-in was given a key wrapped to it (as an approval would).
bool book_status(std::FILE* out, AccountServer& server, const std::shared_ptr<account::AccountClient>& client) {
  account::book_install_continuity(*client);
  auto show = [&](const char* when) {
    auto status = run(account::book_fetch_device_key(*client, account::events_current_generation(*client)));
    std::fprintf(out, "key store %s: %s\n", when,
                 json::to_text(account::api_result_to_json_key_status(status)).c_str());
    return status.has_value();
  };
  if (!show("after the sign-in")) return false;
  const account::Key32 book_key = account::crypto_random_32();
  auto wrapped = account::crypto_wrap_key(book_key.span(), account::device_wrap_public_key(*client->api.identity));
  if (!wrapped) return false;
  auto owner = client->owner.copy();
  server.book().set_device(owner.value_or(""), account::device_jwk_thumbprint(*client->api.identity), "active",
                           *wrapped);
  return show("with a key wrapped to this device");
}

bool watch_book(std::FILE* out, AccountServer& server, const std::shared_ptr<account::AccountClient>& client) {
  auto started = account::events_watch_for_owner(*client, account::book_owner_text(*client));
  if (!started || !*started) return false;
  std::mutex m;
  std::condition_variable cv;
  bool seen = false;
  asio::io_context io;
  auto seams = desktop::events_default_seams([client] { return client; },
                                             [&](std::string_view name, const json::Value& payload) {
                                               std::fprintf(out, "front-end event \"%.*s\" %s\n",
                                                            static_cast<int>(name.size()), name.data(),
                                                            json::to_text(payload).c_str());
                                               std::lock_guard lk(m);
                                               seen = true;
                                               cv.notify_all();
                                             });
  asio::co_spawn(io, desktop::events_stream_task(std::move(seams), **started), asio::detached);
  std::thread t([&io] { io.run(); });
  const bool open = server.events().wait_opened(1, std::chrono::seconds(10));
  if (open) server.events().push("event: book\ndata: {\"version\":7}\n\n");
  {
    std::unique_lock lk(m);
    cv.wait_for(lk, std::chrono::seconds(10), [&] { return seen; });
  }
  // Signing out ends the stream for good: its generation is gone.
  (void)account::client_sign_out_local(*client);
  server.events().end_all();
  t.join();
  std::fprintf(out, "event stream ended with the sign-out; running mark %s\n",
               client->event_stream.copy() ? "still set" : "cleared");
  return seen;
}

bool approve_help(std::FILE* out, AccountServer& server, const std::string& ca) {
  std::array<uint8_t, 32> nonce{}, host_key{};
  std::array<uint8_t, 64> host_secret{};
  randombytes_buf(nonce.data(), nonce.size());
  crypto_sign_keypair(host_key.data(), host_secret.data());
  account::ApiSettings settings;
  settings.ca_file = ca;
  auto st = account::assistance_receiver_proof(server.base_url(), "1.0.59", nonce, host_key, "demo-desk", "windows",
                                               settings);
  if (!st) return false;
  std::array<uint8_t, 64> signature{};
  crypto_sign_detached(signature.data(), nullptr, st->statement.data(), st->statement.size(), host_secret.data());
  auto signed_state = account::assistance_check_signed_record(std::move(*st), signature);
  if (!signed_state) return false;
  auto receiver = std::make_shared<account::ReceiverAssistance>(std::move(*signed_state));
  auto created = run(account::assistance_api_create(receiver));
  if (!created) {
    std::fprintf(out, "remote help request: %s\n", created.error().kind.c_str());
    return false;
  }
  std::fprintf(out, "remote help requested: code %s\n", receiver->held->code.c_str());
  auto claim_text = server.assistance().claim(receiver->held->id);
  auto claim = claim_text ? json::from_text<account::HeldClaim>(*claim_text) : tl::unexpected(json::Error{});
  if (!claim) return false;
  std::fprintf(out, "a helper (%s) claimed it\n", claim->helper_email.c_str());
  auto admission = run(account::assistance_approve(receiver, *claim));
  if (admission) {
    std::fprintf(out, "approved: admission signed by network key %s, checked\n",
                 hex_encode(admission->key_id).c_str());
  } else {
    std::fprintf(out, "approval: %s\n", admission.error().kind.c_str());
  }
  return admission.has_value();
}

}  // namespace

bool account_events_demo(std::FILE* out) {
  const auto dir = std::filesystem::temp_directory_path() / ("quil-account-events-demo-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string ca = (dir / "ca.pem").string();
  bool ok = false;
  {
    auto server = AccountServer::start({.ca_file = ca});
    if (!server) {
      std::fprintf(out, "account server stand-in: %s\n", server.error().c_str());
      return false;
    }
    account::ApiSettings settings;
    settings.ca_file = ca;
    auto client = account::client_create((*server)->base_url(), std::make_unique<account::MemorySecretStore>(),
                                         "1.0.59", settings);
    if (client) {
      ok = sign_up(out, *client) && book_status(out, **server, *client) && watch_book(out, **server, *client) && approve_help(out, **server, ca);
      client->reset();
    }
  }
  std::filesystem::remove_all(dir);
  return ok;
}

}  // namespace quil::account_server
