// The pill window's page: the newest payload, the heartbeat of a remote-help session, the pill drawn
// framed, its size asked of the back end, and on Linux its input region.
import { useEffect, useRef, useState } from "react";
import { emitTo, invoke, listen } from "../shell/bridge";
import { platformOf } from "../shell/motion";
import { pageTimer, pageWakes, startHeartbeat, workerTimer } from "./heartbeat";
import { pointOver, readPillPayload, readPointer, type PillPayload } from "./pill";
import { SessionPill, type Anchor } from "./SessionPill";

const ignore = () => {};
// How long the pill waits for its window to grow before it unfolds: opened in a window still narrow,
// it would be drawn squeezed. A busy machine takes a second or more.
const OPEN_WAIT_MS = 4000;
const REGION_RETRIES = 3;

interface Resize {
  anchor: Anchor;
  width: number;
  dotInset: number;
}

function readResize(v: unknown): Resize | null {
  const o = v !== null && typeof v === "object" ? (v as Record<string, unknown>) : null;
  if (!o || (o.anchor !== "start" && o.anchor !== "centre" && o.anchor !== "end")) return null;
  if (typeof o.width !== "number" || typeof o.dotInset !== "number") return null;
  return { anchor: o.anchor, width: o.width, dotInset: o.dotInset };
}

async function resize(open: boolean): Promise<Resize> {
  const r = await invoke("pill_resize", { open }).then(readResize, () => null);
  return r ?? { anchor: "centre", width: window.innerWidth, dotInset: 16 };
}

// Moving the pill window: the shell's own window drag, started while the pointer is still pressed
// so the window follows it until release. A refused drag leaves the pill where it is.
const startWindowDrag = (): Promise<void> => invoke<void>("plugin:window|start_dragging", { label: "pill" }).catch(ignore);

// Waits until the window has grown to `width` (less a pixel) or OPEN_WAIT_MS passed.
function grown(width: number): Promise<void> {
  const start = performance.now();
  return new Promise((done) => {
    const check = () =>
      window.innerWidth >= width - 1 || performance.now() - start >= OPEN_WAIT_MS ? done() : requestAnimationFrame(check);
    check();
  });
}

// On Linux the pointer's place comes from the system: the page is not told when a resting pointer
// ends up over the pill because the window reshaped under it. An unknown place is a failure, so the
// pointer events decide then.
const onLinux = () => platformOf(navigator.userAgent, navigator.platform) === "linux";
async function pointerOverPill(outer: React.RefObject<HTMLDivElement>): Promise<boolean> {
  const at = readPointer(await invoke("pill_pointer"));
  const pill = outer.current?.querySelector(".session-pill");
  if (!at || !pill) throw new Error("the pointer's place is not known");
  return pointOver(pill.getBoundingClientRect(), at);
}

// Two frames from now: what the page changed before has been drawn.
const drawn = () => new Promise<void>((done) => requestAnimationFrame(() => requestAnimationFrame(() => done())));

// The folded dot drawn ahead, over the open bar, where the folded pill will have it; removed once the
// pill has folded.
let ghost: HTMLElement | null = null;
function dropGhost(): void {
  ghost?.remove();
  ghost = null;
}

// The window's region cut down, before the pill folds, to where the folded dot will be drawn (the
// middle of the window's top, inside the bar): cut after, the frames between would show the window's
// unpainted pixels where the bar was. The dot is drawn there first, over the bar: cut before that,
// the frames between would show the middle of the bar, its words without the red, through the dot's
// round hole.
async function dotRegion(outer: React.RefObject<HTMLDivElement>): Promise<void> {
  const frame = outer.current;
  const dotEl = frame?.querySelector(".pill-dot");
  const dot = dotEl?.getBoundingClientRect();
  if (!onLinux() || !frame || !dotEl || !dot || !(dot.width > 0) || !(dot.height > 0)) return;
  const top = frame.getBoundingClientRect().top + (parseFloat(getComputedStyle(frame).paddingTop) || 0);
  const left = (window.innerWidth - dot.width) / 2;
  dropGhost();
  const copy = dotEl.cloneNode(true) as HTMLElement;
  copy.removeAttribute("aria-label");
  copy.removeAttribute("aria-expanded");
  copy.setAttribute("aria-hidden", "true");
  copy.tabIndex = -1;
  copy.classList.add("pill-dot-ahead");
  copy.style.left = `${left}px`;
  copy.style.top = `${top}px`;
  document.body.appendChild(copy);
  ghost = copy;
  await drawn();
  const rect = [Math.round(left), Math.round(top), Math.ceil(dot.width), Math.ceil(dot.height), Math.min(dot.width, dot.height) / 2];
  await invoke("pill_input_region", { rectangles: [rect] });
}

