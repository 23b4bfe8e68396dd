#pragma once
// The key-stretching step of the OPAQUE client: Argon2id (four lanes, through libargon2) or the
// identity function that published test vectors use. Each Argon2id run at the account's parameters
// needs 64 MiB, so runs are admitted through a process-wide gate: at most a few at once, the others
// wait their turn, and memory that cannot be had is an error, never a crash.
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>

#include <tl/expected.hpp>

#include "quil/base/secure.h"

namespace quil::account {

struct KeyStretching {
  enum class Kind { identity, argon2id };
  Kind kind = Kind::argon2id;
  uint32_t memory_kib = 65536;  // 64 MiB
  uint32_t passes = 3;
  uint32_t lanes = 4;
  uint32_t threads = 4;  // how many threads compute the lanes; the result does not depend on it

  static KeyStretching identity() { return {Kind::identity, 0, 0, 0, 0}; }
};

enum class StretchError { out_of_memory, failed };

// Stretches `input` (the OPRF output) into 64 bytes: Argon2id version 0x13 with a salt of 16 zero
// bytes, no secret, no associated data; or `input` itself for the identity function.
tl::expected<SecretBytes, StretchError> stretch_key(const KeyStretching& ksf, std::span<const uint8_t> input);

// Admission of concurrent stretchings.
class StretchGate {
public:
  explicit StretchGate(unsigned limit) : limit_(limit ? limit : 1) {}

  class Slot {
  public:
    Slot(Slot&& o) noexcept : gate_(o.gate_) { o.gate_ = nullptr; }
    Slot& operator=(Slot&&) = delete;
    ~Slot();

  private:
    friend class StretchGate;
    explicit Slot(StretchGate* g) : gate_(g) {}
    StretchGate* gate_;
  };

  Slot acquire();                   // waits for a free slot
  std::optional<Slot> try_acquire();  // nullopt when all slots are taken
  void set_limit(unsigned limit);
  unsigned in_use() const;

private:
  void release();
  mutable std::mutex m_;
  std::condition_variable cv_;
  unsigned limit_;
  unsigned in_use_ = 0;
};

// The gate every Argon2id stretching passes (2 at once unless changed: 128 MiB at most).
StretchGate& stretch_gate();

namespace detail {
// Test seam: when set, the working memory of every following Argon2id run is refused as if the system
// had none left.
void set_stretch_memory_refused(bool refused);
// Largest working memory one Argon2id run asked for since the last reset (for the benchmark).
size_t stretch_peak_bytes(bool reset);
// Most Argon2id working areas alive at one time since the last reset.
unsigned stretch_peak_concurrent(bool reset);
}  // namespace detail

}  // namespace quil::account
