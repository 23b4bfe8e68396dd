#include "quil/desktop/lib/engine_log.h"

#include "quil/desktop/engine/native.h"

#include <atomic>
#include <string>
#include <system_error>

#include "korvex/engine.h"
#include "quil/desktop/account/account.h"
#include "quil/desktop/lib/app.h"

namespace quil::desktop {

bool native_log_open(const std::filesystem::path& log_dir) {
  std::error_code ec;
  std::filesystem::create_directories(log_dir, ec);
  if (ec) return false;
  if (log_open((log_dir / "engine.log").c_str()) != 0) return false;
  // The platform word is the one every program of the system writes in its start line (the host
  // worker's too), so the lines of the two programs read alike.
  native_log_line("app", std::string(kProductName) + " " + std::string(kAppVersion) + " on windows x86_64");
  return true;
}

}  // namespace quil::desktop
