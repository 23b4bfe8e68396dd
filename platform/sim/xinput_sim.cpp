// The simulated XInput table (see xinput.h).
#include "quil/platform/xinput.h"

namespace quil::xinput {

namespace {
bool valid(int index) { return index >= 0 && index < kSlots; }
}  // namespace

bool Table::loadable() {
  std::lock_guard<std::mutex> l(m_);
  return loadable_;
}

bool Table::has_caps() {
  std::lock_guard<std::mutex> l(m_);
  return caps_;
}

uint32_t Table::get_state(int index, Gamepad* out) {
  std::lock_guard<std::mutex> l(m_);
  if (!valid(index) || !slots_[index].present) return kNotConnected;
  if (slots_[index].state_error) return slots_[index].state_error;
  if (out) *out = slots_[index].pad;
  return kOk;
}

uint32_t Table::set_state(int index, uint16_t left, uint16_t right) {
  std::lock_guard<std::mutex> l(m_);
  if (!valid(index) || !slots_[index].present) return kNotConnected;
  Slot& s = slots_[index];
  if (s.set_error) return s.set_error;
  s.left = left;
  s.right = right;
  ++s.sets;
  return kOk;
}

uint32_t Table::get_caps(int index, Caps* out) {
  std::lock_guard<std::mutex> l(m_);
  if (!valid(index) || !slots_[index].present) return kNotConnected;
  if (out) *out = slots_[index].caps;
  return kOk;
}

void Table::set_loadable(bool on, bool with_caps) {
  std::lock_guard<std::mutex> l(m_);
  loadable_ = on;
  caps_ = with_caps;
}

void Table::plug(int index, Caps caps) {
  std::lock_guard<std::mutex> l(m_);
  if (!valid(index)) return;
  slots_[index] = Slot{};
  slots_[index].present = true;
  slots_[index].caps = caps;
}

void Table::unplug(int index) {
  std::lock_guard<std::mutex> l(m_);
  if (valid(index)) slots_[index] = Slot{};
}

void Table::move(int index, const Gamepad& g) {
  std::lock_guard<std::mutex> l(m_);
  if (valid(index)) slots_[index].pad = g;
}

void Table::fail_state(int index, uint32_t code) {
  std::lock_guard<std::mutex> l(m_);
  if (valid(index)) slots_[index].state_error = code;
}

void Table::fail_set(int index, uint32_t code) {
  std::lock_guard<std::mutex> l(m_);
  if (valid(index)) slots_[index].set_error = code;
}

uint16_t Table::left_motor(int index) {
  std::lock_guard<std::mutex> l(m_);
  return valid(index) ? slots_[index].left : 0;
}

uint16_t Table::right_motor(int index) {
  std::lock_guard<std::mutex> l(m_);
  return valid(index) ? slots_[index].right : 0;
}

int Table::sets(int index) {
  std::lock_guard<std::mutex> l(m_);
  return valid(index) ? slots_[index].sets : 0;
}

Table& system_table() {
  static Table t;
  return t;
}

}  // namespace quil::xinput
