// A stand-in for the system's script host, run in its place for the host firewall rule: it takes
// the same arguments ("-NoLogo -NoProfile -NonInteractive -Command <script>") and environment
// (QUIL_FIREWALL_OPERATION, QUIL_FIREWALL_PROGRAM, PSModulePath) and carries out the rule script's
// algorithm over a modelled rule store instead of the system firewall. Exit code 0 on success; on
// an error its text as one line on standard error and exit code 1.
//
// The store is a folder ($QUIL_FIREWALL_STORE, else /var/lib/quilmar-app/sim/firewall):
//   persistent, active   the rules of each policy store: blocks of "Key=Value" lines, a blank line
//                        between rules
//   profiles             lines "<Profile> <Setting> False" for a group policy that forbids local
//                        or inbound rules on that profile
//   lag                  how many reads the active store stays behind a persistent write
//   pending              (kept by the simulator) reads left until the active store catches up
//   fail.create, fail.remove   make the next creations / removals fail (a count, or "always")
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Rule = std::map<std::string, std::string>;

const char* const kId = "quilmar-app.host.private-lan.udp.v1";
const char* const kMarker = "Quilmar managed host LAN UDP rule v1";

fs::path store_dir() {
  const char* d = std::getenv("QUIL_FIREWALL_STORE");
  return d && *d ? fs::path(d) : fs::path("/var/lib/quilmar-app/sim/firewall");
}

std::vector<Rule> load(const std::string& store) {
  std::vector<Rule> rules;
  std::ifstream in(store_dir() / store);
  std::string line;
  Rule cur;
  while (std::getline(in, line)) {
    if (line.empty()) {
      if (!cur.empty()) rules.push_back(cur);
      cur.clear();
      continue;
    }
    const auto eq = line.find('=');
    if (eq != std::string::npos) cur[line.substr(0, eq)] = line.substr(eq + 1);
  }
  if (!cur.empty()) rules.push_back(cur);
  return rules;
}

void save(const std::string& store, const std::vector<Rule>& rules) {
  std::ofstream out(store_dir() / store, std::ios::trunc);
  for (const auto& r : rules) {
    for (const auto& [k, v] : r) out << k << '=' << v << '\n';
    out << '\n';
  }
  if (!out) throw std::runtime_error("The policy store could not be written");
}

int read_int(const std::string& file, int dflt) {
  std::ifstream in(store_dir() / file);
  int v = dflt;
  if (in >> v) return v;
  return dflt;
}

void write_int(const std::string& file, int v) { std::ofstream(store_dir() / file, std::ios::trunc) << v << '\n'; }

// A write fault: "always", or a count of the writes still to fail.
bool take_fault(const std::string& op) {
  const fs::path p = store_dir() / ("fail." + op);
  std::ifstream in(p);
  std::string v;
  if (!(in >> v)) return false;
  if (v == "always") return true;
  int n = std::atoi(v.c_str());
  if (n <= 0) return false;
  std::ofstream(p, std::ios::trunc) << (n - 1) << '\n';
  return true;
}

// A persistent write reaches the active store only after `lag` reads.
void after_persistent_write() {
  const int lag = read_int("lag", 0);
  if (lag <= 0) {
    save("active", load("persistent"));
    return;
  }
  write_int("pending", lag);
}

std::vector<Rule> read_rules(const std::string& store) {
  if (store == "ActiveStore") {
    int pending = read_int("pending", 0);
    if (pending > 0) {
      write_int("pending", --pending);
      if (pending == 0) save("active", load("persistent"));
    }
  }
  std::vector<Rule> out;
  for (auto& r : load(store == "PersistentStore" ? "persistent" : "active"))
    if (r["Name"] == kId) out.push_back(r);
  return out;
}

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string get(const Rule& r, const std::string& k) {
  auto it = r.find(k);
  return it == r.end() ? "" : it->second;
}

bool unscoped(const Rule& r, const std::string& k) {
  const std::string v = get(r, k);
  return v.empty() || v == "Any";
}

