#pragma once
// The stand-in's QR sign-in: a new device starts an attempt without a session, a signed-in device of
// the account inspects and approves it, and the new device finishes it for a session of its own.
//
//   GET    /v1/auth/qr/capabilities        {"login_v1","book_binding_v1","ttl_seconds"} (no proof needed)
//   POST   /v1/auth/qr                     {"device":{"name","platform","wrap_key"},"generation"}
//                                          -> {"challenge","scan_token","expires_at"}
//   GET    /v1/auth/qr/{id}                -> {"state","expires_at"}           (the starting device only)
//   POST   /v1/auth/qr/{id}/inspect        {"scan_token","scope"} -> the preview (with an access token)
//   POST   /v1/auth/qr/{id}/confirm        {"scan_token","preview","book"} -> 204 (the inspecting device)
//   POST   /v1/auth/qr/{id}/finish         {"generation"} -> the tokens, with "qr_book" when one was given;
//                                          such a new device becomes an active device of the account,
//                                          holding the book key the approver wrapped to it
//   DELETE /v1/auth/qr/{id}                -> 204 (an attempt not yet finished is cancelled)
//
// States: pending -> inspected -> approved -> finished; cancelled by DELETE; expired once the server's
// clock (the /__test/clock offset moves it) reaches the attempt's end. The starting device's status
// shows "inspected" as "pending": only approval changes what it does.
//
// Loopback-only controls (docs/account.md lists them):
//   POST /__test/qr/capabilities {"login_v1","book_binding_v1","ttl_seconds"}   what the server offers
//   GET  /__test/qr/state?id=..  -> {"state"}                                   an attempt's state
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "quil/account_server/server.h"
#include "quil/base/json.h"

namespace quil::account_server {

class QrDesk {
public:
  struct Offer {
    bool login_v1 = true;
    bool book_binding_v1 = true;
    uint64_t ttl_seconds = 60;
  };
  void set_offer(Offer o);
  // Changes the "qr_book" member of every finish reply before it is sent (tests of the new device's
  // checks); an empty function sends it as the approver gave it.
  void set_finish_tamper(std::function<void(json::Value& qr_book)> tamper);
  // The attempt's state as the desk holds it ("pending", "inspected", "approved", "finished",
  // "cancelled", "expired"); empty for an unknown id.
  std::string state(const std::string& challenge) const;
  // The challenge of the attempt started last; empty before the first.
  std::string last_challenge() const;

  void install(AccountServer::Impl& impl);

  struct Attempt;

private:
  mutable std::mutex m_;
  Offer offer_;
  std::function<void(json::Value&)> tamper_;
  std::map<std::string, std::shared_ptr<Attempt>> attempts_;
  std::string last_;
};

}  // namespace quil::account_server
