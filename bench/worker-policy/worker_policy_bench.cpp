// Cost of the viewer check the engine waits on while a viewer connects. Prints, from one run:
//   verify   one bare Ed25519 verification of the same ticket bytes (the yardstick)
//   check    device_policy_check_viewer with a valid ticket against 1,024 account blocks, 80 grants
//            and 32 ticket keys (the ticket's key listed last), ending in a granted decision
// with the median and p99 of each in nanoseconds and the ratio of the p99s (the goal is 1.5 or less).
// Samples of the two are interleaved so that both see the same machine; reports only, never fails.
#include <sodium.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "quil/account_server/host_ticket_issuer.h"
#include "quil/desktop/engine/ticket_labels.h"
#include "quil/host/access/device_policy.h"

using namespace quil::host;
using Clock = std::chrono::steady_clock;

namespace {

constexpr uint64_t kNow = 1'800'000'000;

std::string hex_of(unsigned seed) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (unsigned i = 0; i < 64; ++i) s += d[(seed * 7 + i * 13 + (seed >> 4)) % 16];
  return s;
}

double pct(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[static_cast<size_t>(p * static_cast<double>(v.size() - 1))];
}

}  // namespace

int main() {
  if (sodium_init() < 0) return 1;
  const auto& signer = quil::account_server::test_ticket_signer();
  Key32 viewer;
  viewer.fill(0x77);

  quil::account_server::HostTicketOrder o;
  o.host_id = 123456789;
  o.viewer_pk = viewer;
  o.name = "Ann Example";
  o.not_before = kNow - 30;
  o.not_after = kNow + 600;
  const std::vector<uint8_t> ticket = quil::account_server::host_ticket_issue(o, signer);

  RequestInfo req{};
  std::memcpy(req.viewer_key, viewer.data(), 32);
  std::memcpy(req.fingerprint, "fp-viewer", 10);
  std::memcpy(req.extra_data, ticket.data(), ticket.size());
  req.extra_len = static_cast<uint32_t>(ticket.size());

  std::vector<TicketKey> keys;
  for (uint8_t i = 0; i < 31; ++i) keys.push_back({{9, 9, 9, 9, 9, 9, 9, i}, signer.public_key});
  keys.push_back(signer.ticket_key());

  const std::string owner = "acc_owner", host_key(64, 'a');
  Grants grants = grants_empty();
  for (unsigned i = 0; i < 79; ++i) (void)grants_set_grant(grants, owner, host_key, hex_of(i + 1000), 0, true, Rights{});
  (void)grants_set_grant(grants, owner, host_key, quil::hex_encode(viewer), 0, true, Rights{true, true, true});

  std::vector<Block> blocks;
  for (unsigned i = 0; i < 1024; ++i)
    blocks.push_back(Block{"b-" + std::to_string(i), "fp-" + std::to_string(i), hex_of(i), "account-" + std::to_string(i),
                           "d", "s", false});
  const std::vector<Key32> blocked_keys(1024, Key32{});

  ViewerCheckState s;
  s.activated = true;
  s.owner = &owner;
  s.host_key = &host_key;
  s.grants = &grants;
  s.ticket_keys = keys;
  const AccountBlocks account_blocks = account_blocks_of(std::move(blocks));
  s.account_blocks = &account_blocks;
  s.blocked_keys = blocked_keys;
  s.permanent_id = "123456789";
  s.now = kNow;
  if (!std::holds_alternative<ViewerGranted>(device_policy_check_viewer(s, req))) {
    std::puts("the check did not grant: the set-up is wrong");
    return 1;
  }

  // Sized first and filled by copies: g++ 12 misreads an insert after the label's 23 bytes as out of bounds.
  std::vector<uint8_t> message(kHostTicketLabel.size() + ticket.size() - 64);
  const auto after_label = std::copy(kHostTicketLabel.begin(), kHostTicketLabel.end(), message.begin());
  std::copy(ticket.begin(), ticket.end() - 64, after_label);
  const uint8_t* sig = ticket.data() + ticket.size() - 64;

  constexpr int kSamples = 20000;
  std::vector<double> verify_ns, check_ns;
  verify_ns.reserve(kSamples);
  check_ns.reserve(kSamples);
  volatile int sink = 0;
  for (int i = 0; i < kSamples; ++i) {
    auto t0 = Clock::now();
    sink = sink + crypto_sign_verify_detached(sig, message.data(), message.size(), signer.public_key.data());
    auto t1 = Clock::now();
    sink = sink + static_cast<int>(device_policy_check_viewer(s, req).index());
    auto t2 = Clock::now();
    verify_ns.push_back(std::chrono::duration<double, std::nano>(t1 - t0).count());
    check_ns.push_back(std::chrono::duration<double, std::nano>(t2 - t1).count());
  }
  const double v50 = pct(verify_ns, 0.5), v99 = pct(verify_ns, 0.99);
  const double c50 = pct(check_ns, 0.5), c99 = pct(check_ns, 0.99);
  std::printf("verify  median %8.0f ns  p99 %8.0f ns   (yardstick: one Ed25519 verification)\n", v50, v99);
  std::printf("check   median %8.0f ns  p99 %8.0f ns   1024 blocks, 80 grants, 32 keys, valid ticket\n", c50, c99);
  std::printf("ratio   median %8.2f     p99 %8.2f      (goal: p99 ratio <= 1.5)\n", c50 / v50, c99 / v99);
  return sink == -1;
}
