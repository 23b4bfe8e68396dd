#include "quil/account_server/server.h"

#include <algorithm>
#include <chrono>
#include <fstream>

#include "server_impl.h"
#include "worker_pool.h"

namespace quil::account_server {

void AccountServer::Impl::routes() {
  svr->Get("/v1/me", [this](const httplib::Request& req, httplib::Response& res) {
    std::string account;
    if (!authorise(req, res, true, &account)) return;
    std::lock_guard lk(m);
    res.set_content(json::to_text(me_of_locked(account)), "application/json");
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
    const std::string account = it->second.account;
    refresh.erase(it);  // rotating: the old refresh token is spent
    res.set_content(tokens_reply_locked(*jkt, account), "application/json");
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
  auto control = [](auto handler) { return test_control(handler); };
  auto num = [](const json::Value& b, std::string_view k) -> int64_t {
    const json::Value* v = b.find(k);
    return v && v->is_u64() ? static_cast<int64_t>(v->as_u64()) : v && v->is_i64() ? v->as_i64() : 0;
  };
  svr->Post("/__test/mint", control([this](const httplib::Request&, const json::Value& b, httplib::Response& res) {
    const json::Value* jkt = b.find("jkt");
    if (!jkt || !jkt->is_string()) return problem(res, 400, "bad-request");
    const json::Value* account = b.find("account");
    std::lock_guard lk(m);
    auto t = mint_locked(jkt->as_string(), account && account->is_string() ? account->as_string() : "acct-1");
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
    const json::Value* serve = b.find("then_serve");
    f.then_serve = serve && serve->is_bool() && serve->as_bool();
    const json::Value* once = b.find("once");
    f.once = once && once->is_bool() && once->as_bool();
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
  sign_in_routes(*this);
  events.install(*this);
  auth.install(*this);
  assistance.install(*this);
  book.install(*this);
  live.install(*this);
  qr.install(*this);
  pictures.install(*this);
  app.install(*this);
}

tl::expected<std::unique_ptr<AccountServer>, std::string> AccountServer::start(ServerOptions opts) {
  if (sodium_init() < 0) return tl::unexpected(std::string("libsodium"));
  auto ca = make_test_ca(opts.certificate_names);
  if (!ca) return tl::unexpected(ca.error());
  auto impl = std::make_unique<Impl>();
  impl->ca = std::move(*ca);
  impl->host = opts.host;
  impl->svr = std::make_unique<httplib::SSLServer>(impl->ca.leaf_cert.get(), impl->ca.leaf_key.get());
  if (!impl->svr->is_valid()) return tl::unexpected(std::string("TLS set-up of the server failed"));
  const size_t floor = static_cast<size_t>(std::max(opts.threads, 2));
  impl->svr->new_task_queue = [floor] { return new WorkerPool(floor, std::max<size_t>(floor, 512), std::chrono::seconds(30)); };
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
  // Until the listening thread runs, the server's stop() does nothing and the thread would then wait
  // in accept() for good: a server stopped right after start (a short test) must not hang.
  for (int i = 0; i < 5000 && !impl->svr->is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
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

MintedTokens AccountServer::mint(const std::string& jkt, const std::string& account) {
  std::lock_guard lk(impl_->m);
  return impl_->mint_locked(jkt, account);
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
std::string AccountServer::account_id(const std::string& email) const {
  std::lock_guard lk(impl_->m);
  for (const auto& [id, a] : impl_->accounts)
    if (a.email == email) return id;
  return "";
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
AuthDesk& AccountServer::auth() { return impl_->auth; }
AssistanceDesk& AccountServer::assistance() { return impl_->assistance; }
QrDesk& AccountServer::qr() { return impl_->qr; }
BookDesk& AccountServer::book() { return impl_->book; }
LiveDesk& AccountServer::live() { return impl_->live; }
PictureDesk& AccountServer::pictures() { return impl_->pictures; }
AppDesk& AccountServer::app() { return impl_->app; }

std::string AccountServer::last_refusal() const {
  std::lock_guard lk(impl_->m);
  return impl_->last_refusal;
}

}  // namespace quil::account_server
