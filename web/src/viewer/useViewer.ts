// The main window's viewer state: the connection provider, the sessions list and its operations,
// the session events, the statistics rounds and the floating web elements told to the back end.
import { addSession, type PastSession } from "../shell/history";
import { defaultStorage, readRaw, writeRaw } from "../shell/settings";
import { createContext, useCallback, useContext, useEffect, useMemo, useRef, useState, useSyncExternalStore } from "react";
import type { Args } from "../i18n/format";
import { channel, debugLog, inShell, invoke, listen, pageRestarted } from "../shell/bridge";
import { engineGate } from "../shell/gates";
import type { ToastText } from "../shell/toasts";
import { HOME } from "../shell/tabs";
import { targetKey, targetName, type Target } from "./address";
import { memoryBook, type BookComputer, type BookSource, type ViewerBook } from "./book";
import { Connection, type ConnectOptions } from "./connection";
import { endReasonOf, hostEndedToast, HOST_ID, type EndReason } from "./ended";
import type { EventsDeps, KeyedToast, SessionEvents } from "./events";
import { ConnectionProvider, relayPreference, type ConnectRequest, type OpenTab, type ProviderState } from "./provider";
import { heldPicture, readOpenViews, reopenedTab, REOPEN_EVERY_MS, REOPEN_TRIES } from "./reopen";
import {
  closeSession,
  EMPTY_LIST,
  findByTarget,
  initialSession,
  moveSession,
  openSession,
  overlaysKey,
  pictureKey,
  pictureRound,
  PICTURES_EVENT,
  readStats,
  statsChange,
  STATS_PERIOD_MS,
  storePicture,
  updateSession,
  type Hole,
  type Session,
  type SessionsList,
  type StatsMark,
} from "./sessions";

export type Command =
  | { kind: "display"; value: number | "all" }
  | { kind: "cad" }
  | { kind: "view-only"; on: boolean }
  | { kind: "clipboard"; on: boolean }
  | { kind: "picture"; value: Session["quality"] }
  | { kind: "fullscreen"; on: boolean }
  | { kind: "via-relay" }
  | { kind: "end" };

export interface ViewerApi {
  list: SessionsList;
  connection: ProviderState;
  provider: ConnectionProvider;
  computers: BookComputer[];
  recents: ReturnType<ReturnType<typeof memoryBook>["recents"]>;
  connect(target: Target, request?: Partial<ConnectRequest>): void;
  activate(id: string): void;
  close(id: string, then?: () => void, reason?: EndReason): void;
  move(id: string, index: number): void;
  command(id: string, c: Command): void;
  // The AI agent acting in a session, and its state ("paused" by the owner or the host, or acting).
  setAgent(id: string, name: string | null): void;
  setAgentState(id: string, s: { state: "acting" | "owner" | "host"; agent: string; action?: string }): void;
  // An agent's connection (the same connection object, never shown in the connect box's progress)
  // and its tab, opened without taking the focus once it is connected.
  agentConnect(address: string, options: { computerId: string; path: "relay" | "auto"; agent: string }): Connection;
  openAgentTab(tab: { id: string; computerId: string; name: string; address: string; path?: string; kind?: string; os?: string; agent?: string | null }): void;
}

export type { EndReason };
export interface EndedSession {
  // The session's own id: its start may reach the page's list of sessions after its end.
  id?: string;
  target: Target;
  durationS: number;
  reason: EndReason;
}

// The past sessions kept on this computer ("history.sessions").
export function rememberSession(v: PastSession): void {
  const st = defaultStorage();
  writeRaw(st, SESSIONS_KEY, addSession(readRaw(st, SESSIONS_KEY), v, Date.now()));
  window.dispatchEvent(new Event(SESSIONS_EVENT));
}
export const SESSIONS_KEY = "history.sessions";
export const SESSIONS_EVENT = "tervane:sessions";

export const ViewerContext = createContext<ViewerApi | null>(null);
export const useViewer = (): ViewerApi => useContext(ViewerContext)!;

