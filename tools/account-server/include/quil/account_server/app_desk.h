#pragma once
// The stand-in's public application routes, which take no credentials:
//   GET /v1/app/update/{target}/{arch}/{version}?channel=..&install=..   a manifest, or 204
//   GET /v1/app/package/{file}             the published package (scripted 503s, no Content-Length)
//   GET /v1/app/notes/{version}?lang=..    the notes set for that version and language, else 404
//   GET /v1/status                         the service status document
//   GET /v1/app/download/{platform}        a plain text naming the platform
// Packages are signed with a minisign key the desk makes at start; `pubkey` is what a client trusts.
//
// Loopback-only controls (docs/account.md lists them):
//   POST /__test/app/publish {"version","size_bytes"?,"mandatory"?,"notes_url"?,"signed_version"?,"bad_signature"?}
//                                              a package of that version (a small tar) and its manifest
//   POST /__test/app/withdraw                  no update: 204
//   POST /__test/app/notes  {"version","lang","body"}      POST /__test/app/status {"body"}
//   GET  /__test/app/pubkey -> {"pubkey"}      GET /__test/app/last-check -> the last check's path and query
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "quil/account_server/server.h"
#include "quil/base/json.h"
#include "quil/platform/updater.h"

namespace quil::account_server {

class AppDesk {
public:
  AppDesk();
  struct Release {
    std::string version;
    std::string package;                        // the bytes served
    json::Value extra = json::Object{};         // notes_url, size_bytes, mandatory: merged into the manifest
    std::optional<std::string> signed_version;  // the version the signature names (default: `version`)
    bool bad_signature = false;                 // sign other bytes than the ones served
  };
  void publish(Release r);
  void withdraw();
  // The manifest's text as it stands (damaged manifests); none: the published release's.
  void set_manifest_text(std::optional<std::string> text);
  // The next `n` package requests answer 503; `no_length`: the package goes without Content-Length.
  void package_faults(int fail_503, bool no_length);
  void set_notes(const std::string& version, const std::string& lang, std::string json_text);
  void set_status(std::string json_text);
  const std::string& pubkey() const { return key_.pubkey; }
  // The path and query of the last update check; of the last notes request.
  std::string last_check() const;
  std::string last_notes() const;
  uint64_t package_requests() const;
  void install(AccountServer::Impl& impl);

  // A tar holding one file, for packages made by tests.
  static std::string tar_of(const std::string& name, const std::string& content);

private:
  mutable std::mutex m_;
  updater::MinisignKey key_;
  std::optional<Release> release_;
  std::optional<std::string> manifest_text_;
  int fail_503_ = 0;
  bool no_length_ = false;
  uint64_t package_requests_ = 0;
  std::map<std::pair<std::string, std::string>, std::string> notes_;
  std::string status_ = R"({"maintenance":{"state":"none"},"relays":[]})";
  std::string last_check_, last_notes_;
};

}  // namespace quil::account_server
