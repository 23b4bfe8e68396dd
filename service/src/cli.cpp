#include "quil/service/cli.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "quil/platform/places.h"
#include "quil/platform/process.h"
#include "quil/platform/scm.h"
#include "quil/service/firewall.h"
#include "quil/service/service_log.h"
#include "quil/service/service_main.h"

namespace quil::service {
namespace {

std::string quoted(const std::filesystem::path& p) { return "\"" + p.string() + "\""; }

std::filesystem::path worker_beside(const std::filesystem::path& own) { return own.parent_path() / "tervane-host"; }

// Whether an existing entry was registered by this copy of the program: the same quoted path, with
// only the letters A to Z folded.
uint32_t check_service_path(const std::filesystem::path& own) {
  auto e = scm::query_service(kServiceName);
  if (!e) return e.error();
  const std::string want = quoted(own);
  const std::string& have = e->command;
  bool same = have.size() == want.size();
  for (size_t i = 0; same && i < have.size(); ++i) {
    auto fold = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    same = fold(have[i]) == fold(want[i]);
  }
  if (same) return 0;
  service_log("service operation refused: existing SCM executable path differs from this installer");
  return kInvalidParameter;
}

uint32_t create_service_entry(const std::filesystem::path& own, bool& created_new) {
  created_new = false;
  if (const uint32_t st = scm::open_manager()) return st;
  const uint32_t rc = scm::create_service(kServiceName, "Quilmar Host", quoted(own));
  if (rc == 0) {
    created_new = true;
    return 0;
  }
  if (rc == scm::kExists) return check_service_path(own);
  return rc;
}

uint32_t delete_service_entry(const std::filesystem::path& own) {
  if (const uint32_t st = scm::open_manager()) return st;
  auto e = scm::query_service(kServiceName);
  if (!e) return e.error() == scm::kDoesNotExist ? 0 : e.error();
  if (const uint32_t st = check_service_path(own)) return st;
  (void)scm::control_service(kServiceName, scm::kControlStop);
  const uint32_t rc = scm::delete_service(kServiceName);
  return rc == 0 || rc == scm::kMarkedForDelete ? 0 : rc;
}

uint32_t ensure_worker_firewall(const std::filesystem::path& own) {
  const auto worker = worker_beside(own);
  std::error_code ec;
  if (!std::filesystem::is_regular_file(worker, ec)) return kInvalidParameter;
  return update_host_firewall("Ensure", worker);
}

}  // namespace

std::filesystem::path installation_lock_path() { return places::run_dir() / "installation.lock"; }

uint32_t install_service(const std::filesystem::path& own) {
  bool created_new = false;
  if (const uint32_t rc = create_service_entry(own, created_new)) return rc;
  const uint32_t fw = ensure_worker_firewall(own);
  if (fw == 0) return 0;
  if (created_new) {
    if (const uint32_t rb = delete_service_entry(own))
      service_log("service installation rollback failed: error " + std::to_string(rb));
  }
  return fw;
}

uint32_t uninstall_service(const std::filesystem::path& own) {
  if (const uint32_t rc = delete_service_entry(own)) return rc;
  return update_host_firewall("Remove", worker_beside(own));
}

uint32_t start_service_verb() {
  if (const uint32_t st = scm::open_manager()) return st;
  if (auto e = scm::query_service(kServiceName); !e) return e.error();
  const uint32_t rc = scm::start_service(kServiceName);
  return rc == scm::kAlreadyRunning ? 0 : rc;
}

uint32_t stop_service_verb() {
  if (const uint32_t st = scm::open_manager()) return st;
  if (auto e = scm::query_service(kServiceName); !e) return e.error() == scm::kDoesNotExist ? 0 : e.error();
  const uint32_t rc = scm::control_service(kServiceName, scm::kControlStop);
  return rc == scm::kNotActive || rc == scm::kDoesNotExist ? 0 : rc;
}

uint32_t with_installation_lock(bool install, uint32_t wait_ms) {
  const auto lock = installation_lock_path();
  std::error_code ec;
  std::filesystem::create_directories(lock.parent_path(), ec);
  const int fd = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return static_cast<uint32_t>(errno);
  // A lock whose holder died is free again: the kernel drops an flock with its last descriptor.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK && errno != EINTR) {
      const uint32_t err = static_cast<uint32_t>(errno);
      ::close(fd);
      return err;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      ::close(fd);
      return kWaitTimeout;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  uint32_t rc = kOwnPathUnknown;
  if (const auto own = proc::self_exe()) rc = install ? install_service(*own) : uninstall_service(*own);
  ::close(fd);
  return rc;
}

int report_verb_result(const std::string& verb, uint32_t outcome) {
  if (outcome == 0) {
    service_log(verb + ": ok");
    return 0;
  }
  const std::string text = verb + " failed: error " + std::to_string(outcome);
  service_log(text);
  std::fprintf(stderr, "%s\n", text.c_str());
  return 1;
}

int service_cli_main(int argc, char** argv) {
  const std::string verb = argc > 1 ? argv[1] : "";
  if (verb.empty() || verb == "run") {
    run_service_dispatcher();
    return 0;
  }
  if (verb == "stop") return report_verb_result(verb, stop_service_verb());
  if (verb == "start") return report_verb_result(verb, start_service_verb());
  if (verb == "install") return report_verb_result(verb, with_installation_lock(true));
  if (verb == "uninstall") return report_verb_result(verb, with_installation_lock(false));
  std::fprintf(stderr, "usage: tervane-service [install|uninstall|start|stop|run]\n");
  service_log("unknown command: " + verb);
  return 2;
}

}  // namespace quil::service
