import { vi } from "vitest";

// A back end whose commands answer from a table; a function answer sees the arguments, a promise
// answer lets a test decide when the command ends.
export function backEnd(answers: Record<string, unknown>, service: unknown = true) {
  const calls: [string, unknown][] = [];
  const invoke = vi.fn(async (cmd: string, args?: Record<string, unknown>) => {
    calls.push([cmd, args]);
    if (cmd === "auth_config") return service;
    if (!(cmd in answers)) throw new Error(`${cmd} is not built yet`);
    const a = answers[cmd];
    return typeof a === "function" ? a(args) : a;
  });
  return { invoke, calls, cmds: () => calls.map((c) => c[0]) };
}

export function later<T>() {
  let resolve!: (v: T) => void;
  let reject!: (e: unknown) => void;
  const promise = new Promise<T>((res, rej) => ((resolve = res), (reject = rej)));
  return { promise, resolve, reject };
}
