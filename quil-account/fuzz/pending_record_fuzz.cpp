// The hand-off record reader takes whatever an opened credential-store entry holds.
#include <cstddef>
#include <cstdint>

#include "quil/account/pending.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto r = quil::account::stored_key_from_json({data, size});
  if (r) {
    // What was read writes back to a text that reads as the same record.
    auto again = quil::account::stored_key_from_json(quil::account::pending_to_json(*r).span());
    if (!again || !(*again == *r)) __builtin_trap();
  }
  return 0;
}
