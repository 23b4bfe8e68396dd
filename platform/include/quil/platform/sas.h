#pragma once
// The secure attention sequence and its machine policy, simulated: Linux has neither.
//
// The policy value lives in the file "policy" of the folder ($QUIL_SAS_DIR, else
// /var/lib/quilmar-app/sim/sas): absent, or one line "<type> <data>" (type 4 for a 32-bit number,
// 1 for text). Each sequence sent is one line "<session>" appended to "requests". Faults: a file
// "fail.<operation>" holding a decimal status makes that operation fail with it (open, set, delete,
// load); a file "no-entry" makes the library lack its entry point.
#include <cstdint>
#include <filesystem>
#include <optional>

namespace quil::sas {

std::filesystem::path sas_dir();

struct Value {
  uint32_t type;
  uint32_t data;
};

uint32_t open_policy();
// 0 and the value, 2 when it is absent, or another status.
uint32_t query_policy(Value& out);
uint32_t set_policy(Value v);
uint32_t delete_policy();
uint32_t load_library();
bool has_entry();
void send(uint32_t session);

}  // namespace quil::sas
