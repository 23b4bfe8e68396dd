#pragma once
// The stand-in's state shared by its route files: server.cpp (proofs, tokens, /v1/me, refresh, logout,
// the /__test/ controls) and one file per further group of routes, each adding its routes from
// `AccountServer::Impl::routes()`.
#include <sodium.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>

#include "quil/account_server/app_desk.h"
#include "quil/account_server/picture_desk.h"
#include "quil/account_server/extras.h"
#include "quil/account_server/live_desk.h"
#include "quil/account_server/opaque_server.h"
#include "quil/account_server/proof_check.h"
#include "quil/account_server/qr_desk.h"
#include "quil/account_server/server.h"
#include "quil/base/hex.h"
#include "quil/base/json.h"
#include "quil/platform/http.h"
#include "test_ca.h"

namespace quil::account_server {

// "2026-12-15T12:34:56Z": the server's notation of an instant, which clients pass on unread.
std::string utc_text(int64_t unix_s);

inline int64_t system_now_s() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

inline std::string random_token() {
  unsigned char b[24];
  randombytes_buf(b, sizeof b);
  return hex_encode(std::span<const uint8_t>(b, sizeof b));
}

// A random UUID (version 4): the ids of new accounts and sessions, as the account service gives them
// (the receiving side of remote help takes only such an id for the helper's account).
inline std::string random_uuid_text() {
  uint8_t b[16];
  randombytes_buf(b, sizeof b);
  b[6] = static_cast<uint8_t>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<uint8_t>((b[8] & 0x3f) | 0x80);
  const std::string h = hex_encode(std::span<const uint8_t>(b, sizeof b));
  return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) + "-" + h.substr(20);
}

inline void problem(httplib::Response& res, int status, std::string_view type) {
  json::Value p;
  p.set("type", std::string(type));
  res.status = status;
  res.set_content(json::to_text(p), "application/problem+json");
}

// 429 "rate-limited" with the wait in seconds, in the body ("retry_after") and the Retry-After header.
inline void rate_limited(httplib::Response& res, uint64_t wait_s) {
  json::Value p;
  p.set("type", "rate-limited");
  p.set("retry_after", wait_s);
  res.status = 429;
  res.set_header("Retry-After", std::to_string(wait_s));
  res.set_content(json::to_text(p), "application/problem+json");
}

// An account the stand-in knows. "acct-1" always exists (without a password); tests make more through
// /__test/account.
struct StandInAccount {
  std::string id;
  std::string email;
  std::string name;
  std::vector<uint8_t> opaque_record;  // empty: no password sign-in
  std::optional<std::string> code;     // the second-factor code the verify step wants, when set
};

inline StandInAccount default_account() { return {"acct-1", "user@example.test", "Test User", {}, {}}; }

inline json::Value me_value(const StandInAccount& a) {
  json::Value me;
  me.set("id", a.id);
  me.set("email", a.email);
  me.set("name", a.name);
  me.set("initials", a.name.empty() ? std::string() : a.name.substr(0, 1));
  if (a.id == "acct-1") me.set("initials", "TU");
  me.set("address_book", "unlocked");
  me.set("totp_enabled", a.code.has_value());
  // Any account with a second factor may switch it off here: the stand-in serves the switch-off route.
  me.set("can_disable_totp", a.code.has_value());
  return me;
}

struct Grant {
  std::string jkt;
  int64_t expires_s = 0;
  std::string account = "acct-1";
};

struct SignInRoutes;

struct AccountServer::Impl {
  TestCa ca;
  std::unique_ptr<httplib::SSLServer> svr;
  std::thread thread;
  int port = 0;
  std::string host;

  mutable std::mutex m;
  std::condition_variable cv;
  bool stopping = false;
  std::map<std::string, Fault> faults;
  std::map<std::string, uint64_t> counts;
  std::map<std::string, Grant> access, refresh;
  int64_t clock_offset_s = 0;
  int64_t access_life_s = 3600, refresh_life_s = 30 * 24 * 3600;
  std::string last_refusal;
  ProofReplay replay;
  std::map<std::string, StandInAccount> accounts{{"acct-1", default_account()}};
  std::shared_ptr<SignInRoutes> sign_in;  // password sign-in state (sign_in_routes.cpp)
  EventFeed events;                       // event_feed.cpp
  AuthDesk auth;                          // auth_desk.cpp
  AssistanceDesk assistance;              // assistance_desk.cpp
  AppDesk app;                            // app_desk.cpp
  BookDesk book;                          // book_desk.cpp
  LiveDesk live;                          // live_desk.cpp
  QrDesk qr;                              // qr_desk.cpp
  PictureDesk pictures;                   // picture_desk.cpp

  // The Me of an account id; an unknown id (a token minted for an account since deleted) reads as "acct-1".
  json::Value me_of_locked(const std::string& account) const {
    auto it = accounts.find(account);
    return me_value(it == accounts.end() ? default_account() : it->second);
  }

  int64_t now_s() const { return system_now_s() + clock_offset_s; }
  std::string base() const { return "https://" + host + ":" + std::to_string(port); }

