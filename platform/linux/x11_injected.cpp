// What this process injected through the core XTEST devices lately: a short list the input watch
// takes each event of those devices from. An event it finds there is ours; any other came from
// another program on the same devices (xdotool, an on-screen keyboard, an assistive tool).
#include <chrono>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

#include "quil/platform/input_watch.h"

namespace quil::desk {
namespace {

// Each injection comes back as one event, so an entry stays only when the watch missed its event (it
// was being set up again); a watch that falls behind on a busy machine still finds its own within
// this long.
constexpr auto kKept = std::chrono::seconds(5);
// Far more than the host injects in that time (a typed text of 2,000 characters is 4,000 key
// events); past it the oldest go.
constexpr size_t kMaxKept = 65536;

struct Entry {
  Injected kind;
  uint32_t code;
  bool press;
  std::chrono::steady_clock::time_point at;
  bool raw_seen = false, grab_seen = false;
  std::chrono::steady_clock::time_point raw_at{};
  // A motion's two values as its event carries them: the place of an absolute one, the distance of
  // a relative one.
  std::optional<std::pair<int32_t, int32_t>> values;
};

// The grabbed press of a key comes right after its raw event: an injected press whose raw event the
// watch took longer ago than this is not what a later grabbed press belongs to.
constexpr auto kGrabAfterRaw = std::chrono::milliseconds(250);

// Made at its first use and never destroyed: a program may inject before its own static objects
// are made (the drag helper runs from a static initialiser of the program that starts itself as
// one), and threads may still inject while it exits.
struct Ledger {
  std::mutex m;
  std::deque<Entry> kept;
  // Open watches: with none, nothing would take an entry back, so none is kept.
  int watches = 0;
};
Ledger& ledger() {
  static Ledger* l = new Ledger;
  return *l;
}

void expire(std::deque<Entry>& kept, std::chrono::steady_clock::time_point now) {
  while (!kept.empty() && (now - kept.front().at > kKept || kept.size() > kMaxKept)) kept.pop_front();
}

}  // namespace

void injected_watch_opened(bool open) {
  Ledger& led = ledger();
  std::lock_guard l(led.m);
  led.watches += open ? 1 : -1;
  if (led.watches <= 0) {
    led.watches = 0;
    led.kept.clear();
  }
}

void note_injected(Injected kind, uint32_t code, bool press) {
  const auto now = std::chrono::steady_clock::now();
  Ledger& led = ledger();
  std::lock_guard l(led.m);
  std::deque<Entry>& kept = led.kept;
  if (led.watches == 0) return;
  kept.push_back(Entry{kind, code, press, now});
  expire(kept, now);
}

void note_injected_motion(int32_t a, int32_t b) {
  const auto now = std::chrono::steady_clock::now();
  Ledger& led = ledger();
  std::lock_guard l(led.m);
  std::deque<Entry>& kept = led.kept;
  if (led.watches == 0) return;
  Entry e{Injected::motion, 0, false, now};  // a kind of its own, apart from keys and buttons
  e.values = std::pair{a, b};
  kept.push_back(e);
  expire(kept, now);
}

bool take_injected_motion(std::optional<int32_t> a, std::optional<int32_t> b) {
  const auto now = std::chrono::steady_clock::now();
  Ledger& led = ledger();
  std::lock_guard l(led.m);
  std::deque<Entry>& kept = led.kept;
  expire(kept, now);
  // Every motion makes one event, in order, carrying the values it was made with (a place, or the
  // distance of a relative one): the oldest of ours with those values is this one.
  for (auto it = kept.begin(); it != kept.end(); ++it) {
    if (it->kind != Injected::motion || !it->values) continue;
    if ((a && *a != it->values->first) || (b && *b != it->values->second)) continue;
    kept.erase(it);
    return true;
  }
  return false;
}

bool take_injected(Injected kind, uint32_t code, bool press, bool grabbed) {
  const auto now = std::chrono::steady_clock::now();
  Ledger& led = ledger();
  std::lock_guard l(led.m);
  std::deque<Entry>& kept = led.kept;
  expire(kept, now);
  for (auto it = kept.begin(); it != kept.end(); ++it) {
    if (it->kind != kind || it->code != code || it->press != press) continue;
    bool& seen = grabbed ? it->grab_seen : it->raw_seen;
    if (seen || (grabbed && it->raw_seen && now - it->raw_at > kGrabAfterRaw)) continue;
    seen = true;
    if (!grabbed) it->raw_at = now;
    // A key comes back twice when the stop combination's grab holds it (its raw event and the
    // grabbed press); anything else once.
    if (kind != Injected::key || (it->raw_seen && it->grab_seen) || !press) kept.erase(it);
    return true;
  }
  return false;
}

}  // namespace quil::desk