// The session events' handling comes in a chunk of its own, fetched once the first view is up (no
// session has events before), or at the first call if that comes sooner. Calls made before it
// arrives wait for it, in their order. A fetch that fails is tried again after a short pause; once
// every try has failed, the waiting calls are given up with an error that counts them, and the next
// call starts over.
type Events = Pick<SessionEvents, "handle" | "cadSent" | "sessionClosed" | "hostEnded" | "sessionOpened"> & { prepare(): void };
export const EVENTS_RETRY_MS = [500, 2_000];
export function lateEvents(deps: EventsDeps, load: () => Promise<typeof import("./events")> = () => import("./events")): Events {
  let real: SessionEvents | undefined;
  let waiting: ((e: SessionEvents) => void)[] | undefined;
  const attempt = (tries: number) => {
    Promise.resolve()
      .then(load)
      .then((m) => new m.SessionEvents(deps))
      .then(
        (loaded) => {
          real = loaded;
          const calls = waiting ?? [];
          waiting = undefined;
          for (const f of calls) {
            try {
              f(loaded);
            } catch (e) {
              console.error(e);
            }
          }
        },
        (e: unknown) => {
          if (tries <= EVENTS_RETRY_MS.length) {
            console.warn(`Quilmar: the session events' handling did not load (try ${tries}), trying again`, e);
            setTimeout(() => attempt(tries + 1), EVENTS_RETRY_MS[tries - 1]);
            return;
          }
          const lost = waiting?.length ?? 0;
          waiting = undefined;
          const message = `Quilmar: the session events' handling did not load after ${tries} tries; ${lost} waiting session event(s) not handled`;
          console.error(message, e);
          debugLog(`${message}: ${String(e)}`);
        },
      );
  };
  const prepare = () => {
    if (real || waiting) return;
    waiting = [];
    attempt(1);
  };
  const call = (f: (e: SessionEvents) => void) => {
    if (real) return f(real);
    prepare();
    waiting!.push(f);
  };
  return {
    prepare,
    handle: (p) => call((e) => e.handle(p)),
    cadSent: (id) => call((e) => e.cadSent(id)),
    sessionClosed: (id) => call((e) => e.sessionClosed(id)),
    hostEnded: () => call((e) => e.hostEnded()),
    sessionOpened: (id) => call((e) => e.sessionOpened(id)),
  };
}

const isMac = () => typeof navigator !== "undefined" && /Mac/.test(navigator.platform);
export const captureChord = () => (isMac() ? "⌃⌥⇧Z" : "Ctrl+Alt+Shift+Z");

const uuid = (): string =>
  typeof crypto !== "undefined" && "randomUUID" in crypto
    ? crypto.randomUUID()
    : "10000000-1000-4000-8000-100000000000".replace(/[018]/g, (c) => (Number(c) ^ (Math.random() * 16) >> (Number(c) / 4)).toString(16));

const storage = (): Storage | null => {
  try {
    return window.localStorage;
  } catch {
    return null;
  }
};

export interface ViewerInputs {
  // Who is signed in: a change ends the running attempt and its messages.
  account: string;
  computers: { id: string; name: string; address: string; system?: string }[];
  // The signed-in account's synced book; without it the viewer keeps its own book of the listed
  // computers (the offline demonstration).
  book?: BookSource | null;
  hostAddress: string | null;
  // The book's entry for this computer, when the book has one.
  thisComputerId?: string | null;
  appVersion: string;
  t(key: string, args?: Args): string;
  locale: string;
  toast(t: ToastText): void;
  closeToast(key: string): void;
  // A session that ended by End or from the other side; without it a toast says so.
  ended?(e: EndedSession): void;
}

