#include "quil/service/pad_install.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sodium.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "quil/base/hex.h"
#include "quil/platform/owned_fd.h"
#include "quil/platform/places.h"
#include "quil/platform/process.h"
#include "quil/service/service_log.h"

extern char** environ;

namespace quil::service {
namespace {

std::atomic<bool> g_pad_installing{false};

using Fd = quil::OwnedFd;

std::string errno_text(int e) { return std::strerror(e); }

std::string read_text(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  std::string t = s.str();
  while (!t.empty() && (t.back() == '\n' || t.back() == '\r' || t.back() == ' ')) t.pop_back();
  return t;
}

// Starts the sealed image with its arguments; the child's own name is the installer's path.
// Descriptor 3 of the child is the write end of `code_pipe`: an exit status here holds only 8 bits,
// so the installer reports its 32-bit exit code there.
tl::expected<pid_t, int> run_image(int image_fd, const std::string& path, int code_fd) {
  proc::ImageStart start;
  start.argv = {path, "/exenoui", "/qn", "/norestart"};
  for (char** p = environ; *p; ++p) start.env.emplace_back(*p);
  start.fd3 = code_fd;
  return proc::spawn_image(image_fd, start);
}

}  // namespace

uint32_t verify_installer_signature(const std::string& bytes, const std::filesystem::path& sig_file,
                                    const std::filesystem::path& trust_dir) {
  std::array<uint8_t, crypto_sign_BYTES> sig{};
  if (!hex_decode_into(read_text(sig_file), sig)) return kTrustNoSignature;
  bool any_key = false;
  std::error_code ec;
  for (const auto& de : std::filesystem::directory_iterator(trust_dir, ec)) {
    std::array<uint8_t, crypto_sign_PUBLICKEYBYTES> pk{};
    if (!de.is_regular_file() || !hex_decode_into(read_text(de.path()), pk)) continue;
    any_key = true;
    if (crypto_sign_verify_detached(sig.data(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                                    pk.data()) == 0)
      return 0;
  }
  return any_key ? kTrustBadDigest : kTrustUntrustedRoot;
}

std::variant<uint32_t, std::string> install_pad_driver(const PadInstallSettings& s) {
  if (s.folder.empty()) return std::string("this service has no folder");
  const auto path = s.folder / "vigembus-setup.exe";
  Fd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.fd < 0) return "no installer at " + path.string() + ": " + errno_text(errno);
  // The image: a memory file the bytes are read into once, then sealed, so what is checked below is
  // exactly what runs, whatever happens to the file meanwhile.
  Fd image(static_cast<int>(::syscall(SYS_memfd_create, "vigembus-setup", MFD_CLOEXEC | MFD_ALLOW_SEALING)));
  if (image.fd < 0) return "the installer does not read: " + errno_text(errno);
  std::string bytes;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(file.fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return "the installer does not read: " + errno_text(errno);
    if (n == 0) break;
    bytes.append(buf, static_cast<size_t>(n));
  }
  std::array<uint8_t, 32> digest{};
  crypto_hash_sha256(digest.data(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  const std::string hex_digest = hex_encode(digest.data(), digest.size());
  if (bytes.size() != s.pinned_size) return "not the installer pinned: its size differs (" + hex_digest + ")";
  if (digest != s.pinned_sha256) return "not the installer pinned: its SHA-256 differs (" + hex_digest + ")";
  if (const uint32_t r = verify_installer_signature(bytes, path.string() + ".sig", s.trust_dir); r != 0) {
    char hex[16];
    std::snprintf(hex, sizeof hex, "0x%x", r);
    service_log(std::string("the gamepad's driver: its signature does not hold (") + hex + ")");
    return std::string("not run: its signature");
  }
  size_t off = 0;
  while (off < bytes.size()) {
    const ssize_t n = ::write(image.fd, bytes.data() + off, bytes.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return "the installer did not start (" + std::to_string(errno) + ")";
    off += static_cast<size_t>(n);
  }
  if (::fcntl(image.fd, F_ADD_SEALS, F_SEAL_WRITE | F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL) != 0)
    return "the installer did not start (" + std::to_string(errno) + ")";
  int code_pipe[2];
  if (::pipe2(code_pipe, O_CLOEXEC | O_NONBLOCK) != 0) return "the installer did not start (" + std::to_string(errno) + ")";
  Fd code_read(code_pipe[0]);
  const auto started = run_image(image.fd, path.string(), code_pipe[1]);
  ::close(code_pipe[1]);
  if (!started) return "the installer did not start (" + std::to_string(started.error()) + ")";
  const pid_t pid = *started;
  Fd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  service_log("the gamepad's driver: the installer runs");
  pollfd p{pidfd.fd, POLLIN, 0};
  int rc = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(s.timeout_ms);
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    rc = ::poll(&p, 1, static_cast<int>(left > 0 ? left : 0));
    if (rc < 0 && errno == EINTR) continue;
    break;
  }
  if (rc <= 0) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return std::string("the installer did not end in ten minutes");
  }
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return "no exit code of the installer (" + std::to_string(errno) + ")";
  std::string reported;
  char cb[32];
  for (ssize_t n; (n = ::read(code_read.fd, cb, sizeof cb)) > 0;) reported.append(cb, static_cast<size_t>(n));
  if (!reported.empty() && reported.size() <= 10 && reported.find_first_not_of("0123456789") == std::string::npos)
    if (const unsigned long long v = std::stoull(reported); v <= 0xFFFFFFFFull) return static_cast<uint32_t>(v);
  if (WIFEXITED(status)) return static_cast<uint32_t>(WEXITSTATUS(status));
  return static_cast<uint32_t>(128 + WTERMSIG(status));
}

std::string pad_result_line(const std::variant<uint32_t, std::string>& result) {
  if (const auto* code = std::get_if<uint32_t>(&result))
    return "the gamepad's driver: the installer ended with " + std::to_string(*code) +
           (*code == 0 || *code == 3010 ? "" : " (not installed)");
  return "the gamepad's driver: " + std::get<std::string>(result);
}

PadInstallSettings default_pad_settings() {
  PadInstallSettings s;
  if (auto self = proc::self_exe()) s.folder = self->parent_path();
  const char* trust = std::getenv("QUIL_TRUST_DIR");
  s.trust_dir = trust && *trust ? std::filesystem::path(trust) : places::program_data() / "trust";
  s.pinned_size = pinned_installer_size();
  s.pinned_sha256 = pinned_installer_sha256();
  return s;
}

bool request_pad_install_with(const PadInstallSettings& s) {
  if (g_pad_installing.exchange(true)) {
    service_log("the gamepad's driver: asked again while it installs");
    return false;
  }
  try {
    std::thread([s] {
      service_log(pad_result_line(install_pad_driver(s)));
      g_pad_installing.store(false);
    }).detach();
  } catch (...) {
    service_log("the gamepad's driver: no thread to install it");
    g_pad_installing.store(false);
  }
  return true;
}

void request_pad_install() { request_pad_install_with(default_pad_settings()); }

bool pad_installing() { return g_pad_installing.load(); }

}  // namespace quil::service
