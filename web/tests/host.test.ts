// This computer's host as the main window sees it inside the shell: what `engine_host_start` and the
// "engine-host" event map to, and the network report the banners read from it.
import { afterEach, describe, expect, it, vi } from "vitest";
import { shellAdapters } from "../src/app/adapters";
import { buildAdapters } from "../src/app/App";
import { networkReport, PERMISSIONS_PERIOD_MS, readHostDetails, startHost, watchPermissions, type HostStatus, type Permissions } from "../src/app/engine";
import { onlineText } from "../src/host/model";
import { compileAll } from "../build-tools/catalogues";
import { translate } from "../src/i18n/format";
import { UpdatesNotSetUp } from "../src/shell/updates";

const granted = { screen_recording: true, accessibility: true };
const record = (over: Record<string, unknown> = {}) => ({
  address: "318452906",
  address_mode: "fixed",
  address_rotates_at: null,
  online: true,
  region: "Frankfurt",
  rtt_ms: 21,
  incoming_mode: "on-request",
  accept_requests: true,
  allow_agents: false,
  permissions: granted,
  ...over,
});

describe("starting the host", () => {
  // Each row: what `engine_host_start` does (answers, or fails with the thrown value), what
  // `engine_permissions` answers, then the status shown and whether the permissions were asked.
  const rows: [string, { answer?: unknown; error?: unknown }, unknown, HostStatus, boolean][] = [
    ["online", { answer: record() }, granted, { address: "318452906", online: true, started: true, rotatesAt: null, permissions: granted }, false],
    [
      "a changing address, with when it changes",
      { answer: record({ address_mode: "rotating", address_rotates_at: "2026-12-16T04:31:00Z" }) },
      granted,
      { address: "318452906", online: true, started: true, rotatesAt: "2026-12-16T04:31:00Z", permissions: granted },
      false,
    ],
    ["a rotation time that is no time", { answer: record({ address_rotates_at: "soon" }) }, granted, { address: "318452906", online: true, started: true, rotatesAt: null, permissions: granted }, false],
    [
      "not yet registered",
      { answer: record({ online: false, permissions: { screen_recording: false, accessibility: true } }) },
      granted,
      { address: "318452906", online: false, started: true, rotatesAt: null, permissions: { screen_recording: false, accessibility: true } },
      false,
    ],
    ["nobody signed in", { error: "signed_out" }, granted, { address: null, online: false }, false],
    [
      "any other failure",
      { error: "the engine did not start" },
      { screen_recording: false, accessibility: true },
      { address: null, online: false, failed: true, permissions: { screen_recording: false, accessibility: true } },
      true,
    ],
    ["a failure while the permissions cannot be read", { error: "assistance-starting" }, new Error("no"), { address: null, online: false, failed: true, permissions: null }, true],
    ["an answer that is no status", { answer: null }, granted, { address: null, online: false }, false],
  ];
  it.each(rows)("%s", async (_, start, permissions, shown, asked) => {
    const calls: string[] = [];
    const invoke = async (cmd: string) => {
      calls.push(cmd);
      if (cmd === "engine_permissions") {
        if (permissions instanceof Error) throw permissions;
        return permissions;
      }
      if ("error" in start) throw start.error;
      return start.answer;
    };
    expect(await startHost(invoke)).toEqual(shown);
    expect(calls).toEqual(asked ? ["engine_host_start", "engine_permissions"] : ["engine_host_start"]);
  });
});

