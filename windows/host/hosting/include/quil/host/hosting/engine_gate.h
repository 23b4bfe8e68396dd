#pragma once
// The engine calls gate: every call into the running engine borrows it here first and gives it back
// when done, so the engine stop can refuse new borrows, wait for those in flight, and only then
// destroy the engine. An engine whose start or stop failed stays parked here with borrowing refused
// (quarantine): it may still run threads, so it is never called again nor freed.
//
//   if (auto b = gate_borrow(w.engine_gate)) { ops.end_session(b->engine()); }   // released at scope end
//
// The gate counts borrows; it does not serialise calls (the engine's own lock does that). Its lock
// is innermost and never held while an engine function runs.
//
// States: empty (no engine, refusing), open (engine held, lending), closed (engine held, refusing:
// a stop in progress or a quarantine).
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include <tl/expected.hpp>

#include "korvex/host.h"

namespace quil::host {

class EngineGate;

// One borrow; given back exactly once, when it goes out of scope.
class EngineBorrow {
public:
  EngineBorrow(EngineGate& gate, HostEngine* engine) : gate_(&gate), engine_(engine) {}
  EngineBorrow(EngineBorrow&& o) noexcept : gate_(o.gate_), engine_(o.engine_) { o.gate_ = nullptr; }
  EngineBorrow& operator=(EngineBorrow&&) = delete;
  EngineBorrow(const EngineBorrow&) = delete;
  ~EngineBorrow();
  HostEngine* engine() const { return engine_; }

private:
  EngineGate* gate_;
  HostEngine* engine_;
};

class EngineGate {
public:
  std::optional<EngineBorrow> borrow();
  HostEngine* engine();  // the held engine without borrowing (start's quarantine check)
  tl::expected<void, std::string> install(HostEngine* engine);  // "host-call-state" when refused
  HostEngine* stop_accepting();
  void resume_accepting();
  void wait_for_borrowers();
  // Forgets the engine; only with accepting clear and no borrow out (anything else is a bug: abort).
  void clear();
  uint64_t borrowed() const;

private:
  friend class EngineBorrow;
  void release();

  mutable std::mutex m_;  // "native calls"
  std::condition_variable idle_;
  HostEngine* engine_ = nullptr;
  uint64_t borrowed_ = 0;
  bool accepting_ = false;
};

inline std::optional<EngineBorrow> gate_borrow(EngineGate& g) { return g.borrow(); }

}  // namespace quil::host
