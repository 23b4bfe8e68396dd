// The signed statements the worker reads from the app: the receiver statement of a sign, and the
// admission statement of a receipt, both field lists. Any bytes must give a refusal or a pass, never
// a crash, and a refused statement must leave the AssistanceState as it was.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "quil/host/assistance/admission.h"

using namespace quil::host;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> bytes(data, size);
  for (size_t n : {10u, 13u}) (void)assistance_split_fields(bytes, n);

  Lease lease;
  lease.lease_id = "l";
  lease.pipe_generation = 1;
  lease.name = "PC";
  lease.platform = "windows";
  AssistanceState s(lease, 1, 0);
  if (assistance_receiver_check(s, bytes, 1)) {
    std::lock_guard lk(s.lock);
    if (s.receiver) abort();
  }
  // An admission read against a state with every record but a matching key.
  s.id = "0b6c1d52-3f1e-4c8e-9a47-2f5e8d1c7a10";
  s.expires_at = 2'000'000'000;
  s.claim = Claim{};
  if (!s.receiver) s.receiver = ReceiverRecord{{1}, "https://a", {}};
  Receipt r{{bytes.begin(), bytes.end()}, std::vector<uint8_t>(64, 0), {}};
  if (assistance_check_admission(s, r, 1'900'000'000, 1)) abort();
  return 0;
}
