// Remote help as the receiving computer meets it at the stand-in: creation (the receiver statement
// checked), a helper's claim (made by a test control), approval (the admission statement signed with
// the network key), readiness, cancellation, and the network key list.
#include <sodium.h>

#include "quil/account/assistance.h"
#include "quil/account/assistance_receiver.h"
#include "quil/account_server/extras.h"
#include "quil/base/base64.h"
#include "quil/base/hex.h"
#include "quil/base/random.h"
#include "quil/records/account/sessions.h"
#include "server_impl.h"

namespace quil::account_server {

namespace {

constexpr int64_t kLifeSeconds = 600;

std::string random_uuid() {
  std::array<uint8_t, 16> b;
  random_bytes(b.data(), b.size());
  return account::assistance_uuid_v4(b);
}

std::string text_of(const json::Value& b, std::string_view key) {
  const json::Value* v = b.find(key);
  return v && v->is_string() ? v->as_string() : std::string();
}

int64_t locked_now(AccountServer::Impl& impl) {
  std::lock_guard lk(impl.m);
  return impl.now_s();
}

}  // namespace

struct AssistanceDesk::Help {
  std::string receiver_jkt;
  int64_t expires_at = 0;
  std::array<uint8_t, 32> authority_nonce{}, host_key{};
  std::optional<host::Claim> claim;
  bool approved = false, ready = false, cancelled = false;
};

AssistanceDesk::AssistanceDesk() { crypto_sign_keypair(public_.data(), secret_.data()); }

std::string AssistanceDesk::key_id() const {
  const auto digest = account::sha256(public_);
  return hex_encode(std::span<const uint8_t>(digest.data(), 8));
}

std::array<uint8_t, 32> AssistanceDesk::public_key() const { return public_; }

std::optional<std::string> AssistanceDesk::claim(const std::string& id) {
  std::lock_guard lk(m_);
  auto it = helps_.find(id);
  if (it == helps_.end()) return std::nullopt;
  host::Claim c;
  c.id = id;
  c.claim_id = random_uuid();
  c.authority_nonce = it->second->authority_nonce;
  c.host_key = it->second->host_key;
  random_bytes(c.viewer_key.data(), c.viewer_key.size());
  c.helper_account = "acct-2";
  c.helper_auth_session = random_uuid();
  c.helper_jkt = hex_encode(account::sha256(c.viewer_key));
  c.helper_email = "helper@example.test";
  c.helper_device_name = "helper-pc";
  it->second->claim = c;
  it->second->approved = it->second->ready = false;
  return json::to_text(c);
}

void AssistanceDesk::install(AccountServer::Impl& impl) {
  // The help named in the path, when the caller may see it; otherwise the refusal is written.
  auto find = [this](const std::string& id, httplib::Response& res) -> std::shared_ptr<Help> {
    auto it = helps_.find(id);
    if (it == helps_.end()) {
      problem(res, 404, "not-found");
      return nullptr;
    }
    return it->second;
  };

  impl.svr->Post("/v1/assistance", [this, &impl](const httplib::Request& req, httplib::Response& res) {
    auto jkt = impl.authorise(req, res, false);
    if (!jkt) return;
    auto body = json::parse(req.body);
    if (!body || !body->is_object()) return problem(res, 400, "bad-request");
    auto help = std::make_shared<Help>();
    help->receiver_jkt = *jkt;
    const std::string name = text_of(*body, "name"), platform = text_of(*body, "platform");
    auto discovery = hex_decode(text_of(*body, "discovery_secret"));
    std::array<uint8_t, 32> report_hash{};
    auto proof = base64_decode(text_of(*body, "proof"));
    if (!hex_decode_into(text_of(*body, "authority_nonce"), help->authority_nonce) ||
        !hex_decode_into(text_of(*body, "host_key"), help->host_key) ||
        !hex_decode_into(text_of(*body, "report_hash"), report_hash) || !discovery || discovery->size() != 32 ||
        !proof || !account::assistance_name_platform_valid(name, platform))
      return problem(res, 400, "bad-request");
    // The receiver statement, rebuilt from what arrived and this server's own address.
    const auto discovery_hash = account::sha256(*discovery);
    const auto statement = account::assistance_receiver_statement(
        {impl.base(), *jkt, help->authority_nonce, help->host_key, discovery_hash, report_hash, name, platform});
    if (!account::assistance_verify_signature(help->host_key, statement, *proof))
      return problem(res, 400, "invalid-proof");
    help->expires_at = locked_now(impl) + kLifeSeconds;
    account::Created created{random_uuid(), "0" + std::to_string(10000000 + random_below(90000000)),
                             help->expires_at};
    {
      std::lock_guard lk(m_);
      helps_[created.id] = help;
    }
    res.set_content(json::to_text(created), "application/json");
  });

  impl.svr->Delete(R"(/v1/assistance/([^/]+))", [this, &impl, find](const httplib::Request& req, httplib::Response& res) {
    auto jkt = impl.authorise(req, res, false);
    if (!jkt) return;
    std::lock_guard lk(m_);
    auto help = find(req.matches[1], res);
    if (!help) return;
    if (help->receiver_jkt != *jkt) return problem(res, 403, "forbidden");
    help->cancelled = true;
    res.status = 204;
  });

  // The receiving side's approval and readiness: its own identity, the claim named in the body.
  auto receiver_step = [this, &impl, find](bool approve) {
    return [this, &impl, find, approve](const httplib::Request& req, httplib::Response& res) {
      auto jkt = impl.authorise(req, res, false);
      if (!jkt) return;
      auto body = json::parse(req.body);
      const std::string claim_id = body ? text_of(*body, "claim_id") : std::string();
      std::lock_guard lk(m_);
      auto help = find(req.matches[1], res);
      if (!help) return;
      if (help->receiver_jkt != *jkt) return problem(res, 403, "forbidden");
      if (help->cancelled || help->expires_at <= locked_now(impl)) return problem(res, 410, "expired");
      if (!help->claim || help->claim->claim_id != claim_id) return problem(res, 404, "not-found");
      const host::Claim& c = *help->claim;
      if (!approve) {
        if (!help->approved) return problem(res, 409, "conflict");
        help->ready = true;
        res.set_content(json::to_text(account::ReadyWire{c.id, c.claim_id, true, help->expires_at}),
                        "application/json");
        return;
      }
      account::AdmissionWire a{c.id, hex_encode(c.authority_nonce), c.claim_id, hex_encode(c.host_key),
                               hex_encode(c.viewer_key), c.helper_account, c.helper_auth_session, c.helper_jkt,
                               c.helper_email, help->expires_at, locked_now(impl), key_id(), {}};
      auto statement = account::assistance_admission_statement(a, impl.base());
      if (!statement) return problem(res, 500, "internal");
      a.signature.resize(crypto_sign_BYTES);
      crypto_sign_detached(a.signature.data(), nullptr, statement->data(), statement->size(), secret_.data());
      help->approved = true;
      res.set_content(json::to_text(a), "application/json");
    };
  };
  impl.svr->Post(R"(/v1/assistance/([^/]+)/approve)", receiver_step(true));
  impl.svr->Post(R"(/v1/assistance/([^/]+)/ready)", receiver_step(false));

  // The helper's question, with its access token.
  impl.svr->Get(R"(/v1/assistance/([^/]+)/ready)", [this, &impl, find](const httplib::Request& req, httplib::Response& res) {
    if (!impl.authorise(req, res, true)) return;
    std::lock_guard lk(m_);
    auto help = find(req.matches[1], res);
    if (!help) return;
    if (!help->claim || help->claim->claim_id != req.get_param_value("claim_id")) return problem(res, 404, "not-found");
    res.set_content(json::to_text(account::ReadyWire{help->claim->id, help->claim->claim_id, help->ready,
                                                     help->expires_at}),
                    "application/json");
  });

  impl.svr->Get("/v1/network/keys", [this, &impl](const httplib::Request& req, httplib::Response& res) {
    if (!impl.authorise(req, res, false)) return;
    account::NetworkCaKeys keys{std::vector<account::Ca>{{key_id(), {public_.begin(), public_.end()}}}};
    res.set_content(json::to_text(keys), "application/json");
  });

  impl.svr->Post("/__test/assistance/claim", test_control([this](const httplib::Request&, const json::Value& b,
                                                           httplib::Response& res) {
    auto c = claim(text_of(b, "id"));
    if (!c) return problem(res, 404, "not-found");
    res.set_content(*c, "application/json");
  }));
}

}  // namespace quil::account_server
