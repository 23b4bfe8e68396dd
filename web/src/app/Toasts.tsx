import { createContext, useCallback, useContext, useEffect, useRef, useState, type ReactNode } from "react";
import { MAX_TOASTS, resumeAfterHover, toastDuration, type ToastText } from "../shell/toasts";
import { useApp } from "./context";

interface Toast extends ToastText {
  id: number;
}
const ToastContext = createContext<(t: ToastText) => void>(() => {});
export const useToast = () => useContext(ToastContext);
// Closes the toast shown with that key, if any.
const CloseContext = createContext<(key: string) => void>(() => {});
export const useCloseToast = () => useContext(CloseContext);

function ToastView({ toast, close }: { toast: Toast; close: () => void }) {
  const { t } = useApp();
  const left = useRef(toastDuration(toast));
  const started = useRef(0);
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  // The list hands a new `close` at each of its renders (another toast came or went): the clock
  // started once keeps running and calls the latest one.
  const closeNow = useRef(close);
  closeNow.current = close;
  const start = useCallback(() => {
    if (left.current === null) return;
    if (timer.current) clearTimeout(timer.current);
    started.current = Date.now();
    timer.current = setTimeout(() => closeNow.current(), left.current);
  }, []);
  const pause = () => {
    if (timer.current === null || left.current === null) return;
    clearTimeout(timer.current);
    timer.current = null;
    left.current = resumeAfterHover(left.current - (Date.now() - started.current));
  };
  useEffect(() => {
    start();
    return () => {
      if (timer.current) clearTimeout(timer.current);
    };
  }, [start]);
  return (
    <div className="toast" role="status" data-rm-float="" onPointerEnter={pause} onPointerLeave={start}>
      <div className={toast.description ? "toast-text" : "toast-text title-only"}>
        <strong>{toast.title}</strong>
        {toast.description && <p>{toast.description}</p>}
      </div>
      {toast.action && toast.onAction && (
        <button
          className="button button-secondary"
          onClick={() => {
            toast.onAction?.();
            close();
          }}
        >
          {toast.action}
        </button>
      )}
      <button className="icon-button" aria-label={t("common.close")} title={t("common.close")} onClick={close}>
        ✕
      </button>
    </div>
  );
}

export function ToastProvider({ children }: { children: ReactNode }) {
  const { t } = useApp();
  const [toasts, setToasts] = useState<Toast[]>([]);
  const next = useRef(1);
  const show = useCallback((text: ToastText) => {
    setToasts((ts) => {
      const t = { ...text, id: next.current++ };
      const at = text.key === undefined ? -1 : ts.findIndex((x) => x.key === text.key);
      if (at >= 0) return ts.map((x, i) => (i === at ? t : x));
      return [...ts, t].slice(-MAX_TOASTS);
    });
  }, []);
  const closeKey = useCallback((key: string) => setToasts((ts) => ts.filter((x) => x.key !== key)), []);
  // The page's scrolling area ends above the toasts shown, so that nothing of it (a switch of the
  // settings, their last check box) lies under one.
  const region = useRef<HTMLElement>(null);
  useEffect(() => {
    const el = region.current;
    if (!el || typeof ResizeObserver === "undefined") return;
    const root = document.documentElement;
    const ro = new ResizeObserver(() => {
      const h = el.getBoundingClientRect().height;
      root.style.setProperty("--toasts-room", `${h > 0 ? Math.ceil(h) + 16 : 0}px`);
    });
    ro.observe(el);
    return () => {
      ro.disconnect();
      root.style.removeProperty("--toasts-room");
    };
  }, []);
  return (
    <ToastContext.Provider value={show}>
      <CloseContext.Provider value={closeKey}>
      {children}
      <section ref={region} className="toasts" aria-label={t("common.toastRegion")}>
        {toasts.map((ts) => (
          <ToastView key={ts.id} toast={ts} close={() => setToasts((all) => all.filter((x) => x.id !== ts.id))} />
        ))}
      </section>
      </CloseContext.Provider>
    </ToastContext.Provider>
  );
}
