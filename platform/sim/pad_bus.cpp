#include <cstring>

#include "quil/platform/pad_bus.h"

namespace quil::padbus {
namespace {

uint32_t u32_at(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

constexpr uint32_t kErrorInvalid = 87;    // ERROR_INVALID_PARAMETER
constexpr uint32_t kErrorNoDevice = 1167;  // ERROR_DEVICE_NOT_CONNECTED
constexpr uint32_t kErrorBusy = 170;       // ERROR_BUSY

}  // namespace

bool SimBus::present() const {
  std::lock_guard<std::mutex> l(m_);
  return present_;
}

bool SimBus::open(uint32_t* error) {
  uint8_t check[8];
  const uint32_t size = 8, version = 1;
  std::memcpy(check, &size, 4);
  std::memcpy(check + 4, &version, 4);
  return request(kVersion, check, sizeof check, error);
}

bool SimBus::request(uint32_t code, const uint8_t* in, size_t len, uint32_t* error) {
  std::lock_guard<std::mutex> l(m_);
  auto fail = [&](uint32_t e) {
    if (error) *error = e;
    return false;
  };
  if (!present_) return fail(kErrorNoDevice);
  if (len < 8 || u32_at(in) != len) return fail(kErrorInvalid);
  const uint32_t serial = u32_at(in + 4);
  switch (code) {
    case kVersion:  // the second field is the version asked for
      ++version_checks_;
      return serial == version_ ? true : fail(kErrorInvalid);
    case kPlugIn: {
      if (len != 16 || serial < 1 || serial > 16) return fail(kErrorInvalid);
      if (taken_.count(serial) || ours_.count(serial)) return fail(kErrorBusy);
      ours_.insert(serial);
      types_[serial] = u32_at(in + 8);
      return true;
    }
    case kWaitReady:
      return ours_.count(serial) ? true : fail(kErrorNoDevice);
    case kUnplug:
      if (!ours_.erase(serial)) return fail(kErrorNoDevice);
      if (pending_ && notify_serial_ == serial) {
        failed_ = true;
        done_ = true;
      }
      return true;
    case kSubmitXbox:
    case kSubmitDs4: {
      if (len != 20 || !ours_.count(serial)) return fail(kErrorNoDevice);
      if (refuse_ > 0) {
        --refuse_;
        return fail(kErrorBusy);
      }
      const size_t n = code == kSubmitXbox ? 12 : 9;
      reports_.push_back(Report{serial, code, std::vector<uint8_t>(in + 8, in + 8 + n)});
      return true;
    }
    default:
      return fail(kErrorInvalid);
  }
}

bool SimBus::notify_start(uint32_t code, const uint8_t* in, size_t len) {
  std::lock_guard<std::mutex> l(m_);
  const size_t want = code == kNotifyXbox ? 12 : code == kNotifyDs4 ? 16 : 0;
  if (!present_ || pending_ || want == 0 || len != want || u32_at(in) != want || !ours_.count(u32_at(in + 4)))
    return false;
  pending_ = true;
  done_ = failed_ = false;
  notify_code_ = code;
  notify_serial_ = u32_at(in + 4);
  if (fail_notify_) {
    fail_notify_ = false;
    done_ = failed_ = true;
  } else if (motors_new_) {
    done_ = true;
  }
  return true;
}

Notify SimBus::notify_poll(uint8_t* out, size_t room, uint32_t* bytes) {
  std::lock_guard<std::mutex> l(m_);
  if (!pending_) return Notify::failed;
  if (!done_) return Notify::pending;
  pending_ = false;
  if (failed_) return Notify::failed;
  const uint32_t n = notify_code_ == kNotifyXbox ? 12 : 16;
  if (room < n) return Notify::failed;
  std::memset(out, 0, n);
  std::memcpy(out, &n, 4);
  std::memcpy(out + 4, &notify_serial_, 4);
  out[notify_code_ == kNotifyXbox ? 8 : 9] = large_;
  out[notify_code_ == kNotifyXbox ? 9 : 8] = small_;
  motors_new_ = false;
  *bytes = n;
  return Notify::done;
}

void SimBus::notify_cancel() {
  std::lock_guard<std::mutex> l(m_);
  pending_ = done_ = failed_ = false;
}

bool SimBus::notify_pending() const {
  std::lock_guard<std::mutex> l(m_);
  return pending_;
}

void SimBus::set_version(uint32_t v) {
  std::lock_guard<std::mutex> l(m_);
  version_ = v;
}

int SimBus::version_checks() const {
  std::lock_guard<std::mutex> l(m_);
  return version_checks_;
}

void SimBus::set_present(bool on) {
  std::lock_guard<std::mutex> l(m_);
  present_ = on;
}

void SimBus::take_serial(uint32_t serial) {
  std::lock_guard<std::mutex> l(m_);
  taken_.insert(serial);
}

void SimBus::refuse_reports(int count) {
  std::lock_guard<std::mutex> l(m_);
  refuse_ = count;
}

void SimBus::fail_next_notification() {
  std::lock_guard<std::mutex> l(m_);
  fail_notify_ = true;
}

void SimBus::set_motors(uint8_t large, uint8_t small) {
  std::lock_guard<std::mutex> l(m_);
  large_ = large;
  small_ = small;
  motors_new_ = true;
  if (pending_) done_ = true;
}

std::vector<Report> SimBus::reports() const {
  std::lock_guard<std::mutex> l(m_);
  return reports_;
}

std::set<uint32_t> SimBus::plugged() const {
  std::lock_guard<std::mutex> l(m_);
  return ours_;
}

uint32_t SimBus::plugged_type(uint32_t serial) const {
  std::lock_guard<std::mutex> l(m_);
  return serial >= 1 && serial <= 16 ? types_[serial] : 0;
}

}  // namespace quil::padbus
