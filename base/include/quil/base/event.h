#pragma once
// Auto- and manual-reset events: a flag a thread can wait on, set by another.
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace quil {

class Event {
public:
  enum class Reset { automatic, manual };
  explicit Event(Reset mode = Reset::automatic, bool initially_set = false)
      : manual_(mode == Reset::manual), set_(initially_set) {}

  void set();
  void reset();
  bool is_set() const;
  // Waits until set. An automatic event is cleared by the wait that sees it.
  void wait();
  // Returns false on time-out.
  bool wait_for(std::chrono::microseconds timeout);

private:
  mutable std::mutex m_;
  std::condition_variable cv_;
  bool manual_;
  bool set_;
};

}  // namespace quil