describe("asking for the permissions again", () => {
  afterEach(() => vi.useRealTimers());
  const without = { screen_recording: false, accessibility: true };
  // Each row: the shown permissions, the answers of three rounds, whether the page is visible, then
  // how many questions went out and the permissions shown again.
  const rows: [string, Permissions | null, (Permissions | null)[], boolean, number, Permissions[]][] = [
    ["all granted: nothing to ask", granted, [granted], true, 0, []],
    ["unknown: nothing to ask", null, [granted], true, 0, []],
    ["one missing until granted", without, [without, without, granted], true, 3, [granted]],
    ["one missing, the answer unreadable", without, [null, null, null], true, 3, []],
    ["one missing, the page hidden", without, [granted], false, 0, []],
  ];
  it.each(rows)("%s", async (_, shownPerms, answers, visible, asked, shownAgain) => {
    vi.useFakeTimers();
    let n = 0;
    const again: Permissions[] = [];
    const stop = watchPermissions(
      { address: "1", online: true, permissions: shownPerms },
      () => Promise.resolve(answers[Math.min(n++, answers.length - 1)]),
      (s) => again.push(s.permissions!),
      () => visible,
    );
    for (let i = 0; i < 3; i++) await vi.advanceTimersByTimeAsync(PERMISSIONS_PERIOD_MS);
    stop();
    await vi.advanceTimersByTimeAsync(PERMISSIONS_PERIOD_MS * 3);
    expect(n).toBe(asked);
    expect(again).toEqual(shownAgain);
  });
});

// The agent edition's online line, as its locked view writes it from the host status.
describe("the online line", () => {
  const en = compileAll(new URL("../messages", import.meta.url).pathname).en;
  const line = (over: Record<string, unknown>) =>
    onlineText(readHostDetails(record(over)), (key, args) => translate(en, "en-US", key, args));
  const rows: [string, Record<string, unknown>, string][] = [
    ["nothing known but online", { region: null, rtt_ms: null }, "Online"],
    ["the engine's round trip", { region: null, rtt_ms: 42 }, "Online · 42\u00a0ms"],
    ["a round trip of 0 ms is one measured, under a millisecond", { region: null, rtt_ms: 0 }, "Online · < 1\u00a0ms"],
    ["a region and a round trip", { region: "eu", rtt_ms: 7 }, "Online · eu · 7\u00a0ms"],
    ["a region alone", { region: "eu", rtt_ms: null }, "Online · eu"],
    ["an empty region and a round trip that is no measure", { region: "", rtt_ms: -1 }, "Online"],
    ["a round trip given as text", { region: null, rtt_ms: "42" }, "Online"],
    ["offline, whatever was measured before", { online: false, region: "eu", rtt_ms: 7 }, "Offline: nobody can connect right now"],
  ];
  it.each(rows)("%s", (_, over, want) => expect(line(over)).toBe(want));
});

describe("the network report", () => {
  const rows: [string, boolean, HostStatus, boolean, "ok" | "unreachable"][] = [
    ["online host", true, { address: "1", online: true, started: true }, true, "ok"],
    ["registering host", true, { address: "1", online: false, started: true }, true, "unreachable"],
    // A host that never started (nobody chose to host yet) blames no address service.
    ["host not started", true, { address: null, online: false }, true, "ok"],
    ["failed start", true, { address: null, online: false, failed: true, permissions: null }, true, "ok"],
    ["web view offline, host out of touch", false, { address: null, online: false, started: true }, false, "unreachable"],
  ];
  it.each(rows)("%s", (_, online, host, internet, rendezvous) => {
    expect(networkReport(online, host)).toEqual({ internet, rendezvous, nearest_relay: null });
  });
});

