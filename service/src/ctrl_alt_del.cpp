#include "quil/service/ctrl_alt_del.h"

namespace quil::service {

namespace {

void restore_sas_policy(const SasPorts& ports, bool set_by_us) {
  if (set_by_us) {
    const uint32_t st = ports.delete_policy();
    if (st != 0) ports.log("Ctrl+Alt+Del: the policy not taken back (" + std::to_string(st) + ")");
  }
  ports.close_policy();
}

}  // namespace

void send_ctrl_alt_del(const SasPorts& ports, uint32_t session) {
  const auto console = ports.console_session();
  if (!console || *console != session) {
    ports.log("Ctrl+Alt+Del: the worker's console is no longer active");
    return;
  }
  if (const uint32_t st = ports.open_policy(); st != 0) {
    ports.log("Ctrl+Alt+Del: the policy does not open (" + std::to_string(st) + ")");
    return;
  }
  bool set_by_us = false;
  const PolicyRead r = ports.query_policy();
  if (r.status == 0 && r.type == kRegDword && (r.data & 1u) != 0) {
    set_by_us = false;
  } else if (r.status == kStatusFileNotFound) {
    if (const uint32_t st = ports.set_policy_one(); st != 0) {
      ports.log("Ctrl+Alt+Del: the policy not set (" + std::to_string(st) + ")");
      ports.close_policy();
      return;
    }
    set_by_us = true;
  } else {
    ports.log(std::string("Ctrl+Alt+Del: this computer's policy keeps it from services (") + kSasPolicyValue + " " +
              std::to_string(r.data) + ", " + std::to_string(r.status) + ")");
    ports.close_policy();
    return;
  }
  if (const uint32_t err = ports.load_library(); err != 0) {
    ports.log("Ctrl+Alt+Del: no sas.dll here (" + std::to_string(err) + ")");
  } else if (!ports.has_send_sas()) {
    ports.log("Ctrl+Alt+Del: sas.dll has no SendSAS");
    ports.free_library();
  } else {
    // The console may have moved on while the policy was read; the sequence goes only to the
    // session the worker runs in.
    const auto again = ports.console_session();
    if (again && *again == session) {
      ports.send_sas();
      ports.log("Ctrl+Alt+Del requested for console " + std::to_string(session));
    }
    ports.free_library();
  }
  restore_sas_policy(ports, set_by_us);
}

}  // namespace quil::service
