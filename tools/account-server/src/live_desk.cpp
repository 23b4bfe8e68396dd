// The live lanes of the stand-in.
#include "quil/account_server/live_desk.h"

#include <algorithm>
#include <ctime>

#include "quil/records/account/activity.h"
#include "server_impl.h"

namespace quil::account_server {

namespace {

bool slot_valid(std::string_view s) {
  return s.size() == 64 && std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

}  // namespace

void LiveDesk::set_hold(bool on) {
  {
    std::lock_guard lk(impl_->m);
    hold_ = on;
  }
  impl_->cv.notify_all();
}

void LiveDesk::set_ttl(int64_t seconds) {
  std::lock_guard lk(m_);
  ttl_s_ = seconds;
}

std::vector<LiveDesk::Lane> LiveDesk::lanes(const std::string& account) const {
  int64_t now = 0;
  {
    std::lock_guard lk(impl_->m);
    now = impl_->now_s();
  }
  std::lock_guard lk(m_);
  std::vector<Lane> out;
  if (auto it = lanes_.find(account); it != lanes_.end())
    for (const Lane& l : it->second)
      if (l.expires_s > now) out.push_back(l);
  return out;
}

std::string LiveDesk::last_body(const std::string& path) const {
  std::lock_guard lk(m_);
  auto it = last_bodies_.find(path);
  return it == last_bodies_.end() ? std::string() : it->second;
}

void LiveDesk::install(AccountServer::Impl& impl) {
  impl_ = &impl;
  auto& svr = *impl.svr;

  // Both methods: the proof and token, the slot, the body; then, while the hold is on, no answer.
  auto lane_request = [this, &impl](bool put) {
    return [this, &impl, put](const httplib::Request& req, httplib::Response& res) {
      std::string account;
      auto jkt = impl.authorise(req, res, true, &account);
      if (!jkt) return;
      const std::string slot = req.matches[1];
      std::optional<account::LaneLease> lease;
      if (put) {
        auto b = account::read_body<account::LaneLease>(std::string_view(req.body));
        if (b) lease = *b;
      } else if (auto b = account::read_body<account::LaneRelease>(std::string_view(req.body))) {
        lease = account::LaneLease{false, b->lease};
      }
      if (!slot_valid(slot) || !lease || lease->lease.empty() || lease->lease.size() > 128)
        return problem(res, 400, "bad-request");
      {
        std::lock_guard lk(m_);
        last_bodies_[req.path] = req.body;
      }
      int64_t now = 0;
      {
        std::unique_lock lk(impl.m);
        impl.cv.wait(lk, [&] { return !hold_ || impl.stopping; });
        if (impl.stopping) return;
        now = impl.now_s();
      }
      std::string device_id = *jkt, device_name;
      for (const auto& d : impl.book.devices(account))
        if (d.jkt == *jkt) {
          device_id = d.id;
          device_name = d.name;
        }
      std::lock_guard lk(m_);
      auto& held = lanes_[account];
      std::erase_if(held, [&](const Lane& l) { return l.expires_s <= now; });
      auto it = std::find_if(held.begin(), held.end(),
                             [&](const Lane& l) { return l.slot == slot && l.lease == lease->lease; });
      if (!put) {
        if (it != held.end()) held.erase(it);
      } else if (it != held.end()) {
        it->agent = lease->agent;
        it->expires_s = now + ttl_s_;
      } else {
        held.push_back(Lane{slot, lease->lease, *jkt, device_id, device_name, lease->agent, utc_text(now), now + ttl_s_});
      }
      res.status = 204;
    };
  };
  svr.Put(R"(/v1/address-book/live/([^/]+))", lane_request(true));
  svr.Delete(R"(/v1/address-book/live/([^/]+))", lane_request(false));

  svr.Get("/v1/address-book/live", [this, &impl](const httplib::Request& req, httplib::Response& res) {
    std::string account;
    auto jkt = impl.authorise(req, res, true, &account);
    if (!jkt) return;
    account::Marks marks;
    marks.sessions.emplace();
    for (const Lane& l : lanes(account))
      marks.sessions->push_back(
          account::Mark{l.slot, l.device_id, l.device_name, "windows", l.agent, l.since, l.jkt == *jkt});
    // Sessions a test set by hand (/__test/book/live) follow the lanes really held.
    json::Value extra = impl.pictures.live_of(account);
    if (extra.as_array().empty()) return res.set_content(json::to_text(marks), "application/json");
    auto v = json::parse(json::to_text(marks));
    json::Value& sessions = (*v->if_object())["sessions"];
    for (const json::Value& e : extra.as_array()) sessions.push(e);
    res.set_content(json::to_text(*v), "application/json");
  });

  svr.Post("/__test/live/hold", test_control([this](const httplib::Request&, const json::Value& b,
                                                     httplib::Response& res) {
    const json::Value* on = b.find("on");
    set_hold(on && on->is_bool() && on->as_bool());
    res.status = 204;
  }));
  svr.Post("/__test/live/ttl", test_control([this](const httplib::Request&, const json::Value& b,
                                                    httplib::Response& res) {
    const json::Value* t = b.find("ttl_s");
    if (!t || !t->is_u64()) return problem(res, 400, "bad-request");
    set_ttl(static_cast<int64_t>(t->as_u64()));
    res.status = 204;
  }));
}

}  // namespace quil::account_server
