#pragma once
// The account server stand-in over HTTPS on loopback, for tests and the demo.
//
// At start it makes a fresh test CA and a leaf for 127.0.0.1 and localhost, and writes the CA out (PEM) so
// a client can trust exactly it. Every /v1 request must carry a proof of possession that passes
// `proof_check` against the server's own base URL and settable clock; an access token must be bound to
// the proof's key. Refusals are Problem bodies. It serves GET /v1/me, POST /v1/auth/refresh (rotating the
// refresh token), POST /v1/auth/logout, the password sign-in (/v1/auth/login, /login/finish, /login/verify
// over OPAQUE) and the QR sign-in (quil/account_server/qr_desk.h); every other path is a plain 404 unless a fault is set for it.
// Tokens belong to an account: "acct-1" (always there, no password) or one made through /__test/account.
//
// Tests drive it directly through the methods below, or any client through the loopback-only /__test/
// paths (docs/account.md lists them):
//   POST /__test/mint     {"jkt":"..","account"?}           -> {"access_token","refresh_token"}
//   POST /__test/fault    {"path","status","body","delay_ms","close_mid_body","no_answer","then_serve","once"}
//   POST /__test/account  {"email","password","name"?,"code"?} -> {"id"}   (password sign-in, below)
//   POST /__test/code     {"email","code"}                  the second-factor code, null for none
//   POST /__test/clear                                       drops every fault
//   GET  /__test/count?path=/v1/me                           -> {"count":n}
//   POST /__test/clock    {"offset_s":n}
//   POST /__test/lifetimes {"access_s":n,"refresh_s":n}
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <tl/expected.hpp>

namespace quil::account_server {

class EventFeed;
class AuthDesk;
class AssistanceDesk;
class BookDesk;
class LiveDesk;
class AppDesk;
class QrDesk;
class PictureDesk;

struct ServerOptions {
  std::string host = "127.0.0.1";
  uint16_t port = 0;                        // 0: any free port
  std::filesystem::path ca_file;            // where the test CA is written (PEM); empty: not written
  // Connection workers kept at all times; more start while every one holds a connection (an event
  // stream, a kept-alive connection), up to 512.
  int threads = 16;
  // The server certificate's names (OpenSSL's subjectAltName form); tests of the client's host-name
  // check give it names that are not the address it is reached at.
  std::string certificate_names = "IP:127.0.0.1,IP:::1,DNS:localhost";
};

struct Fault {
  std::optional<int> status;                // answer with this status ...
  std::string body;                         // ... and body (application/json)
  std::chrono::milliseconds delay{0};       // before answering
  bool close_mid_body = false;              // announce a body, send half of it, close
  bool no_answer = false;                   // hold the request until the server stops
  bool then_serve = false;                  // after the delay, answer as without the fault
  bool once = false;                        // dropped after it was applied to one request
};

struct MintedTokens {
  std::string access_token;
  std::string refresh_token;
};

class AccountServer {
public:
  static tl::expected<std::unique_ptr<AccountServer>, std::string> start(ServerOptions opts);
  ~AccountServer();

  uint16_t port() const;
  std::string base_url() const;  // "https://127.0.0.1:<port>"
  const std::string& ca_pem() const;

  MintedTokens mint(const std::string& jkt, const std::string& account = "acct-1");
  void set_fault(const std::string& path, Fault f);
  void clear_faults();
  uint64_t count(const std::string& path) const;
  // The id of the account with exactly this e-mail; empty when none.
  std::string account_id(const std::string& email) const;
  void set_clock_offset(int64_t seconds);
  void set_lifetimes(int64_t access_s, int64_t refresh_s);
  // The last refusal reason of a proof ("htu", "jti", ...), for tests.
  std::string last_refusal() const;
  // The desks of quil/account_server/extras.h.
  EventFeed& events();
  AuthDesk& auth();
  AssistanceDesk& assistance();
  BookDesk& book();
  LiveDesk& live();  // quil/account_server/live_desk.h
  AppDesk& app();  // quil/account_server/app_desk.h
  QrDesk& qr();    // quil/account_server/qr_desk.h
  PictureDesk& pictures();  // quil/account_server/picture_desk.h

  void stop();

  struct Impl;

private:
  explicit AccountServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace quil::account_server
