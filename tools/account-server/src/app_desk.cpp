// The stand-in's public application routes: update manifests and signed packages, release notes,
// the service status and the download links.
#include "quil/account_server/app_desk.h"

#include <cstdio>
#include <cstring>

#include "server_impl.h"

namespace quil::account_server {

namespace {

std::string package_file(const std::string& version) { return "quilmar-" + version + ".tar"; }

std::string text_member(const json::Value& b, std::string_view key) {
  const json::Value* v = b.find(key);
  return v && v->is_string() ? v->as_string() : std::string();
}

}  // namespace

AppDesk::AppDesk() : key_(updater::minisign_keygen()) {}

std::string AppDesk::tar_of(const std::string& name, const std::string& content) {
  char h[512] = {};
  std::snprintf(h, 100, "%s", name.c_str());
  std::snprintf(h + 100, 8, "%07o", 0755);
  std::snprintf(h + 108, 8, "%07o", 0);
  std::snprintf(h + 116, 8, "%07o", 0);
  std::snprintf(h + 124, 12, "%011llo", static_cast<unsigned long long>(content.size()));
  std::snprintf(h + 136, 12, "%011o", 0);
  h[156] = '0';
  std::memcpy(h + 257, "ustar", 6);
  std::memcpy(h + 263, "00", 2);
  std::memset(h + 148, ' ', 8);
  unsigned sum = 0;
  for (unsigned char c : h) sum += c;
  std::snprintf(h + 148, 8, "%06o", sum);
  h[155] = ' ';
  std::string out(h, sizeof h);
  out += content;
  out.append((512 - content.size() % 512) % 512, '\0');
  out.append(1024, '\0');
  return out;
}

void AppDesk::publish(Release r) {
  std::lock_guard lk(m_);
  release_ = std::move(r);
  manifest_text_.reset();
}

void AppDesk::withdraw() {
  std::lock_guard lk(m_);
  release_.reset();
  manifest_text_.reset();
}

void AppDesk::set_manifest_text(std::optional<std::string> text) {
  std::lock_guard lk(m_);
  manifest_text_ = std::move(text);
}

void AppDesk::package_faults(int fail_503, bool no_length) {
  std::lock_guard lk(m_);
  fail_503_ = fail_503;
  no_length_ = no_length;
}

void AppDesk::set_notes(const std::string& version, const std::string& lang, std::string json_text) {
  std::lock_guard lk(m_);
  notes_[{version, lang}] = std::move(json_text);
}

void AppDesk::set_status(std::string json_text) {
  std::lock_guard lk(m_);
  status_ = std::move(json_text);
}

std::string AppDesk::last_check() const {
  std::lock_guard lk(m_);
  return last_check_;
}

std::string AppDesk::last_notes() const {
  std::lock_guard lk(m_);
  return last_notes_;
}

uint64_t AppDesk::package_requests() const {
  std::lock_guard lk(m_);
  return package_requests_;
}

void AppDesk::install(AccountServer::Impl& impl) {
  auto& svr = *impl.svr;

  svr.Get(R"(/v1/app/update/([^/]+)/([^/]+)/([^/]+))", [this, &impl](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lk(m_);
    last_check_ = req.target;
    if (manifest_text_) return res.set_content(*manifest_text_, "application/json");
    if (!release_) {
      res.status = 204;
      return;
    }
    const Release& r = *release_;
    json::Value m = r.extra.is_object() ? r.extra : json::Value(json::Object{});
    m.set("version", r.version);
    m.set("url", impl.base() + "/v1/app/package/" + package_file(r.version));
    const std::string comment = "timestamp:1765000000\tfile:" + package_file(r.version) +
                                "\tversion:" + r.signed_version.value_or(r.version);
    m.set("signature", updater::minisign_sign(key_, r.bad_signature ? r.package + "x" : r.package, comment));
    res.set_content(json::compact_text(m), "application/json");
  });

  svr.Get(R"(/v1/app/package/([^/]+))", [this](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lk(m_);
    ++package_requests_;
    if (fail_503_ > 0) {
      --fail_503_;
      return problem(res, 503, "unavailable");
    }
    if (!release_ || req.matches[1] != package_file(release_->version)) return problem(res, 404, "not-found");
    auto body = std::make_shared<std::string>(release_->package);
    if (no_length_) {
      res.set_chunked_content_provider("application/octet-stream",
                                       [body, at = size_t{0}](size_t, httplib::DataSink& sink) mutable {
                                         if (at >= body->size()) {
                                           sink.done();
                                           return true;
                                         }
                                         const size_t n = std::min<size_t>(64 << 10, body->size() - at);
                                         sink.write(body->data() + at, n);
                                         at += n;
                                         return true;
                                       });
    } else {
      res.set_content(*body, "application/octet-stream");
    }
  });

  svr.Get(R"(/v1/app/notes/([^/]+))", [this](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lk(m_);
    last_notes_ = req.target;
    auto it = notes_.find({req.matches[1], req.get_param_value("lang")});
    if (it == notes_.end()) return problem(res, 404, "not-found");
    res.set_content(it->second, "application/json");
  });

  svr.Get("/v1/status", [this](const httplib::Request&, httplib::Response& res) {
    std::lock_guard lk(m_);
    res.set_content(status_, "application/json");
  });

  svr.Get(R"(/v1/app/download/(mac|windows|linux))", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content("Quilmar for " + std::string(req.matches[1]) + "\n", "text/plain");
  });

  svr.Post("/__test/app/publish", test_control([this](const httplib::Request&, const json::Value& b, httplib::Response& res) {
    Release r;
    r.version = text_member(b, "version");
    r.package = tar_of("tervane-desktop", "#!/bin/sh\necho quilmar " + r.version + "\n");
    for (const char* k : {"size_bytes", "mandatory", "notes_url"})
      if (const json::Value* v = b.find(k)) r.extra.set(k, *v);
    if (const json::Value* v = b.find("signed_version"); v && v->is_string()) r.signed_version = v->as_string();
    if (const json::Value* v = b.find("bad_signature"); v && v->is_bool()) r.bad_signature = v->as_bool();
    publish(std::move(r));
    res.status = 204;
  }));
  svr.Post("/__test/app/withdraw", test_control([this](const httplib::Request&, const json::Value&, httplib::Response& res) {
    withdraw();
    res.status = 204;
  }));
  svr.Post("/__test/app/notes", test_control([this](const httplib::Request&, const json::Value& b, httplib::Response& res) {
    const json::Value* body = b.find("body");
    set_notes(text_member(b, "version"), text_member(b, "lang"), body ? json::compact_text(*body) : "null");
    res.status = 204;
  }));
  svr.Post("/__test/app/status", test_control([this](const httplib::Request&, const json::Value& b, httplib::Response& res) {
    const json::Value* body = b.find("body");
    set_status(body ? json::compact_text(*body) : "null");
    res.status = 204;
  }));
  svr.Get("/__test/app/pubkey", test_control([this](const httplib::Request&, const json::Value&, httplib::Response& res) {
    json::Value v = json::Object{};
    v.set("pubkey", pubkey());
    res.set_content(json::compact_text(v), "application/json");
  }));
  svr.Get("/__test/app/last-check", test_control([this](const httplib::Request&, const json::Value&, httplib::Response& res) {
    json::Value v = json::Object{};
    v.set("check", last_check());
    v.set("notes", last_notes());
    res.set_content(json::compact_text(v), "application/json");
  }));
}

}  // namespace quil::account_server
