// The self-updater on Linux: manifest, download, minisign check and the tar install.
#include "quil/platform/updater.h"

#include <sodium.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <fstream>

#include "quil/base/base64.h"
#include "quil/base/random.h"

namespace quil::updater {

namespace {

constexpr size_t kMaxManifest = size_t{1} << 20;
// The running version's folder, moved aside by an install until the next one.
constexpr std::string_view kOldSuffix = ".old";

std::string replace_all(std::string s, std::string_view from, std::string_view to) {
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
    s.replace(at, from.size(), to);
  return s;
}

bool is_https(const std::string& url) {
  auto p = http::url_parts(url);
  return p && p->scheme == "https";
}

std::vector<std::string> lines_of(std::string_view text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string line(text.substr(start, end - start));
    if (!line.empty() && line.back() == '\r') line.pop_back();
    out.push_back(std::move(line));
    start = end + 1;
  }
  return out;
}

std::optional<std::string> decode_text(std::string_view b64) {
  auto bytes = base64_decode(b64);
  if (!bytes) return std::nullopt;
  return std::string(bytes->begin(), bytes->end());
}

std::optional<std::vector<uint8_t>> decode_line(const std::string& line) {
  auto bytes = base64_decode(line);
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

// The key line of a public-key file: "Ed", the key id, the key.
struct PublicKey {
  std::array<uint8_t, 8> id{};
  std::array<uint8_t, crypto_sign_PUBLICKEYBYTES> key{};
};

std::optional<PublicKey> read_public_key(std::string_view pubkey) {
  auto text = decode_text(pubkey);
  if (!text) return std::nullopt;
  auto lines = lines_of(*text);
  // The comment line is optional; the key line is the last line that is not empty.
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  if (lines.empty()) return std::nullopt;
  auto raw = decode_line(lines.back());
  if (!raw || raw->size() != 2 + 8 + crypto_sign_PUBLICKEYBYTES || (*raw)[0] != 'E' || (*raw)[1] != 'd')
    return std::nullopt;
  PublicKey k;
  std::memcpy(k.id.data(), raw->data() + 2, 8);
  std::memcpy(k.key.data(), raw->data() + 10, k.key.size());
  return k;
}

bool names_version(std::string_view comment, std::string_view version) {
  // Tokens separated by tabs or blanks; one of them is "version:<v>".
  size_t start = 0;
  while (start <= comment.size()) {
    size_t end = comment.find_first_of("\t ", start);
    if (end == std::string_view::npos) end = comment.size();
    std::string_view tok = comment.substr(start, end - start);
    if (tok.substr(0, 8) == "version:" && tok.substr(8) == version) return true;
    start = end + 1;
  }
  return false;
}

uint64_t octal(const char* p, size_t n) {
  uint64_t v = 0;
  for (size_t i = 0; i < n && p[i] != '\0' && p[i] != ' '; ++i) {
    if (p[i] < '0' || p[i] > '7') return UINT64_MAX;
    if (v > (UINT64_MAX >> 3)) return UINT64_MAX;
    v = (v << 3) | static_cast<uint64_t>(p[i] - '0');
  }
  return v;
}

std::string field(const char* p, size_t n) { return std::string(p, strnlen(p, n)); }

// A member name that stays inside the folder: relative, no "." or ".." part, no empty part.
std::optional<std::filesystem::path> safe_member(std::string name) {
  while (!name.empty() && name.back() == '/') name.pop_back();
  if (name.rfind("./", 0) == 0) name.erase(0, 2);
  if (name.empty() || name.front() == '/') return std::nullopt;
  std::filesystem::path out;
  size_t start = 0;
  while (start <= name.size()) {
    size_t end = name.find('/', start);
    if (end == std::string::npos) end = name.size();
    std::string part = name.substr(start, end - start);
    if (part.empty() || part == "." || part == "..") return std::nullopt;
    out /= part;
    start = end + 1;
  }
  return out;
}

tl::expected<void, std::string> unpack_tar(std::string_view tar, const std::filesystem::path& into) {
  size_t at = 0;
  std::error_code ec;
  while (true) {
    if (at + 512 > tar.size()) return tl::unexpected(std::string("the package ends inside an entry"));
    const char* h = tar.data() + at;
    if (std::all_of(h, h + 512, [](char c) { return c == 0; })) return {};
    unsigned sum = 0;
    for (int i = 0; i < 512; ++i) sum += (i >= 148 && i < 156) ? ' ' : static_cast<unsigned char>(h[i]);
    if (octal(h + 148, 8) != sum) return tl::unexpected(std::string("the package has a damaged entry"));
    std::string name = field(h, 100);
    if (std::memcmp(h + 257, "ustar", 5) == 0) {
      std::string prefix = field(h + 345, 155);
      if (!prefix.empty()) name = prefix + "/" + name;
    }
    const uint64_t size = octal(h + 124, 12);
    const uint64_t mode = octal(h + 100, 8);
    const char type = h[156];
    at += 512;
    if (size == UINT64_MAX || size > tar.size() - at) return tl::unexpected(std::string("the package ends inside an entry"));
    auto rel = safe_member(name);
    if (!rel) {
      if (name == "." || name == "./") {  // the folder itself
        at += (size + 511) / 512 * 512;
        continue;
      }
      return tl::unexpected("the package names a path outside its folder: " + name);
    }
    const auto path = into / *rel;
    if (type == '5') {
      std::filesystem::create_directories(path, ec);
      if (ec) return tl::unexpected(ec.message());
    } else if (type == '0' || type == '\0') {
      std::filesystem::create_directories(path.parent_path(), ec);
      if (ec) return tl::unexpected(ec.message());
      std::ofstream out(path, std::ios::binary | std::ios::trunc);
      out.write(tar.data() + at, static_cast<std::streamsize>(size));
      if (!out.flush()) return tl::unexpected("cannot write " + path.string());
      out.close();
      ::chmod(path.c_str(), (mode & 0111) ? 0755 : 0644);
    } else {
      // Links and devices could point outside the folder: a package holds none.
      return tl::unexpected("the package holds an entry of a kind that is not installed: " + name);
    }
    at += (size + 511) / 512 * 512;
    if (at > tar.size()) return tl::unexpected(std::string("the package ends inside an entry"));
  }
}

}  // namespace

struct Updater::Shared {
  UpdaterSettings settings;
  std::string endpoint;
  http::HttpClient client;       // check requests
  http::HttpClient downloads;    // package requests
};

std::optional<int> compare_versions(std::string_view a, std::string_view b) {
  auto parts = [](std::string_view v) -> std::optional<std::vector<uint64_t>> {
    std::vector<uint64_t> out;
    size_t start = 0;
    while (true) {
      size_t end = v.find('.', start);
      if (end == std::string_view::npos) end = v.size();
      std::string_view p = v.substr(start, end - start);
      if (p.empty() || p.size() > 9) return std::nullopt;
      uint64_t n = 0;
      for (char c : p) {
        if (c < '0' || c > '9') return std::nullopt;
        n = n * 10 + static_cast<uint64_t>(c - '0');
      }
      out.push_back(n);
      if (end == v.size()) return out;
      start = end + 1;
    }
  };
  auto pa = parts(a), pb = parts(b);
  if (!pa || !pb) return std::nullopt;
  const size_t n = std::max(pa->size(), pb->size());
  for (size_t i = 0; i < n; ++i) {
    uint64_t x = i < pa->size() ? (*pa)[i] : 0, y = i < pb->size() ? (*pb)[i] : 0;
    if (x != y) return x < y ? -1 : 1;
  }
  return 0;
}

tl::expected<void, std::string> minisign_verify(std::string_view pubkey, std::string_view data,
                                                std::string_view signature, std::optional<std::string_view> version) {
  if (sodium_init() < 0) return tl::unexpected(std::string("the signature check could not start"));
  auto key = read_public_key(pubkey);
  if (!key) return tl::unexpected(std::string("the updater's public key cannot be read"));
  auto text = decode_text(signature);
  if (!text) return tl::unexpected(std::string("the signature cannot be read"));
  auto lines = lines_of(*text);
  if (lines.size() < 4) return tl::unexpected(std::string("the signature cannot be read"));
  auto sig = decode_line(lines[1]);
  constexpr std::string_view kTrusted = "trusted comment: ";
  if (!sig || sig->size() != 2 + 8 + crypto_sign_BYTES || lines[2].rfind(kTrusted, 0) != 0)
    return tl::unexpected(std::string("the signature cannot be read"));
  auto global = decode_line(lines[3]);
  if (!global || global->size() != crypto_sign_BYTES) return tl::unexpected(std::string("the signature cannot be read"));
  if (std::memcmp(sig->data() + 2, key->id.data(), 8) != 0)
    return tl::unexpected(std::string("the package was signed with another key"));
  const uint8_t* s = sig->data() + 10;
  bool ok = false;
  if ((*sig)[0] == 'E' && (*sig)[1] == 'D') {
    std::array<uint8_t, crypto_generichash_BYTES_MAX> hash{};
    crypto_generichash(hash.data(), hash.size(), reinterpret_cast<const uint8_t*>(data.data()), data.size(), nullptr, 0);
    ok = crypto_sign_verify_detached(s, hash.data(), hash.size(), key->key.data()) == 0;
  } else if ((*sig)[0] == 'E' && (*sig)[1] == 'd') {
    ok = crypto_sign_verify_detached(s, reinterpret_cast<const uint8_t*>(data.data()), data.size(), key->key.data()) == 0;
  } else {
    return tl::unexpected(std::string("the signature's algorithm is not known"));
  }
  if (!ok) return tl::unexpected(std::string("the package's signature does not match"));
  const std::string comment = lines[2].substr(kTrusted.size());
  std::string signed_part(reinterpret_cast<const char*>(s), crypto_sign_BYTES);
  signed_part += comment;
  if (crypto_sign_verify_detached(global->data(), reinterpret_cast<const uint8_t*>(signed_part.data()),
                                  signed_part.size(), key->key.data()) != 0)
    return tl::unexpected(std::string("the signature's trusted comment does not match"));
  if (version && !names_version(comment, *version))
    return tl::unexpected("the package was not signed for version " + std::string(*version));
  return {};
}

MinisignKey minisign_keygen() {
  sodium_require();
  MinisignKey k;
  std::array<uint8_t, crypto_sign_PUBLICKEYBYTES> pk{};
  k.secret.resize(crypto_sign_SECRETKEYBYTES);
  crypto_sign_keypair(pk.data(), k.secret.data());
  random_bytes(k.key_id.data(), k.key_id.size());
  std::vector<uint8_t> line{'E', 'd'};
  line.insert(line.end(), k.key_id.begin(), k.key_id.end());
  line.insert(line.end(), pk.begin(), pk.end());
  const std::string file = "untrusted comment: minisign public key\n" + base64_encode(line) + "\n";
  k.pubkey = base64_encode(file);
  return k;
}

std::string minisign_sign(const MinisignKey& key, std::string_view data, std::string_view trusted_comment) {
  std::array<uint8_t, crypto_generichash_BYTES_MAX> hash{};
  crypto_generichash(hash.data(), hash.size(), reinterpret_cast<const uint8_t*>(data.data()), data.size(), nullptr, 0);
  std::array<uint8_t, crypto_sign_BYTES> sig{};
  crypto_sign_detached(sig.data(), nullptr, hash.data(), hash.size(), key.secret.data());
  std::vector<uint8_t> line{'E', 'D'};
  line.insert(line.end(), key.key_id.begin(), key.key_id.end());
  line.insert(line.end(), sig.begin(), sig.end());
  std::string signed_part(reinterpret_cast<const char*>(sig.data()), sig.size());
  signed_part += trusted_comment;
  std::array<uint8_t, crypto_sign_BYTES> global{};
  crypto_sign_detached(global.data(), nullptr, reinterpret_cast<const uint8_t*>(signed_part.data()), signed_part.size(),
                       key.secret.data());
  const std::string file = "untrusted comment: signature from minisign secret key\n" + base64_encode(line) +
                           "\ntrusted comment: " + std::string(trusted_comment) + "\n" + base64_encode(global) + "\n";
  return base64_encode(file);
}

tl::expected<Updater, std::string> Updater::build(UpdaterSettings settings) {
  if (settings.endpoints.empty()) return tl::unexpected(std::string("the updater has no endpoint"));
  for (const auto& e : settings.endpoints)
    if (!is_https(e)) return tl::unexpected("the updater's endpoint must use https: " + e);
  auto make = [&](std::optional<std::chrono::milliseconds> total) {
    http::ClientSettings c;
    c.user_agent = "quilmar-updater/" + settings.current_version;
    c.total_timeout = total;
    c.ca_file = settings.ca_file;
    c.max_body = settings.max_package;
    if (settings.configure_client) settings.configure_client(c);
    return http::HttpClient::create(std::move(c));
  };
  auto client = make(settings.timeout);
  if (!client) return tl::unexpected(client.error());
  // A package may need longer than any total limit: its requests keep only the client's
  // connection and stall limits.
  auto downloads = make(std::nullopt);
  if (!downloads) return tl::unexpected(downloads.error());
  std::string endpoint = settings.endpoints.front();
  endpoint = replace_all(std::move(endpoint), "{{target}}", settings.target);
  endpoint = replace_all(std::move(endpoint), "{{arch}}", settings.arch);
  endpoint = replace_all(std::move(endpoint), "{{current_version}}", settings.current_version);
  auto s = std::make_shared<Shared>(Shared{std::move(settings), std::move(endpoint), std::move(*client), std::move(*downloads)});
  return Updater(std::move(s));
}

asio::awaitable<tl::expected<std::optional<UpdateRecord>, std::string>> Updater::check() const {
  using Out = tl::expected<std::optional<UpdateRecord>, std::string>;
  http::Request req;
  req.method = "GET";
  req.url = s_->endpoint;
  req.headers.emplace_back("Accept", "application/json");
  auto reply = co_await s_->client.send(std::move(req));
  if (!reply) co_return Out(tl::unexpect, "the update check failed: " + reply.error().what);
  const int status = reply->status();
  if (status == 204) co_return Out(std::nullopt);
  if (status < 200 || status > 299)
    co_return Out(tl::unexpect, "the update endpoint answered with status " + std::to_string(status));
  auto body = co_await reply->read_all();
  if (!body) co_return Out(tl::unexpect, "the update check failed: " + body.error().what);
  constexpr std::string_view kBad = "Could not fetch a valid release JSON from the remote";
  if (body->size() > kMaxManifest) co_return Out(tl::unexpect, std::string(kBad));
  auto doc = json::parse(*body);
  if (!doc || !doc->is_object()) co_return Out(tl::unexpect, std::string(kBad));
  const json::Value* v = doc->find("version");
  const json::Value* url = doc->find("url");
  const json::Value* sig = doc->find("signature");
  if (!v || !v->is_string() || !url || !url->is_string() || !sig || !sig->is_string())
    co_return Out(tl::unexpect, std::string(kBad));
  auto cmp = compare_versions(v->as_string(), s_->settings.current_version);
  if (!cmp) co_return Out(tl::unexpect, "the update names a version that cannot be read: " + v->as_string());
  if (*cmp <= 0) co_return Out(std::nullopt);
  UpdateRecord r{v->as_string(), s_->settings.current_version, url->as_string(), sig->as_string(), std::move(*doc)};
  co_return Out(std::move(r));
}

asio::awaitable<tl::expected<std::string, DownloadFailure>> Updater::download(const UpdateRecord& update,
                                                                              ChunkSink on_chunk) const {
  using Out = tl::expected<std::string, DownloadFailure>;
  if (!is_https(update.download_url))
    co_return Out(tl::unexpect, DownloadFailure{"the package address must use https", false});
  http::Request req;
  req.method = "GET";
  req.url = update.download_url;
  req.headers.emplace_back("Accept", "application/octet-stream");
  auto reply = co_await s_->downloads.send(std::move(req));
  if (!reply) co_return Out(tl::unexpect, DownloadFailure{"the download failed: " + reply.error().what, true});
  if (reply->status() < 200 || reply->status() > 299)
    co_return Out(tl::unexpect,
                  DownloadFailure{"Download request failed with status: " + std::to_string(reply->status()), true});
  std::optional<uint64_t> length;
  if (auto h = reply->header("Content-Length")) {
    uint64_t n = 0;
    bool ok = !h->empty() && h->size() < 20;
    for (char c : *h) ok = ok && c >= '0' && c <= '9', n = n * 10 + static_cast<uint64_t>(c - '0');
    if (ok) length = n;
  }
  std::string bytes;
  while (true) {
    auto piece = co_await reply->read_some();
    if (!piece) co_return Out(tl::unexpect, DownloadFailure{"the download failed: " + piece.error().what, true});
    if (!*piece) break;
    if (bytes.size() + (*piece)->size() > s_->settings.max_package)
      co_return Out(tl::unexpect, DownloadFailure{"the package is larger than the updater takes", false});
    bytes += **piece;
    if (on_chunk) on_chunk((*piece)->size(), length);
  }
  std::optional<std::string_view> version;
  if (s_->settings.require_signed_version) version = update.version;
  if (auto ok = minisign_verify(s_->settings.pubkey, bytes, update.signature, version); !ok)
    co_return Out(tl::unexpect, DownloadFailure{ok.error(), false});
  co_return Out(std::move(bytes));
}

tl::expected<void, std::string> install_package(const std::filesystem::path& program_dir, std::string_view package) {
  std::error_code ec;
  const auto dir = program_dir.lexically_normal();
  const std::string name = dir.filename().empty() ? dir.parent_path().filename().string() : dir.filename().string();
  const auto base = dir.filename().empty() ? dir.parent_path() : dir;
  const auto staging = base.parent_path() / (name + ".update");
  const auto old = base.parent_path() / (name + std::string(kOldSuffix));
  std::filesystem::remove_all(staging, ec);
  std::filesystem::create_directories(staging, ec);
  if (ec) return tl::unexpected("cannot make " + staging.string() + ": " + ec.message());
  if (auto u = unpack_tar(package, staging); !u) {
    std::filesystem::remove_all(staging, ec);
    return u;
  }
  std::filesystem::remove_all(old, ec);
  std::filesystem::rename(base, old, ec);
  if (ec) {
    std::error_code ignore;
    std::filesystem::remove_all(staging, ignore);
    return tl::unexpected("cannot move the program folder aside: " + ec.message());
  }
  std::filesystem::rename(staging, base, ec);
  if (ec) {
    std::error_code ignore;
    std::filesystem::rename(old, base, ignore);  // put the running version back
    std::filesystem::remove_all(staging, ignore);
    return tl::unexpected("cannot move the new program folder in: " + ec.message());
  }
  return {};
}

std::filesystem::path installed_program(const std::filesystem::path& running) {
  const auto folder = running.parent_path();
  const std::string name = folder.filename().string();
  if (name.size() <= kOldSuffix.size() || !name.ends_with(kOldSuffix)) return running;
  const auto installed = folder.parent_path() / name.substr(0, name.size() - kOldSuffix.size()) / running.filename();
  std::error_code ec;
  return std::filesystem::is_regular_file(installed, ec) ? installed : running;
}

}  // namespace quil::updater