  MintedTokens mint_locked(const std::string& jkt, const std::string& account = "acct-1") {
    MintedTokens t{random_token(), random_token()};
    access[t.access_token] = Grant{jkt, now_s() + access_life_s, account};
    refresh[t.refresh_token] = Grant{jkt, now_s() + refresh_life_s, account};
    return t;
  }

  // A token reply for `account`: {"access_token","refresh_token","expires_in","me"}.
  std::string tokens_reply_locked(const std::string& jkt, const std::string& account) {
    auto t = mint_locked(jkt, account);
    json::Value out;
    out.set("access_token", t.access_token);
    out.set("refresh_token", t.refresh_token);
    out.set("expires_in", access_life_s);
    out.set("me", me_of_locked(account));
    return json::to_text(out);
  }

  // The proof and, when `need_token`, the bound access token. On refusal the reply is written and none
  // is returned; on success the key's thumbprint, and the token's account in `account` when asked.
  std::optional<std::string> authorise(const httplib::Request& req, httplib::Response& res, bool need_token,
                                       std::string* account = nullptr) {
    std::optional<std::string> token;
    if (req.has_header("Authorization")) {
      const std::string a = req.get_header_value("Authorization");
      if (a == "DPoP") token = std::string();
      else if (a.starts_with("DPoP ")) token = a.substr(5);
      else {
        problem(res, 401, "unauthorized");
        return std::nullopt;
      }
    }
    if (!req.has_header("DPoP") || req.get_header_value_count("DPoP") != 1) {
      problem(res, 401, "invalid-dpop-proof");
      return std::nullopt;
    }
    const std::string url = base() + req.target;
    std::unique_lock lk(m);
    const int64_t now = now_s();
    lk.unlock();
    auto jkt = proof_check(req.get_header_value("DPoP"), {req.method, url, token, now}, replay);
    lk.lock();
    if (!jkt) {
      last_refusal = jkt.error();
      problem(res, 401, "invalid-dpop-proof");
      return std::nullopt;
    }
    if (need_token || token) {
      auto it = token ? access.find(*token) : access.end();
      if (it == access.end() || it->second.jkt != *jkt || it->second.expires_s <= now) {
        last_refusal = it == access.end() ? "token" : it->second.jkt != *jkt ? "bound key" : "expired";
        problem(res, 401, "unauthorized");
        return std::nullopt;
      }
      if (account) *account = it->second.account;
    }
    return *jkt;
  }

  httplib::Server::HandlerResponse before(const httplib::Request& req, httplib::Response& res) {
    std::unique_lock lk(m);
    ++counts[req.path];
    auto it = faults.find(req.path);
    if (it == faults.end()) return httplib::Server::HandlerResponse::Unhandled;
    Fault f = it->second;
    if (f.once) faults.erase(it);
    if (f.delay.count() > 0) cv.wait_for(lk, f.delay, [&] { return stopping; });
    if (f.then_serve) return httplib::Server::HandlerResponse::Unhandled;  // late, but the real answer
    if (f.no_answer) {
      cv.wait(lk, [&] { return stopping; });
      return httplib::Server::HandlerResponse::Handled;
    }
    lk.unlock();
    // A request answered here still has its body unread on the connection, where it would be taken
    // for the next request: such a connection is closed after the answer.
    if (req.has_header("Transfer-Encoding") ||
        (req.has_header("Content-Length") && req.get_header_value("Content-Length") != "0"))
      res.set_header("Connection", "close");
    res.status = f.status.value_or(200);
    if (f.close_mid_body) {
      auto body = std::make_shared<std::string>(f.body.empty() ? std::string(4096, 'x') : f.body);
      res.set_content_provider(body->size(), "application/json",
                               [body](size_t offset, size_t, httplib::DataSink& sink) {
                                 if (offset > 0) return false;  // break the connection mid-body
                                 sink.write(body->data(), body->size() / 2);
                                 return true;
                               });
    } else if (!f.body.empty()) {
      res.set_content(f.body, "application/json");
    }
    return httplib::Server::HandlerResponse::Handled;
  }

  // Ends every token of the proof key `jkt`: a device taken off its account is signed out.
  void sign_out(const std::string& jkt) {
    std::lock_guard lk(m);
    std::erase_if(access, [&](const auto& e) { return e.second.jkt == jkt; });
    std::erase_if(refresh, [&](const auto& e) { return e.second.jkt == jkt; });
  }

  static bool loopback(const httplib::Request& req) { return http::is_loopback_host(req.remote_addr); }

  void routes();
};

// A /__test/ control: answered only to loopback peers, with the request body parsed (empty: null).
template <typename Handler>
httplib::Server::Handler test_control(Handler handler) {
  return [handler](const httplib::Request& req, httplib::Response& res) {
    if (!AccountServer::Impl::loopback(req)) return problem(res, 403, "forbidden");
    auto body = req.body.empty() ? tl::expected<json::Value, json::Error>(json::Value()) : json::parse(req.body);
    if (!body) return problem(res, 400, "bad-request");
    handler(req, *body, res);
  };
}

// The password sign-in and the /__test/ accounts (sign_in_routes.cpp).
void sign_in_routes(AccountServer::Impl& impl);
// The OPAQUE server side of the sign-in, whose records every password step checks against.
const OpaqueServer& sign_in_opaque(const AccountServer::Impl& impl);

}  // namespace quil::account_server
