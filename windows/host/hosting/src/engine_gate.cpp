#include "quil/host/hosting/engine_gate.h"

#include <cstdlib>

namespace quil::host {

EngineBorrow::~EngineBorrow() {
  if (gate_) gate_->release();
}

std::optional<EngineBorrow> EngineGate::borrow() {
  std::lock_guard g(m_);
  if (!accepting_ || !engine_) return std::nullopt;
  ++borrowed_;
  return std::optional<EngineBorrow>(std::in_place, *this, engine_);
}

void EngineGate::release() {
  bool wake;
  {
    std::lock_guard g(m_);
    --borrowed_;
    wake = borrowed_ == 0;
  }
  if (wake) idle_.notify_all();
}

HostEngine* EngineGate::engine() {
  std::lock_guard g(m_);
  return engine_;
}

tl::expected<void, std::string> EngineGate::install(HostEngine* engine) {
  std::lock_guard g(m_);
  if (!engine || engine_ || borrowed_ != 0) return tl::unexpected(std::string("host-call-state"));
  engine_ = engine;
  accepting_ = true;
  return {};
}

HostEngine* EngineGate::stop_accepting() {
  std::lock_guard g(m_);
  accepting_ = false;
  return engine_;
}

void EngineGate::resume_accepting() {
  std::lock_guard g(m_);
  accepting_ = true;
}

void EngineGate::wait_for_borrowers() {
  std::unique_lock g(m_);
  idle_.wait(g, [&] { return borrowed_ == 0; });
}

void EngineGate::clear() {
  std::lock_guard g(m_);
  // Clearing while borrows are out or lending would let a call reach a destroyed engine.
  if (accepting_ || borrowed_ != 0) std::abort();
  engine_ = nullptr;
}

uint64_t EngineGate::borrowed() const {
  std::lock_guard g(m_);
  return borrowed_;
}

}  // namespace quil::host
