#include "quil/records/desktop/front_end.h"

#include <chrono>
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

std::string utc_stamp(uint64_t unix_seconds) {
  using namespace std::chrono;
  const auto t = sys_seconds(seconds(static_cast<int64_t>(unix_seconds)));
  const auto day = floor<days>(t);
  const year_month_day ymd(day);
  const hh_mm_ss<seconds> hms(t - day);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02dZ", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                static_cast<int>(hms.hours().count()), static_cast<int>(hms.minutes().count()),
                static_cast<int>(hms.seconds().count()));
  return buf;
}

AddressRotation pair_address_now(std::span<const uint8_t, 32> pair_key, uint64_t unix_seconds) {
  const uint64_t minute = unix_seconds / 60;
  const uint32_t address =
      rv_minute_address(pair_key.data(), kPairAddressKind, static_cast<uint32_t>(minute), kFirstCandidate);
  char buf[16];
  std::snprintf(buf, sizeof buf, "%09u", static_cast<unsigned>(address));
  return {buf, utc_stamp((minute + 1) * 60)};
}

std::string host_status_text(const HostStatus& s) { return json::to_text(s); }

json::Value host_status_value(const HostStatus& s) { return json::to_value(s); }

}  // namespace quil::records
