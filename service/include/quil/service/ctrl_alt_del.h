#pragma once
// Ctrl+Alt+Del on the host worker's request: the secure attention sequence is sent to the console
// when the machine policy value "SoftwareSASGeneration" lets services send it. When the policy says
// nothing the value is set to 1 for the one call and deleted again; a value someone else set is never
// changed. Every outcome is a log line; the engine that asked is not told.
//
// The registry key, the sequence library and the console go through `SasPorts`, so the policy table
// runs against a modelled registry.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace quil::service {

inline constexpr const char* kSasPolicyValue = "SoftwareSASGeneration";
inline constexpr uint32_t kRegDword = 4;
inline constexpr uint32_t kRegSz = 1;
inline constexpr uint32_t kStatusFileNotFound = 2;

struct PolicyRead {
  uint32_t status = 0;  // 0, or the registry's error status
  uint32_t type = 0;
  uint32_t data = 0;  // 0 when nothing was read
};

struct SasPorts {
  std::function<std::optional<uint32_t>()> console_session;
  std::function<uint32_t()> open_policy;  // status; 0 opens the key
  std::function<PolicyRead()> query_policy;
  std::function<uint32_t()> set_policy_one;  // writes REG_DWORD 1; status
  std::function<uint32_t()> delete_policy;   // status
  std::function<void()> close_policy;
  // Loads the sequence library: 0 when it loaded, else the error code.
  std::function<uint32_t()> load_library;
  std::function<bool()> has_send_sas;
  std::function<void()> send_sas;
  std::function<void()> free_library;
  std::function<void(const std::string&)> log;
};

void send_ctrl_alt_del(const SasPorts& ports, uint32_t session);

}  // namespace quil::service
