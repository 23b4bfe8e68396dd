import { afterEach, describe, expect, it, vi } from "vitest";
import { installStalePressGuard, isStalePress, STALE_PRESS_MS } from "../src/shell/stalePresses";

describe("presses that reach the page late", () => {
  afterEach(() => vi.unstubAllGlobals());

  it.each([
    ["made just now", 10_000, 10_000, false],
    ["as late as a busy page may be", 10_000 - STALE_PRESS_MS, 10_000, false],
    ["made 15 s earlier, while the page was stopped", 10_000, 25_000, true],
    ["stamped by another clock (hours off)", 10_000, 10_000 + 5 * 3600_000, false],
    ["stamped after now (a clock that wrapped)", 30_000, 10_000, false],
  ])("%s", (_what, stamp, now, stale) => {
    expect(isStalePress(stamp, now)).toBe(stale);
  });

  it("drops a late press before the page's own listeners, says so in the log, and keeps a fresh one", () => {
    const calls: unknown[] = [];
    vi.stubGlobal("window", { __QUIL__: { invoke: (c: string, a: unknown) => (calls.push([c, a]), Promise.resolve(null)) } });
    const target = new EventTarget() as unknown as Window;
    let now = 50_000;
    installStalePressGuard(target, () => now);
    const heard: string[] = [];
    target.addEventListener("click", (e) => heard.push(e.type));
    // Made by the person (trusted), at `stamp` on the page's clock.
    const press = (stamp: number, trusted = true) => {
      const e = new Event("click", { cancelable: true });
      Object.defineProperty(e, "isTrusted", { value: trusted });
      Object.defineProperty(e, "timeStamp", { value: stamp });
      target.dispatchEvent(e);
      return e;
    };
    expect(press(49_900).defaultPrevented).toBe(false);
    now = 70_000;
    expect(press(52_000).defaultPrevented).toBe(true);
    // The page's own clicks are its own business.
    expect(press(52_000, false).defaultPrevented).toBe(false);
    expect(heard).toEqual(["click", "click"]);
    expect(calls).toEqual([["debug_log", { message: "a click made 18000 ms ago was not carried out" }]]);
  });

  it("does nothing outside the program's windows", () => {
    const target = new EventTarget() as unknown as Window;
    const add = vi.spyOn(target, "addEventListener");
    installStalePressGuard(target, () => 0);
    expect(add).not.toHaveBeenCalled();
  });
});
