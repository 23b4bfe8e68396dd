// Sign-up, two-factor set-up and switch-off, password reset and account deletion at the stand-in. Each
// checks what the real service checks: the OPAQUE record and key exchange, the e-mail code, the
// authenticator's code or a backup code, and the order of the steps. Each step is single use where the
// service's is.
#include <algorithm>

#include "quil/account/opaque.h"
#include "quil/base/random.h"
#include "quil/records/account/sign_in.h"
#include "quil/records/account/sign_in_bodies.h"
#include "server_impl.h"

namespace quil::account_server {

namespace {

constexpr int64_t kStepLifeS = 300;

std::string random_digits(size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s += static_cast<char>('0' + random_below(10));
  return s;
}

std::span<const uint8_t> text_bytes(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

void reply(httplib::Response& res, const std::string& body) { res.set_content(body, "application/json"); }

}  // namespace

struct AuthDesk::Signup {
  std::string email;
  std::string email_code;
  std::string totp_code;  // the authenticator's, once the e-mail code was accepted
  std::optional<OpaqueRecord> record;
  bool verified = false;
  bool second_factor = false;
  std::vector<std::string> backup;  // handed out with the authenticator; the new account's at finish
  int64_t expires_s = 0;
};

// A fresh proof of the password for one purpose ("setup", "disable", "delete").
struct AuthDesk::Reauth {
  std::string account;
  std::string jkt;
  OpaqueServerLogin login;
  int64_t expires_s = 0;
  std::string purpose = "disable";
  std::string totp_code;  // a set-up's: what the authenticator would show
};

struct AuthDesk::Reset {
  std::string email;
  std::string code;  // mailed
  bool verified = false;
  int64_t expires_s = 0;
};

std::pair<std::string, std::string> AuthDesk::signup_codes(const std::string& email) const {
  std::lock_guard lk(m_);
  std::pair<std::string, std::string> codes;
  int64_t latest = -1;
  for (const auto& [_, s] : signups_)
    if (s->email == email && s->expires_s > latest) codes = {s->email_code, s->totp_code}, latest = s->expires_s;
  return codes;
}

std::vector<std::string> AuthDesk::backup_codes(const std::string& account) {
  std::lock_guard lk(m_);
  auto& codes = backup_[account];
  if (codes.empty())
    for (int i = 0; i < 4; ++i) codes.push_back(random_digits(4) + "-" + random_digits(4));
  return codes;
}

bool AuthDesk::use_backup_code(const std::string& account, const std::string& code) {
  std::lock_guard lk(m_);
  auto& codes = backup_[account];
  auto b = std::find(codes.begin(), codes.end(), code);
  if (b == codes.end()) return false;
  codes.erase(b);
  return true;
}

std::string AuthDesk::totp_setup_code(const std::string& account) const {
  std::lock_guard lk(m_);
  std::string code;
  int64_t latest = -1;
  for (const auto& [_, r] : reauths_)
    if (r->account == account && r->purpose == "setup" && r->expires_s > latest) code = r->totp_code, latest = r->expires_s;
  return code;
}

std::string AuthDesk::reset_code(const std::string& email) const {
  std::lock_guard lk(m_);
  std::string code;
  int64_t latest = -1;
  for (const auto& [_, r] : resets_)
    if (r->email == email && r->expires_s > latest) code = r->code, latest = r->expires_s;
  return code;
}

std::string AuthDesk::last_body(const std::string& path) const {
  std::lock_guard lk(m_);
  auto it = last_bodies_.find(path);
  return it == last_bodies_.end() ? std::string() : it->second;
}

void AuthDesk::install(AccountServer::Impl& impl) {
  // Every route: the proof (and the bound token when asked), the body kept for the tests, read as T.
  auto route = [this, &impl]<typename T>(std::string path, bool need_token, auto step) {
    impl.svr->Post(path, [this, &impl, path, need_token, step](const httplib::Request& req, httplib::Response& res) {
      std::string account;
      auto jkt = impl.authorise(req, res, need_token, need_token ? &account : nullptr);
      if (!jkt) return;
      {
        std::lock_guard lk(m_);
        last_bodies_[path] = req.body;
      }
      auto in = json::from_text<T>(req.body);
      if (!in) return problem(res, 400, "bad-request");
      step(*jkt, account, *in, res);
    });
  };
  // The sign-up a pending handle names, while it lives.
  auto pending = [this, &impl](const std::string& handle) -> std::shared_ptr<Signup> {
    const int64_t now = [&] {
      std::lock_guard lk(impl.m);
      return impl.now_s();
    }();
    std::lock_guard lk(m_);
    auto it = signups_.find(handle);
    return it == signups_.end() || it->second->expires_s <= now ? nullptr : it->second;
  };

  route.template operator()<account::SignupBody>(
      "/v1/auth/signup", false,
      [this, &impl](const std::string&, const std::string&, account::SignupBody& in, httplib::Response& res) {
        if (!in.consents.terms || !in.consents.personal_data) return problem(res, 400, "consent-required");
        auto response = sign_in_opaque(impl).registration_response(in.registration_request, text_bytes(in.email));
        if (!response) return problem(res, 400, "bad-request");
        auto s = std::make_shared<Signup>();
        s->email = in.email;
        s->email_code = random_digits(6);
        const std::string handle = random_token();
        {
          std::lock_guard lk(impl.m);
          for (const auto& [_, a] : impl.accounts)
            if (a.email == in.email) return problem(res, 409, "email-taken");
          s->expires_s = impl.now_s() + kStepLifeS;
        }
        {
          std::lock_guard lk(m_);
          signups_[handle] = s;
        }
        reply(res, json::to_text(account::SignupStarted{handle, *response}));
      });

  route.template operator()<account::PendingRecordBody>(
      "/v1/auth/signup/record", false,
      [this, pending](const std::string&, const std::string&, account::PendingRecordBody& in, httplib::Response& res) {
        auto s = pending(in.pending);
        if (!s) return problem(res, 400, "invalid-pending");
        auto record = OpaqueRecord::read(in.registration_record);
        if (!record) return problem(res, 400, "bad-request");
        std::lock_guard lk(m_);
        s->record = std::move(*record);
        res.status = 204;
      });

  // The e-mail code "sent again": the same code, read through /__test/signup/code.
  route.template operator()<account::PendingBody>(
      "/v1/auth/signup/resend", false,
      [pending](const std::string&, const std::string&, account::PendingBody& in, httplib::Response& res) {
        if (!pending(in.pending)) return problem(res, 400, "invalid-pending");
        res.status = 204;
      });

  route.template operator()<account::PendingCodeBody>(
      "/v1/auth/signup/verify", false,
      [this, pending](const std::string&, const std::string&, account::PendingCodeBody& in, httplib::Response& res) {
        auto s = pending(in.pending);
        if (!s) return problem(res, 400, "invalid-pending");
        std::lock_guard lk(m_);
        if (in.code != s->email_code) return problem(res, 400, "invalid-code");
        s->verified = true;
        // The secret below stands for the authenticator; the code it would show is the stand-in's.
        if (s->totp_code.empty()) s->totp_code = random_digits(6);
        const std::string secret = "JBSWY3DPEHPK3PXP";
        reply(res, json::to_text(account::SignupVerification{
                       secret, "otpauth://totp/Quilmar:" + s->email + "?secret=" + secret, true}));
      });

  route.template operator()<account::PendingCodeBody>(
      "/v1/auth/signup/totp", false,
      [this, pending](const std::string&, const std::string&, account::PendingCodeBody& in, httplib::Response& res) {
        auto s = pending(in.pending);
        if (!s) return problem(res, 400, "invalid-pending");
        std::lock_guard lk(m_);
        if (!s->verified) return problem(res, 400, "invalid-pending");
        if (in.code != s->totp_code) return problem(res, 400, "invalid-code");
        s->second_factor = true;
        s->backup = {random_digits(4) + "-" + random_digits(4)};
        reply(res, json::to_text(account::Backup{s->backup}));
      });

  route.template operator()<account::SignupFinishBody>(
      "/v1/auth/signup/finish", false,
      [this, &impl, pending](const std::string& jkt, const std::string&, account::SignupFinishBody& in,
                             httplib::Response& res) {
        auto s = pending(in.pending);
        if (!s) return problem(res, 400, "invalid-pending");
        std::string id;
        StandInAccount a;
        {
          std::lock_guard lk(m_);
          if (!s->record || !s->verified || (!s->second_factor && !in.skip_totp) || in.device.wrap_key.size() != 32)
            return problem(res, 400, "invalid-pending");
          signups_.erase(in.pending);  // single use
          id = random_uuid_text();
          a = StandInAccount{id, s->email, "", s->record->bytes(),
                             s->second_factor ? std::optional<std::string>(s->totp_code) : std::nullopt};
        }
        std::lock_guard lk(impl.m);
        while (impl.accounts.count(id)) id = random_uuid_text();
        a.id = id;
        impl.accounts[id] = std::move(a);
        impl.book.describe_signing_in(jkt, in.device.name, in.device.platform, in.device.wrap_key);
        impl.book.join(id, jkt);  // the new account's first device
        if (s->second_factor) {
          std::lock_guard lk2(m_);
          backup_[id] = s->backup;  // the codes shown at sign-up sign in
        }
        reply(res, impl.tokens_reply_locked(jkt, id));
      });

  // A fresh password proof for `purpose`: the KE2 of a login exchange kept under a new handle. An
  // account without a password gets a KE2 all the same (from a fake record).
  auto reauth_start = [this, &impl](const std::string& jkt, const std::string& account,
                                    const std::vector<uint8_t>& ke1, std::string purpose,
                                    httplib::Response& res) -> std::optional<std::pair<std::string, std::vector<uint8_t>>> {
    std::optional<OpaqueRecord> record;
    std::string email;
    int64_t now = 0;
    {
      std::lock_guard lk(impl.m);
      auto it = impl.accounts.find(account);
      if (it == impl.accounts.end()) return problem(res, 401, "unauthorized"), std::nullopt;
      if (purpose == "setup" && it->second.code) return problem(res, 409, "conflict"), std::nullopt;
      if (!it->second.opaque_record.empty()) record = OpaqueRecord::read(it->second.opaque_record).value();
      email = it->second.email;
      now = impl.now_s();
    }
    auto ke2 = sign_in_opaque(impl).login_start(record, text_bytes(email), ke1);
    if (!ke2) return problem(res, 400, "bad-request"), std::nullopt;
    auto r = std::make_shared<Reauth>(Reauth{account, jkt, std::move(ke2->second), now + kStepLifeS, purpose,
                                             purpose == "setup" ? random_digits(6) : std::string()});
    const std::string handle = random_token();
    std::lock_guard lk(m_);
    reauths_[handle] = r;
    return std::make_pair(handle, std::move(ke2->first));
  };
  // Takes the exchange a handle names, for this account, session key and purpose, while it lives.
  auto reauth_take = [this, &impl](const std::string& handle, const std::string& jkt, const std::string& account,
                                   std::string_view purpose, bool keep) -> std::shared_ptr<Reauth> {
    std::shared_ptr<Reauth> r;
    {
      std::lock_guard lk(m_);
      auto it = reauths_.find(handle);
      if (it == reauths_.end() || it->second->purpose != purpose) return nullptr;
      r = it->second;
      if (!keep) reauths_.erase(it);
    }
    std::lock_guard lk(impl.m);
    if (r->account != account || r->jkt != jkt || r->expires_s <= impl.now_s()) return nullptr;
    return r;
  };

  route.template operator()<account::ReauthStartBody>(
      "/v1/auth/totp/disable/start", true,
      [reauth_start](const std::string& jkt, const std::string& account, account::ReauthStartBody& in,
                     httplib::Response& res) {
        if (auto started = reauth_start(jkt, account, in.ke1, "disable", res))
          reply(res, json::to_text(account::ReauthStarted{started->first, started->second}));
      });

  route.template operator()<account::ReauthStartBody>(
      "/v1/auth/totp/setup", true,
      [reauth_start](const std::string& jkt, const std::string& account, account::ReauthStartBody& in,
                     httplib::Response& res) {
        auto started = reauth_start(jkt, account, in.ke1, "setup", res);
        if (!started) return;
        const std::string secret = "JBSWY3DPEHPK3PXP";
        reply(res, json::to_text(account::TotpStarted{started->first, secret,
                                                      "otpauth://totp/Quilmar:" + account + "?secret=" + secret,
                                                      started->second}));
      });

  // The set-up's confirmation: the KE3 proves the password, the code the authenticator. An empty KE3
  // and code report a failed proof and end the set-up; a wrong code leaves it for another try.
  route.template operator()<account::MfaConfirmBody>(
      "/v1/auth/totp/confirm", true,
      [this, &impl, reauth_take](const std::string& jkt, const std::string& account, account::MfaConfirmBody& in,
                                 httplib::Response& res) {
        auto r = reauth_take(in.pending, jkt, account, "setup", true);
        if (!r) return problem(res, 400, "invalid-pending");
        auto drop = [&] {
          std::lock_guard lk(m_);
          reauths_.erase(in.pending);
        };
        if (in.ke3.empty() || !OpaqueServer::login_finish(r->login, in.ke3)) {
          drop();
          return problem(res, 400, "invalid-credentials");
        }
        if (in.code != r->totp_code) return problem(res, 400, "invalid-code");
        drop();
        {
          std::lock_guard lk(impl.m);
          auto a = impl.accounts.find(account);
          if (a == impl.accounts.end()) return problem(res, 401, "unauthorized");
          a->second.code = r->totp_code;
        }
        {
          std::lock_guard lk(m_);
          backup_.erase(account);  // a new set of backup codes
        }
        reply(res, json::to_text(account::Backup{backup_codes(account)}));
      });

  route.template operator()<account::ReauthStartBody>(
      "/v1/account/delete", true,
      [reauth_start](const std::string& jkt, const std::string& account, account::ReauthStartBody& in,
                     httplib::Response& res) {
        if (auto started = reauth_start(jkt, account, in.ke1, "delete", res))
          reply(res, json::to_text(account::ReauthStarted{started->first, started->second}));
      });

  // The deletion: the password proof, then the second factor when the account has one.
  route.template operator()<account::ReauthFinishBody>(
      "/v1/account/delete/finish", true,
      [this, &impl, reauth_take](const std::string& jkt, const std::string& account, account::ReauthFinishBody& in,
                                 httplib::Response& res) {
        auto r = reauth_take(in.pending, jkt, account, "delete", false);
        if (!r) return problem(res, 400, "invalid-pending");
        if (!OpaqueServer::login_finish(r->login, in.ke3)) return problem(res, 400, "invalid-credentials");
        if (in.code.has_value() == in.backup_code.has_value()) return problem(res, 400, "bad-request");
        std::optional<std::string> wanted;
        {
          std::lock_guard lk(impl.m);
          auto a = impl.accounts.find(account);
          if (a == impl.accounts.end()) return problem(res, 401, "unauthorized");
          wanted = a->second.code;
        }
        if (wanted && (in.backup_code ? !use_backup_code(account, *in.backup_code) : *in.code != *wanted))
          return problem(res, 400, "invalid-code");
        {
          std::lock_guard lk(impl.m);
          impl.accounts.erase(account);
        }
        std::lock_guard lk(m_);
        backup_.erase(account);
        res.status = 204;
      });

  // A forgotten password: a mailed code (read through reset_code), then a new OPAQUE record. The start
  // answers alike for an address with no account, so it tells nobody who has one.
  route.template operator()<account::ResetStartBody>(
      "/v1/auth/password/reset", false,
      [this, &impl](const std::string&, const std::string&, account::ResetStartBody& in, httplib::Response& res) {
        auto r = std::make_shared<Reset>();
        r->email = in.email;
        r->code = random_digits(6);
        {
          std::lock_guard lk(impl.m);
          r->expires_s = impl.now_s() + kStepLifeS;
        }
        const std::string handle = random_token();
        {
          std::lock_guard lk(m_);
          resets_[handle] = r;
        }
        reply(res, json::to_text(account::ResetStarted{handle}));
      });

  auto reset_of = [this, &impl](const std::string& handle) -> std::shared_ptr<Reset> {
    const int64_t now = [&] {
      std::lock_guard lk(impl.m);
      return impl.now_s();
    }();
    std::lock_guard lk(m_);
    auto it = resets_.find(handle);
    return it == resets_.end() || it->second->expires_s <= now ? nullptr : it->second;
  };

  route.template operator()<account::ResetVerifyBody>(
      "/v1/auth/password/reset/verify", false,
      [this, &impl, reset_of](const std::string&, const std::string&, account::ResetVerifyBody& in,
                              httplib::Response& res) {
        auto r = reset_of(in.pending);
        if (!r) return problem(res, 400, "invalid-pending");
        {
          std::lock_guard lk(m_);
          if (in.code != r->code) return problem(res, 400, "invalid-code");
        }
        {
          std::lock_guard lk(impl.m);
          bool known = false;
          for (const auto& [_, a] : impl.accounts) known = known || a.email == r->email;
          if (!known) return problem(res, 400, "invalid-code");
        }
        auto response = sign_in_opaque(impl).registration_response(in.registration_request, text_bytes(r->email));
        if (!response) return problem(res, 400, "bad-request");
        {
          std::lock_guard lk(m_);
          r->verified = true;
        }
        reply(res, json::to_text(account::Verified{*response}));
      });

  route.template operator()<account::PendingRecordBody>(
      "/v1/auth/password/reset/finish", false,
      [this, &impl, reset_of](const std::string&, const std::string&, account::PendingRecordBody& in,
                              httplib::Response& res) {
        auto r = reset_of(in.pending);
        if (!r || !r->verified) return problem(res, 400, "invalid-pending");
        auto record = OpaqueRecord::read(in.registration_record);
        if (!record) return problem(res, 400, "bad-request");
        {
          std::lock_guard lk(m_);
          resets_.erase(in.pending);  // single use
        }
        std::lock_guard lk(impl.m);
        for (auto& [_, a] : impl.accounts)
          if (a.email == r->email) a.opaque_record = record->bytes();
        res.status = 204;
      });

  route.template operator()<account::ReauthFinishBody>(
      "/v1/auth/totp/disable/finish", true,
      [this, &impl, reauth_take](const std::string& jkt, const std::string& account, account::ReauthFinishBody& in,
                                 httplib::Response& res) {
        std::shared_ptr<Reauth> r = reauth_take(in.pending, jkt, account, "disable", false);  // one try
        if (!r) return problem(res, 400, "invalid-pending");
        std::lock_guard lk(impl.m);
        if (!OpaqueServer::login_finish(r->login, in.ke3)) return problem(res, 400, "invalid-credentials");
        auto a = impl.accounts.find(account);
        if (a == impl.accounts.end() || !a->second.code) return problem(res, 409, "totp-not-enabled");
        if (in.code.has_value() == in.backup_code.has_value()) return problem(res, 400, "bad-request");
        std::lock_guard lk2(m_);
        auto& backups = backup_[account];
        if (in.code && *in.code != *a->second.code) return problem(res, 400, "invalid-code");
        if (in.backup_code) {
          auto b = std::find(backups.begin(), backups.end(), *in.backup_code);
          if (b == backups.end()) return problem(res, 400, "invalid-code");
          backups.erase(b);
        }
        a->second.code.reset();
        backups.clear();
        res.status = 204;
      });

  impl.svr->Post("/__test/signup/code", test_control([this](const httplib::Request&, const json::Value& b,
                                                            httplib::Response& res) {
    const json::Value* email = b.find("email");
    if (!email || !email->is_string()) return problem(res, 400, "bad-request");
    const auto [email_code, totp] = signup_codes(email->as_string());
    json::Value out;
    out.set("code", email_code);
    out.set("totp", totp);
    reply(res, json::to_text(out));
  }));
  impl.svr->Get("/__test/backup-codes", test_control([this](const httplib::Request& req, const json::Value&,
                                                            httplib::Response& res) {
    const auto codes = backup_codes(req.get_param_value("account"));
    json::Value out;
    out.set("backup_codes", json::Value(json::Array(codes.begin(), codes.end())));
    reply(res, json::to_text(out));
  }));
  impl.svr->Get("/__test/last-body", test_control([this](const httplib::Request& req, const json::Value&,
                                                         httplib::Response& res) {
    reply(res, last_body(req.get_param_value("path")));
  }));
}

}  // namespace quil::account_server
