#include "quil/records/desktop/front_end.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>

#include "korvex/engine.h"

namespace quil::records {
namespace {
// The address key kind of a pair's extra address key, and the first candidate.
constexpr uint8_t kPairAddressKind = 113;
constexpr uint8_t kFirstCandidate = 0;
}  // namespace

tl::expected<std::vector<Overlay>, json::Error> overlays_from_value(const json::Value& holes) {
  return json::from_value<std::vector<Overlay>>(holes);
}

std::string time_rfc3339_utc(uint64_t unix_seconds) {
  // Civil from days: eras of 146097 days starting on 0000-03-01, March as month 0.
  const uint64_t days = unix_seconds / 86400, second_of_day = unix_seconds % 86400;
  const uint64_t z = days + 719468;
  const uint64_t era = z / 146097;
  const uint64_t doe = z - era * 146097;
  const uint64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const uint64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const uint64_t mp = (5 * doy + 2) / 153;
  const uint64_t day = doy - (153 * mp + 2) / 5 + 1;
  const uint64_t month = mp < 10 ? mp + 3 : mp - 9;
  const uint64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
  char buf[128];  // room for any 64-bit field the compiler can imagine
  std::snprintf(buf, sizeof buf, "%04llu-%02llu-%02lluT%02llu:%02llu:%02lluZ", static_cast<unsigned long long>(year),
                static_cast<unsigned long long>(month), static_cast<unsigned long long>(day),
                static_cast<unsigned long long>(second_of_day / 3600),
                static_cast<unsigned long long>(second_of_day / 60 % 60),
                static_cast<unsigned long long>(second_of_day % 60));
  return buf;
}

AddressRotation pair_address_now(std::span<const uint8_t, 32> pair_key, uint64_t unix_seconds) {
  // The Unix minute is 32 bits wide and saturates.
  const uint32_t minute = static_cast<uint32_t>(std::min<uint64_t>(unix_seconds / 60, UINT32_MAX));
  const uint32_t address = rv_minute_address(pair_key.data(), kPairAddressKind, minute, kFirstCandidate);
  char buf[16];
  std::snprintf(buf, sizeof buf, "%09u", static_cast<unsigned>(address));
  return {buf, time_rfc3339_utc((uint64_t{minute} + 1) * 60)};
}

std::string host_status_text(const HostStatus& s) { return json::to_text(s); }

json::Value host_status_value(const HostStatus& s) { return json::to_value(s); }

}  // namespace quil::records
