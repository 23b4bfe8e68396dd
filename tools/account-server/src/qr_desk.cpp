// The QR sign-in at the stand-in: the attempt's state machine between the new device, which started it
// without a session, and the signed-in device that approves it.
#include "quil/account_server/qr_desk.h"

#include <ctime>

#include "quil/account/assistance.h"
#include "quil/account/assistance_receiver.h"
#include "quil/account/crypto.h"
#include "quil/base/base64.h"
#include "quil/base/random.h"
#include "server_impl.h"

namespace quil::account_server {

namespace {

std::string text_at(const json::Value& b, std::string_view key) {
  const json::Value* v = b.find(key);
  return v && v->is_string() ? v->as_string() : std::string();
}

std::string new_challenge() {
  std::array<uint8_t, 16> b;
  random_bytes(b.data(), b.size());
  return account::assistance_uuid_v4(b);
}

std::string hash_hex(std::string_view s) {
  return account::crypto_sha256(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
}

}  // namespace

struct QrDesk::Attempt {
  std::string challenge;
  std::string scan_token;
  std::string generation;
  std::string target_jkt;
  std::string target_name, target_platform;
  std::vector<uint8_t> target_wrap_key;
  int64_t expires_s = 0;
  std::string expires_at;
  std::string state = "pending";
  // Set by the inspection.
  std::string account, approver_jkt, scope, preview;
  // Set by the confirmation: the approver's proof, as it sent it (null: none).
  json::Value book;