export function useViewerState(inputs: ViewerInputs): ViewerApi {
  const [list, setList] = useState<SessionsList>(EMPTY_LIST);
  const listRef = useRef(list);
  listRef.current = list;
  const latest = useRef(inputs);
  latest.current = inputs;
  const local = useMemo(() => memoryBook(), []);
  const source = inputs.book ?? null;
  const book: ViewerBook = useMemo(
    () => (source ? { ...source, generation: local.generation, onAccountChange: local.onAccountChange } : local),
    [source, local],
  );
  const [computers, setComputers] = useState<BookComputer[]>([]);
  useEffect(() => {
    if (!source) local.replace(inputs.computers.map((c) => ({ ...c })));
    setComputers([...book.computers()]);
  }, [book, local, source, inputs.computers]);
  const gate = useMemo(() => engineGate(), []);
  const account = useRef(inputs.account);
  useEffect(() => {
    if (account.current === inputs.account) return;
    account.current = inputs.account;
    local.setGeneration(local.generation() + 1);
  }, [local, inputs.account]);
  const statsAvailable = inShell();

  const apply = useCallback((f: (l: SessionsList) => SessionsList) => {
    listRef.current = f(listRef.current);
    setList(listRef.current);
  }, []);

  const events = useMemo(
    () =>
      lateEvents({
        list: () => listRef.current,
        update: (id, change) => apply((l) => updateSession(l, id, () => change)),
        show: (t: KeyedToast) => latest.current.toast(t),
        close: (k) => latest.current.closeToast(k),
        t: (k, a) => latest.current.t(k, a),
        get locale() {
          return latest.current.locale;
        },
        book,
        invoke: (cmd, args) => invoke(cmd, args),
        hostViewer: () => hostViewer.current,
        appVersion: inputs.appVersion,
        localOs: /Win/.test(navigator.platform) ? "windows" : isMac() ? "mac" : "linux",
        now: () => Date.now(),
      }),
    [book, apply, inputs.appVersion],
  );
  const hostViewer = useRef("");
  const lastHostViewer = useRef("");

  const openTab = useCallback(
    (tab: OpenTab, focus: boolean) => {
      const fresh = !listRef.current.sessions.some((s) => s.id === tab.id);
      apply((l) => openSession(l, initialSession(tab, statsAvailable, Date.now()), focus));
      if (!fresh) return;
      const at = new Date().toISOString();
      void book
        .recordSession({ id: tab.id, computer_id: tab.target.computerId ?? null, address: tab.target.address, name: tab.target.name ?? "", at, duration_s: 0 })
        .then(() => (tab.target.computerId ? book.noteSession(tab.target.computerId, { os: tab.os, kind: tab.kind, rttMs: tab.rttMs }) : undefined))
        .catch(() => {});
      events.sessionOpened(tab.id);
    },
    [apply, book, events, statsAvailable],
  );

  const activate = useCallback((id: string) => apply((l) => ({ ...l, active: l.sessions.some((s) => s.id === id) ? id : HOME })), [apply]);

  // One connection object for the person's connections and for an agent's.
  const makeConnection = useCallback(
    (address: string, options: ConnectOptions) =>
      new Connection(
        {
          invoke: (cmd, args) => invoke(cmd, args),
          channel: (h) => channel(h),
          book,
          viewer: async () => (await gate.get()).viewer,
          uuid,
          now: () => performance.now(),
          log: debugLog,
        },
        address,
        options,
      ),
    [book, gate],
  );

  const provider = useMemo(
    () =>
      new ConnectionProvider({
        connect: makeConnection,
        book,
        t: (k, a) => latest.current.t(k, a),
        toast: (t) => latest.current.toast(t),
        thisAddress: () => latest.current.hostAddress,
        thisComputerId: () => latest.current.thisComputerId ?? null,
        findTab: (t) => findByTarget(listRef.current, t)?.id ?? null,
        activate,
        openTab,
        relay: relayPreference(storage()),
        storage: storage(),
        chord: captureChord(),
        now: () => performance.now(),
      }),
    [book, makeConnection, activate, openTab],
  );
  // The window's attempt ends with it (signing out unmounts the frame).
  useEffect(() => () => provider.cancel(), [provider]);

  // A page the shell loaded again (its process had ended) finds the sessions that kept running and
  // shows them as their tabs again, the one in front before in front again. The person's attempt that
  // was still connecting (or waiting for the person there) comes back as it was, its progress, code
  // and Cancel, and opens its tab in front once let in; other views still connecting (an agent's) are
  // asked for again until they connect or go.
  useEffect(() => {
    if (!pageRestarted() || !statsAvailable) return;
    let live = true;
    let timer: ReturnType<typeof setTimeout> | undefined;
    let tries = 0;
    const followed = new Set<string>();
    const look = () => {
      tries += 1;
      invoke("engine_views").then(
        (answer) => {
          if (!live) return;
          let connecting = false;
          for (const v of readOpenViews(answer)) {
            if (followed.has(v.id)) continue;
            if (!v.connected) {
              if (v.attempt && !v.agent && tries === 1 && provider.get().phase !== "pending") {
                followed.add(v.id);
                provider.resume(reopenedTab(v, book.computers()).target, { view: v.id, attempt: v.attempt });
                continue;
              }
              connecting = true;
              continue;
            }
            const tab = reopenedTab(v, book.computers());
            const shown = listRef.current.sessions.find((s) => s.id === v.id);
            if (shown) {
              // The book came after the first look: its name for the computer now. Only then: each
              // later look would otherwise draw the tabs again for nothing.
              if (tab.target.name && !shown.target.name) apply((l) => updateSession(l, v.id, () => ({ target: tab.target })));
              continue;
            }
            const s = { ...initialSession(tab, statsAvailable, Date.now() - v.runningMs), picture: heldPicture(v.state) };
            // The person's attempt let in while the page was down opens in front, as it would have.
            apply((l) => openSession(l, s, v.shown || (v.attempt !== null && !v.agent && !v.everShown)));
            events.sessionOpened(v.id);
            for (const [key, value] of v.state) events.handle({ id: v.id, key, value });
          }
          if (connecting && tries < REOPEN_TRIES) timer = setTimeout(look, REOPEN_EVERY_MS);
        },
        () => {},
      );
    };
    look();
    return () => {
      live = false;
      if (timer) clearTimeout(timer);
    };
  }, [apply, book, events, statsAvailable, provider]);

  const connection = useSyncExternalStore(
    useCallback((f) => provider.subscribe(f), [provider]),
    () => provider.get(),
  );

  const snapshot = useCallback(
    async (s: Session) => {
      const src = await invoke<string | null>("engine_snapshot", { id: s.id }).catch(() => null);
      if (typeof src !== "string" || !src.startsWith("data:image/")) return;
      const small = await shrinkPicture(src);
      storePicture(storage(), pictureKey(s.target), { at: new Date().toISOString(), src: small });
      window.dispatchEvent(new Event(PICTURES_EVENT));
      const id = s.target.computerId;
      if (id && lastWallpaper.current.get(id) !== small) {
        lastWallpaper.current.set(id, small);
        void book.putWallpaper(id, small).catch(() => {});
      }
    },
    [book],
  );
  const lastWallpaper = useRef(new Map<string, string>());

  const close = useCallback(
    (id: string, then?: () => void, reason?: EndReason) => {
      const s = listRef.current.sessions.find((x) => x.id === id);
      if (!s) return;
      events.sessionClosed(id);
      apply((l) => closeSession(l, id));
      void snapshot(s).finally(() => {
        // What comes next (a new connection to the same computer) starts once this session is
        // closed: that computer would otherwise still have it, and turn the new one away as busy.
        const closed = invoke("engine_close", { id }).catch(() => {});
        if (then) void closed.finally(then);
        const duration_s = Math.round((Date.now() - s.startedAt) / 1000);
        const visit = { id, computer_id: s.target.computerId ?? null, address: s.target.address, name: s.target.name ?? "", at: new Date(s.startedAt).toISOString(), duration_s, ...(s.rttMs ? { rtt_ms: s.rttMs } : {}) };
        void book.recordSession(visit).catch(() => {});
        rememberSession({ id, computer_id: visit.computer_id, address: visit.address, name: visit.name, at: visit.at, duration_s });
      });
      const ended = latest.current.ended;
      if (then) return;
      if (reason && ended) ended({ id, target: s.target, durationS: Math.max(0, Math.round((Date.now() - s.startedAt) / 1000)), reason });
      else latest.current.toast({ title: latest.current.t("viewer.ended", { name: targetName(s.target) }) });
    },
    [apply, events, snapshot, book],
  );

  const move = useCallback((id: string, index: number) => apply((l) => moveSession(l, id, index)), [apply]);

  const connect = useCallback(
    (target: Target, request: Partial<ConnectRequest> = {}) => provider.connect(target, { mode: "window", origin: "bar", ...request }),
    [provider],
  );

  const command = useCallback(
    (id: string, c: Command) => {
      const s = listRef.current.sessions.find((x) => x.id === id);
      if (!s) return;
      const update = (change: Partial<Session>) => apply((l) => updateSession(l, id, () => change));
      switch (c.kind) {
        case "display":
          update({ display: c.value });
          return void invoke("engine_control", { id, key: "display", value: String(c.value) }).catch(() => {});
        case "cad":
          events.cadSent(id);
          return void invoke("engine_control", { id, key: "ctrl-alt-del", value: "1" }).catch(() => {});
        case "view-only":
          update({ viewOnly: c.on });
          return void invoke("engine_session_options", { id, viewOnly: c.on }).catch(() => {});
        case "clipboard":
          update({ clipboard: c.on });
          return void invoke("engine_session_options", { id, clipboard: c.on }).catch(() => {});
        case "picture":
          return update({ quality: c.value });
        case "fullscreen":
          return apply((l) => ({ ...l, immersive: c.on && l.sessions.length > 0 }));
        case "via-relay": {
          relayPreference(storage()).add(targetKey(s.target));
          return close(id, () => provider.connect(s.target, { mode: "window", origin: "bar", path: "relay" }));
        }
        case "end":
          return close(id, undefined, "you");
      }
    },
    [apply, events, close, provider],
  );

  useEffect(() => {
    const timer = setTimeout(events.prepare, 300);
    return () => clearTimeout(timer);
  }, [events]);

  // The back end's session events.
  useEffect(() => {
    const offs = [
      listen<unknown>("engine-session-control", (p) => events.handle(p)),
      listen<{ id?: unknown; reason?: unknown }>("engine-session-ended", (p) => {
        if (p?.id === HOST_ID) {
          events.hostEnded();
          const said = hostEndedToast(p.reason, lastHostViewer.current);
          if (said) latest.current.toast({ title: latest.current.t(said.key, said.args) });
        } else if (typeof p?.id === "string") close(p.id, undefined, endReasonOf(p?.reason));
      }),
    ];
    // The host status: who views this computer names "@host" in toasts.
    offs.push(
      listen<{ session?: { viewer_device?: unknown; viewer_name?: unknown } | null } | null>("engine-host", (h) => {
        const v = h?.session;
        hostViewer.current = (typeof v?.viewer_device === "string" && v.viewer_device) || (typeof v?.viewer_name === "string" && v.viewer_name) || "";
        // The session's status is gone before the engine says how it ended: its viewer is kept, by the
        // name the pill gives it (the known account's, else what the viewer calls itself).
        const name = (typeof v?.viewer_name === "string" && v.viewer_name) || hostViewer.current;
        if (name) lastHostViewer.current = name;
      }),
    );
    return () => offs.forEach((f) => f());
  }, [events, close]);

  // Statistics every 2 s while sessions exist; every 15th round from the second takes pictures.
  const hasSessions = list.sessions.length > 0;
  useEffect(() => {
    if (!hasSessions || !statsAvailable) return;
    const marks = new Map<string, StatsMark>();
    let round = 0;
    const timer = setInterval(() => {
      round += 1;
      const takePictures = pictureRound(round);
      for (const s of listRef.current.sessions) {
        invoke("engine_stats", { id: s.id }).then(
          (v) => {
            const a = readStats(v);
            if (!a) return;
            const now = performance.now();
            apply((l) => updateSession(l, s.id, () => statsChange(a, marks.get(s.id), now)));
            marks.set(s.id, { frames: a.frames, at: now });
            if (takePictures && a.frames > 0) void snapshot(s);
          },
          () => {},
        );
      }
    }, STATS_PERIOD_MS);
    return () => clearInterval(timer);
  }, [hasSessions, statsAvailable, apply, snapshot]);

  useOverlays(hasSessions, list.active);

  const setAgent = useCallback((id: string, name: string | null) => apply((l) => updateSession(l, id, () => ({ agent: name }))), [apply]);
  const setAgentState = useCallback(
    (id: string, a: { state: "acting" | "owner" | "host"; agent: string; action?: string }) =>
      apply((l) => updateSession(l, id, () => ({ agent: a.agent, agentPaused: a.state === "acting" ? null : a.state, agentAction: a.action ?? null }))),
    [apply],
  );

  const agentConnect = useCallback(
    (address: string, o: { computerId: string; path: "relay" | "auto"; agent: string }) =>
      makeConnection(address, { mode: "window", path_pref: o.path, computerId: o.computerId, agent: o.agent }),
    [makeConnection],
  );
  const openAgentTab = useCallback(
    (tab: { id: string; computerId: string; name: string; address: string; path?: string; kind?: string; os?: string; agent?: string | null }) =>
      openTab(
        {
          id: tab.id,
          target: { address: tab.address, computerId: tab.computerId, name: tab.name },
          ...(tab.kind ? { kind: tab.kind } : {}),
          ...(tab.os ? { os: tab.os } : {}),
          path: tab.path ?? "direct",
          agent: tab.agent ?? null,
        },
        false,
      ),
    [openTab],
  );

  // Escape ends full screen.
  const immersive = list.immersive;
  useEffect(() => {
    if (!immersive) return;
    const onKey = (e: KeyboardEvent) => e.key === "Escape" && apply((l) => ({ ...l, immersive: false }));
    const onFull = () => !document.fullscreenElement && apply((l) => ({ ...l, immersive: false }));
    window.addEventListener("keydown", onKey);
    document.addEventListener("fullscreenchange", onFull);
    // Full screen is the whole screen, not only the window without its tabs; leaving it gives the
    // window back as it was.
    if (!document.fullscreenElement) void document.documentElement.requestFullscreen?.().catch(() => {});
    return () => {
      window.removeEventListener("keydown", onKey);
      document.removeEventListener("fullscreenchange", onFull);
      if (document.fullscreenElement) void document.exitFullscreen?.().catch(() => {});
    };
  }, [immersive, apply]);

  return {
    list, connection, provider, computers, recents: book.recents(), connect, activate, close, move, command, setAgent, setAgentState,
    agentConnect, openAgentTab,
  };
}

