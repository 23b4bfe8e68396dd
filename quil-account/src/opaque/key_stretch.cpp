#include "quil/account/key_stretch.h"

#include <argon2.h>

#include <atomic>
#include <cstdlib>

namespace quil::account {

namespace {
std::atomic<bool> g_refuse_memory{false};
std::atomic<size_t> g_peak{0};
std::atomic<unsigned> g_live{0}, g_peak_live{0};

template <class T>
void raise_to(std::atomic<T>& peak, T value) {
  T seen = peak.load();
  while (value > seen && !peak.compare_exchange_weak(seen, value)) {
  }
}

int allocate(uint8_t** memory, size_t bytes) {
  *memory = nullptr;
  if (g_refuse_memory.load()) return ARGON2_MEMORY_ALLOCATION_ERROR;
  *memory = static_cast<uint8_t*>(std::malloc(bytes));
  if (!*memory) return ARGON2_MEMORY_ALLOCATION_ERROR;
  raise_to(g_peak, bytes);
  raise_to(g_peak_live, ++g_live);
  return ARGON2_OK;
}

void deallocate(uint8_t* memory, size_t bytes) {
  // libargon2 has already wiped the blocks; wipe again in case it was built without that.
  secure_zero(memory, bytes);
  std::free(memory);
  if (memory) --g_live;
}
}  // namespace

tl::expected<SecretBytes, StretchError> stretch_key(const KeyStretching& ksf, std::span<const uint8_t> input) {
  if (ksf.kind == KeyStretching::Kind::identity) return SecretBytes(input);

  static const uint8_t zero_salt[16] = {};
  SecretBytes pwd(input), out(64);
  argon2_context ctx{};
  ctx.out = out.data();
  ctx.outlen = static_cast<uint32_t>(out.size());
  ctx.pwd = pwd.data();
  ctx.pwdlen = static_cast<uint32_t>(pwd.size());
  ctx.salt = const_cast<uint8_t*>(zero_salt);
  ctx.saltlen = sizeof zero_salt;
  ctx.t_cost = ksf.passes;
  ctx.m_cost = ksf.memory_kib;
  ctx.lanes = ksf.lanes;
  ctx.threads = ksf.threads ? ksf.threads : 1;
  ctx.version = ARGON2_VERSION_13;
  ctx.allocate_cbk = allocate;
  ctx.free_cbk = deallocate;
  ctx.flags = ARGON2_DEFAULT_FLAGS;

  auto slot = stretch_gate().acquire();
  int rc = argon2_ctx(&ctx, Argon2_id);
  if (rc == ARGON2_OK) return out;
  if (rc == ARGON2_MEMORY_ALLOCATION_ERROR || rc == ARGON2_THREAD_FAIL) return tl::unexpected(StretchError::out_of_memory);
  return tl::unexpected(StretchError::failed);
}

StretchGate::Slot::~Slot() {
  if (gate_) gate_->release();
}

StretchGate::Slot StretchGate::acquire() {
  std::unique_lock lk(m_);
  cv_.wait(lk, [this] { return in_use_ < limit_; });
  ++in_use_;
  return Slot(this);
}

std::optional<StretchGate::Slot> StretchGate::try_acquire() {
  std::lock_guard lk(m_);
  if (in_use_ >= limit_) return std::nullopt;
  ++in_use_;
  return Slot(this);
}

void StretchGate::set_limit(unsigned limit) {
  {
    std::lock_guard lk(m_);
    limit_ = limit ? limit : 1;
  }
  cv_.notify_all();
}

unsigned StretchGate::in_use() const {
  std::lock_guard lk(m_);
  return in_use_;
}

void StretchGate::release() {
  {
    std::lock_guard lk(m_);
    --in_use_;
  }
  cv_.notify_one();
}

StretchGate& stretch_gate() {
  static StretchGate gate(2);
  return gate;
}

namespace detail {
void set_stretch_memory_refused(bool refused) { g_refuse_memory = refused; }
size_t stretch_peak_bytes(bool reset) { return reset ? g_peak.exchange(0) : g_peak.load(); }
unsigned stretch_peak_concurrent(bool reset) { return reset ? g_peak_live.exchange(0) : g_peak_live.load(); }
}  // namespace detail

}  // namespace quil::account
