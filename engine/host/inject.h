#pragma once
// The viewer's input into this computer: gates (permission, the agent's pause and block, the local
// input guards, the app's private windows), the mapping of picture points to the screen, and the
// marks of every key and button held so that nothing stays pressed after the session.
//
// Runs on the endpoint's network thread inside its callback. The injector's `Desktop` belongs to
// that thread.
#include <cstdint>

#include "host_core.h"
#include "korvex/engine.h"
#include "quil/platform/desktop.h"

namespace kvx::host {

enum InputKind : int32_t {
  kInputPointer = 0,
  kInputButton = 1,
  kInputWheel = 2,
  kInputKey = 3,
  kInputChar = 4,
  kInputRelative = 5,
};
inline constexpr int32_t kNoPosition = 0xFFFF;
// An event that takes longer than this to put in is counted and logged.
inline constexpr uint64_t kSlowInputUs = 100'000;
// The injector follows the input desktop at most this often.
inline constexpr uint64_t kDesktopCheckUs = 100'000;

struct Injector {
  HostCore& core;
  quil::desk::Desktop& desk;
  HostLink& link;
};

void input_inject(Injector& in, const InputEvent& ev, uint64_t now);
// input_inject, timed; slow events are logged.
void host_on_input(Injector& in, const InputEvent& ev, uint64_t (*clock)());
void input_key(Injector& in, int usage, bool down);
void input_button(Injector& in, int button, bool down);
int input_move_pointer_abs(Injector& in, int32_t x, int32_t y);
void input_wheel(Injector& in, int32_t dx, int32_t dy);
void input_release_all(Injector& in, bool keep_left);
void host_map_point(HostCore& core, quil::desk::Desktop& desk, int32_t x, int32_t y, int32_t* ox, int32_t* oy);
int input_guards_ready(HostCore& core);
// The 0..65535 value of a virtual-screen pixel.
uint16_t screen_to_absolute(int64_t p, int64_t origin, int64_t size);

}  // namespace kvx::host