  std::string state_at(int64_t now) const {
    const bool open = state == "pending" || state == "inspected" || state == "approved";
    return open && now >= expires_s ? "expired" : state;
  }
};

void QrDesk::set_offer(Offer o) {
  std::lock_guard lk(m_);
  offer_ = o;
}

void QrDesk::set_finish_tamper(std::function<void(json::Value&)> tamper) {
  std::lock_guard lk(m_);
  tamper_ = std::move(tamper);
}

std::string QrDesk::state(const std::string& challenge) const {
  std::lock_guard lk(m_);
  auto it = attempts_.find(challenge);
  return it == attempts_.end() ? std::string() : it->second->state;
}

std::string QrDesk::last_challenge() const {
  std::lock_guard lk(m_);
  return last_;
}

void QrDesk::install(AccountServer::Impl& impl) {
  // The server's time, read before the desk's own lock (the server's lock is never taken inside it).
  auto now_of = [&impl] {
    std::lock_guard lk(impl.m);
    return impl.now_s();
  };
  // The attempt named in the path, for `jkt` when the starting device must be the caller.
  auto find = [this](const httplib::Request& req, httplib::Response& res) -> std::shared_ptr<Attempt> {
    auto it = attempts_.find(req.matches[1]);
    if (it == attempts_.end()) {
      problem(res, 404, "not-found");
      return nullptr;
    }
    return it->second;
  };

  // Asked before anyone is signed in, by a client that sends no proof.
  impl.svr->Get("/v1/auth/qr/capabilities", [this](const httplib::Request&, httplib::Response& res) {
    std::lock_guard lk(m_);
    json::Value v = json::Object{};
    v.set("login_v1", offer_.login_v1);
    v.set("book_binding_v1", offer_.book_binding_v1);
    v.set("ttl_seconds", offer_.ttl_seconds);
    res.set_content(json::to_text(v), "application/json");
  });

  impl.svr->Post("/v1/auth/qr", [this, &impl, now_of](const httplib::Request& req, httplib::Response& res) {
    auto jkt = impl.authorise(req, res, false);
    if (!jkt) return;
    auto body = json::parse(req.body);
    const json::Value* device = body ? body->find("device") : nullptr;
    if (!device || !device->is_object()) return problem(res, 400, "bad-request");
    auto a = std::make_shared<Attempt>();
    a->generation = text_at(*body, "generation");
    a->target_name = text_at(*device, "name");
    a->target_platform = text_at(*device, "platform");
    auto wrap = base64_decode(text_at(*device, "wrap_key"));
    if (a->generation.size() < 24 || a->generation.size() > 128 || !wrap || wrap->size() != 32)
      return problem(res, 400, "bad-request");
    a->target_wrap_key = std::move(*wrap);
    a->target_jkt = *jkt;
    impl.book.describe_signing_in(*jkt, a->target_name, a->target_platform, a->target_wrap_key, req.remote_addr);
    a->challenge = new_challenge();
    a->scan_token = random_token();
    std::lock_guard lk(m_);
    if (!offer_.login_v1) return problem(res, 404, "unsupported");
    a->expires_s = now_of() + static_cast<int64_t>(offer_.ttl_seconds);
    a->expires_at = utc_text(a->expires_s);
    attempts_[a->challenge] = a;
    last_ = a->challenge;
    json::Value v = json::Object{};
    v.set("challenge", a->challenge);
    v.set("scan_token", a->scan_token);
    v.set("expires_at", a->expires_at);
    res.set_content(json::to_text(v), "application/json");
  });

  impl.svr->Get(R"(/v1/auth/qr/([0-9A-Za-z-]+))", [this, &impl, now_of, find](const httplib::Request& req,
                                                                              httplib::Response& res) {
    auto jkt = impl.authorise(req, res, false);
    if (!jkt) return;
    const int64_t now = now_of();
    std::lock_guard lk(m_);
    auto a = find(req, res);
    if (!a) return;
    if (a->target_jkt != *jkt) return problem(res, 404, "not-found");
    std::string state = a->state_at(now);
    if (state == "inspected") state = "pending";
    json::Value v = json::Object{};
    v.set("state", state);
    v.set("expires_at", a->expires_at);
    res.set_content(json::to_text(v), "application/json");
  });

  // The approving device's steps: its token's account and e-mail, the body, then under the desk's
  // lock the attempt, the scan token the device read from the code, and a state still open.
  struct Approver {
    std::string account, jkt, email;
    bool holds_key = false;  // listed as active with the book key: may hand the book on
  };
  using ApproverStep =
      std::function<void(Attempt&, const std::string& state, const Approver&, const json::Value&, httplib::Response&)>;
  auto approver_route = [this, &impl, now_of, find](ApproverStep step) {
    return [this, &impl, now_of, find, step](const httplib::Request& req, httplib::Response& res) {
      Approver who;
      auto jkt = impl.authorise(req, res, true, &who.account);
      if (!jkt) return;
      who.jkt = *jkt;
      who.holds_key = impl.book.may_hand_on(who.account, who.jkt);
      auto body = json::parse(req.body);
      if (!body || !body->is_object()) return problem(res, 400, "bad-request");
      {
        std::lock_guard lk(impl.m);
        who.email = text_at(impl.me_of_locked(who.account), "email");
      }
      const int64_t now = now_of();
      std::lock_guard lk(m_);
      auto a = find(req, res);
      if (!a) return;
      if (text_at(*body, "scan_token") != a->scan_token) return problem(res, 403, "forbidden");
      const std::string state = a->state_at(now);
      if (state == "expired" || state == "cancelled") return problem(res, 410, "expired");
      step(*a, state, who, *body, res);
    };
  };

  impl.svr->Post(R"(/v1/auth/qr/([^/]+)/inspect)", approver_route([this](Attempt& a, const std::string& state,
                                                                        const Approver& who, const json::Value& body,
                                                                        httplib::Response& res) {
    const std::string scope = text_at(body, "scope");
    if (state != "pending" && state != "inspected") return problem(res, 409, "conflict");
    if (scope != "account-v1" && !(scope == "account-book-v1" && offer_.book_binding_v1))
      return problem(res, 400, "bad-request");
    a.account = who.account;
    a.approver_jkt = who.jkt;
    a.scope = scope;
    a.preview = random_token();
    a.state = "inspected";
    json::Value v = json::Object{};
    v.set("preview", a.preview);
    v.set("target_name", a.target_name);
    v.set("target_platform", a.target_platform);
    v.set("account_id", who.account);
    v.set("account_email", who.email);
    v.set("expires_at", a.expires_at);
    v.set("scope", scope);
    v.set("generation", a.generation);
    v.set("target_wrap_key", base64_encode(a.target_wrap_key));
    v.set("target_jkt", a.target_jkt);
    v.set("approver_session", "session-" + who.jkt.substr(0, 16));
    v.set("approver_device", "device-" + who.jkt.substr(0, 16));
    v.set("approver_jkt", who.jkt);
    v.set("scan_hash", hash_hex(a.scan_token));
    v.set("owner", "server-owner");
    res.set_content(json::to_text(v), "application/json");
  }));

  impl.svr->Post(R"(/v1/auth/qr/([^/]+)/confirm)", approver_route([](Attempt& a, const std::string& state,
                                                                      const Approver& who, const json::Value& body,
                                                                      httplib::Response& res) {
    if (a.approver_jkt != who.jkt || a.account != who.account) return problem(res, 403, "forbidden");
    if (state != "inspected" || text_at(body, "preview") != a.preview) return problem(res, 409, "conflict");
    const json::Value* book = body.find("book");
    const bool wants_book = a.scope == "account-book-v1";
    if (wants_book != (book && book->is_object())) return problem(res, 400, "bad-request");
    if (wants_book && !who.holds_key) return problem(res, 403, "device-pending");
    a.book = book ? *book : json::Value();
    a.state = "approved";
    res.status = 204;
  }));

  // The finish under the server's lock and then the desk's (the tokens are minted under the first).
  // With the address book handed over, `device` is set to the account and the key the approver
  // wrapped to the new device: from now on it is one of the account's devices.
  using NewDevice = std::optional<std::pair<std::string, std::vector<uint8_t>>>;
  auto finish_locked = [this, &impl, find](const httplib::Request& req, httplib::Response& res, const std::string& jkt,
                                           const json::Value& body, NewDevice& device) {
    std::lock_guard server_lock(impl.m);
    const int64_t now = impl.now_s();
    std::lock_guard lk(m_);
    auto a = find(req, res);
    if (!a) return;
    if (a->target_jkt != jkt || text_at(body, "generation") != a->generation) return problem(res, 403, "forbidden");
    const std::string state = a->state_at(now);
    if (state == "expired" || state == "cancelled") return problem(res, 410, "expired");
    if (state != "approved") return problem(res, 409, "conflict");
    a->state = "finished";
    auto tokens = json::parse(impl.tokens_reply_locked(jkt, a->account));
    if (!tokens) return problem(res, 500, "internal");
    if (a->book.is_object()) {
      if (auto wrapped = base64_decode(text_at(a->book, "wrapped_key"))) device.emplace(a->account, std::move(*wrapped));
      json::Value book = a->book;
      if (tamper_) tamper_(book);
      tokens->set("qr_book", std::move(book));
    }
    res.set_content(json::to_text(*tokens), "application/json");
  };
  impl.svr->Post(R"(/v1/auth/qr/([^/]+)/finish)", [&impl, finish_locked](const httplib::Request& req,
                                                                         httplib::Response& res) {
    auto jkt = impl.authorise(req, res, false);
    if (!jkt) return;
    auto body = json::parse(req.body);
    if (!body || !body->is_object()) return problem(res, 400, "bad-request");
    NewDevice device;
    finish_locked(req, res, *jkt, *body, device);
    if (device) impl.book.set_device(device->first, *jkt, "active", std::move(device->second));
  });

  impl.svr->Delete(R"(/v1/auth/qr/([^/]+))", [this, &impl](const httplib::Request& req, httplib::Response& res) {
    auto jkt = impl.authorise(req, res, false);
    if (!jkt) return;
    std::lock_guard lk(m_);
    auto it = attempts_.find(req.matches[1]);
    // Only the starting device cancels, and only what has not become a session; any id answers 204.
    if (it != attempts_.end() && it->second->target_jkt == *jkt && it->second->state != "finished")
      it->second->state = "cancelled";
    res.status = 204;
  });

  impl.svr->Post("/__test/qr/capabilities", test_control([this](const httplib::Request&, const json::Value& b,
                                                              httplib::Response& res) {
    Offer o;
    if (const json::Value* v = b.find("login_v1"); v && v->is_bool()) o.login_v1 = v->as_bool();
    if (const json::Value* v = b.find("book_binding_v1"); v && v->is_bool()) o.book_binding_v1 = v->as_bool();
    if (const json::Value* v = b.find("ttl_seconds"); v && v->is_u64()) o.ttl_seconds = v->as_u64();
    set_offer(o);
    res.status = 204;
  }));
  impl.svr->Get("/__test/qr/state", test_control([this](const httplib::Request& req, const json::Value&,
                                                      httplib::Response& res) {
    json::Value v = json::Object{};
    v.set("state", state(req.get_param_value("id")));
    res.set_content(json::to_text(v), "application/json");
  }));
}

}  // namespace quil::account_server
