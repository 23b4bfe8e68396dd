#pragma once
// Small readers and writers the hosting code shares: engine text fields as UTF-8, UTC time texts,
// and the two clocks (the engine's monotonic microseconds, wall-clock milliseconds since 1970).
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace quil::host {

// The bytes of a fixed-size text field before its first zero byte (at most `room`), with every
// invalid UTF-8 sequence replaced by U+FFFD.
std::string worker_cstr_field_to_string(const char* field, size_t room);
// A whole zero-ended text the same way; null gives the empty text.
std::string worker_cstr_to_string(const char* text);

// "YYYY-MM-DDTHH:MM:SSZ" (proleptic Gregorian, UTC) of whole seconds since 1970.
std::string utc_time_text(uint64_t seconds);

// Wall-clock milliseconds and seconds since 1970; 0 when the clock reads earlier.
uint64_t wall_now_ms();
uint64_t wall_now_s();

// The Base64 of a request's data, its length clamped to 0..256.
std::string request_data_base64(const uint8_t* data, int64_t length);

}  // namespace quil::host
