// The session pill: a round button at the top of the screen that unfolds into a bar with who is
// connected, for how long, and "End". Folded and unfolded on timers; the frame (the pill window)
// places it by the anchor the back end answers.
import { useCallback, useEffect, useRef, useState, type RefObject } from "react";
import { useApp } from "../app/context";
import { NAME, withName } from "../app/names";
import { useNow } from "../shell/useNow";
import { elapsed, pillLabel, pillSecondLine, pointerStaysOver, type PillPayload, type Words } from "./pill";
import "./pill.css";

export const OPEN_DELAY_MS = 160;
export const FOLD_AFTER_OPEN_MS = 4500;
export const FOLD_AFTER_LEAVE_MS = 1600;
export const DRAG_PX = 4;

export type Anchor = "start" | "centre" | "end";

export interface PillProps {
  payload: PillPayload;
  framed: boolean;
  outer?: RefObject<HTMLDivElement>;
  onEnd(): void;
  beforeOpen?(): Promise<Anchor>;
  afterFold?(): void;
  // Called before the pill folds (its window's region goes down to the dot first, so no frame shows
  // the window's unpainted pixels where the bar was).
  beforeFold?(): Promise<void>;
  // Whether the pill unfolds at once, without its animation: a window the screen cuts to its region
  // shows every frame of the animation clipped or with black ends.
  still?(): boolean;
  // Whether the pointer is over the pill, asked of the system before folding (the pill window on Linux).
  isHovered?(): Promise<boolean>;
  onDrag?(): void;
}

export function SessionPill(p: PillProps) {
  const { t } = useApp();
  const [open, setOpen] = useState(false);
  const [anchor, setAnchor] = useState<Anchor>("centre");
  const [still, setStill] = useState(false);
  const hovered = useRef(false);
  const fold = useRef<ReturnType<typeof setTimeout> | null>(null);
  const generation = useRef(0);
  const opening = useRef(false);
  const press = useRef<{ x: number; y: number; dragged: boolean } | null>(null);
  const now = useNow(1000);
  const latest = useRef(p);
  latest.current = p;

  const cancelFold = () => {
    if (fold.current) clearTimeout(fold.current);
    fold.current = null;
  };
  const doOpen = useCallback(async () => {
    cancelFold();
    const g = ++generation.current;
    if (opening.current) return;
    opening.current = true;
    let a: Anchor = "centre";
    try {
      a = (await latest.current.beforeOpen?.()) ?? "centre";
    } catch {
      a = "centre";
    }
    opening.current = false;
    if (g !== generation.current) return;
    setStill(latest.current.still?.() === true);
    setAnchor(a);
    setOpen(true);
  }, []);
  const tryFold = useCallback((after: number) => {
    cancelFold();
    const g = ++generation.current;
    fold.current = setTimeout(async () => {
      fold.current = null;
      if (g !== generation.current) return;
      const over = await pointerStaysOver(latest.current.isHovered, () => hovered.current);
      if (g !== generation.current || over) return;
      await latest.current.beforeFold?.().catch(() => {});
      if (g !== generation.current) return;
      setOpen(false);
      latest.current.afterFold?.();
      setAnchor("centre");
    }, after);
  }, []);

  useEffect(() => {
    const o = setTimeout(() => void doOpen(), OPEN_DELAY_MS);
    const f = setTimeout(() => tryFold(0), FOLD_AFTER_OPEN_MS);
    return () => {
      clearTimeout(o);
      clearTimeout(f);
      cancelFold();
    };
  }, [doOpen, tryFold]);

  // A line as drawn: the viewer's name in an isolate of its own, framed when it is its own word.
  const drawn = (w: Words) => (w.name ? withName(t(w.key, { ...w.args, [w.name.arg]: NAME }), w.name.text, w.name.self) : t(w.key, w.args));
  const label = pillLabel(p.payload);
  const second = pillSecondLine(p.payload);
  const icon = p.payload.agent ? "✦" : p.payload.control ? "⌨" : "◉";
  return (
    <div
      ref={p.outer}
      className={`session-pill-frame${p.framed ? " framed" : ""} anchor-${anchor}`}
      onKeyDown={(e) => e.key === "Escape" && open && tryFold(0)}
    >
      <section
        className={`session-pill${open ? " open" : ""}${open && still ? " still" : ""}${p.payload.control && !open ? " pulsing" : ""}`}
        aria-label={t("session.region")}
        onPointerEnter={() => {
          hovered.current = true;
          cancelFold();
        }}
        onPointerLeave={() => {
          hovered.current = false;
          if (open) tryFold(FOLD_AFTER_LEAVE_MS);
        }}
      >
        <button
          type="button"
          className="pill-dot"
          aria-expanded={open}
          aria-label={t(label.key, label.args)}
          onPointerDown={(e) => (press.current = { x: e.clientX, y: e.clientY, dragged: false })}
          onPointerMove={(e) => {
            const s = press.current;
            if (!s || s.dragged || open) return;
            if (Math.hypot(e.clientX - s.x, e.clientY - s.y) > DRAG_PX) {
              s.dragged = true;
              p.onDrag?.();
            }
          }}
          onClick={() => {
            const dragged = press.current?.dragged;
            press.current = null;
            if (dragged) return;
            if (open) tryFold(0);
            else void doOpen().then(() => tryFold(FOLD_AFTER_OPEN_MS));
          }}
        >
          <span aria-hidden="true">{icon}</span>
        </button>
        {open && (
          <div className="pill-body">
            <div className="pill-lines">
              <strong>{drawn(label)}</strong>
              {second && <small>{typeof second === "string" ? withName(NAME, p.payload.device, true) : drawn(second)}</small>}
            </div>
            <span className="pill-time">{elapsed(p.payload.since, now)}</span>
            <button type="button" className="pill-end" onClick={p.onEnd}>
              {t(p.payload.agent ? "session.agent.stop" : "session.end")}
            </button>
          </div>
        )}
      </section>
    </div>
  );
}
