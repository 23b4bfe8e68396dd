#include "quil/account_server/server.h"

#include <sodium.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include <httplib.h>

#include "quil/account_server/extras.h"
#include "quil/account_server/proof_check.h"
#include "quil/base/hex.h"
#include "quil/base/json.h"
#include "quil/platform/http.h"
#include "route_hooks.h"
#include "test_ca.h"

namespace quil::account_server {

void problem(httplib::Response& res, int status, std::string_view type) {
  json::Value p;
  p.set("type", std::string(type));
  res.status = status;
  res.set_content(json::to_text(p), "application/problem+json");
}

namespace {

int64_t system_now_s() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::string random_token() {
  unsigned char b[24];
  randombytes_buf(b, sizeof b);
  return hex_encode(std::span<const uint8_t>(b, sizeof b));
}

json::Value me_value() {
  json::Value me;
  me.set("id", "acct-1");
  me.set("email", "user@example.test");
  me.set("name", "Test User");
  me.set("initials", "TU");
  me.set("address_book", "unlocked");
  me.set("totp_enabled", false);
  me.set("can_disable_totp", false);
  return me;
}

struct Grant {
  std::string jkt;
  int64_t expires_s = 0;
};

}  // namespace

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
  EventFeed events;
  SignInDesk sign_in;
  AssistanceDesk assistance;

  int64_t now_s() const { return system_now_s() + clock_offset_s; }
  std::string base() const { return "https://" + host + ":" + std::to_string(port); }

  MintedTokens mint_locked(const std::string& jkt) {
    MintedTokens t{random_token(), random_token()};
    access[t.access_token] = Grant{jkt, now_s() + access_life_s};
    refresh[t.refresh_token] = Grant{jkt, now_s() + refresh_life_s};
    return t;
  }

