#pragma once
// A machine of the test's own: every folder the service, the simulated manager and the simulators
// use points into one temporary folder, and the product folder holds copies of the programs.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace quil::service::test {

inline std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

struct Sandbox {
  std::filesystem::path root, product, log;

  Sandbox() {
    char tmpl[] = "/tmp/quil-service-XXXXXX";
    root = ::mkdtemp(tmpl);
    product = root / "product";
    std::filesystem::create_directories(product);
    ::chmod(product.c_str(), 0755);
    setenv("QUIL_SCM_DIR", (root / "scm").c_str(), 1);
    setenv("QUIL_PROGRAMDATA", (root / "programdata").c_str(), 1);
    setenv("QUIL_RUN_DIR", (root / "run").c_str(), 1);
    setenv("QUIL_EVENTS_DIR", (root / "events").c_str(), 1);
    setenv("QUIL_SAS_DIR", (root / "sas").c_str(), 1);
    setenv("QUIL_SYSTEM_DIR", (root / "system").c_str(), 1);
    setenv("QUIL_FIREWALL_STORE", (root / "firewall").c_str(), 1);
    setenv("QUIL_CONSOLE_USER_FILE", (root / "console").c_str(), 1);
    setenv("QUIL_TRUST_DIR", (root / "trust").c_str(), 1);
    setenv("QUIL_GAMEPAD_BUS_DIR", (root / "gamepad-bus").c_str(), 1);
    unsetenv("QUIL_SCM_SERVICE");
    log = root / "programdata" / "logs" / "service.log";
    const auto ps = root / "system" / "WindowsPowerShell" / "v1.0";
    std::filesystem::create_directories(ps);
    std::filesystem::copy_file(QUIL_FIREWALL_SIM, ps / "powershell.exe");
  }
  ~Sandbox() {
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }

  void console(const std::string& uid) { std::ofstream(root / "console", std::ios::trunc) << uid << '\n'; }

  void write_worker(const std::string& body) {
    const auto w = product / "tervane-host";
    std::ofstream(w, std::ios::trunc) << "#!/bin/sh\n" << body << "\n";
    ::chmod(w.c_str(), 0755);
  }

  std::string log_text() const { return read_file(log); }

  // Waits (bounded) until the log holds `text` `times` times; a real process has to act first.
  bool wait_log(const std::string& text, int times = 1, int seconds = 20) const {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < end) {
      const std::string t = log_text();
      int n = 0;
      for (size_t p = t.find(text); p != std::string::npos; p = t.find(text, p + 1)) ++n;
      if (n >= times) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }
};

}  // namespace quil::service::test
