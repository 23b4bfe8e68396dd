// The main window's side of the session pill: shows the pill window while the host has a session,
// hides it after, draws the pill inline when no window could be shown, and ends the session when
// the pill window asks.
import { lazy, Suspense, useEffect, useRef, useState } from "react";
import { useApp } from "../app/context";
import { useToast } from "../app/Toasts";
import { inShell, invoke, listen } from "../shell/bridge";
import { platformOf } from "../shell/motion";
import { heldHostStatus, onHostStatus, putHostStatus, refreshHostStatus } from "./hostCache";
import { afterShow, payloadOf, readHostSession, readPillPayload, type PillMode } from "./pill";

// Drawn only while a session runs without its own pill window: the pill comes in a chunk of its own.
const SessionPill = lazy(() => import("./SessionPill").then((m) => ({ default: m.SessionPill })));

export function PillController() {
  const { t } = useApp();
  const toast = useToast();
  const [status, setStatus] = useState(() => readHostSession(heldHostStatus()));
  // Whether any host status has been heard since the page began: a page loaded again (its process
  // ended) knows nothing yet, and the pill its last run showed stays until the host says otherwise.
  const [known, setKnown] = useState(() => heldHostStatus() !== null);
  const [mode, setMode] = useState<PillMode>(() => (inShell() ? "pending" : "inline"));
  const turn = useRef(0);

  useEffect(() => {
    const off = onHostStatus((h) => {
      setKnown(true);
      setStatus(readHostSession(h));
    });
    const unlisten = listen<unknown>("engine-host", putHostStatus);
    // The running host's status is what starting it answers; while it is offline no event may come
    // when it gets back, so it is read again.
    const stopRefresh = inShell() ? refreshHostStatus(() => invoke("engine_host_start")) : () => {};
    return () => {
      off();
      unlisten();
      stopRefresh();
    };
  }, []);

  const end = () =>
    void invoke("engine_end_session").then(
      () => toast({ title: t("session.ended") }),
      () => {},
    );
  const endRef = useRef(end);
  endRef.current = end;
  useEffect(() => listen<unknown>("pill://end", () => endRef.current()), []);

  const s = status.session;
  const payload = payloadOf(s, status.assistanceId);
  const key = JSON.stringify([payload, s?.epoch, s?.instance, known]);
  useEffect(() => {
    if (!inShell()) return;
    const mine = ++turn.current;
    if (!payload) {
      if (!known) return;
      invoke("hide_session_pill", status.assistanceId ? { assistanceId: status.assistanceId } : {}).catch(() => {});
      setMode("pending");
      return;
    }
    invoke("show_session_pill", { payload: JSON.stringify(payload) }).then(
      () => true,
      () => {
        console.warn("Quilmar: the native session control window failed");
        return false;
      },
    ).then((shown) => {
      if (mine !== turn.current) return;
      const next = afterShow(shown, platformOf(navigator.userAgent, navigator.platform));
      setMode(next.mode);
      if (next.retire && s?.epoch && s.instance)
        invoke("engine_end_session_if_current", { epoch: s.epoch, instance: s.instance }).catch(() =>
          console.warn("Quilmar: the failed private-control session could not be retired"),
        );
    });
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [key]);

  const shown = payload && readPillPayload(payload);
  if (mode !== "inline" || !shown) return null;
  return (
    <Suspense fallback={null}>
      <div className="pill-inline">
        <SessionPill key={shown.since} payload={shown} framed={false} onEnd={end} />
      </div>
    </Suspense>
  );
}