  // The proof and, when `need_token`, the bound access token. On refusal the reply is written and none
  // is returned; on success the key's thumbprint.
  std::optional<std::string> authorise(const httplib::Request& req, httplib::Response& res, bool need_token) {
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
    }
    return *jkt;
  }

  httplib::Server::HandlerResponse before(const httplib::Request& req, httplib::Response& res) {
    std::unique_lock lk(m);
    ++counts[req.path];
    auto it = faults.find(req.path);
    if (it == faults.end()) return httplib::Server::HandlerResponse::Unhandled;
    Fault f = it->second;
    if (f.delay.count() > 0) cv.wait_for(lk, f.delay, [&] { return stopping; });
    if (f.no_answer) {
      cv.wait(lk, [&] { return stopping; });
      return httplib::Server::HandlerResponse::Handled;
    }
    lk.unlock();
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

  static bool loopback(const httplib::Request& req) { return http::is_loopback_host(req.remote_addr); }

  void routes() {
    svr->Get("/v1/me", [this](const httplib::Request& req, httplib::Response& res) {
      if (!authorise(req, res, true)) return;
      res.set_content(json::to_text(me_value()), "application/json");
    });
    svr->Post("/v1/auth/refresh", [this](const httplib::Request& req, httplib::Response& res) {
      auto jkt = authorise(req, res, false);
      if (!jkt) return;
      auto body = json::parse(req.body);
      const json::Value* rt = body ? body->find("refresh_token") : nullptr;
      std::lock_guard lk(m);
      auto it = rt && rt->is_string() ? refresh.find(rt->as_string()) : refresh.end();
      if (it == refresh.end() || it->second.jkt != *jkt || it->second.expires_s <= now_s()) {
        problem(res, 401, "unauthorized");
        return;
      }
      refresh.erase(it);  // rotating: the old refresh token is spent
      auto t = mint_locked(*jkt);
      json::Value out;
      out.set("access_token", t.access_token);
      out.set("refresh_token", t.refresh_token);
      out.set("expires_in", access_life_s);
      out.set("me", me_value());
      res.set_content(json::to_text(out), "application/json");
    });
    svr->Post("/v1/auth/logout", [this](const httplib::Request& req, httplib::Response& res) {
      auto jkt = authorise(req, res, true);
      if (!jkt) return;
      std::lock_guard lk(m);
      std::erase_if(access, [&](const auto& e) { return e.second.jkt == *jkt; });
      std::erase_if(refresh, [&](const auto& e) { return e.second.jkt == *jkt; });
      res.status = 204;
    });
    // Test control, answered only to loopback peers.
    auto control = [this](auto handler) {
      return [this, handler](const httplib::Request& req, httplib::Response& res) {
        if (!loopback(req)) return problem(res, 403, "forbidden");
        auto body = req.body.empty() ? tl::expected<json::Value, json::Error>(json::Value()) : json::parse(req.body);
        if (!body) return problem(res, 400, "bad-request");
        handler(req, *body, res);
      };
    };
    auto num = [](const json::Value& b, std::string_view k) -> int64_t {
      const json::Value* v = b.find(k);
      return v && v->is_u64() ? static_cast<int64_t>(v->as_u64()) : v && v->is_i64() ? v->as_i64() : 0;
    };
    svr->Post("/__test/mint", control([this](const httplib::Request&, const json::Value& b, httplib::Response& res) {
      const json::Value* jkt = b.find("jkt");
      if (!jkt || !jkt->is_string()) return problem(res, 400, "bad-request");
      std::lock_guard lk(m);
      auto t = mint_locked(jkt->as_string());
      json::Value out;
      out.set("access_token", t.access_token);
      out.set("refresh_token", t.refresh_token);
      res.set_content(json::to_text(out), "application/json");
    }));
    svr->Post("/__test/fault", control([this, num](const httplib::Request&, const json::Value& b, httplib::Response& res) {
      const json::Value* path = b.find("path");
      if (!path || !path->is_string()) return problem(res, 400, "bad-request");
      Fault f;
      if (b.find("status")) f.status = static_cast<int>(num(b, "status"));
      if (const json::Value* body = b.find("body"); body && body->is_string()) f.body = body->as_string();
      f.delay = std::chrono::milliseconds(num(b, "delay_ms"));
      const json::Value* c = b.find("close_mid_body");
      f.close_mid_body = c && c->is_bool() && c->as_bool();
      const json::Value* n = b.find("no_answer");
      f.no_answer = n && n->is_bool() && n->as_bool();
      std::lock_guard lk(m);
      faults[path->as_string()] = f;
      res.status = 204;
    }));
    svr->Post("/__test/clear", control([this](const httplib::Request&, const json::Value&, httplib::Response& res) {
      std::lock_guard lk(m);
      faults.clear();
      res.status = 204;
    }));
    svr->Get("/__test/count", control([this](const httplib::Request& req, const json::Value&, httplib::Response& res) {
      std::lock_guard lk(m);
      json::Value out;
      out.set("count", counts[req.get_param_value("path")]);
      res.set_content(json::to_text(out), "application/json");
    }));
    svr->Post("/__test/clock", control([this, num](const httplib::Request&, const json::Value& b, httplib::Response& res) {
      std::lock_guard lk(m);
      clock_offset_s = num(b, "offset_s");
      res.status = 204;
    }));
    svr->Post("/__test/lifetimes", control([this, num](const httplib::Request&, const json::Value& b, httplib::Response& res) {
      std::lock_guard lk(m);
      access_life_s = num(b, "access_s");
      refresh_life_s = num(b, "refresh_s");
      res.status = 204;
    }));
    RouteHooks hooks{*svr,
                     [this](const httplib::Request& req, httplib::Response& res, bool need_token) {
                       return authorise(req, res, need_token);
                     },
                     [this](const std::string& jkt) {
                       std::lock_guard lk(m);
                       return mint_locked(jkt);
                     },
                     [this] {
                       std::lock_guard lk(m);
                       return now_s();
                     },
                     [this] {
                       std::lock_guard lk(m);
                       return access_life_s;
                     },
                     [this] { return base(); }, control};
    events.install(hooks);
    sign_in.install(hooks);
    assistance.install(hooks);
  }
};

