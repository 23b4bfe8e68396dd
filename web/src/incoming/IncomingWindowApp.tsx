// The request window's page: the newest payload the back end gave the window, shown as one card.
// The window is closed or refreshed by the back end; the page never closes itself.
import { useCallback, useEffect, useLayoutEffect, useRef, useState } from "react";
import { inShell, invoke, listen } from "../shell/bridge";
import { platformOf } from "../shell/motion";
import { sendAnswer } from "./answer";
import { RequestCard } from "./RequestCard";
import { errorKind, readWindowPayload, replacesPayload, type Answer, type ErrorKind, type WindowPayload } from "./request";

const PADDING = 16;

const ignore = () => {};

// Tells a Linux shell which part of the transparent window takes the pointer.
function reportInputRegion(el: HTMLElement): void {
  if (platformOf(navigator.userAgent, navigator.platform) !== "linux") return;
  const b = el.getBoundingClientRect();
  invoke("incoming_input_region", {
    rectangles: [[Math.round(b.left), Math.round(b.top), Math.ceil(b.width), Math.ceil(b.height), 18]],
  }).catch(ignore);
}

export function IncomingWindowApp({ initial }: { initial: unknown }) {
  const shell = inShell();
  const [payload, setPayload] = useState<WindowPayload | null>(() => (shell ? null : readWindowPayload(initial, false)));
  const [inFlight, setInFlight] = useState<Set<string>>(new Set());
  const [errors, setErrors] = useState<Map<string, ErrorKind>>(new Map());
  const shownReq = useRef<string | null>(null);
  shownReq.current = payload?.request.req ?? null;
  const cardRef = useRef<HTMLDivElement | null>(null);
  // The account signed in here, asked once: the card tells a device of this same account from a
  // stranger by it. Until it is known (or when it cannot be asked) the card reads as for anyone.
  const [account, setAccount] = useState<string | null>(null);
  useEffect(() => {
    if (!shell) return;
    let live = true;
    invoke<{ email?: unknown; local?: unknown } | null>("auth_me").then((me) => {
      if (live && me && me.local !== true && typeof me.email === "string" && me.email) setAccount(me.email);
    }, ignore);
    return () => void (live = false);
  }, [shell]);

  const take = useCallback(
    (v: unknown) => {
      const next = readWindowPayload(v, shell);
      // Without a time of arrival the card counts from when the page took the payload.
      if (next) next.received_at ??= next.request.received_at ?? Date.now();
      if (next) setPayload((cur) => (replacesPayload(cur, next) ? next : cur));
    },
    [shell],
  );

  useEffect(() => {
    let live = true;
    const off = listen<unknown>("incoming://data", take);
    if (shell)
      invoke<unknown>("incoming_window_ready").then((v) => live && v !== null && v !== undefined && take(v), ignore);
    return () => {
      live = false;
      off();
    };
  }, [take, shell]);

  const revision = payload?.revision ?? null;
  useEffect(() => {
    if (shell && revision !== null) invoke("incoming_window_present", { windowRevision: revision }).catch(ignore);
  }, [shell, revision]);

  const req = payload?.request.req ?? null;
  useLayoutEffect(() => {
    const el = cardRef.current;
    if (!el || !req) return;
    (el.querySelector("[data-decline]") as HTMLElement | null)?.focus();
  }, [req]);

  useEffect(() => {
    const el = cardRef.current;
    if (!el || !req) return;
    const report = () => {
      if (shell) invoke("incoming_resize", { height: Math.ceil(el.getBoundingClientRect().height) + 2 * PADDING }).catch(ignore);
      if (shell) reportInputRegion(el);
    };
    report();
    const ro = new ResizeObserver(report);
    ro.observe(el);
    return () => ro.disconnect();
  }, [req, shell]);

  const answer = (a: Answer) => {
    if (!payload) return;
    const r = payload.request;
    if (inFlight.has(r.req) || errors.get(r.req) === "unsupported") return;
    setInFlight((s) => new Set(s).add(r.req));
    setErrors((m) => {
      const n = new Map(m);
      n.delete(r.req);
      return n;
    });
    sendAnswer(r, a)
      .catch((e) => {
        if (shownReq.current === r.req) setErrors((m) => new Map(m).set(r.req, errorKind(e)));
      })
      .finally(() =>
        setInFlight((s) => {
          const n = new Set(s);
          n.delete(r.req);
          return n;
        }),
      );
  };

  if (!payload) return <div className="incoming-root" />;
  const r = payload.request;
  return (
    <div className="incoming-root incoming-page" data-revision={payload.revision ?? undefined}>
      <div
        ref={cardRef}
        className="incoming-card"
        role="alertdialog"
        aria-modal="true"
        aria-describedby={`${r.req}-who`}
      >
        <div className="incoming-drag" data-drag-region="" aria-hidden="true" />
        <RequestCard
          key={r.req}
          request={r}
          arrivedAt={payload.received_at ?? 0}
          queued={payload.queued}
          rotating={payload.rotating}
          busy={inFlight.has(r.req)}
          error={errors.get(r.req) ?? null}
          heading={(text) => <h1>{text}</h1>}
          account={account}
          onAnswer={answer}
        />
      </div>
    </div>
  );
}
