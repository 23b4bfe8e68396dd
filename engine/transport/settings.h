#pragma once
// The engine's own settings from the environment (the KORVEX_* variables): switches for tests and
// measurements of the engine itself, never part of the product's configuration. ep_create reads them
// once into an EngineSettings that the endpoint keeps; nothing below reads the environment again, so
// a session reset or a packet sent sees the values of the endpoint's creation. Tests hand
// ep_create_ex a struct of their own (EndpointOptions::settings) instead of changing the process
// environment.
//
//   kvx::EngineSettings s;            // the values of an empty environment
//   s.fec_fixed = 0.1;                // as KORVEX_FEC=0.1 would
//   opts.settings = s;                // then ep_create_ex(..., std::move(opts))
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace kvx {

struct EngineSettings {
  // KORVEX_RV_KA_MS: the registered host's keep-alive in µs; 0 keeps the default. Only a number of
  // ms, at least 1, counts: 0, below 0 or no number would have a registered host sign and send a
  // registration in every round.
  uint64_t rv_keepalive_us = 0;
  double fec_fixed = 0;     // KORVEX_FEC: a fixed share of parity packets; 0 lets the loss reports choose
  bool rtt_trace = false;   // KORVEX_RTT_TRACE=1: log every ping's round trip
  double drop = 0;          // KORVEX_DROP: the share of session packets dropped on purpose (repair tests)
  double sq_low_ms = 4;     // KORVEX_SQ_LO: the rate controller's standing-queue thresholds
  double sq_high_ms = 8;    // KORVEX_SQ_HI
  bool rc_log = false;      // KORVEX_RC_LOG, set even empty: log the rate controller's steps
  std::string nat64;        // KORVEX_NAT64: a NAT64 prefix/len in place of discovery; empty: discover
  bool fx_trace = false;    // KORVEX_FX_TRACE=1: log the file transfer's steps
  // KORVEX_RELAY_CLOSER=1: the viewer takes the relay for much closer than the host whatever the two
  // measure, so an up direct session moves through the relay once it has answered, as it would with
  // a host far away (on loopback no host is); =0: it never does (a loaded machine can measure 90 ms
  // to a host on loopback). For tests of a session carried by the relay, or kept off it. Unset, or
  // any other value: what the two measure decides.
  std::optional<bool> relay_closer;
};

// Looks one variable up: the value, or null when it is not set.
using EnvLookup = std::function<const char*(const char* name)>;

// The settings from `lookup` (empty: the process environment). A keep-alive that is no interval is
// logged and left at the default.
EngineSettings settings_read(const EnvLookup& lookup = {});

}  // namespace kvx
