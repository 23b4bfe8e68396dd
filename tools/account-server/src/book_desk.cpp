// The address book's keys, devices and recovery record, session admission and the reports.
#include <sodium.h>

#include <algorithm>
#include <ctime>
#include <limits>
#include <tuple>

#include "quil/account_server/host_ticket_issuer.h"
#include "quil/base/base64.h"
#include "quil/records/account/activity.h"
#include "quil/records/account/book.h"
#include "quil/records/account/sessions.h"
#include "server_impl.h"

namespace quil::account_server {

namespace {

std::string text_member(const json::Value& b, std::string_view key) {
  const json::Value* v = b.find(key);
  return v && v->is_string() ? v->as_string() : std::string();
}

// A member holding base64 or null: none for null or absent, an error for anything else unreadable.
tl::expected<std::optional<std::vector<uint8_t>>, int> bytes_member(const json::Value& b, std::string_view key) {
  const json::Value* v = b.find(key);
  if (!v || v->is_null()) return std::optional<std::vector<uint8_t>>();
  if (!v->is_string()) return tl::unexpected(0);
  auto bytes = base64_decode(v->as_string());
  if (!bytes) return tl::unexpected(0);
  return std::optional<std::vector<uint8_t>>(std::move(*bytes));
}

void json_reply(httplib::Response& res, std::string text) { res.set_content(std::move(text), "application/json"); }

// The newest entries of a list, and reports, that the stand-in keeps.
constexpr size_t kKeptEntries = 500;

// What a device is called in the lists: its own name, else one made from its id.
std::string device_label(const BookDesk::Device& d) { return d.name.empty() ? "Computer " + d.id : d.name; }

}  // namespace

std::string utc_text(int64_t s) {
  const std::time_t t = static_cast<std::time_t>(s);
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char out[32];
  std::strftime(out, sizeof out, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return out;
}

void BookDesk::set_device(const std::string& account, const std::string& jkt, std::string status,
                          std::optional<std::vector<uint8_t>> wrapped_key, std::string id) {
  std::lock_guard lk(m_);
  auto& list = devices_[account];
  for (auto& d : list) {
    if (d.jkt == jkt) {
      d.status = std::move(status);
      d.wrapped_key = std::move(wrapped_key);
      if (!id.empty()) d.id = std::move(id);
      return;
    }
  }
  list.push_back(new_device_locked(jkt, std::move(status), std::move(wrapped_key), std::move(id)));
}

BookDesk::Device BookDesk::new_device_locked(const std::string& jkt, std::string status,
                                             std::optional<std::vector<uint8_t>> wrapped_key, std::string id) {
  // A random UUID, as the account service names its devices: the client puts only such an id into
  // a removal's path.
  if (id.empty()) id = random_uuid_text();
  Device d{std::move(id), jkt, std::move(status), std::move(wrapped_key)};
  if (auto it = signing_in_.find(jkt); it != signing_in_.end()) {
    d.name = it->second.name;
    d.platform = it->second.platform;
    d.wrap_key = it->second.wrap_key;
    d.address = it->second.address;
  }
  d.added_s = d.seen_s = std::time(nullptr);
  return d;
}

void BookDesk::describe_signing_in(const std::string& jkt, std::string name, std::string platform,
                                   std::optional<std::vector<uint8_t>> wrap_key, std::string address) {
  std::lock_guard lk(m_);
  if (signing_in_.size() >= kKeptEntries && !signing_in_.count(jkt)) signing_in_.erase(signing_in_.begin());
  signing_in_[jkt] = {std::move(name), std::move(platform), std::move(wrap_key), std::move(address)};
}

bool BookDesk::has_key_locked(const std::string& account) const {
  if (recovery_.count(account)) return true;
  auto it = devices_.find(account);
  if (it == devices_.end()) return false;
  for (const auto& d : it->second)
    if (d.wrapped_key) return true;
  return false;
}

bool BookDesk::join_locked(const std::string& account, const std::string& jkt) {
  auto& list = devices_[account];
  for (const auto& d : list)
    if (d.jkt == jkt) return false;
  // The account's first device sets the book up; every later one waits until an active device
  // wraps the book key to it (or opens the book with the recovery key, or is handed it by QR code).
  bool first = !has_key_locked(account);
  for (const auto& d : list) first = first && d.status != "active";
  const Device& d = list.emplace_back(new_device_locked(jkt, first ? "active" : "pending", std::nullopt));
  if (first) return false;
  add_activity_locked(account, true, {"device-pending", device_label(d), ""});
  add_activity_locked(account, false, {"device-pending", device_label(d), d.address});
  return true;
}

bool BookDesk::may_hand_on_locked(const std::string& account, const std::string& jkt) const {
  auto it = devices_.find(account);
  if (it == devices_.end()) return false;
  for (const auto& d : it->second)
    if (d.jkt == jkt) return d.status == "active" && d.wrapped_key;
  return false;  // a key the account's list does not know holds nothing of the account's
}

bool BookDesk::may_hand_on(const std::string& account, const std::string& jkt) const {
  std::lock_guard lk(m_);
  return may_hand_on_locked(account, jkt);
}

bool BookDesk::join(const std::string& account, const std::string& jkt) {
  std::lock_guard lk(m_);
  return join_locked(account, jkt);
}

void BookDesk::describe_device(const std::string& account, const std::string& id, std::string name,
                               std::string platform, std::optional<std::vector<uint8_t>> wrap_key) {
  std::lock_guard lk(m_);
  for (auto& d : devices_[account]) {
    if (d.id != id) continue;
    d.name = std::move(name);
    if (!platform.empty()) d.platform = std::move(platform);
    d.wrap_key = std::move(wrap_key);
  }
}

void BookDesk::announce_pending(const std::string& account, const std::string& id) {
  std::lock_guard lk(m_);
  for (const auto& d : devices_[account]) {
    if (d.id != id) continue;
    add_activity_locked(account, true, {"device-pending", device_label(d), ""});
    add_activity_locked(account, false, {"device-pending", device_label(d), ""});
  }
}

void BookDesk::add_activity(const std::string& account, bool feed, Activity a) {
  std::lock_guard lk(m_);
  add_activity_locked(account, feed, std::move(a));
}

void BookDesk::add_activity_locked(const std::string& account, bool feed, Activity a) {
  const std::string id = "ev-" + std::to_string(next_activity_++);
  auto& list = (feed ? feed_ : log_)[account];
  list.push_back(Stamped{id, utc_text(std::time(nullptr)), std::move(a)});
  if (list.size() > kKeptEntries) list.erase(list.begin());
}

std::vector<BookDesk::Report> BookDesk::reports() const {
  std::lock_guard lk(m_);
  return reports_;
}

void BookDesk::set_recovery(const std::string& account, std::optional<std::vector<uint8_t>> wrapped_key) {
  std::lock_guard lk(m_);
  if (!wrapped_key) recovery_.erase(account);
  else recovery_[account] = Recovery{std::move(*wrapped_key), {}};
}

std::optional<BookDesk::Recovery> BookDesk::recovery(const std::string& account) const {
  std::lock_guard lk(m_);
  auto it = recovery_.find(account);
  if (it == recovery_.end()) return std::nullopt;
  return it->second;
}

std::vector<BookDesk::Device> BookDesk::devices(const std::string& account) const {
  std::lock_guard lk(m_);
  auto it = devices_.find(account);
  return it == devices_.end() ? std::vector<Device>() : it->second;
}

void BookDesk::set_book(const std::string& account, int64_t version, std::vector<uint8_t> blob) {
  // Written once here, as a server keeps what it stores: a read answers the stored text.
  std::string body = account::book_body_write(version, blob);
  std::lock_guard lk(m_);
  books_[account] = {version, std::move(body)};
}

std::string BookDesk::last_body(const std::string& path) const {
  std::lock_guard lk(m_);
  auto it = last_bodies_.find(path);
  return it == last_bodies_.end() ? std::string() : it->second;
}

void BookDesk::note_body(const std::string& path, const std::string& body) {
  std::lock_guard lk(m_);
  last_bodies_[path] = body;
}

void BookDesk::install(AccountServer::Impl& impl) {
  auto& svr = *impl.svr;

  svr.Get("/v1/keys", [this, &impl](const httplib::Request& req, httplib::Response& res) {
    std::string account;
    auto jkt = impl.authorise(req, res, true, &account);
    if (!jkt) return;
    if (join(account, *jkt)) impl.events.push("event: devices\n\n");
    account::Keys keys;
    keys.status = "pending";
    std::lock_guard lk(m_);
    keys.recovery = recovery_.count(account) > 0;
    for (const auto& d : devices_[account]) {
      if (d.jkt != *jkt) continue;
      keys.status = d.status;
      keys.device_key = d.wrapped_key;
    }
    json_reply(res, json::to_text(keys));
  });

  svr.Get("/v1/devices", [this, &impl](const httplib::Request& req, httplib::Response& res) {
    std::string account;
    auto jkt = impl.authorise(req, res, true, &account);
    if (!jkt) return;
    if (join(account, *jkt)) impl.events.push("event: devices\n\n");
    account::DeviceList list;
    std::lock_guard lk(m_);
    // A time the stand-in does not know is listed as the empty text.
    auto when = [](int64_t s) { return s > 0 ? utc_text(s) : std::string(); };
    for (auto& d : devices_[account]) {
      if (d.jkt == *jkt) d.seen_s = std::time(nullptr);
      account::RemoteDevice r;
      r.id = d.id;
      r.name = device_label(d);
      r.platform = d.platform;
      r.status = d.status;
      if (d.wrap_key) r.wrap_key = *d.wrap_key;
      else r.wrap_key.assign(32, 0x11);
      r.created_at = when(d.added_s);
      r.last_seen_at = when(d.seen_s);
      r.current = d.jkt == *jkt;
      list.devices.push_back(std::move(r));
    }
    json_reply(res, json::to_text(list));
  });

  // Removal and denial are for a device that holds the book key: a device that merely knows the
  // password must not take the person's computers off the account. The removed or denied device is
  // signed out, so its next request cannot put it back on the list unseen: it signs in again and waits
  // to be let in. The account's last active device goes only at its own request, and only when the
  // request says that the account is to be left without one ({"last_active": true}).
  svr.Post(R"(/v1/devices/([^/]+)/(remove|deny))", [this, &impl](const httplib::Request& req, httplib::Response& res) {
    std::string account;
    auto jkt = impl.authorise(req, res, true, &account);
    if (!jkt) return;
    const std::string id = req.matches[1];
    const bool deny = req.matches[2] == "deny";
    std::string gone;  // the proof key whose tokens end
    {
      std::lock_guard lk(m_);
      if (!may_hand_on_locked(account, *jkt)) return problem(res, 403, "device-pending");
      auto& list = devices_[account];
      auto it = std::find_if(list.begin(), list.end(),
                             [&](const Device& d) { return d.id == id && (!deny || d.status == "pending"); });
      if (it == list.end()) return problem(res, 404, "not-found");
      if (!deny && it->status == "active") {
        const auto active = std::count_if(list.begin(), list.end(), [](const Device& d) { return d.status == "active"; });
        if (active == 1) {
          // Only the device itself asks, and the asker holds the key, so this is the asker.
          auto body = json::parse(req.body);
          const json::Value* said = body ? body->find("last_active") : nullptr;
          if (!said || !said->is_bool() || !said->as_bool()) return problem(res, 409, "conflict");
        }
      }
      add_activity_locked(account, false, {deny ? "device-denied" : "device-removed", device_label(*it), ""});
      if (deny) add_activity_locked(account, true, {"device-denied", device_label(*it), ""});
      gone = it->jkt;
      list.erase(it);
    }
    impl.sign_out(gone);
    res.status = 204;
    impl.events.push("event: devices\n\n");
  });

  // The book key wrapped to a pending device: it is active from now on and reads the key with GET /v1/keys.
  svr.Post(R"(/v1/devices/([^/]+)/approve)", [this, &impl](const httplib::Request& req, httplib::Response& res) {
    std::string account;
    auto jkt = impl.authorise(req, res, true, &account);
    if (!jkt) return;
    auto body = account::read_body<account::Wrapped>(std::string_view(req.body));
    if (!body || body->wrapped_key.empty()) return problem(res, 400, "bad-request");
    note_body(req.path, req.body);
    {
      std::lock_guard lk(m_);
      // Only a device that holds the book key can hand it on.
      if (!may_hand_on_locked(account, *jkt)) return problem(res, 403, "device-pending");
      auto it = std::find_if(devices_[account].begin(), devices_[account].end(),
                             [&](const Device& d) { return d.id == req.matches[1] && d.status == "pending"; });
      if (it == devices_[account].end()) return problem(res, 404, "not-found");
      it->status = "active";
      it->wrapped_key = std::move(body->wrapped_key);
      add_activity_locked(account, false, {"device-approved", device_label(*it), ""});
      add_activity_locked(account, true, {"device-approved", device_label(*it), ""});
    }
    res.status = 204;
    impl.events.push("event: devices\n\n");
  });

  // Newest first, every member written; a device or address left empty is left out.
  auto activity = [this, &impl](bool feed) {
    return [this, &impl, feed](const httplib::Request& req, httplib::Response& res) {
      std::string account;
      if (!impl.authorise(req, res, true, &account)) return;
      json::Value list = json::Array{};
      std::lock_guard lk(m_);
      const auto& entries = (feed ? feed_ : log_)[account];
      for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
        json::Value e = json::Object{};
        e.set("id", it->id);
        e.set("kind", it->a.kind);
        e.set("at", it->at);
        if (!it->a.device.empty()) e.set("device", it->a.device);
        if (!feed && !it->a.ip.empty()) e.set("ip", it->a.ip);
        list.push(std::move(e));
      }
      json::Value v = json::Object{};
      v.set(feed ? "notifications" : "events", std::move(list));
      json_reply(res, json::to_text(v));
    };
  };
  svr.Get("/v1/notifications", activity(true));
  svr.Get("/v1/security-log", activity(false));

  svr.Post("/v1/feedback", [this, &impl](const httplib::Request& req, httplib::Response& res) {
    std::string account;
    if (!impl.authorise(req, res, false, &account)) return;
    auto body = account::read_body<account::FeedbackBody>(std::string_view(req.body));
    if (!body) return problem(res, 400, "bad-request");
    note_body(req.path, req.body);
    std::lock_guard lk(m_);
    reports_.push_back(Report{account, req.body});
    if (reports_.size() > kKeptEntries) reports_.erase(reports_.begin());
    res.status = 204;
  });

  svr.Get("/v1/keys/recovery", [this, &impl](const httplib::Request& req, httplib::Response& res) {
    std::string account;
    if (!impl.authorise(req, res, true, &account)) return;
    std::lock_guard lk(m_);
    auto it = recovery_.find(account);
    if (it == recovery_.end()) return problem(res, 404, "not-found");
    json_reply(res, json::to_text(account::Stored{it->second.wrapped_key}));
  });

  svr.Put("/v1/keys/recovery", [this, &impl](const httplib::Request& req, httplib::Response& res) {
    std::string account;
    auto jkt = impl.authorise(req, res, true, &account);
    if (!jkt) return;
    auto body = account::read_body<account::RecoveryBody>(std::string_view(req.body));
    if (!body || body->wrapped_key.empty() || body->check.size() != 32) return problem(res, 400, "bad-request");
    std::lock_guard lk(m_);
    // Only a device that holds the book key may make a new recovery key for it.
    if (!may_hand_on_locked(account, *jkt)) return problem(res, 403, "device-pending");
    recovery_[account] = Recovery{std::move(body->wrapped_key), std::move(body->check)};
    res.status = 204;
  });

  // The first key of the account, wrapped to the asking device; refused once the device holds one.
  svr.Put("/v1/keys/device", [this, &impl](const httplib::Request& req, httplib::Response& res) {
    std::string account;
    auto jkt = impl.authorise(req, res, true, &account);
    if (!jkt) return;
    auto body = account::read_body<account::Wrapped>(std::string_view(req.body));
    if (!body || body->wrapped_key.empty()) return problem(res, 400, "bad-request");
    note_body(req.path, req.body);
    bool joined_pending = false;
    {
      std::lock_guard lk(m_);
      joined_pending = join_locked(account, *jkt);
      // The account has a key already (a device holds it, or the recovery record): a device that
      // signs in later never makes another, it waits to be given the one there is.
      bool refused = has_key_locked(account);
      for (const auto& d : devices_[account])
        refused = refused || (d.jkt == *jkt && (d.status != "active" || d.wrapped_key));
      if (refused) {
        for (auto& d : devices_[account])
          if (d.jkt == *jkt && !d.wrapped_key && d.status == "active") d.status = "pending";
      } else {
        for (auto& d : devices_[account])
          if (d.jkt == *jkt) d.wrapped_key = std::move(body->wrapped_key);
      }
      if (refused) problem(res, 409, "conflict");
      else res.status = 204;
    }
    if (joined_pending) impl.events.push("event: devices\n\n");
  });

  // Recovery: the check value proves the code; the device then holds the key wrapped to it.
  svr.Post("/v1/keys/recovery/unlock", [this, &impl](const httplib::Request& req, httplib::Response& res) {
    std::string account;
    auto jkt = impl.authorise(req, res, true, &account);
    if (!jkt) return;
    auto body = account::read_body<account::RecoveryBody>(std::string_view(req.body));
    if (!body || body->wrapped_key.empty() || body->check.size() != 32) return problem(res, 400, "bad-request");
    note_body(req.path, req.body);
    {
      std::lock_guard lk(m_);
      auto it = recovery_.find(account);
      if (it == recovery_.end()) return problem(res, 404, "not-found");
      // A record placed by a test without its check value takes any.
      if (!it->second.check.empty() && it->second.check != body->check) return problem(res, 403, "invalid-code");
    }
    set_device(account, *jkt, "active", std::move(body->wrapped_key));
    res.status = 204;
  });

  svr.Get("/v1/address-book", [this, &impl](const httplib::Request& req, httplib::Response& res) {
    std::string account;
    if (!impl.authorise(req, res, true, &account)) return;
    std::lock_guard lk(m_);
    auto it = books_.find(account);
    if (it == books_.end()) return problem(res, 404, "not-found");
    json_reply(res, it->second.second);
  });

  // Compare-and-swap: stored only over the version the body names (0 while there is none); otherwise
  // "conflict" with the version held. A stored book is announced on the event stream.
  svr.Put("/v1/address-book", [this, &impl](const httplib::Request& req, httplib::Response& res) {
    std::string account;
    auto jkt = impl.authorise(req, res, true, &account);
    if (!jkt) return;
    auto body = account::read_body<account::BookBody>(std::string_view(req.body));
    if (!body || body->version < 0 || body->version == std::numeric_limits<int64_t>::max())
      return problem(res, 400, "bad-request");
    note_body(req.path, req.body);
    std::unique_lock lk(m_);
    // Only a device that holds the book key can write a book the others can open.
    if (!may_hand_on_locked(account, *jkt)) {
      lk.unlock();
      return problem(res, 403, "device-pending");
    }
    auto it = books_.find(account);
    const int64_t held = it == books_.end() ? 0 : it->second.first;
    if (body->version != held) {
      lk.unlock();
      json::Value p = json::Object{};
      p.set("type", "conflict");
      p.set("current_version", held);
      res.status = 409;
      return res.set_content(json::to_text(p), "application/problem+json");
    }
    const int64_t next = held + 1;
    books_[account] = {next, account::book_body_write(next, body->blob)};
    lk.unlock();
    json_reply(res, json::to_text(account::Saved{next}));
    impl.events.push("event: book\ndata: {\"version\":" + std::to_string(next) + "}\n\n");
  });

  svr.Post("/v1/abuse", [this, &impl](const httplib::Request& req, httplib::Response& res) {
    if (!impl.authorise(req, res, true)) return;
    auto body = account::read_body<account::AbuseReport>(std::string_view(req.body));
    if (!body) return problem(res, 400, "bad-request");
    note_body(req.path, req.body);
    res.status = 204;
  });

  svr.Post("/v1/sessions", [this, &impl](const httplib::Request& req, httplib::Response& res) {
    std::string account;
    if (!impl.authorise(req, res, true, &account)) return;
    auto body = account::read_body<account::SessionRequest>(std::string_view(req.body));
    uint64_t host_id = 0;
    bool digits = body && !body->host_id.empty() && body->host_id.size() <= 19;
    if (digits)
      for (char ch : body->host_id) digits = digits && ch >= '0' && ch <= '9';
    if (!digits) return problem(res, 400, "bad-request");
    host_id = std::stoull(body->host_id);
    note_body(req.path, req.body);
    account::Ticket t;
    t.session_id = random_uuid_text();
    t.net_ticket.resize(32);
    randombytes_buf(t.net_ticket.data(), t.net_ticket.size());  // the rendezvous stand-in takes any
    if (body->dev_pk) {
      HostTicketOrder o;
      randombytes_buf(o.nonce.data(), o.nonce.size());
      o.host_id = host_id;
      if (!hex_decode_into(*body->dev_pk, o.viewer_pk)) return problem(res, 400, "bad-request");
      o.flags = body->agent ? 3 : 2;
      std::unique_lock lk(impl.m);
      // The ticket names the viewer by its account's e-mail: hosts compare it with blocked accounts
      // and a remote-help host with the e-mail of the helper who claimed it.
      auto acct = impl.accounts.find(account);
      o.name = acct != impl.accounts.end() ? acct->second.email : default_account().email;
      const int64_t now = impl.now_s();
      lk.unlock();
      o.not_before = static_cast<uint32_t>(now - 5);
      o.not_after = static_cast<uint32_t>(now + 600);
      t.host_ticket = host_ticket_issue(o, test_ticket_signer());
    }
    t.relay_ok = true;
    json_reply(res, json::to_text(t));
  });

  svr.Post(R"(/v1/sessions/([^/]+)/report)", [this, &impl](const httplib::Request& req, httplib::Response& res) {
    if (!impl.authorise(req, res, true)) return;
    auto body = account::read_body<account::SessionReport>(std::string_view(req.body));
    if (!body) return problem(res, 400, "bad-request");
    note_body(req.path, req.body);
    res.status = 204;
  });

  svr.Post("/__test/book/device", test_control([this](const httplib::Request&, const json::Value& b,
                                                      httplib::Response& res) {
    auto wrapped = bytes_member(b, "wrapped_key");
    if (!wrapped) return problem(res, 400, "bad-request");
    std::string status = text_member(b, "status");
    auto wrap_key = bytes_member(b, "wrap_key");
    if (!wrap_key) return problem(res, 400, "bad-request");
    const std::string account = text_member(b, "account");
    const std::string jkt = text_member(b, "jkt");
    set_device(account, jkt, status.empty() ? "active" : status, *wrapped, text_member(b, "id"));
    std::string id;
    for (const auto& d : devices(account))
      if (d.jkt == jkt) id = d.id;
    describe_device(account, id, text_member(b, "name"), text_member(b, "platform"), *wrap_key);
    if (status == "pending") announce_pending(account, id);
    res.status = 204;
  }));
  svr.Post("/__test/book/recovery", test_control([this](const httplib::Request&, const json::Value& b,
                                                        httplib::Response& res) {
    auto wrapped = bytes_member(b, "wrapped_key");
    if (!wrapped) return problem(res, 400, "bad-request");
    set_recovery(text_member(b, "account"), *wrapped);
    res.status = 204;
  }));
  svr.Post("/__test/book/activity", test_control([this](const httplib::Request&, const json::Value& b,
                                                        httplib::Response& res) {
    const std::string list = text_member(b, "list");
    if (list != "notifications" && list != "events") return problem(res, 400, "bad-request");
    add_activity(text_member(b, "account"), list == "notifications",
                 {text_member(b, "kind"), text_member(b, "device"), text_member(b, "ip")});
    res.status = 204;
  }));
  svr.Get("/__test/book/feedback", test_control([this](const httplib::Request&, const json::Value&,
                                                       httplib::Response& res) {
    json::Value list = json::Array{};
    for (const auto& r : reports()) {
      json::Value one = json::Object{};
      one.set("account", r.account);
      one.set("body", r.body);
      list.push(std::move(one));
    }
    json::Value v = json::Object{};
    v.set("reports", std::move(list));
    json_reply(res, json::to_text(v));
  }));
  svr.Get("/__test/book/last-body", test_control([this](const httplib::Request& req, const json::Value&,
                                                        httplib::Response& res) {
    json_reply(res, last_body(req.get_param_value("path")));
  }));
}

}  // namespace quil::account_server
