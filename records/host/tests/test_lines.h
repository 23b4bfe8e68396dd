#pragma once
// Small builders shared by the host-pipe line tests.
#include <string>

#include "quil/base/json.h"

namespace quil::host::test {

// A 64-character key text of one repeated character.
inline std::string key_text(char c = 'a') { return std::string(64, c); }

// [n numbers] with every element `value`.
inline std::string numbers(size_t n, int value = 1) {
  std::string s = "[";
  for (size_t i = 0; i < n; ++i) s += (i ? "," : "") + std::to_string(value);
  return s + "]";
}

// [[8 numbers],[32 numbers]] with the key id's first byte `id`.
inline std::string ticket_key(int id) {
  std::string s = "[[" + std::to_string(id);
  for (int i = 1; i < 8; ++i) s += ",0";
  return s + "]," + numbers(32, 7) + "]";
}

// A lease object's text, all nine members.
inline std::string lease_text() {
  return R"({"worker_boot":"0123456789abcdef0123456789abcdef","lease_id":"c-1","authority_nonce":)" + numbers(32) +
         R"(,"pipe_generation":3,"client_pid":77,"console_session":1,"host_key":)" + numbers(32, 0) +
         R"(,"name":"PC","platform":"windows"})";
}

}  // namespace quil::host::test
