#pragma once
// The viewer's local gamepads as XInput shows them: four user slots, each with a pad or not. Linux here
// has no XInput, so the table is simulated in process: tests plug pads in, move their sticks, read the
// motor speeds the viewer set, make the library unloadable and make calls fail. Answers are XInput's
// codes: 0 success, 1167 (the device is not connected) or any error a test injects.
#include <array>
#include <cstdint>
#include <mutex>

namespace quil::xinput {

constexpr uint32_t kOk = 0, kNotConnected = 1167;
constexpr int kSlots = 4;

struct Gamepad {
  uint16_t buttons = 0;
  uint8_t left_trigger = 0, right_trigger = 0;
  int16_t left_x = 0, left_y = 0, right_x = 0, right_y = 0;
};

struct Caps {
  uint16_t flags = 0;  // bit 0: force feedback
  uint16_t left_motor = 0, right_motor = 0;
};

class Table {
 public:
  // The library's part: what the viewer calls.
  bool loadable();
  bool has_caps();
  uint32_t get_state(int index, Gamepad* out);
  uint32_t set_state(int index, uint16_t left, uint16_t right);
  uint32_t get_caps(int index, Caps* out);

  // The test's part.
  void set_loadable(bool on, bool with_caps = true);
  void plug(int index, Caps caps);
  void unplug(int index);
  void move(int index, const Gamepad& g);
  void fail_state(int index, uint32_t code);  // 0 clears
  void fail_set(int index, uint32_t code);
  // The motor speeds last set, and how many times they were set.
  uint16_t left_motor(int index);
  uint16_t right_motor(int index);
  int sets(int index);

 private:
  struct Slot {
    bool present = false;
    Caps caps;
    Gamepad pad;
    uint32_t state_error = 0, set_error = 0;
    uint16_t left = 0, right = 0;
    int sets = 0;
  };
  std::mutex m_;
  bool loadable_ = true, caps_ = true;
  std::array<Slot, kSlots> slots_{};
};

// The process's table (what the viewer's gamepad thread reads).
Table& system_table();

}  // namespace quil::xinput
