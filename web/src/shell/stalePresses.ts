// Presses that reach the page long after they were made are not carried out. While the page's process
// is stopped or stuck, the shell holds the person's presses and hands them over once the page runs
// again: an End or a close pressed 15 s earlier would then act at a moment nobody chose (the shell
// covers such a page as not answering meanwhile and offers to wait or reload). An event's time stamp
// is the moment of the press, on the page's own clock.
import { debugLog, inShell } from "./bridge";

// Older than this, a press is dropped: a little more than the shell takes to cover a page that does
// not answer (kPageNotAnsweringAfter and its asking interval).
export const STALE_PRESS_MS = 2500;
// Ages past this are no real age (a clock that wrapped, or another clock's stamp): kept.
const IMPLAUSIBLE_MS = 10 * 60 * 1000;

const PRESSES = [
  "pointerdown", "pointerup", "mousedown", "mouseup", "click", "dblclick", "auxclick", "contextmenu",
  "keydown", "keypress", "keyup", "wheel",
] as const;

export function isStalePress(stamp: number, now: number): boolean {
  const age = now - stamp;
  return age > STALE_PRESS_MS && age < IMPLAUSIBLE_MS;
}

export function installStalePressGuard(target: Window = window, now: () => number = () => performance.now()): void {
  if (!inShell()) return;
  const guard = (e: Event) => {
    if (!e.isTrusted || !isStalePress(e.timeStamp, now())) return;
    e.stopImmediatePropagation();
    e.preventDefault();
    debugLog(`a ${e.type} made ${Math.round(now() - e.timeStamp)} ms ago was not carried out`);
  };
  for (const type of PRESSES) target.addEventListener(type, guard, { capture: true, passive: false });
}
