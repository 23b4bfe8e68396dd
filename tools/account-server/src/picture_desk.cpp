// Pictures by slot, presence tickets and live sessions of the stand-in.
#include "quil/account_server/picture_desk.h"

#include <sodium.h>

#include "quil/base/base64.h"
#include "quil/records/account/book.h"
#include "quil/records/account/problem.h"
#include "server_impl.h"

namespace quil::account_server {

namespace {

constexpr size_t kMaxBlob = 64'000 + 40;

bool slot_text(const std::string& s) {
  return s.size() == 32 && s.find_first_not_of("0123456789abcdef") == std::string::npos;
}

}  // namespace

std::optional<std::vector<uint8_t>> PictureDesk::picture(const std::string& account, const std::string& slot) const {
  std::lock_guard lk(m_);
  auto a = pictures_.find(account);
  if (a == pictures_.end()) return std::nullopt;
  auto p = a->second.find(slot);
  if (p == a->second.end()) return std::nullopt;
  return p->second;
}

void PictureDesk::set_picture(const std::string& account, const std::string& slot, std::vector<uint8_t> blob) {
  std::lock_guard lk(m_);
  pictures_[account][slot] = std::move(blob);
}

void PictureDesk::queue_tickets(std::vector<std::vector<uint8_t>> tickets, uint64_t expires_in) {
  std::lock_guard lk(m_);
  for (auto& t : tickets) tickets_.emplace_back(std::move(t), expires_in);
}

json::Value PictureDesk::live_of(const std::string& account) {
  std::lock_guard lk(m_);
  auto it = live_.find(account);
  return it == live_.end() ? json::Value(json::Array{}) : it->second;
}

void PictureDesk::set_live(const std::string& account, json::Value sessions) {
  std::lock_guard lk(m_);
  live_[account] = std::move(sessions);
}

void PictureDesk::set_limit(size_t count) {
  std::lock_guard lk(m_);
  limit_ = count;
}

void PictureDesk::install(AccountServer::Impl& impl) {
  auto& svr = *impl.svr;
  const char* slot_path = R"(/v1/address-book/pictures/([^/]+))";
  svr.Get(slot_path, [this, &impl](const httplib::Request& req, httplib::Response& res) {
    std::string account;
    if (!impl.authorise(req, res, true, &account)) return;
    auto blob = picture(account, req.matches[1].str());
    if (!blob) return problem(res, 404, "not-found");
    res.set_content(account::picture_body_write(*blob), "application/json");
  });
  svr.Put(slot_path, [this, &impl](const httplib::Request& req, httplib::Response& res) {
    std::string account;
    if (!impl.authorise(req, res, true, &account)) return;
    const std::string slot = req.matches[1].str();
    auto body = account::picture_body_from_json(std::string_view(req.body));
    if (!slot_text(slot) || !body) return problem(res, 400, "bad-request");
    if (body->blob.size() > kMaxBlob) return problem(res, 413, "too-large");
    std::lock_guard lk(m_);
    auto& slots = pictures_[account];
    if (!slots.contains(slot) && slots.size() >= limit_) return problem(res, 409, "too-many");
    slots[slot] = std::move(body->blob);
    res.status = 204;
  });
  svr.Delete(slot_path, [this, &impl](const httplib::Request& req, httplib::Response& res) {
    std::string account;
    if (!impl.authorise(req, res, true, &account)) return;
    std::lock_guard lk(m_);
    pictures_[account].erase(req.matches[1].str());
    res.status = 204;
  });
  svr.Post("/v1/network/presence", [this, &impl](const httplib::Request& req, httplib::Response& res) {
    if (!impl.authorise(req, res, true)) return;
    std::vector<uint8_t> ticket(32);
    uint64_t life = 300;
    {
      std::lock_guard lk(m_);
      if (!tickets_.empty()) {
        ticket = std::move(tickets_.front().first);
        life = tickets_.front().second;
        tickets_.pop_front();
      } else {
        randombytes_buf(ticket.data(), ticket.size());
      }
    }
    json::Value v = json::Object{};
    v.set("ticket", base64_encode(ticket));
    v.set("expires_in", life);
    res.set_content(json::to_text(v), "application/json");
  });
  svr.Post("/__test/presence/tickets", test_control([this](const httplib::Request&, const json::Value& b,
                                                           httplib::Response& res) {
    const json::Value* list = b.find("tickets");
    const json::Value* life = b.find("expires_in");
    if (!list || !list->is_array() || !life || !life->is_u64()) return problem(res, 400, "bad-request");
    std::vector<std::vector<uint8_t>> tickets;
    for (const json::Value& t : list->as_array()) {
      if (!t.is_string()) return problem(res, 400, "bad-request");
      auto bytes = base64_decode(t.as_string());
      if (!bytes) return problem(res, 400, "bad-request");
      tickets.push_back(std::move(*bytes));
    }
    queue_tickets(std::move(tickets), life->as_u64());
    res.status = 204;
  }));
  svr.Post("/__test/book/live", test_control([this](const httplib::Request&, const json::Value& b,
                                                    httplib::Response& res) {
    const json::Value* account = b.find("account");
    const json::Value* sessions = b.find("sessions");
    if (!account || !account->is_string() || !sessions) return problem(res, 400, "bad-request");
    set_live(account->as_string(), *sessions);
    res.status = 204;
  }));
  svr.Post("/__test/book/picture-limit", test_control([this](const httplib::Request&, const json::Value& b,
                                                             httplib::Response& res) {
    const json::Value* n = b.find("count");
    if (!n || !n->is_u64()) return problem(res, 400, "bad-request");
    set_limit(n->as_u64());
    res.status = 204;
  }));
}

}  // namespace quil::account_server