// The managed shape, with the given program.
Rule desired_rule(const std::string& program) {
  return Rule{{"Name", kId},
              {"DisplayName", "Quilmar Host LAN UDP"},
              {"Description", kMarker},
              {"Group", "Quilmar"},
              {"Program", program},
              {"Service", "Any"},
              {"Direction", "Inbound"},
              {"Protocol", "UDP"},
              {"Profile", "Any"},
              {"LocalPort", "Any"},
              {"RemotePort", "Any"},
              {"LocalAddress", "Any"},
              {"RemoteAddress", "LocalSubnet"},
              {"InterfaceAlias", "Any"},
              {"InterfaceType", "Any"},
              {"Enabled", "True"},
              {"Action", "Allow"},
              {"EdgeTraversalPolicy", "Block"},
              {"Authentication", "NotRequired"},
              {"Encryption", "NotRequired"},
              {"OverrideBlockRules", "False"},
              {"LooseSourceMapping", "False"},
              {"LocalOnlyMapping", "False"},
              {"PolicyStore", "PersistentStore"}};
}

// The rule as the program's own, or a stop for a rule of another shape.
Rule read_spec(const Rule& r) {
  auto is = [&](const char* k, const char* v) { return get(r, k) == v; };
  auto is_or_unset = [&](const char* k, const char* v) { return get(r, k).empty() || get(r, k) == v; };
  const bool owned =
      is("Description", kMarker) && is("Action", "Allow") && is_or_unset("Authentication", "NotRequired") &&
      is_or_unset("Encryption", "NotRequired") && is_or_unset("OverrideBlockRules", "False") &&
      unscoped(r, "LocalUser") && unscoped(r, "RemoteUser") && unscoped(r, "RemoteMachine") &&
      unscoped(r, "Package") && unscoped(r, "Owner") && unscoped(r, "Platforms") && unscoped(r, "PolicyAppId") &&
      unscoped(r, "RemoteDynamicKeywordAddresses") && is_or_unset("LooseSourceMapping", "False") &&
      is_or_unset("LocalOnlyMapping", "False") && is_or_unset("DynamicTarget", "Any") &&
      is_or_unset("IcmpType", "Any") && is("Direction", "Inbound") && (is("Profile", "Private") || is("Profile", "Any")) &&
      is("EdgeTraversalPolicy", "Block") && is("Protocol", "UDP") && is("LocalPort", "Any") && is("RemotePort", "Any") &&
      is("LocalAddress", "Any") && is("RemoteAddress", "LocalSubnet") && is("InterfaceAlias", "Any") &&
      is("InterfaceType", "Any") && is("Service", "Any");
  if (!owned) throw std::runtime_error("Firewall rule identifier is occupied by a different security policy");
  Rule spec;
  for (const char* k : {"Name", "DisplayName", "Description", "Group", "Program", "Service", "Direction", "Protocol",
                        "Profile", "LocalPort", "RemotePort", "LocalAddress", "RemoteAddress", "InterfaceAlias",
                        "InterfaceType", "Enabled", "Action", "EdgeTraversalPolicy"})
    spec[k] = get(r, k);
  spec["Authentication"] = "NotRequired";
  spec["Encryption"] = "NotRequired";
  spec["OverrideBlockRules"] = "False";
  spec["LooseSourceMapping"] = "False";
  spec["LocalOnlyMapping"] = "False";
  spec["PolicyStore"] = "PersistentStore";
  return spec;
}

bool same_spec(const Rule& actual, const Rule& expected) {
  for (const auto& [k, v] : expected)
    if (lower(get(actual, k)) != lower(v)) return false;
  return true;
}

void remove_rule() {
  if (take_fault("remove")) throw std::runtime_error("The rule could not be removed from the policy store");
  auto rules = load("persistent");
  rules.erase(std::remove_if(rules.begin(), rules.end(), [](const Rule& r) { return get(r, "Name") == kId; }),
              rules.end());
  save("persistent", rules);
  after_persistent_write();
}

