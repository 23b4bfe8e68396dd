// Sign-up and the two-factor switch-off of the stand-in's one account. Both check what the real
// service checks: the OPAQUE record and key exchange, the e-mail code, the authenticator's code or a
// backup code, and the order of the steps.
#include <algorithm>

#include "quil/account/opaque.h"
#include "quil/account_server/extras.h"
#include "quil/base/hex.h"
#include "quil/base/random.h"
#include "quil/records/account/sign_in.h"
#include "quil/records/account/sign_in_bodies.h"
#include "quil/records/account/tokens.h"
#include "route_hooks.h"

namespace quil::account_server {

namespace {

constexpr std::string_view kAccountId = "acct-1";

std::string random_digits(size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s += static_cast<char>('0' + random_below(10));
  return s;
}

std::string random_handle() {
  uint8_t b[16];
  random_bytes(b, sizeof b);
  return hex_encode(std::span<const uint8_t>(b, sizeof b));
}

std::span<const uint8_t> text_bytes(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

void reply(httplib::Response& res, const std::string& body) { res.set_content(body, "application/json"); }

}  // namespace

struct SignInDesk::Signup {
  std::string email;
  std::string code;  // sent by e-mail
  std::optional<OpaqueRecord> record;
  bool verified = false;
  bool second_factor = false;
  SecondFactor factor;
};

struct SignInDesk::Reauth {
  OpaqueServerLogin login;
  int64_t expires_s = 0;
};

SignInDesk::SignInDesk() : opaque_(OpaqueServerSetup::generate()) {}

void SignInDesk::set_password(const std::string& password) {
  std::string email;
  {
    std::lock_guard lk(m_);
    email = email_;
  }
  auto start = account::opaque_registration_start(password);
  if (!start) return;
  auto response = opaque_.registration_response(start->request, text_bytes(email));
  if (!response) return;
  auto record = account::opaque_registration_finish(std::move(start->state), password, *response);
  if (!record) return;
  auto checked = OpaqueRecord::read(*record);
  std::lock_guard lk(m_);
  if (checked) record_ = std::move(*checked);
}

SecondFactor SignInDesk::set_second_factor(bool enabled) {
  std::lock_guard lk(m_);
  factor_ = SecondFactor{};
  if (enabled) {
    factor_.enabled = true;
    factor_.code = random_digits(6);
    for (int i = 0; i < 4; ++i) factor_.backup_codes.push_back(random_digits(4) + "-" + random_digits(4));
  }
  return factor_;
}

SecondFactor SignInDesk::second_factor() const {
  std::lock_guard lk(m_);
  return factor_;
}

std::string SignInDesk::signup_code(const std::string& email) const {
  std::lock_guard lk(m_);
  std::string code;
  for (const auto& [_, s] : signups_)
    if (s->email == email) code = s->code;  // handles are random: any one of them, the latest in practice
  return code;
}

std::string SignInDesk::email() const {
  std::lock_guard lk(m_);
  return email_;
}

std::string SignInDesk::last_body(const std::string& path) const {
  std::lock_guard lk(m_);
  auto it = last_bodies_.find(path);
  return it == last_bodies_.end() ? std::string() : it->second;
}

void SignInDesk::install(RouteHooks& h) {
  // Every route: the proof (no token unless asked), the body kept for the tests, read as `T`.
  auto route = [this, h]<typename T>(std::string path, bool need_token, auto body) {
    h.svr.Post(path, [this, h, path, need_token, body](const httplib::Request& req, httplib::Response& res) {
      auto jkt = h.authorise(req, res, need_token);
      if (!jkt) return;
      {
        std::lock_guard lk(m_);
        last_bodies_[path] = req.body;
      }
      auto in = json::from_text<T>(req.body);
      if (!in) return problem(res, 400, "bad-request");
      body(*jkt, *in, res);
    });
  };

  route.template operator()<account::SignupBody>(
      "/v1/auth/signup", false, [this](const std::string&, account::SignupBody& in, httplib::Response& res) {
        if (!in.consents.terms || !in.consents.personal_data) return problem(res, 400, "consent-required");
        auto response = opaque_.registration_response(in.registration_request, text_bytes(in.email));
        if (!response) return problem(res, 400, "bad-request");
        auto s = std::make_shared<Signup>();
        s->email = in.email;
        s->code = random_digits(6);
        const std::string handle = random_handle();
        {
          std::lock_guard lk(m_);
          signups_[handle] = s;
        }
        reply(res, json::to_text(account::SignupStarted{handle, *response}));
      });

  auto pending = [this](const std::string& handle) -> std::shared_ptr<Signup> {
    std::lock_guard lk(m_);
    auto it = signups_.find(handle);
    return it == signups_.end() ? nullptr : it->second;
  };

  route.template operator()<account::PendingRecordBody>(
      "/v1/auth/signup/record", false,
      [this, pending](const std::string&, account::PendingRecordBody& in, httplib::Response& res) {
        auto s = pending(in.pending);
        if (!s) return problem(res, 400, "invalid-pending");
        auto record = OpaqueRecord::read(in.registration_record);
        if (!record) return problem(res, 400, "bad-request");
        std::lock_guard lk(m_);
        s->record = std::move(*record);
        res.status = 204;
      });

  route.template operator()<account::PendingCodeBody>(
      "/v1/auth/signup/verify", false,
      [this, pending](const std::string&, account::PendingCodeBody& in, httplib::Response& res) {
        auto s = pending(in.pending);
        if (!s) return problem(res, 400, "invalid-pending");
        std::lock_guard lk(m_);
        if (in.code != s->code) return problem(res, 400, "invalid-code");
        s->verified = true;
        // The authenticator's secret of this sign-up: the stand-in's current code stands for it.
        if (factor_.code.empty()) {
          factor_.code = random_digits(6);
          factor_.backup_codes = {random_digits(4) + "-" + random_digits(4), random_digits(4) + "-" + random_digits(4)};
        }
        reply(res, json::to_text(account::SignupVerification{
                       "JBSWY3DPEHPK3PXP", "otpauth://totp/Quilmar:" + s->email + "?secret=JBSWY3DPEHPK3PXP", true}));
      });

  route.template operator()<account::PendingCodeBody>(
      "/v1/auth/signup/totp", false,
      [this, pending](const std::string&, account::PendingCodeBody& in, httplib::Response& res) {
        auto s = pending(in.pending);
        if (!s) return problem(res, 400, "invalid-pending");
        std::lock_guard lk(m_);
        if (!s->verified) return problem(res, 400, "invalid-pending");
        if (in.code != factor_.code) return problem(res, 400, "invalid-code");
        s->second_factor = true;
        reply(res, json::to_text(account::Backup{factor_.backup_codes}));
      });

  route.template operator()<account::SignupFinishBody>(
      "/v1/auth/signup/finish", false,
      [this, h, pending](const std::string& jkt, account::SignupFinishBody& in, httplib::Response& res) {
        auto s = pending(in.pending);
        if (!s) return problem(res, 400, "invalid-pending");
        account::Me me;
        {
          std::lock_guard lk(m_);
          if (!s->record || !s->verified || (!s->second_factor && !in.skip_totp) || in.device.wrap_key.size() != 32)
            return problem(res, 400, "invalid-pending");
          signups_.erase(in.pending);
          email_ = s->email;
          record_ = std::move(s->record);
          factor_.enabled = s->second_factor;
          me = account::Me{std::string(kAccountId), email_, "New User", "NU", "unlocked", factor_.enabled,
                           factor_.enabled};
        }
        const MintedTokens t = h.mint(jkt);
        account::Tokens out;
        out.access_token = SecretBytes(t.access_token.data(), t.access_token.size());
        out.refresh_token = SecretBytes(t.refresh_token.data(), t.refresh_token.size());
        out.expires_in = static_cast<uint64_t>(h.access_life_s());
        out.me = std::move(me);
        reply(res, json::to_text(out));
      });

  route.template operator()<account::ReauthStartBody>(
      "/v1/auth/totp/disable/start", true,
      [this, h](const std::string&, account::ReauthStartBody& in, httplib::Response& res) {
        std::optional<OpaqueRecord> record;
        std::string email;
        {
          std::lock_guard lk(m_);
          record = record_;
          email = email_;
        }
        // An account without a password still gets a KE2 (from a fake record): nothing tells it apart.
        auto ke2 = opaque_.login_start(record, text_bytes(email), in.ke1);
        if (!ke2) return problem(res, 400, "bad-request");
        auto r = std::make_shared<Reauth>();
        r->login = std::move(ke2->second);
        r->expires_s = h.now_s() + 300;
        const std::string handle = random_handle();
        {
          std::lock_guard lk(m_);
          reauths_[handle] = r;
        }
        reply(res, json::to_text(account::ReauthStarted{handle, ke2->first}));
      });

  route.template operator()<account::ReauthFinishBody>(
      "/v1/auth/totp/disable/finish", true,
      [this, h](const std::string&, account::ReauthFinishBody& in, httplib::Response& res) {
        std::lock_guard lk(m_);
        auto it = reauths_.find(in.pending);
        if (it == reauths_.end() || it->second->expires_s <= h.now_s()) return problem(res, 400, "invalid-pending");
        const auto r = it->second;
        reauths_.erase(it);  // one try per exchange
        if (!OpaqueServer::login_finish(r->login, in.ke3)) return problem(res, 400, "invalid-credentials");
        if (!factor_.enabled) return problem(res, 409, "totp-not-enabled");
        if (in.code.has_value() == in.backup_code.has_value()) return problem(res, 400, "bad-request");
        if (in.code) {
          if (*in.code != factor_.code) return problem(res, 400, "invalid-code");
        } else {
          auto b = std::find(factor_.backup_codes.begin(), factor_.backup_codes.end(), *in.backup_code);
          if (b == factor_.backup_codes.end()) return problem(res, 400, "invalid-code");
          factor_.backup_codes.erase(b);
        }
        factor_ = SecondFactor{};
        res.status = 204;
      });

  h.svr.Post("/__test/password", h.control([this](const httplib::Request&, const json::Value& b, httplib::Response& res) {
    const json::Value* p = b.find("password");
    if (!p || !p->is_string()) return problem(res, 400, "bad-request");
    set_password(p->as_string());
    res.status = 204;
  }));
  auto factor_text = [](const SecondFactor& f) {
    json::Value out;
    out.set("enabled", f.enabled);
    out.set("code", f.code);
    json::Array codes(f.backup_codes.begin(), f.backup_codes.end());
    out.set("backup_codes", json::Value(std::move(codes)));
    return json::to_text(out);
  };
  h.svr.Post("/__test/totp", h.control([this, factor_text](const httplib::Request&, const json::Value& b,
                                                           httplib::Response& res) {
    const json::Value* e = b.find("enabled");
    reply(res, factor_text(set_second_factor(e && e->is_bool() && e->as_bool())));
  }));
  h.svr.Get("/__test/totp", h.control([this, factor_text](const httplib::Request&, const json::Value&,
                                                          httplib::Response& res) {
    reply(res, factor_text(second_factor()));
  }));
  h.svr.Get("/__test/signup/code", h.control([this](const httplib::Request& req, const json::Value&, httplib::Response& res) {
    json::Value out;
    out.set("code", signup_code(req.get_param_value("email")));
    reply(res, json::to_text(out));
  }));
  h.svr.Get("/__test/last-body", h.control([this](const httplib::Request& req, const json::Value&, httplib::Response& res) {
    res.set_content(last_body(req.get_param_value("path")), "application/json");
  }));
}

}  // namespace quil::account_server