describe("inside the shell", () => {
  afterEach(() => vi.unstubAllGlobals());

  // A shell whose engine hosts as `host` says, with `engine_host_start` answering `start`.
  function shell(host: boolean, start: () => unknown) {
    const handlers = new Map<string, (e: { event: string; payload: unknown }) => void>();
    const calls: string[] = [];
    vi.stubGlobal("navigator", { onLine: true });
    vi.stubGlobal("window", {
      __QUIL__: {
        invoke: async (cmd: string) => {
          calls.push(cmd);
          if (cmd === "engine_config") return { host, viewer: true };
          if (cmd === "engine_host_start") return start();
          throw "unknown command";
        },
        listen: (event: string, h: (e: { event: string; payload: unknown }) => void) => {
          handlers.set(event, h);
          return () => handlers.delete(event);
        },
        channel: () => "",
      },
    });
    return { adapters: shellAdapters(), handlers, calls };
  }
  const settle = () => new Promise((r) => setTimeout(r, 0));

  it("follows the engine-host event where the engine hosts, stops when asked, and gives a late subscriber the last push", async () => {
    for (const host of [true, false]) {
      const s = shell(host, () => record());
      const heard: HostStatus[] = [];
      const off = s.adapters.engine.onHostStatus((h) => heard.push(h));
      await settle();
      s.handlers.get("engine-host")?.({ event: "engine-host", payload: record({ address: "771004239", online: false }) });
      expect(heard, `host ${host}`).toEqual(host ? [{ address: "771004239", online: false, started: true, rotatesAt: null, permissions: granted }] : []);
      off();
      s.handlers.get("engine-host")?.({ event: "engine-host", payload: record({ address: "771004240", online: true }) });
      expect(heard).toHaveLength(host ? 1 : 0);
      // A view that subscribes after a push (a panel mounted a moment after it) is given it at once.
      const late: HostStatus[] = [];
      const offLate = s.adapters.engine.onHostStatus((h) => late.push(h));
      expect(late.map((h) => h.address)).toEqual(host ? ["771004240"] : []);
      offLate();
    }
  });

  it("invents no account without an account service, whatever scenario the address names", async () => {
    shell(true, () => record());
    const real = buildAdapters("normal");
    expect(await real.api.me()).toBeNull();
    expect(await real.api.computers()).toEqual([]);
    expect(await real.account.serviceConfigured()).toBe(false);
    expect(await real.account.canSignIn()).toBe(false);
    // No code is sent, no key is made, no history or device is listed: each says it is unavailable.
    const answers = await Promise.all([
      real.account.signIn({ email: "mira@example.org", password: "long enough pass" }),
      real.account.verifySignIn({ challenge: "x", code: "123456" }),
      real.account.signUp({ email: "mira@example.org", password: "long enough pass", consents: { terms: true, personalData: true } }),
      real.account.verifyEmail({ pending: "x", code: "123456" }),
      real.account.activity.securityLog(),
      real.account.activity.notifications(),
      real.account.devices.list(),
    ]);
    for (const a of answers) expect(a).toEqual({ ok: false, error: "unavailable" });

    // Without the bridge the page is the browser preview: the scenario's demonstration answers.
    vi.unstubAllGlobals();
    const preview = buildAdapters("normal");
    expect((await preview.api.me())?.name).toBe("Anna Petrova");
    expect((await preview.api.computers()).length).toBeGreaterThan(0);
  });

  it("borrows nothing of a demonstration without an updater or a status service, whatever scenario the address names", async () => {
    shell(true, () => record());
    const real = buildAdapters("many");
    expect(await real.content.whatsNew("en")).toBeNull();
    expect(await real.content.status()).toBeNull();
    expect(await real.content.relayStatus()).toBeNull();
    expect(await real.content.supportGoal()).toBeNull();
    expect((await real.api.serviceState()).region).toBe("");
    for (const step of [() => real.updater.check("beta"), () => real.updater.download(() => {}), () => real.updater.install()])
      await expect(step()).rejects.toBeInstanceOf(UpdatesNotSetUp);
    expect(await real.engine.adminPassword.isSet()).toBe(false);
  });

  it("reports the network from the web view and the started host", async () => {
    // Each row: the engine hosts, what starting answers, then the banners' internet and address service.
    const rows: [boolean, () => unknown, boolean, boolean][] = [
      [true, () => record(), true, true],
      [true, () => record({ online: false }), true, false],
      // A host that did not start blames no address service.
      [true, () => Promise.reject("signed_out"), true, true],
      [true, () => Promise.reject("the engine did not start"), true, true],
      // No host: the web view's flag, and no address service blamed.
      [false, () => record(), true, true],
    ];
    for (const [host, start, internet, addressService] of rows) {
      const s = shell(host, start);
      const state = await s.adapters.api.serviceState();
      expect({ internet: state.internet, addressService: state.addressService }, `host ${host}, ${start}`).toEqual({ internet, addressService });
      expect(s.calls.includes("engine_host_start")).toBe(host);
    }
  });
});
