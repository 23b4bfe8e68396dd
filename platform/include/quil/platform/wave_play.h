#pragma once
// Playing a RIFF WAVE image held in memory, as the request chime is: asynchronously, one sound at a
// time (a new one stops the one playing), and nothing at all when the image is not a playable one
// (no stand-in sound). The samples are copied: the caller's image may go once the call returned.
//
// Linux: a PulseAudio playback stream on the default output, in the image's own sample format, fed by
// a thread of its own that lives until the process ends.
//
//   if (!quil::sound::play_wave(chime, sizeof chime)) note("the chime cannot be played");
#include <cstddef>
#include <cstdint>
#include <optional>

namespace quil::sound {

struct WaveImage {
  int rate = 0;
  int channels = 0;
  int bits = 0;           // 8 (unsigned), 16, 24 or 32 bits a sample
  bool is_float = false;  // 32-bit floating point samples
  const uint8_t* samples = nullptr;  // inside the image: whole frames of the "data" chunk
  size_t bytes = 0;
};

// The format and samples of a RIFF WAVE image with PCM or floating point samples; none for anything
// else (another codec, a damaged or cut header, no samples). A "data" chunk longer than the image is
// taken up to the image's end.
std::optional<WaveImage> read_wave(const uint8_t* image, size_t length);

// Starts playing `image`; false (and nothing plays) when it is not playable by read_wave's rules or
// the player could not be started. Returns at once.
bool play_wave(const uint8_t* image, size_t length);

}  // namespace quil::sound
