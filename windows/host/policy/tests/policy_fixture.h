#pragma once
// A hosting worker on the fake engine with an account bound, and the helpers the access-policy
// tests share: commands as lines, a viewer with a host ticket from the test issuer.
#include <cstring>

#include "hosting_fixture.h"
#include "quil/account_server/host_ticket_issuer.h"
#include "quil/base/hex.h"
#include "quil/host/hosting/texts.h"

namespace quil::host::testing {

inline constexpr const char* kHostKeyHex = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";
inline constexpr uint64_t kPermanentId = 123456789;

inline std::string line_with(std::string_view t, std::string rest) {
  return std::string(R"({"t":")") + std::string(t) + R"(","command_id":"c1","connection_generation":7)" + rest + "}";
}
inline std::string owner_binding_line(std::string_view account, std::string floors = "{}") {
  return line_with("owner_binding", R"(,"account_id":")" + std::string(account) + R"(","access_floors":)" + floors);
}

// A viewer whose request carries a host ticket for this host, signed by the test issuer.
inline RequestInfo ticketed_viewer(uint8_t fill, uint64_t now_s) {
  RequestInfo r{};
  std::memset(r.viewer_key, fill, sizeof r.viewer_key);
  std::memcpy(r.fingerprint, "fp-1", 5);
  std::memcpy(r.code, "12345678", 8);
  std::snprintf(r.viewer_name, sizeof r.viewer_name, "Phone");
  account_server::HostTicketOrder o;
  o.host_id = kPermanentId;
  o.viewer_pk.fill(fill);
  o.flags = 2;
  o.account_age_days = 9;
  o.name = "Ann";
  o.not_before = now_s - 10;
  o.not_after = now_s + 600;
  const auto t = account_server::host_ticket_issue(o, account_server::test_ticket_signer());
  std::memcpy(r.extra_data, t.data(), t.size());
  r.extra_len = static_cast<uint32_t>(t.size());
  return r;
}

inline std::string ticket_keys_line() {
  return R"({"t":"set_ticket_keys","keys":)" +
         ticket_keys_write_json({account_server::test_ticket_signer().ticket_key()}) + "}";
}

inline Pair pair_for(uint8_t fill) {
  Key32 pk;
  pk.fill(fill);
  Key32 secret;
  secret.fill(static_cast<uint8_t>(fill ^ 0x5a));
  return Pair{"p-" + std::to_string(fill), "fp-" + std::to_string(fill), hex_encode(pk.data(), pk.size()),
              hex_encode(secret.data(), secret.size()), "Phone", "phone", "2026-01-01T00:00:00Z"};
}

struct Policy : Hosting {
  Policy() {
    std::lock_guard g(w->bridge_lock);
    w->bridge.permanent_id = std::to_string(kPermanentId);
  }
  const json::Value* find(const std::vector<json::Value>& events, std::string_view t) {
    for (const auto& e : events)
      if (text(e, "t") == t) {
        kept_ = e;
        return &kept_;
      }
    return nullptr;
  }
  void admin(std::string_view line) { bridge_handle_command(*w, line, gen, true); }

private:
  json::Value kept_;
};

}  // namespace quil::host::testing
