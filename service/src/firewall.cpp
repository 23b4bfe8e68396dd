#include "quil/service/firewall.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "quil/service/service_log.h"

extern char** environ;

namespace quil::service {
namespace {

// The script's top level: import the firewall module from the script host's own folder, call the
// update with the two environment values, and end any error with its text and exit code 1. On this
// machine the script host is the firewall simulator, which brings `Update-QuilHostFirewall` itself
// and carries out its algorithm over its modelled rule store.
constexpr const char* kFirewallScript = R"PS($ErrorActionPreference = 'Stop'
try {
  Import-Module (Join-Path $PSHOME 'Modules\NetSecurity\NetSecurity.psd1') -ErrorAction Stop
  Update-QuilHostFirewall -Operation $env:QUIL_FIREWALL_OPERATION -Program $env:QUIL_FIREWALL_PROGRAM
} catch {
  [Console]::Error.WriteLine($_.Exception.Message)
  exit 1
}
exit 0)PS";

void drain_into(int fd, std::string& out, bool& open) {
  char buf[4096];
  const ssize_t n = ::read(fd, buf, sizeof buf);
  if (n > 0) out.append(buf, static_cast<size_t>(n));
  else if (n == 0 || (errno != EINTR && errno != EAGAIN)) open = false;
}

}  // namespace

std::filesystem::path system_dir() {
  const char* d = std::getenv("QUIL_SYSTEM_DIR");
  return d && *d ? std::filesystem::path(d) : std::filesystem::path("/usr/lib/quilmar-app/system");
}

std::string utf8_lossy(std::string_view in) {
  std::string out;
  size_t i = 0;
  while (i < in.size()) {
    const auto c = static_cast<unsigned char>(in[i]);
    size_t len = 0;
    uint32_t min = 0;
    if (c < 0x80) len = 1;
    else if ((c & 0xE0) == 0xC0) len = 2, min = 0x80;
    else if ((c & 0xF0) == 0xE0) len = 3, min = 0x800;
    else if ((c & 0xF8) == 0xF0) len = 4, min = 0x10000;
    bool ok = len > 0 && i + len <= in.size();
    uint32_t cp = len == 1 ? c : (len == 2 ? c & 0x1F : (len == 3 ? c & 0x0F : c & 0x07));
    for (size_t k = 1; ok && k < len; ++k) {
      const auto cc = static_cast<unsigned char>(in[i + k]);
      if ((cc & 0xC0) != 0x80) ok = false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    if (ok && len > 1 && (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))) ok = false;
    if (ok) {
      out.append(in.substr(i, len));
      i += len;
    } else {
      out += "\xEF\xBF\xBD";
      // Skip the lead byte and any continuation bytes that belonged to it.
      ++i;
      while (i < in.size() && (static_cast<unsigned char>(in[i]) & 0xC0) == 0x80 && len > 1) ++i, --len;
    }
  }
  return out;
}

uint32_t update_host_firewall(const std::string& operation, const std::filesystem::path& program) {
  const auto sys = system_dir();
  const std::string host = (sys / "WindowsPowerShell" / "v1.0" / "powershell.exe").string();
  std::vector<std::string> env_text;
  for (char** p = environ; *p; ++p)
    if (std::strncmp(*p, "QUIL_FIREWALL_OPERATION=", 24) != 0 && std::strncmp(*p, "QUIL_FIREWALL_PROGRAM=", 22) != 0 &&
        std::strncmp(*p, "PSModulePath=", 13) != 0)
      env_text.emplace_back(*p);
  env_text.push_back("QUIL_FIREWALL_OPERATION=" + operation);
  env_text.push_back("QUIL_FIREWALL_PROGRAM=" + program.string());
  env_text.push_back("PSModulePath=" + (sys / "WindowsPowerShell" / "v1.0" / "Modules").string());
  std::vector<char*> envp;
  for (auto& s : env_text) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::string a0 = host, a1 = "-NoLogo", a2 = "-NoProfile", a3 = "-NonInteractive", a4 = "-Command",
              a5 = kFirewallScript;
  char* argv[] = {a0.data(), a1.data(), a2.data(), a3.data(), a4.data(), a5.data(), nullptr};

  int out_pipe[2], err_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) return kInstallFailure;
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
    ::close(out_pipe[0]), ::close(out_pipe[1]);
    return kInstallFailure;
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err_pipe[1], 2);
  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, host.c_str(), &fa, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&fa);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  if (rc != 0) {
    ::close(out_pipe[0]), ::close(err_pipe[0]);
    service_log("firewall " + operation + ": " + std::strerror(rc));
    return rc == ENOENT ? 2u : kInstallFailure;  // ERROR_FILE_NOT_FOUND
  }
  std::string out, err;
  bool out_open = true, err_open = true;
  while (out_open || err_open) {
    pollfd p[2] = {{out_open ? out_pipe[0] : -1, POLLIN, 0}, {err_open ? err_pipe[0] : -1, POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (p[0].revents) drain_into(out_pipe[0], out, out_open);
    if (p[1].revents) drain_into(err_pipe[0], err, err_open);
  }
  ::close(out_pipe[0]);
  ::close(err_pipe[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  if (code == 0) return 0;
  service_log("firewall " + operation + " failed (Some(" + std::to_string(code) + ")): " + utf8_lossy(out) + " " +
              utf8_lossy(err));
  return kInstallFailure;
}

}  // namespace quil::service
