#include "pass.h"

namespace kvx::viewer {

uint64_t pass_claim(PassClaim& c, uint64_t session_id) {
  if (c.claimed || c.picture_failed) return 0;
  if (++c.counter == 0) c.counter = 1;
  c.current = c.counter;
  c.session = session_id;
  c.claimed = 1;
  return c.current;
}

void pass_release(PassClaim& c, uint64_t pass) {
  if (c.current == pass) c.claimed = 0;
}

bool pass_is_current(const PassClaim& c, uint64_t pass, uint64_t current_session) {
  return c.claimed && !c.picture_failed && pass != 0 && c.current == pass && c.session != 0 &&
         c.session == current_session;
}

int budget_step(const PassClaim& c, RecoveryBudget& b, uint64_t pass, uint64_t current_session, uint64_t now_us,
                int code) {
  if (!pass_is_current(c, pass, current_session)) return kBudgetNotCurrent;
  if (b.session != current_session) {
    b.session = current_session;
    b.failures = 0;
    b.running = kClockAwaitingFirstFrame;
  }
  if (code == kBudgetPicture) {
    b.running = kClockStopped;
    b.failures = 0;
    return kBudgetGood;
  }
  if ((code < 0 && b.running != kClockRunning) || (code != kBudgetTick && b.running == kClockAwaitingFirstFrame)) {
    b.running = kClockRunning;
    b.start_us = now_us;
  }
  if (code < 0 && b.failures < kBudgetMaxFailures) ++b.failures;
  if (b.failures >= kBudgetMaxFailures || (b.running == kClockRunning && now_us - b.start_us >= kBudgetWindowUs)) return kBudgetSpent;
  return code < 0 ? kBudgetAskKeyFrame : kBudgetNothing;
}

}  // namespace kvx::viewer
