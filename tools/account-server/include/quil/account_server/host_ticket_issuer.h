#pragma once
// The account service's side of host tickets, for tests and the demo: builds a ticket for one
// viewer key and one host and signs it with an Ed25519 key (a fixed test key by default), using the
// labels the verifier uses (quil/desktop/engine/ticket_labels.h).
//
//   HostTicketOrder o{.host_id = 123456789, .viewer_pk = vk, .name = "Ann", .not_before = now - 5,
//                     .not_after = now + 600};
//   std::vector<uint8_t> ticket = host_ticket_issue(o, test_ticket_signer());
//   TicketKey key = test_ticket_signer().ticket_key();   // what the host's key list holds
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "quil/base/secure.h"
#include "quil/records/host/pairs.h"
#include "quil/records/host/store_records.h"

namespace quil::account_server {

struct TicketSigner {
  std::array<uint8_t, 8> key_id{};
  std::array<uint8_t, 32> public_key{};
  SecretBytes secret_key;  // libsodium's 64-byte Ed25519 secret key
  host::TicketKey ticket_key() const { return {key_id, public_key}; }
};

// A signer from a 32-byte seed.
TicketSigner ticket_signer_from_seed(const std::array<uint8_t, 32>& seed, const std::array<uint8_t, 8>& key_id);
// The same, under the id the server's key list gives its public key (network_key.h), so that clients
// find it there.
TicketSigner ticket_signer_from_seed(const std::array<uint8_t, 32>& seed);
// The stand-in's fixed test key: seed bytes 0x42..., listed by GET /v1/network/keys.
const TicketSigner& test_ticket_signer();

struct HostTicketOrder {
  std::array<uint8_t, 16> nonce{};
  uint64_t host_id = 0;
  host::Key32 viewer_pk{};
  uint8_t flags = 2;  // bit 1: binding present; bit 0: an AI agent
  uint16_t account_age_days = 0;
  std::string name;   // at most 64 bytes are written; the length byte says how many
  uint32_t not_before = 0;
  uint32_t not_after = 0;
};

// 126 + n bytes; the signature covers the host-ticket label and everything before it.
std::vector<uint8_t> host_ticket_issue(const HostTicketOrder& order, const TicketSigner& signer);
// Signs already-built ticket bytes again in place (tests that change a byte and re-sign).
void host_ticket_resign(std::vector<uint8_t>& ticket, const TicketSigner& signer);

}  // namespace quil::account_server
