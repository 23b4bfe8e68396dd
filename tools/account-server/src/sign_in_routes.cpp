// The stand-in's password sign-in over its OPAQUE server side, the accounts tests make through
// /__test/.
//
//   POST /v1/auth/login          {"email","ke1"}                -> {"login","ke2"}
//   POST /v1/auth/login/finish   {"login","ke3"}                -> {"challenge","totpRequired"}
//   POST /v1/auth/login/verify   {"challenge","code"?,"backup_code"?,"device"} -> Tokens
//   POST /__test/account         {"email","password","name"?,"code"?} -> {"id"}
//   POST /__test/code            {"email","code"}   (code null: no second factor)
//
// Each step needs a valid proof; the tokens of the verify step are bound to the proof's key. A login
// for an unknown email goes through the OPAQUE steps like any other and fails at the finish, so the
// first step does not tell who has an account. Steps are single use and live 5 minutes.
#include "quil/account/opaque.h"
#include "quil/account_server/opaque_server.h"
#include "quil/base/base64.h"
#include "quil/base/secure.h"
#include "quil/records/account/sign_in.h"
#include "quil/records/account/sign_in_bodies.h"
#include "server_impl.h"

namespace quil::account_server {

namespace {

constexpr int64_t kStepLifeS = 300;

struct Login {
  std::optional<std::string> account;  // none: the email is unknown
  OpaqueServerLogin opaque;
  std::string jkt;
  int64_t expires_s = 0;
};

struct Challenge {
  std::string account;
  std::string jkt;
  int64_t expires_s = 0;
};

}  // namespace

struct SignInRoutes {
  OpaqueServer opaque{OpaqueServerSetup::generate()};
  std::map<std::string, Login> logins;
  std::map<std::string, Challenge> challenges;
};

namespace {

std::vector<uint8_t> email_id(const std::string& email) { return {email.begin(), email.end()}; }

const StandInAccount* by_email(const AccountServer::Impl& impl, const std::string& email) {
  for (const auto& [id, a] : impl.accounts)
    if (a.email == email) return &a;
  return nullptr;
}

template <typename T>
std::optional<T> body_of(const httplib::Request& req, httplib::Response& res) {
  auto b = json::from_text<T>(req.body);
  if (!b) {
    problem(res, 400, "bad-request");
    return std::nullopt;
  }
  return std::move(*b);
}

void login_routes(AccountServer::Impl& impl) {
  auto* state = impl.sign_in.get();
  impl.svr->Post("/v1/auth/login", [&impl, state](const httplib::Request& req, httplib::Response& res) {
    auto jkt = impl.authorise(req, res, false);
    if (!jkt) return;
    auto body = body_of<account::LoginStartBody>(req, res);
    if (!body) return;
    std::lock_guard lk(impl.m);
    const StandInAccount* a = by_email(impl, body->email);
    std::optional<OpaqueRecord> record;
    if (a && !a->opaque_record.empty()) record = OpaqueRecord::read(a->opaque_record).value();
    auto ke2 = state->opaque.login_start(record, email_id(body->email), body->ke1);
    if (!ke2) return problem(res, 400, "bad-request");
    const std::string id = random_token();
    state->logins[id] = Login{record ? std::optional<std::string>(a->id) : std::nullopt, std::move(ke2->second), *jkt,
                              impl.now_s() + kStepLifeS};
    json::Value out;
    out.set("login", id);
    out.set("ke2", base64_encode(ke2->first));
    res.set_content(json::to_text(out), "application/json");
  });

  impl.svr->Post("/v1/auth/login/finish", [&impl, state](const httplib::Request& req, httplib::Response& res) {
    auto jkt = impl.authorise(req, res, false);
    if (!jkt) return;
    auto body = body_of<account::LoginFinishBody>(req, res);
    if (!body) return;
    std::lock_guard lk(impl.m);
    auto it = state->logins.find(body->login);
    if (it == state->logins.end()) return problem(res, 401, "invalid-credentials");
    Login login = std::move(it->second);
    state->logins.erase(it);  // one try per step
    if (login.jkt != *jkt || login.expires_s <= impl.now_s() || !login.account ||
        !OpaqueServer::login_finish(login.opaque, body->ke3))
      return problem(res, 401, "invalid-credentials");
    const std::string challenge = random_token();
    const bool code = impl.accounts[*login.account].code.has_value();
    state->challenges[challenge] = Challenge{*login.account, *jkt, impl.now_s() + kStepLifeS};
    res.set_content(json::to_text(account::SignIn{challenge, code}), "application/json");
  });

  impl.svr->Post("/v1/auth/login/verify", [&impl, state](const httplib::Request& req, httplib::Response& res) {
    auto jkt = impl.authorise(req, res, false);
    if (!jkt) return;
    auto body = body_of<account::LoginVerifyBody>(req, res);
    if (!body) return;
    std::lock_guard lk(impl.m);
    auto it = state->challenges.find(body->challenge);
    if (it == state->challenges.end() || it->second.jkt != *jkt || it->second.expires_s <= impl.now_s())
      return problem(res, 401, "unauthorized");
    const auto& wanted = impl.accounts[it->second.account].code;
    // With a second factor: the authenticator's code, or one of the account's backup codes (used up);
    // a refused code leaves the challenge for a retry.
    if (wanted && body->backup_code) {
      if (body->code || !impl.auth.use_backup_code(it->second.account, *body->backup_code))
        return problem(res, 400, "invalid-code");
    } else if (wanted && body->code != wanted) {
      return problem(res, 400, "invalid-code");
    }
    const std::string account = it->second.account;
    state->challenges.erase(it);
    impl.book.describe_signing_in(*jkt, body->device.name, body->device.platform, body->device.wrap_key, req.remote_addr);
    // Listed from its sign-in on: pending until an active device lets it in, unless it is the first.
    if (impl.book.join(account, *jkt)) impl.events.push("event: devices\n\n");
    res.set_content(impl.tokens_reply_locked(*jkt, account), "application/json");
  });
}

void control_routes(AccountServer::Impl& impl) {
  auto* state = impl.sign_in.get();
  auto control = [](auto handler) {
    return [handler](const httplib::Request& req, httplib::Response& res) {
      if (!AccountServer::Impl::loopback(req)) return problem(res, 403, "forbidden");
      auto body = json::parse(req.body);
      if (!body) return problem(res, 400, "bad-request");
      handler(*body, res);
    };
  };
  auto text = [](const json::Value& b, std::string_view k) -> std::optional<std::string> {
    const json::Value* v = b.find(k);
    if (!v || !v->is_string()) return std::nullopt;
    return v->as_string();
  };
  // The account's password comes in this request. Its body is read into wiping memory rather than
  // into the request, which the server frees unwiped only after the answer went out: on a busy
  // machine that is when the test that made the account already watches the heap for the password.
  auto secret_control = [](auto handler) {
    return [handler](const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& read) {
      SecretBytes got;
      read([&got](const char* data, size_t n) {
        got.append(data, n);
        return true;
      });
      if (!AccountServer::Impl::loopback(req)) return problem(res, 403, "forbidden");
      auto body = json::parse(got.view());
      if (!body) return problem(res, 400, "bad-request");
      handler(*body, res);
      json::wipe_strings(*body);
    };
  };
  impl.svr->Post("/__test/account", secret_control([&impl, state, text](const json::Value& b, httplib::Response& res) {
    auto email = text(b, "email");
    const json::Value* given = b.find("password");  // looked at in place: a copy would go back unwiped
    if (!email || !given || !given->is_string() || email->empty()) return problem(res, 400, "bad-request");
    const std::string& password = given->as_string();
    // The registration runs here as a client would run it, so the login below meets a real record.
    auto start = account::opaque_registration_start(password);
    if (!start) return problem(res, 500, "internal");
    auto response = state->opaque.registration_response(start->request, email_id(*email));
    if (!response) return problem(res, 500, "internal");
    auto record = account::opaque_registration_finish(std::move(start->state), password, *response);
    if (!record) return problem(res, 500, "internal");
    std::lock_guard lk(impl.m);
    if (by_email(impl, *email)) return problem(res, 409, "conflict");
    std::string id = random_uuid_text();
    while (impl.accounts.count(id)) id = random_uuid_text();
    StandInAccount a{std::move(id), *email, text(b, "name").value_or(""),
                     std::move(*record), text(b, "code")};
    json::Value out;
    out.set("id", a.id);
    impl.accounts[a.id] = std::move(a);
    res.set_content(json::to_text(out), "application/json");
  }));
  impl.svr->Post("/__test/code", control([&impl, text](const json::Value& b, httplib::Response& res) {
    auto email = text(b, "email");
    std::lock_guard lk(impl.m);
    const StandInAccount* a = email ? by_email(impl, *email) : nullptr;
    if (!a) return problem(res, 404, "not-found");
    impl.accounts[a->id].code = text(b, "code");
    res.status = 204;
  }));
}

}  // namespace

void sign_in_routes(AccountServer::Impl& impl) {
  impl.sign_in = std::make_shared<SignInRoutes>();
  login_routes(impl);
  control_routes(impl);
}

const OpaqueServer& sign_in_opaque(const AccountServer::Impl& impl) { return impl.sign_in->opaque; }

}  // namespace quil::account_server
