#include "quil/desktop/lib/engine_log.h"

#include <atomic>
#include <string>
#include <system_error>

#include "korvex/engine.h"
#include "quil/desktop/account/account.h"
#include "quil/desktop/lib/app.h"

namespace quil::desktop {
namespace {
std::atomic<bool> g_open{false};
}

bool native_log_open(const std::filesystem::path& log_dir) {
  std::error_code ec;
  std::filesystem::create_directories(log_dir, ec);
  if (ec) return false;
  if (log_open((log_dir / "engine.log").c_str()) != 0) return false;
  g_open = true;
  // The platform word is the one every program of the system writes in its start line (the host
  // worker's too), so the lines of the two programs read alike.
  native_log_line("app", std::string(kProductName) + " " + std::string(kAppVersion) + " on windows x86_64");
  return true;
}

void native_log_line(std::string_view tag, std::string_view text) {
  if (!g_open) return;
  std::string clean;
  clean.reserve(text.size());
  for (char c : text)
    if (c != '\0') clean.push_back(c);
  log_print_wrap(std::string(tag).c_str(), clean.c_str());
}

}  // namespace quil::desktop