void create_rule(const Rule& spec) {
  if (take_fault("create")) throw std::runtime_error("The rule could not be created in the policy store");
  auto rules = load("persistent");
  Rule r = spec;
  r.erase("PolicyStore");
  rules.push_back(r);
  save("persistent", rules);
  after_persistent_write();
}

void verify_state(const std::optional<Rule>& expected) {
  for (int attempt = 0; attempt < 20; ++attempt) {
    const auto p = read_rules("PersistentStore");
    const auto a = read_rules("ActiveStore");
    if (!expected) {
      if (p.empty() && a.empty()) return;
    } else if (p.size() == 1 && a.size() == 1 && same_spec(read_spec(p[0]), *expected) &&
               same_spec(read_spec(a[0]), *expected)) {
      return;
    }
    // The active store's lag is counted in reads here, so the simulator need not sleep between them.
  }
  throw std::runtime_error("Firewall rule readback differs in PersistentStore or ActiveStore");
}

void check_profiles() {
  std::ifstream in(store_dir() / "profiles");
  std::string profile, setting, value;
  std::map<std::string, bool> forbidden;
  while (in >> profile >> setting >> value)
    if ((setting == "AllowLocalFirewallRules" || setting == "AllowInboundRules") && value == "False")
      forbidden[profile] = true;
  for (const char* p : {"Domain", "Private", "Public"})
    if (forbidden[p])
      throw std::runtime_error(std::string("Administrative policy prevents the ") + p + " local inbound firewall rule");
}

void update(const std::string& operation, const std::string& program) {
  if (operation != "Ensure" && operation != "Remove")
    throw std::runtime_error("Cannot validate argument on parameter 'Operation'");
  if (program.empty()) throw std::runtime_error("Cannot bind argument to parameter 'Program' because it is an empty string.");
  const auto found = read_rules("PersistentStore");
  if (found.size() > 1) throw std::runtime_error("Ambiguous managed firewall rule identifier");
  std::optional<Rule> before;
  if (!found.empty()) before = read_spec(found[0]);
  std::optional<Rule> desired;
  if (operation == "Ensure") {
    check_profiles();
    desired = desired_rule(program);
  }
  if ((!before && !desired) || (before && desired && same_spec(*before, *desired))) {
    verify_state(desired);
    return;
  }
  try {
    if (before) remove_rule();
    if (desired) create_rule(*desired);
    verify_state(desired);
  } catch (const std::exception& failure) {
    const std::string first = failure.what();
    try {
      const auto now = read_rules("PersistentStore");
      if (!now.empty()) {
        read_spec(now[0]);
        remove_rule();
      }
      if (before) create_rule(*before);
      const auto back = read_rules("PersistentStore");
      const bool ok = before ? (back.size() == 1 && same_spec(read_spec(back[0]), *before)) : back.empty();
      if (!ok) throw std::runtime_error("Firewall rollback readback differs from the saved rule");
    } catch (const std::exception& restoring) {
      throw std::runtime_error("Firewall operation failed: " + first + "; rollback failed: " + restoring.what());
    }
    throw;
  }
}

}  // namespace

int main(int argc, char** argv) {
  // Started exactly as the script host: anything else is a caller's fault worth seeing.
  if (argc != 6 || std::strcmp(argv[1], "-NoLogo") != 0 || std::strcmp(argv[2], "-NoProfile") != 0 ||
      std::strcmp(argv[3], "-NonInteractive") != 0 || std::strcmp(argv[4], "-Command") != 0 || !*argv[5]) {
    std::fprintf(stderr, "unexpected command line\n");
    return 1;
  }
  if (!std::getenv("PSModulePath")) {
    std::fprintf(stderr, "The module 'NetSecurity' could not be loaded\n");
    return 1;
  }
  const char* op = std::getenv("QUIL_FIREWALL_OPERATION");
  const char* program = std::getenv("QUIL_FIREWALL_PROGRAM");
  if (const char* out = std::getenv("QUIL_FIREWALL_SIM_STDOUT")) std::fputs(out, stdout);
  try {
    std::error_code ec;
    fs::create_directories(store_dir(), ec);
    update(op ? op : "", program ? program : "");
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  return 0;
}
