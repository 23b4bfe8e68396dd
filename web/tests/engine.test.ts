// The engine adapter of the main window's request dialog: what it hears behind `engine_config`, the
// map of announced requests the answers write the security history from, and its errors.
import { describe, expect, it, vi } from "vitest";
import { incomingOps, type IncomingAnswer } from "../src/app/engine";
import { later } from "./fakes";

const request = (req: string, over: Record<string, unknown> = {}) => ({
  req,
  viewer_name: "Anna",
  viewer_device: "Laptop",
  viewer_address: "771004239",
  first_contact: true,
  temporary: false,
  ...over,
});

function adapter(flags = { host: true, viewer: true }, answer: (args: unknown) => unknown = () => null) {
  const handlers = new Set<(p: unknown) => void>();
  const calls: [string, Record<string, unknown>][] = [];
  // What the surfaces asked once they heard: the requests announced before then, again.
  let listens = 0;
  const record = vi.fn();
  const missed = vi.fn();
  const ops = incomingOps({
    invoke: async (cmd, args) => {
      if (cmd === "incoming_main_listens") {
        expect(handlers.size).toBeGreaterThan(0);
        listens++;
        return true;
      }
      calls.push([cmd, args]);
      return answer(args);
    },
    listen: (event, h) => {
      expect(event).toBe("engine-incoming");
      handlers.add(h);
      return () => handlers.delete(h);
    },
    flags: () => Promise.resolve(flags),
    record,
    missed,
  });
  const emit = (p: unknown) => handlers.forEach((h) => h(p));
  return { ops, handlers, calls, record, missed, emit, listens: () => listens };
}

const settle = () => new Promise((r) => setTimeout(r, 0));
const decline: IncomingAnswer = { req: "q1", accept: false, perms: [] };

describe("hearing requests", () => {
  it("hears engine-incoming only where the engine hosts, and stops when asked", async () => {
    for (const host of [true, false]) {
      const a = adapter({ host, viewer: true });
      const heard: unknown[] = [];
      const off = a.ops.onIncoming((p) => heard.push(p));
      await settle();
      a.emit({ type: "incoming", request: request("q1") });
      expect(heard.length, `host ${host}`).toBe(host ? 1 : 0);
      // Once it hears, it asks for what was announced while the page was still starting.
      expect(a.listens(), `host ${host}`).toBe(host ? 1 : 0);
      off();
      expect(a.handlers.size).toBe(0);
    }
  });

  it("writes a request that ran out of time once, whatever surface showed it; not one that went otherwise", async () => {
    const a = adapter();
    a.ops.onIncoming(() => {});
    a.ops.onIncoming(() => {});  // a second surface hears the same events
    await settle();
    a.emit({ type: "incoming", window: true, request: request("q1") });
    a.emit({ type: "incoming", request: request("q2") });
    a.emit({ type: "gone", req: "q1", reason: "timeout" });
    a.emit({ type: "gone", req: "q2", reason: "cancelled" });
    a.emit({ type: "gone", req: "q3", reason: "timeout" });  // never announced here
    expect(a.missed.mock.calls).toEqual([[expect.objectContaining({ req: "q1", viewer_name: "Anna", viewer_address: "771004239" })]]);
  });

  it("leaves no listener behind when unsubscribed before engine_config answered", async () => {
    const a = adapter();
    a.ops.onIncoming(() => {})();
    await settle();
    expect(a.handlers.size).toBe(0);
  });
});

describe("the map of announced requests", () => {
  // Each row: the events heard, then whose request the decline of q1 writes into the history.
  const rows: [string, unknown[], string | null][] = [
    ["a request of the main window", [{ type: "incoming", window: false, request: request("q1") }], "Anna"],
    ["a request of the request window", [{ type: "incoming", window: true, request: request("q1") }], "Anna"],
    [
      "an update of a known request",
      [{ type: "incoming", request: request("q1") }, { type: "update", request: request("q1", { viewer_name: "Anna K." }) }],
      "Anna K.",
    ],
    ["an update of a request never announced", [{ type: "update", request: request("q1") }], null],
    ["a request that left", [{ type: "incoming", request: request("q1") }, { type: "gone", req: "q1", reason: "timeout" }], null],
    ["payloads that do not parse", [null, 7, { type: "incoming" }, { type: "incoming", request: { req: 3 } }], null],
  ];
  it.each(rows)("%s", async (_, events, recorded) => {
    const a = adapter();
    a.ops.onIncoming(() => {});
    await settle();
    events.forEach(a.emit);
    await a.ops.answerIncoming(decline);
    expect(a.calls).toEqual([["engine_answer", { req: "q1", accept: false, perms: [] }]]);
    if (recorded === null) expect(a.record).not.toHaveBeenCalled();
    else expect(a.record).toHaveBeenCalledWith(expect.objectContaining({ req: "q1", viewer_name: recorded }), decline);
  });

  it("takes the request out for the answer: a second answer writes no second history entry", async () => {
    const a = adapter();
    a.ops.onIncoming(() => {});
    await settle();
    a.emit({ type: "incoming", request: request("q1") });
    await a.ops.answerIncoming(decline);
    await a.ops.answerIncoming(decline);
    expect(a.record).toHaveBeenCalledTimes(1);
  });
});

describe("answering", () => {
  it("passes the answer's arguments on as given", async () => {
    const a = adapter();
    const block = { req: "q1", accept: false, perms: [], block: { report: true, claimed: "bank" as const } };
    const accept = { req: "q2", accept: true, perms: ["view", "input"], remember: false };
    await a.ops.answerIncoming(block);
    await a.ops.answerIncoming(accept);
    expect(a.calls.map((c) => c[1])).toEqual([block, accept]);
  });

  it("fails with unsupported where the engine does not host, and calls nothing", async () => {
    const a = adapter({ host: false, viewer: true });
    await expect(a.ops.answerIncoming(decline)).rejects.toBe("unsupported");
    expect(a.calls).toEqual([]);
  });

  it("keeps the request after a failed answer, so that the retry still writes the history", async () => {
    let fail = true;
    const a = adapter(undefined, () => {
      if (fail) throw "host-answer-timeout";
      return null;
    });
    a.ops.onIncoming(() => {});
    await settle();
    a.emit({ type: "incoming", request: request("q1") });
    await expect(a.ops.answerIncoming(decline)).rejects.toBe("host-answer-timeout");
    expect(a.record).not.toHaveBeenCalled();
    fail = false;
    await a.ops.answerIncoming(decline);
    expect(a.record).toHaveBeenCalledTimes(1);
  });

  it("does not bring back a request that left while its answer failed", async () => {
    const reply = later<unknown>();
    let first = true;
    const a = adapter(undefined, () => (first ? ((first = false), reply.promise) : null));
    a.ops.onIncoming(() => {});
    await settle();
    a.emit({ type: "incoming", request: request("q1") });
    const answered = a.ops.answerIncoming(decline);
    await settle();
    a.emit({ type: "gone", req: "q1", reason: "cancelled" });
    reply.reject("request-gone");
    await expect(answered).rejects.toBe("request-gone");
    await a.ops.answerIncoming(decline);
    expect(a.record).not.toHaveBeenCalled();
  });
});

describe("the report that a request is on screen", () => {
  it("goes to incoming_request_presented where the engine hosts, and nowhere else", async () => {
    for (const host of [true, false]) {
      const a = adapter({ host, viewer: !host });
      await a.ops.presentIncoming("q1", "10");
      expect(a.calls, `host ${host}`).toEqual(host ? [["incoming_request_presented", { req: "q1", windowRevision: "10" }]] : []);
    }
  });
});