// Floating web elements over native pictures: their rectangles (holes), whether a modal backdrop
// dims the window, and which session gets the focus back. Sent only when the rounded values change.
function useOverlays(active: boolean, activeTab: string) {
  const focusTo = useRef(activeTab);
  focusTo.current = activeTab;
  useEffect(() => {
    if (!active || !inShell()) return;
    let last = "";
    let frame = 0;
    const measure = () => {
      frame = 0;
      const holes: Hole[] = [];
      let floating = false;
      for (const el of document.querySelectorAll<HTMLElement>("[data-rm-float]")) {
        const anims = el.getAnimations?.() ?? [];
        if (anims.length && !el.hasAttribute("data-rm-sliding")) {
          floating = true;
          continue;
        }
        const b = el.getBoundingClientRect();
        if (b.width <= 0 || b.height <= 0) continue;
        holes.push({ x: b.left, y: b.top, width: b.width, height: b.height, radius: parseFloat(getComputedStyle(el).borderTopLeftRadius) || 0 });
        floating = true;
      }
      const dim = !!document.querySelector("[data-rm-backdrop]");
      const o = { holes, dim, returnFocus: dim && focusTo.current !== HOME ? focusTo.current : null };
      const key = overlaysKey(o);
      if (key !== last) {
        last = key;
        invoke("engine_overlays", { holes: o.holes, dim: o.dim, ...(o.returnFocus ? { returnFocus: o.returnFocus } : {}) }).catch(() => {});
      }
      if (floating) frame = requestAnimationFrame(measure);
    };
    const kick = () => {
      if (!frame) frame = requestAnimationFrame(measure);
    };
    const mo = new MutationObserver(kick);
    mo.observe(document.body, { subtree: true, childList: true, attributes: true });
    window.addEventListener("resize", kick);
    kick();
    return () => {
      mo.disconnect();
      window.removeEventListener("resize", kick);
      if (frame) cancelAnimationFrame(frame);
      invoke("engine_overlays", { holes: [], dim: false }).catch(() => {});
    };
  }, [active]);
}

// A picture above 60,000 bytes is redrawn at most 480 pixels wide as JPEG of quality 0.8.
async function shrinkPicture(src: string): Promise<string> {
  const bytes = Math.floor(((src.length - src.indexOf(",") - 1) * 3) / 4);
  if (bytes <= 60_000) return src;
  try {
    const img = new Image();
    img.src = src;
    await img.decode();
    const scale = Math.min(1, 480 / img.naturalWidth);
    const canvas = document.createElement("canvas");
    canvas.width = Math.max(1, Math.round(img.naturalWidth * scale));
    canvas.height = Math.max(1, Math.round(img.naturalHeight * scale));
    canvas.getContext("2d")?.drawImage(img, 0, 0, canvas.width, canvas.height);
    return canvas.toDataURL("image/jpeg", 0.8);
  } catch {
    return src;
  }
}
