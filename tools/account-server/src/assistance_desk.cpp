// Remote help at the stand-in. The receiving computer: creation (the receiver statement checked), its
// status, approval (the admission statement signed with the network key), readiness, heartbeats,
// cancellation and the network key list. The helper: inspection of a code, the claim (the helper
// statement checked against the viewer key it names) and the readiness question. A test control can
// also make a claim as if a helper had. Every request on these paths is logged in order.
#include <sodium.h>

#include "quil/account/assistance.h"
#include "quil/account/assistance_receiver.h"
#include "quil/account_server/extras.h"
#include "quil/account_server/host_ticket_issuer.h"
#include "quil/base/base64.h"
#include "quil/base/bytes.h"
#include "quil/base/hex.h"
#include "quil/base/random.h"
#include "quil/records/account/sessions.h"
#include "quil/records/desktop/account_forms.h"
#include "server_impl.h"

namespace quil::account_server {

namespace {

constexpr int64_t kLifeSeconds = 600;
// Reports of a claimed help are taken for a day after its code expired.
constexpr int64_t kReportSeconds = 86'400;
constexpr size_t kLogMax = 4096;

// Wrong inspections (an unknown, ended or expired code) are counted per account, per device and per
// address; one that has had its share in the window is answered "rate-limited" until its oldest
// counted try leaves the window, right codes included, so a guesser learns nothing more. A person
// mistypes a code a few times; an address stands for several people behind one router.
constexpr int64_t kWrongWindowS = 600;
constexpr size_t kWrongPerAccount = 10, kWrongPerDevice = 10, kWrongPerAddress = 30;
constexpr size_t kWrongKeysMax = 4096;  // counters kept at most; the stalest go first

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

// What one helper saw at inspection: the claim must come from the same account, device and viewer key.
struct Inspected {
  std::string account, jkt, session;
  std::array<uint8_t, 32> viewer_key{};
};

struct AssistanceDesk::Help {
  std::string receiver_jkt;
  std::string code, name, platform;
  int64_t expires_at = 0;
  std::array<uint8_t, 32> authority_nonce{}, host_key{}, discovery{};
  std::array<uint8_t, 32> report_hash{};
  std::map<std::string, Inspected> previews;  // by preview text
  std::optional<host::Claim> claim;
  bool approved = false, ready = false, cancelled = false, ready_at_claim = false;
  uint64_t heartbeats = 0;
  std::vector<AssistanceDesk::Report> reports;  // in the order they arrived; a retry is not stored again
};

AssistanceDesk::AssistanceDesk() { crypto_sign_keypair(public_.data(), secret_.data()); }

std::string AssistanceDesk::key_id() const { return account::network_key_kid(public_); }

std::array<uint8_t, 32> AssistanceDesk::public_key() const { return public_; }

std::vector<std::string> AssistanceDesk::requests() const {
  std::lock_guard lk(m_);
  return log_;
}

uint64_t AssistanceDesk::heartbeats(const std::string& id) const {
  std::lock_guard lk(m_);
  auto it = helps_.find(id);
  return it == helps_.end() ? 0 : it->second->heartbeats;
}

std::optional<std::string> AssistanceDesk::claim(const std::string& id, const std::string& helper_account) {
  std::lock_guard lk(m_);
  auto it = helps_.find(id);
  if (it == helps_.end()) return std::nullopt;
  host::Claim c;
  c.id = id;
  c.claim_id = random_uuid();
  c.authority_nonce = it->second->authority_nonce;
  c.host_key = it->second->host_key;
  random_bytes(c.viewer_key.data(), c.viewer_key.size());
  // The helper account's id, as the service writes ids, unless the test names one of the stand-in's
  // own accounts (whose readiness question is then allowed).
  c.helper_account = helper_account.empty() ? random_uuid() : helper_account;
  c.helper_auth_session = random_uuid();
  c.helper_jkt = hex_encode(account::sha256(c.viewer_key));
  c.helper_email = "helper@example.test";
  c.helper_device_name = "helper-pc";
  it->second->claim = c;
  it->second->approved = it->second->ready = false;
  return json::to_text(c);
}

std::vector<AssistanceDesk::Report> AssistanceDesk::reports(const std::string& id) const {
  std::lock_guard lk(m_);
  auto it = helps_.find(id);
  return it == helps_.end() ? std::vector<Report>{} : it->second->reports;
}

AssistanceDesk::Offer AssistanceDesk::offer(const std::array<uint8_t, 32>& host_key,
                                            const std::array<uint8_t, 32>& pair_secret, int64_t life_s,
                                            bool ready_at_claim) {
  auto help = std::make_shared<Help>();
  random_bytes(help->authority_nonce.data(), help->authority_nonce.size());
  help->host_key = host_key;
  help->discovery = pair_secret;
  help->name = "Receiving PC";
  help->platform = "linux";
  help->ready_at_claim = ready_at_claim;
  help->expires_at = (impl_ ? locked_now(*impl_) : 0) + life_s;
  help->code = "0" + std::to_string(10000000 + random_below(90000000));
  Offer o{random_uuid(), help->code, help->expires_at};
  std::lock_guard lk(m_);
  helps_[o.id] = help;
  return o;
}

std::optional<std::string> AssistanceDesk::claim_of(const std::string& id) const {
  std::lock_guard lk(m_);
  auto it = helps_.find(id);
  if (it == helps_.end() || !it->second->claim) return std::nullopt;
  return hex_encode(it->second->claim->viewer_key);
}

void AssistanceDesk::set_ready(const std::string& id) {
  std::lock_guard lk(m_);
  if (auto it = helps_.find(id); it != helps_.end() && it->second->claim) it->second->ready = true;
}

void AssistanceDesk::edit_replies(std::function<void(std::string_view, json::Value&)> edit) {
  std::lock_guard lk(m_);
  edit_ = std::move(edit);
}

void AssistanceDesk::install(AccountServer::Impl& impl) {
  impl_ = &impl;
  // The reply of a helper's step, edited first when a test asked for it. Called with `m_` held.
  auto reply = [this](httplib::Response& res, std::string_view step, json::Value v) {
    if (edit_) edit_(step, v);
    res.set_content(json::compact_text(v), "application/json");
  };
  // Every request on the remote-help paths, in arrival order (the query left out).
  // It takes the server's own pre-routing step over and then runs it.
  impl.svr->set_pre_routing_handler([&impl, this](const httplib::Request& req, httplib::Response& res) {
    if (req.path.starts_with("/v1/assistance")) {
      std::lock_guard lk(m_);
      if (log_.size() < kLogMax) log_.push_back(req.method + " " + req.path);
    }
    return impl.before(req, res);
  });
  // The help named in the path, when the caller may see it; otherwise the refusal is written.
  auto find = [this](const std::string& id, httplib::Response& res) -> std::shared_ptr<Help> {
    auto it = helps_.find(id);
    if (it == helps_.end()) {
      problem(res, 404, "not-found");
      return nullptr;
    }
    return it->second;
  };
  // The help named in the path when the receiving side's own identity asks; otherwise the refusal is
  // written. Called with `m_` held.
  auto own = [&impl, find](const httplib::Request& req, httplib::Response& res) -> std::shared_ptr<Help> {
    auto jkt = impl.authorise(req, res, false);
    if (!jkt) return nullptr;
    auto help = find(req.matches[1], res);
    if (help && help->receiver_jkt != *jkt) {
      problem(res, 403, "forbidden");
      return nullptr;
    }
    return help;
  };

  impl.svr->Post("/v1/assistance", [this, &impl](const httplib::Request& req, httplib::Response& res) {
    auto jkt = impl.authorise(req, res, false);
    if (!jkt) return;
    auto body = json::parse(req.body);
    if (!body || !body->is_object()) return problem(res, 400, "bad-request");
    auto help = std::make_shared<Help>();
    help->receiver_jkt = *jkt;
    const std::string name = text_of(*body, "name"), platform = text_of(*body, "platform");
    help->name = name;
    help->platform = platform;
    auto discovery = hex_decode(text_of(*body, "discovery_secret"));
    std::array<uint8_t, 32>& report_hash = help->report_hash;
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
    std::copy_n(discovery->data(), 32, help->discovery.begin());
    help->name = name;
    help->platform = platform;
    account::Created created{random_uuid(), "0" + std::to_string(10000000 + random_below(90000000)),
                             help->expires_at};
    help->code = created.code;
    {
      std::lock_guard lk(m_);
      helps_[created.id] = help;
    }
    res.set_content(json::to_text(created), "application/json");
  });

  impl.svr->Delete(R"(/v1/assistance/([^/]+))", [this, own](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lk(m_);
    auto help = own(req, res);
    if (!help) return;
    help->cancelled = true;
    res.status = 204;
  });

  // The receiver's report of its helper: the capability whose digest came with the creation, the
  // claim named, inside the report window. The same report again is acknowledged again; another
  // report for the same help is refused.
  impl.svr->Post(R"(/v1/assistance/([^/]+)/report)", [this, &impl, own](const httplib::Request& req,
                                                                         httplib::Response& res) {
    auto body = json::parse(req.body);
    if (!body || !body->is_object()) return problem(res, 400, "bad-request");
    Report r{text_of(*body, "report_id"), text_of(*body, "claimed"), text_of(*body, "details"), locked_now(impl)};
    const std::string claim_id = text_of(*body, "claim_id");
    std::array<uint8_t, 32> cap{};
    static constexpr std::string_view kClaimed[] = {"", "bank", "government", "police", "operator", "support", "other"};
    if (!hex_decode_into(text_of(*body, "report_cap"), cap) || !account::assistance_is_uuid(r.report_id) ||
        r.details.size() > account::kReportDetailsMax ||
        std::find(std::begin(kClaimed), std::end(kClaimed), r.claimed) == std::end(kClaimed))
      return problem(res, 400, "bad-request");
    std::lock_guard lk(m_);
    auto help = own(req, res);
    if (!help) return;
    if (account::sha256(cap) != help->report_hash) return problem(res, 403, "forbidden");
    if (!help->claim || help->claim->claim_id != claim_id) return problem(res, 404, "not-found");
    if (r.stored_at >= help->expires_at + kReportSeconds) return problem(res, 410, "expired");
    if (!help->reports.empty()) {
      const Report& first = help->reports.front();
      if (first.report_id != r.report_id || first.claimed != r.claimed || first.details != r.details)
        return problem(res, 409, "conflict");
      r.stored_at = first.stored_at;
    } else {
      help->reports.push_back(r);
    }
    res.set_content(json::to_text(account::ReportAck{r.report_id, claim_id, r.stored_at}), "application/json");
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
        // The host has the claim: the helper may come (the person's approval follows later).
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
    std::string account;
    if (!impl.authorise(req, res, true, &account)) return;
    std::lock_guard lk(m_);
    auto help = find(req.matches[1], res);
    if (!help) return;
    if (!help->claim || help->claim->claim_id != req.get_param_value("claim_id")) return problem(res, 404, "not-found");
    if (help->claim->helper_account != account) return problem(res, 403, "forbidden");
    res.set_content(json::to_text(account::ReadyWire{help->claim->id, help->claim->claim_id, help->ready,
                                                     help->expires_at}),
                    "application/json");
  });

  // Whether remote help is offered, asked before sign-in: no token.
  impl.svr->Get("/v1/assistance/capabilities", [](const httplib::Request&, httplib::Response& res) {
    json::Value v = json::Object{};
    v.set("guest_v1", true);
    v.set("ttl_seconds", kLifeSeconds);
    res.set_content(json::compact_text(v), "application/json");
  });

  // The receiving side keeps an admitted helper's session alive.
  impl.svr->Post(R"(/v1/assistance/([^/]+)/heartbeat)", [this, own](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lk(m_);
    auto help = own(req, res);
    if (!help) return;
    if (help->cancelled) return problem(res, 410, "expired");
    ++help->heartbeats;
    res.status = 204;
  });

  // The helper's inspection of a code: which computer it stands for, bound to the caller's account,
  // device and viewer key. Unknown, ended or expired codes are all "not-found"; a code another helper
  // claimed is "conflict".
  impl.svr->Post("/v1/assistance/inspect", [this, &impl, reply](const httplib::Request& req, httplib::Response& res) {
    std::string account;
    auto jkt = impl.authorise(req, res, true, &account);
    if (!jkt) return;
    auto body = json::parse(req.body);
    if (!body || !body->is_object()) return problem(res, 400, "bad-request");
    const std::string code = text_of(*body, "code");
    std::array<uint8_t, 32> viewer_key{};
    if (!account::assistance_is_code(code) || !hex_decode_into(text_of(*body, "viewer_key"), viewer_key))
      return problem(res, 400, "bad-request");
    const int64_t now = locked_now(impl);
    std::lock_guard lk(m_);
    const std::pair<std::string, size_t> counted[] = {
        {"account " + account, kWrongPerAccount}, {"device " + *jkt, kWrongPerDevice}, {"address " + req.remote_addr, kWrongPerAddress}};
    int64_t wait = 0;
    for (const auto& [key, share] : counted) {
      auto w = wrong_.find(key);
      if (w == wrong_.end()) continue;
      std::erase_if(w->second, [&](int64_t at) { return at <= now - kWrongWindowS; });
      if (w->second.size() >= share) wait = std::max(wait, w->second.front() + kWrongWindowS - now);
    }
    if (wait > 0) return rate_limited(res, static_cast<uint64_t>(wait));
    auto it = std::find_if(helps_.begin(), helps_.end(), [&](const auto& h) { return h.second->code == code; });
    if (it == helps_.end() || it->second->cancelled || it->second->expires_at <= now) {
      for (const auto& [key, share] : counted) {
        if (!wrong_.count(key) && wrong_.size() >= kWrongKeysMax) {
          auto stalest = std::min_element(wrong_.begin(), wrong_.end(), [](const auto& a, const auto& b) {
            return (a.second.empty() ? 0 : a.second.back()) < (b.second.empty() ? 0 : b.second.back());
          });
          wrong_.erase(stalest);
        }
        auto& tries = wrong_[key];
        tries.push_back(now);
        if (tries.size() > share) tries.pop_front();
      }
      return problem(res, 404, "not-found");
    }
    Help& help = *it->second;
    if (help.claim && help.claim->helper_account != account) return problem(res, 409, "conflict");
    if (help.previews.size() >= 64) return problem(res, 429, "rate-limited");
    account::PreviewWire p{it->first,       random_uuid(), hex_encode(help.authority_nonce), hex_encode(help.host_key),
                           help.name,       help.platform, account,
                           random_uuid(),   *jkt,          help.expires_at};
    help.previews[p.preview] = Inspected{account, *jkt, p.helper_session, viewer_key};
    reply(res, "inspect", json::to_value(p));
  });

  // The helper's claim: the code and preview of its inspection, the same caller and viewer key, and
  // the helper statement signed by that viewer key. The reply locates the host: its key and the
  // pairing secret its addresses come from.
  impl.svr->Post(R"(/v1/assistance/([^/]+)/claim)", [this, &impl, find, reply](const httplib::Request& req, httplib::Response& res) {
    std::string account;
    auto jkt = impl.authorise(req, res, true, &account);
    if (!jkt) return;
    auto body = json::parse(req.body);
    if (!body || !body->is_object()) return problem(res, 400, "bad-request");
    const std::string code = text_of(*body, "code"), preview = text_of(*body, "preview");
    std::array<uint8_t, 32> viewer_key{};
    auto proof = base64_decode(text_of(*body, "proof"));
    if (!hex_decode_into(text_of(*body, "viewer_key"), viewer_key) || !proof) return problem(res, 400, "bad-request");
    const int64_t now = locked_now(impl);
    std::lock_guard lk(m_);
    auto help = find(req.matches[1], res);
    if (!help) return;
    auto seen = help->previews.find(preview);
    if (help->code != code || seen == help->previews.end() || seen->second.account != account ||
        seen->second.jkt != *jkt || seen->second.viewer_key != viewer_key)
      return problem(res, 403, "forbidden");
    if (help->cancelled || help->expires_at <= now) return problem(res, 410, "expired");
    const Inspected& who = seen->second;
    account::PreviewWire p{req.matches[1],  preview,        hex_encode(help->authority_nonce),
                           hex_encode(help->host_key),      help->name, help->platform, who.account, who.session,
                           who.jkt,         help->expires_at};
    auto statement = account::assistance_helper_statement(impl.base(), p, viewer_key, account::sha256(as_bytes(code)),
                                                          account::sha256(as_bytes(preview)));
    if (!statement || !account::assistance_verify_signature(viewer_key, *statement, *proof))
      return problem(res, 400, "invalid-proof");
    if (help->claim && (help->claim->helper_account != account || help->claim->viewer_key != viewer_key))
      return problem(res, 409, "conflict");
    if (!help->claim) {
      host::Claim c;
      c.id = req.matches[1];
      c.claim_id = random_uuid();
      c.authority_nonce = help->authority_nonce;
      c.host_key = help->host_key;
      c.viewer_key = viewer_key;
      c.helper_account = account;
      c.helper_auth_session = who.session;
      c.helper_jkt = who.jkt;
      auto acct = impl.accounts.find(account);
      c.helper_email = acct != impl.accounts.end() ? acct->second.email : default_account().email;
      c.helper_device_name = "Helper's computer";
      help->claim = c;
      help->approved = false;
      help->ready = help->ready_at_claim;
    }
    account::LocatedWire l;
    l.id = help->claim->id;
    l.claim_id = help->claim->claim_id;
    l.host_key = hex_encode(help->host_key);
    const std::string secret = hex_encode(help->discovery);
    l.pair.secret = SecretBytes(secret.data(), secret.size());
    l.pair.host_key = l.host_key;
    l.expires_at = help->expires_at;
    reply(res, "claim", json::to_value(l));
  });

  impl.svr->Get("/v1/network/keys", [this, &impl](const httplib::Request& req, httplib::Response& res) {
    if (!impl.authorise(req, res, false)) return;
    // The remote-help key and the key host tickets are signed with, each under the id of its public key.
    const auto& tickets = test_ticket_signer().public_key;
    account::NetworkCaKeys keys{std::vector<account::Ca>{
        {key_id(), {public_.begin(), public_.end()}},
        {account::network_key_kid(tickets), {tickets.begin(), tickets.end()}}}};
    res.set_content(json::to_text(keys), "application/json");
  });

  // Where the help stands, for its receiver (after the capabilities, whose path it would match).
  impl.svr->Get(R"(/v1/assistance/([^/]+))", [this, &impl, own](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lk(m_);
    auto help = own(req, res);
    if (!help) return;
    account::StatusWire s;
    s.id = req.matches[1];
    s.state = help->cancelled                          ? "ended"
              : help->expires_at <= locked_now(impl) ? "expired"
              : help->approved                         ? "approved"
              : help->claim                            ? "claimed"
                                                       : "pending";
    s.authority_nonce = hex_encode(help->authority_nonce);
    s.host_key = hex_encode(help->host_key);
    s.name = help->name;
    s.platform = help->platform;
    s.expires_at = help->expires_at;
    if (const auto& c = help->claim) {
      s.claim_id = c->claim_id;
      s.helper_account = c->helper_account;
      s.helper_session = c->helper_auth_session;
      s.helper_jkt = c->helper_jkt;
      s.helper_email = c->helper_email;
      s.viewer_key = hex_encode(c->viewer_key);
      s.helper_device_name = c->helper_device_name;
      s.report_until = help->expires_at + kReportSeconds;
    }
    res.set_content(json::to_text(s), "application/json");
  });

  impl.svr->Post("/__test/assistance/claim", test_control([this](const httplib::Request&, const json::Value& b,
                                                           httplib::Response& res) {
    auto c = claim(text_of(b, "id"));
    if (!c) return problem(res, 404, "not-found");
    res.set_content(*c, "application/json");
  }));
}

}  // namespace quil::account_server
