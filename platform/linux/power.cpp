#include "quil/platform/power.h"

#include <fstream>
#include <string>

namespace quil::power {
namespace {

std::string first_line(const std::filesystem::path& p) {
  std::ifstream f(p);
  std::string s;
  std::getline(f, s);
  return s;
}

}  // namespace

bool has_system_battery(const std::filesystem::path& root) {
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator(root, ec); !ec && it != std::filesystem::directory_iterator();
       it.increment(ec)) {
    if (first_line(it->path() / "type") != "Battery") continue;
    std::string scope = first_line(it->path() / "scope");
    if (scope.empty() || scope == "System") return true;
  }
  return false;
}

}  // namespace quil::power
