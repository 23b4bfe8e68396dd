#include "settings.h"

#include <cstdlib>
#include <cstring>

#include "log.h"

namespace kvx {
namespace {

// A threshold in ms: the number at the start of the text; unset, empty or no number keeps `fallback`.
double read_ms(const char* text, double fallback) {
  if (!text || !*text) return fallback;
  char* end = nullptr;
  const double v = std::strtod(text, &end);
  return end != text ? v : fallback;
}

uint64_t read_keepalive_us(const char* text) {
  if (!text) return 0;
  char* end = nullptr;
  const double ms = std::strtod(text, &end);
  if (end != text && *end == 0 && ms >= 1 && ms < 1e12) return static_cast<uint64_t>(ms * 1000);
  log_print("ep", "KORVEX_RV_KA_MS=%s: not a keep-alive in ms, the default holds", text);
  return 0;
}

bool is_one(const char* text) { return text && std::strcmp(text, "1") == 0; }

}  // namespace

EngineSettings settings_read(const EnvLookup& lookup) {
  auto get = [&lookup](const char* name) -> const char* { return lookup ? lookup(name) : std::getenv(name); };
  EngineSettings s;
  s.rv_keepalive_us = read_keepalive_us(get("KORVEX_RV_KA_MS"));
  if (const char* fec = get("KORVEX_FEC")) s.fec_fixed = std::strtod(fec, nullptr);
  s.rtt_trace = is_one(get("KORVEX_RTT_TRACE"));
  if (const char* drop = get("KORVEX_DROP")) s.drop = std::strtod(drop, nullptr);
  s.sq_low_ms = read_ms(get("KORVEX_SQ_LO"), s.sq_low_ms);
  s.sq_high_ms = read_ms(get("KORVEX_SQ_HI"), s.sq_high_ms);
  s.rc_log = get("KORVEX_RC_LOG") != nullptr;
  if (const char* nat64 = get("KORVEX_NAT64")) s.nat64 = nat64;
  s.fx_trace = is_one(get("KORVEX_FX_TRACE"));
  if (const char* closer = get("KORVEX_RELAY_CLOSER"); closer && (is_one(closer) || std::strcmp(closer, "0") == 0))
    s.relay_closer = is_one(closer);
  return s;
}

}  // namespace kvx
