// The apps' sounds from memory (the request chime): the platform's player.
#include "korvex/host.h"
#include "quil/platform/wave_play.h"

extern "C" int media_play_wave(const uint8_t* image, size_t length) {
  return quil::sound::play_wave(image, length) ? 1 : 0;
}
