#include "quil/platform/sas.h"

#include <cstdlib>
#include <fstream>
#include <string>

namespace quil::sas {
namespace {

namespace fs = std::filesystem;

uint32_t fault(const char* op) {
  std::ifstream in(sas_dir() / (std::string("fail.") + op));
  uint32_t code = 0;
  if (in >> code) return code;
  return 0;
}

}  // namespace

fs::path sas_dir() {
  const char* d = std::getenv("QUIL_SAS_DIR");
  return d && *d ? fs::path(d) : fs::path("/var/lib/quilmar-app/sim/sas");
}

uint32_t open_policy() {
  if (const uint32_t f = fault("open")) return f;
  std::error_code ec;
  fs::create_directories(sas_dir(), ec);
  return ec ? 5u : 0u;  // ERROR_ACCESS_DENIED
}

uint32_t query_policy(Value& out) {
  std::ifstream in(sas_dir() / "policy");
  if (!in) return 2;  // ERROR_FILE_NOT_FOUND
  if (!(in >> out.type >> out.data)) {
    // A value whose data is not a number is read as that type with nothing in the buffer.
    out.data = 0;
    return 0;
  }
  return 0;
}

uint32_t set_policy(Value v) {
  if (const uint32_t f = fault("set")) return f;
  std::ofstream out(sas_dir() / "policy", std::ios::trunc);
  out << v.type << ' ' << v.data << '\n';
  return out ? 0u : 5u;
}

uint32_t delete_policy() {
  if (const uint32_t f = fault("delete")) return f;
  std::error_code ec;
  fs::remove(sas_dir() / "policy", ec);
  return ec ? 5u : 0u;
}

uint32_t load_library() { return fault("load"); }

bool has_entry() { return !fs::exists(sas_dir() / "no-entry"); }

void send(uint32_t session) {
  std::ofstream out(sas_dir() / "requests", std::ios::app);
  out << session << '\n';
}

}  // namespace quil::sas
