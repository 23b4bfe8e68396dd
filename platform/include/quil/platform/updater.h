#pragma once
// The self-updater of the desktop program: the update endpoint's manifest, the package download with
// its signature check, and the installation of a checked package.
//
//   UpdaterSettings s{.endpoints = {url}, .pubkey = key, .current_version = "1.0.59"};
//   auto up = Updater::build(std::move(s));                 // refuses an endpoint that is not https
//   auto found = co_await up->check();                      // none: no update (204, or not newer)
//   auto bytes = co_await up->download(*record, on_chunk);  // the package, its signature checked
//   install_package(program_dir, *bytes);                   // unpacked beside it, swapped in by rename
//
// Manifest (the endpoint's 200 answer, a JSON object): "version" (dotted numbers), "url" (https), and
// "signature": the Base64 of a minisign signature file. Packages are signed in the minisign format:
// Ed25519 over the BLAKE2b-512 hash of the package ("ED"; the older "Ed" signs the bytes themselves),
// and a global signature over the signature and its trusted comment. The trusted comment names the
// version the package was signed for as "version:<v>", which must be the manifest's version: a package
// of an older release cannot be passed off under a newer version's name.
//
// On Linux a package is an uncompressed tar of the program folder: regular files and folders only.
// Nothing of a package is written before its signature has been checked.
#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>
#include <tl/expected.hpp>

#include "quil/base/json.h"
#include "quil/platform/http.h"

namespace quil::updater {

struct UpdaterSettings {
  std::vector<std::string> endpoints;  // "{{target}}", "{{arch}}", "{{current_version}}" replaced
  std::string pubkey;                  // Base64 of a minisign public-key file
  bool require_signed_version = true;
  std::string current_version;
  std::string target = "linux";
  std::string arch = "x86_64";
  // The total limit of one request; none: unlimited.
  std::optional<std::chrono::milliseconds> timeout;
  // Adjusts the HTTP client's settings before every request.
  std::function<void(http::ClientSettings&)> configure_client;
  std::optional<std::string> ca_file;  // tests: the stand-in's CA
  size_t max_package = size_t{1} << 30;
};

struct UpdateRecord {
  std::string version;
  std::string current_version;
  std::string download_url;
  std::string signature;
  json::Value raw;  // the server's answer as it came
};

struct DownloadFailure {
  std::string text;
  // The HTTP exchange failed (no client, transport, time limits, a status outside 200-299): another
  // attempt may succeed. Anything else (a bad signature above all) is final.
  bool exchange = false;
};

// Called after each chunk: its length and the response's Content-Length (none when absent).
using ChunkSink = std::function<void(size_t chunk, std::optional<uint64_t> content_length)>;

class Updater {
public:
  static tl::expected<Updater, std::string> build(UpdaterSettings settings);

  // None when the endpoint answers 204 or names a version that is not newer than the running one.
  asio::awaitable<tl::expected<std::optional<UpdateRecord>, std::string>> check() const;
  // The package bytes after the signature check.
  asio::awaitable<tl::expected<std::string, DownloadFailure>> download(const UpdateRecord& update,
                                                                       ChunkSink on_chunk) const;

  struct Shared;

private:
  explicit Updater(std::shared_ptr<const Shared> s) : s_(std::move(s)) {}
  std::shared_ptr<const Shared> s_;
};

// -1, 0, 1 as dotted version `a` is older than, equal to or newer than `b`; none when either is not
// dotted decimal numbers.
std::optional<int> compare_versions(std::string_view a, std::string_view b);

// Checks `data` against a minisign signature (the Base64 of the signature file) made with the key of
// `pubkey` (the Base64 of the public-key file). With `version`, the trusted comment must name it.
tl::expected<void, std::string> minisign_verify(std::string_view pubkey, std::string_view data,
                                                std::string_view signature, std::optional<std::string_view> version);

// A minisign key pair and signing, for tests and the account server stand-in.
struct MinisignKey {
  std::string pubkey;  // Base64 of the public-key file
  std::vector<uint8_t> secret;  // Ed25519 secret key (64 bytes)
  std::array<uint8_t, 8> key_id{};
};
MinisignKey minisign_keygen();
// The Base64 of a signature file ("ED" prehashed) over `data` with this trusted comment.
std::string minisign_sign(const MinisignKey& key, std::string_view data, std::string_view trusted_comment);

// Unpacks the package (a tar of the program folder) into a folder beside `program_dir`, then swaps it
// in by rename; the old folder is kept beside it as "<name>.old" until the next install.
tl::expected<void, std::string> install_package(const std::filesystem::path& program_dir, std::string_view package);

// The path under which the installed program stays: `running` (the running executable's path), except
// between an install and the restart, when the running executable lies in the "<name>.old" folder the
// install moved aside (and the next one deletes): then the file of the same name in "<name>", once it
// is there. What is written for later starts (the autostart entry, the AI clients' entries) names it.
std::filesystem::path installed_program(const std::filesystem::path& running);

}  // namespace quil::updater
