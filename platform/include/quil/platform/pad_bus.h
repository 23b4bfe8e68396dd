#pragma once
// The virtual gamepad bus: the driver that plugs virtual pads into this computer. Linux here has no
// /dev/uinput, so the bus is simulated in process: it answers the host's requests with the byte
// layouts the host relies on, keeps 16 serial numbers (some may be taken by other programs), records
// every report a pad receives, completes rumble notifications when a game sets the motors, and fails
// on demand.
//
// Requests (all little-endian u32 fields, the first the record's size):
//   0x2AA00C version  {8, 1}                    0x2AA004 plug in {16, serial, type, u16 vendor, u16 product}
//   0x2AA010 ready    {8, serial}               0x2AA008 unplug  {8, serial}
//   0x2AA808 Xbox 360 report {20, serial, 12-byte pad state}
//   0x2AA80C DualShock 4 report {20, serial, 9-byte report, 3 zero bytes}
//   0x2AE804 / 0x2AA810 rumble notification {12 or 16, serial, zeros}: completes with the motors at
//   bytes 8 (large) and 9 (small) for an Xbox 360 pad, 9 (large) and 8 (small) for a DualShock 4 pad.
#include <cstdint>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace quil::padbus {

constexpr uint32_t kVersion = 0x2AA00C, kPlugIn = 0x2AA004, kWaitReady = 0x2AA010, kUnplug = 0x2AA008,
                   kSubmitXbox = 0x2AA808, kSubmitDs4 = 0x2AA80C, kNotifyXbox = 0x2AE804, kNotifyDs4 = 0x2AA810;

struct Report {
  uint32_t serial;
  uint32_t code;
  std::vector<uint8_t> body;  // the pad's part of the request (12 or 9 bytes)
};

// What a pending rumble notification gives when polled.
enum class Notify { pending, done, failed };

class SimBus {
 public:
  // ---- the host's side
  bool present() const;                 // an interface of the bus class exists
  // Opens the device: the version check 0x2AA00C {8, 1} must pass (false with the error otherwise).
  bool open(uint32_t* error);
  // A synchronous request; false with an error code (the system's) when the bus refuses it.
  bool request(uint32_t code, const uint8_t* in, size_t len, uint32_t* error);
  // Overlapped rumble notification: false (refused) or accepted as pending.
  bool notify_start(uint32_t code, const uint8_t* in, size_t len);
  Notify notify_poll(uint8_t* out, size_t room, uint32_t* bytes);
  void notify_cancel();
  bool notify_pending() const;

  // ---- the test's (and the simulated game's) side
  void set_present(bool on);
  void take_serial(uint32_t serial);                  // another program's pad
  void refuse_reports(int count);                     // the next reports fail
  void fail_next_notification();                      // completes failed
  void set_motors(uint8_t large, uint8_t small);      // the game sets them: completes a notification
  void set_version(uint32_t v);                       // the interface version the bus speaks (1)
  int version_checks() const;                         // version requests received
  std::vector<Report> reports() const;
  std::set<uint32_t> plugged() const;                 // our serials now plugged in
  uint32_t plugged_type(uint32_t serial) const;       // 0 Xbox 360, 2 DualShock 4

 private:
  mutable std::mutex m_;
  bool present_ = true;
  uint32_t version_ = 1;
  int version_checks_ = 0;
  std::set<uint32_t> taken_;
  std::set<uint32_t> ours_;
  uint32_t types_[17] = {};
  int refuse_ = 0;
  bool fail_notify_ = false;
  std::vector<Report> reports_;
  // The one pending notification.
  bool pending_ = false;
  bool done_ = false;
  bool failed_ = false;
  uint32_t notify_code_ = 0, notify_serial_ = 0;
  uint8_t large_ = 0, small_ = 0;
  bool motors_new_ = false;
};

}  // namespace quil::padbus