export function usePillPayload(initial: unknown): PillPayload | null {
  const [payload, setPayload] = useState(() => readPillPayload(initial));
  useEffect(
    () =>
      listen<unknown>("pill://data", (v) => {
        const p = readPillPayload(v);
        if (p) setPayload(p);
      }),
    [],
  );
  return payload;
}

// Reports the pill's rectangle as the window's input region on Linux: once per frame at most, one
// call at a time, only when it changed; after repeated failures the session ends rather than run
// with a pill nobody can press.
// A new session mounts a fresh pill (keyed by `since`): the observers then follow its element, not
// the one that left the page, or the region would stay where the last window resize put it.
function useInputRegion(outer: React.RefObject<HTMLDivElement>, active: boolean, since: string | null) {
  useEffect(() => {
    if (!active || !onLinux()) return;
    let stopped = false;
    let visibleCount = 0;
    let last = "";
    let busy = false;
    let again = false;
    let failures = 0;
    let ended = false;
    let frame = 0;
    const endOnce = () => {
      if (ended) return;
      ended = true;
      invoke("engine_end_session").catch(ignore);
    };
    const send = () => {
      frame = 0;
      if (stopped) return;
      if (busy) return void (again = true);
      const el = outer.current?.querySelector(".session-pill") as HTMLElement | null;
      const b = el?.getBoundingClientRect();
      const rects =
        b && b.width > 0 && b.height > 0
          ? [[Math.round(b.left), Math.round(b.top), Math.ceil(b.width), Math.ceil(b.height), Math.min(b.width, b.height) / 2]]
          : [];
      const key = JSON.stringify([visibleCount, rects]);
      if (key === last) return;
      busy = true;
      invoke("pill_input_region", { rectangles: rects }).then(
        () => {
          busy = false;
          last = key;
          failures = 0;
          if (again) (again = false), schedule();
        },
        () => {
          busy = false;
          if (stopped) return;
          if (++failures > REGION_RETRIES) return endOnce();
          schedule();
        },
      );
    };
    const schedule = () => {
      if (frame || stopped) return;
      frame = requestAnimationFrame(send);
    };
    const offVisible = listen<unknown>("control://visible", () => {
      visibleCount++;
      failures = 0;
      schedule();
    });
    schedule();
    const ro = new ResizeObserver(schedule);
    const mo = new MutationObserver(schedule);
    if (outer.current) {
      ro.observe(outer.current);
      mo.observe(outer.current, { attributes: true, subtree: true, attributeFilter: ["style", "class"] });
    }
    window.addEventListener("resize", schedule);
    // The pill unfolds and folds by an animation, which neither observer sees end: the region would
    // keep a frame of its middle, and "End" could lie outside it.
    const box = outer.current;
    box?.addEventListener("animationend", schedule);
    return () => {
      stopped = true;
      offVisible();
      ro.disconnect();
      mo.disconnect();
      window.removeEventListener("resize", schedule);
      box?.removeEventListener("animationend", schedule);
      if (frame) cancelAnimationFrame(frame);
    };
  }, [outer, active, since]);
}

export function PillWindowApp({ initial }: { initial: unknown }) {
  const payload = usePillPayload(initial);
  const outer = useRef<HTMLDivElement>(null);
  const assistanceId = payload?.assistanceId ?? null;

  useEffect(() => {
    if (!assistanceId) return;
    return startHeartbeat(assistanceId, {
      beat: (id) => invoke("assistance_indicator", { id }),
      now: () => Date.now(),
      sources: [pageTimer, workerTimer],
      onWake: pageWakes,
    });
  }, [assistanceId]);

  useInputRegion(outer, payload !== null, payload?.since ?? null);

  if (!payload) return <div className="pill-root" />;
  return (
    <div className="pill-root" data-since={payload.since}>
      <SessionPill
        key={payload.since}
        payload={payload}
        framed
        outer={outer}
        onEnd={() => void emitTo("main", "pill://end")}
        beforeOpen={async () => {
          dropGhost();
          const r = await resize(true);
          document.documentElement.style.setProperty("--pill-dot-inset", `${r.dotInset}px`);
          await grown(r.width);
          return r.anchor;
        }}
        afterFold={() => {
          // The folded pill is drawn where the dot drawn ahead lies: that one goes once it has been.
          void drawn().then(dropGhost);
          void resize(false);
        }}
        beforeFold={() => dotRegion(outer)}
        still={() => window.__QUIL_CUT__ === true}
        isHovered={onLinux() ? () => pointerOverPill(outer) : undefined}
        onDrag={() => void startWindowDrag()}
      />
    </div>
  );
}