tl::expected<std::unique_ptr<AccountServer>, std::string> AccountServer::start(ServerOptions opts) {
  if (sodium_init() < 0) return tl::unexpected(std::string("libsodium"));
  auto ca = make_test_ca();
  if (!ca) return tl::unexpected(ca.error());
  auto impl = std::make_unique<Impl>();
  impl->ca = std::move(*ca);
  impl->host = opts.host;
  impl->svr = std::make_unique<httplib::SSLServer>(impl->ca.leaf_cert.get(), impl->ca.leaf_key.get());
  if (!impl->svr->is_valid()) return tl::unexpected(std::string("TLS set-up of the server failed"));
  const int threads = std::max(opts.threads, 2);
  impl->svr->new_task_queue = [threads] { return new httplib::ThreadPool(static_cast<size_t>(threads)); };
  impl->svr->set_tcp_nodelay(true);
  impl->svr->set_keep_alive_max_count(100000);
  // A kept-alive connection holds a pool thread, and stopping waits for it to go idle this long.
  impl->svr->set_keep_alive_timeout(5);
  Impl* raw = impl.get();
  impl->svr->set_pre_routing_handler(
      [raw](const httplib::Request& req, httplib::Response& res) { return raw->before(req, res); });
  impl->routes();
  if (opts.port == 0) impl->port = impl->svr->bind_to_any_port(opts.host);
  else impl->port = impl->svr->bind_to_port(opts.host, opts.port) ? opts.port : -1;
  if (impl->port <= 0) return tl::unexpected("cannot listen on " + opts.host);
  if (!opts.ca_file.empty()) {
    std::ofstream out(opts.ca_file, std::ios::binary | std::ios::trunc);
    out << impl->ca.ca_pem;
    if (!out.flush()) return tl::unexpected("cannot write " + opts.ca_file.string());
  }
  impl->thread = std::thread([raw] { raw->svr->listen_after_bind(); });
  return std::unique_ptr<AccountServer>(new AccountServer(std::move(impl)));
}

AccountServer::AccountServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
AccountServer::~AccountServer() { stop(); }

void AccountServer::stop() {
  if (!impl_ || !impl_->thread.joinable()) return;
  {
    std::lock_guard lk(impl_->m);
    impl_->stopping = true;
  }
  impl_->cv.notify_all();
  impl_->events.stop();  // open streams hold pool threads that the server's stop waits for
  impl_->svr->stop();
  impl_->thread.join();
}

uint16_t AccountServer::port() const { return static_cast<uint16_t>(impl_->port); }
std::string AccountServer::base_url() const { return impl_->base(); }
const std::string& AccountServer::ca_pem() const { return impl_->ca.ca_pem; }

MintedTokens AccountServer::mint(const std::string& jkt) {
  std::lock_guard lk(impl_->m);
  return impl_->mint_locked(jkt);
}
void AccountServer::set_fault(const std::string& path, Fault f) {
  std::lock_guard lk(impl_->m);
  impl_->faults[path] = std::move(f);
}
void AccountServer::clear_faults() {
  std::lock_guard lk(impl_->m);
  impl_->faults.clear();
}
uint64_t AccountServer::count(const std::string& path) const {
  std::lock_guard lk(impl_->m);
  auto it = impl_->counts.find(path);
  return it == impl_->counts.end() ? 0 : it->second;
}
void AccountServer::set_clock_offset(int64_t seconds) {
  std::lock_guard lk(impl_->m);
  impl_->clock_offset_s = seconds;
}
void AccountServer::set_lifetimes(int64_t access_s, int64_t refresh_s) {
  std::lock_guard lk(impl_->m);
  impl_->access_life_s = access_s;
  impl_->refresh_life_s = refresh_s;
}
EventFeed& AccountServer::events() { return impl_->events; }
SignInDesk& AccountServer::sign_in() { return impl_->sign_in; }
AssistanceDesk& AccountServer::assistance() { return impl_->assistance; }

std::string AccountServer::last_refusal() const {
  std::lock_guard lk(impl_->m);
  return impl_->last_refusal;
}

}  // namespace quil::account_server
