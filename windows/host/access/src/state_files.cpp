#include "quil/host/access/state_files.h"

#include <cerrno>

#include "quil/base/atomic_file.h"
#include "quil/base/json/read.h"
#include "korvex/engine.h"

namespace quil::host {

std::string state_path(const std::string& folder, std::string_view name) {
  std::string p = folder;
  if (!p.empty() && p.back() != '/') p += '/';
  return p + std::string(name);
}

StateRead state_read_text(const std::string& folder, std::string_view name) {
  auto bytes = read_file(state_path(folder, name));
  if (!bytes) return StateRead{bytes.error().code == ENOENT || bytes.error().code == ENOTDIR, std::nullopt};
  std::string text(bytes->begin(), bytes->end());
  if (!json::is_valid_utf8(text)) {
    state_keep_damaged(folder, name, text);
    return {};
  }
  return StateRead{false, std::move(text)};
}

void state_keep_damaged(const std::string& folder, std::string_view name, std::string_view bytes) {
  const std::string aside = std::string(name) + ".damaged";
  const std::string line = state_write_atomic(folder, aside, bytes)
                               ? "kept a copy of the damaged " + std::string(name) + " as " + aside
                               : "damaged " + std::string(name) + " not copied aside";
  log_print_wrap("host", line.c_str());
}

bool state_write_atomic(const std::string& folder, std::string_view name, std::string_view text) {
  return write_file_atomic(state_path(folder, name), text).has_value();
}

}  // namespace quil::host
