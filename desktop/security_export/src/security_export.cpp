// The backup-codes file and the environment text of feedback reports.
#include "quil/desktop/security_export/security_export.h"

#include <fcntl.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <asio/async_result.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <fstream>
#include <memory>

namespace quil::desktop {

namespace {

std::string trim(std::string_view s) {
  const auto ws = " \t\r\n\f\v";
  const size_t a = s.find_first_not_of(ws);
  if (a == std::string_view::npos) return {};
  return std::string(s.substr(a, s.find_last_not_of(ws) - a + 1));
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A file URL's local path ("file:///p" or "file://localhost/p"), percent-decoded; none for anything else.
std::optional<std::string> file_url_path(std::string_view url) {
  constexpr std::string_view kScheme = "file://";
  std::string_view rest = url.substr(kScheme.size());
  if (rest.rfind("localhost/", 0) == 0) rest.remove_prefix(9);
  if (rest.empty() || rest.front() != '/') return std::nullopt;
  std::string out;
  for (size_t i = 0; i < rest.size(); ++i) {
    if (rest[i] == '%' && i + 2 < rest.size() && hex_value(rest[i + 1]) >= 0 && hex_value(rest[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(rest[i + 1]) * 16 + hex_value(rest[i + 2]));
      i += 2;
    } else if (rest[i] == '?' || rest[i] == '#') {
      return std::nullopt;
    } else {
      out += rest[i];
    }
  }
  if (out.find('\0') != std::string::npos) return std::nullopt;
  return out;
}

}  // namespace

tl::expected<std::string, std::string> security_export_text(std::string_view kind, std::string_view text) {
  if (kind != "backup-codes" || text.size() > kMaxExportBytes || trim(text).empty() ||
      text.find('\0') != std::string_view::npos)
    return tl::unexpected(std::string(kInvalidExport));
  std::string out = "Quilmar - 2FA backup codes\nEach code can be used once.\n\n";
  out += text;
  out += '\n';
  return out;
}

tl::expected<std::string, std::string> security_export_write(std::string_view chosen, std::string_view content) {
  std::string path(chosen);
  if (chosen.rfind("file://", 0) == 0) {
    auto p = file_url_path(chosen);
    if (!p) return tl::unexpected(std::string(kSaveFailed));
    path = *p;
  }
  if (path.empty()) return tl::unexpected(std::string(kSaveFailed));
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return tl::unexpected(std::string(kSaveFailed));
  size_t at = 0;
  bool ok = true;
  while (ok && at < content.size()) {
    const ssize_t n = ::write(fd, content.data() + at, content.size() - at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) ok = false;
    else at += static_cast<size_t>(n);
  }
  ok = ok && ::fsync(fd) == 0;
  ok = (::close(fd) == 0) && ok;
  if (!ok) return tl::unexpected(std::string(kSaveFailed));
  return std::string("saved");
}

asio::awaitable<tl::expected<std::string, std::string>> security_export_save(SaveDialog dialog, std::string content) {
  using Chosen = std::optional<std::string>;
  auto chosen = co_await asio::async_initiate<decltype(asio::use_awaitable), void(Chosen)>(
      [&dialog](auto handler) {
        auto h = std::make_shared<decltype(handler)>(std::move(handler));
        dialog([h](Chosen c) mutable {
          auto ex = asio::get_associated_executor(*h);
          asio::post(ex, [h, c = std::move(c)]() mutable { std::move (*h)(std::move(c)); });
        });
      },
      asio::use_awaitable);
  if (!chosen) co_return std::string("cancelled");
  co_return security_export_write(*chosen, content);
}

std::string feedback_os_version(std::string_view product, std::string_view version, std::string_view app_id,
                                const OsVersionSources& sources) {
  std::string pretty;
  std::ifstream in(sources.os_release);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("PRETTY_NAME=", 0) != 0) continue;
    std::string v = trim(line.substr(12));
    if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) v = v.substr(1, v.size() - 2);
    pretty = trim(v);
  }
  std::string system = pretty;
  struct utsname u {};
  if (::uname(&u) == 0) {
    const std::string kernel = trim(std::string(u.sysname) + " " + u.release);
    system = system.empty() ? kernel : system + " (" + kernel + ")";
  }
  std::string out = "app: " + std::string(product) + " " + std::string(version) + " (" + std::string(app_id) + ")\n";
  out += "system: " + system + ", x86_64\n";
  return out;
}

}  // namespace quil::desktop
