// The sign-in overlay's QR step: a code for this computer that a signed-in phone or computer of the
// account scans and approves. The view starts the code, asks for its state every second while the
// window is visible, finishes once it is approved, and counts down to the code's end.
import { useEffect, useState } from "react";
import { useApp } from "../app/context";
import type { AccountResult } from "./types";
import { ErrorLine, leftText } from "./fields";
import type { AuthFlow } from "./flow";
import { Link, QrImage } from "./steps";

type Stage = "loading" | "waiting" | "finishing" | "expired" | "error";
interface View {
  stage: Stage;
  payload: string | null;
  deadline: number | null; // safe_deadline_ms
  error: string | null;
  retryAt: number | null;
}

const POLL_MS = 1000;

export function QrSignInView({ flow, request, busy, accepted }: { flow: AuthFlow; request: string; busy: boolean; accepted: boolean }) {
  const { t } = useApp();
  const [view, setView] = useState<View>({ stage: "loading", payload: null, deadline: null, error: null, retryAt: null });
  const [now, setNow] = useState(() => Date.now());

  useEffect(() => {
    let live = true;
    let timer: ReturnType<typeof setTimeout> | undefined;
    const failed = (r: AccountResult) => {
      const error = String(r.error ?? "network");
      const secs = typeof r.retryAfterS === "number" ? r.retryAfterS : null;
      setView((v) => ({ ...v, stage: error === "expired" ? "expired" : "error", error, retryAt: secs !== null ? Date.now() + secs * 1000 : null }));
    };
    const ask = (call: () => Promise<AccountResult>) => call().catch((): AccountResult => ({ ok: false, error: "network" }));
    const poll = async () => {
      if (!live) return;
      if (document.hidden) {
        timer = setTimeout(poll, POLL_MS);
        return;
      }
      const r = await ask(() => flow.qrStatus(request));
      if (!live) return;
      if (!r.ok) return failed(r);
      if (r.state === "approved") {
        setView((v) => ({ ...v, stage: "finishing" }));
        // A completion that failed gave the code up (the flow shows why): offer a new one.
        void Promise.resolve(flow.finishQr(request)).then(() => {
          const f = flow.get();
          if (live && !f.accepted && f.error) setView((v) => ({ ...v, stage: f.error === "expired" ? "expired" : "error" }));
        });
      } else if (r.state !== "pending") {
        setView((v) => ({ ...v, stage: "expired" }));
      } else {
        timer = setTimeout(poll, POLL_MS);
      }
    };
    void ask(() => flow.qrStart(request)).then((r) => {
      if (!live) return;
      if (!r.ok) return failed(r);
      setView({ stage: "waiting", payload: String(r.payload ?? ""), deadline: Number(r.safe_deadline_ms), error: null, retryAt: null });
      void poll();
    });
    return () => {
      live = false;
      clearTimeout(timer);
    };
  }, [flow, request]);

  // The countdown; at zero the code is shown as expired unless the completion runs.
  useEffect(() => {
    const i = setInterval(() => setNow(Date.now()), 1000);
    return () => clearInterval(i);
  }, []);
  const timedOut = view.stage === "waiting" && view.deadline !== null && now >= view.deadline;
  const stage: Stage = timedOut ? "expired" : view.stage;
  const shown = view.payload !== null && (stage === "waiting" || stage === "finishing");
  const refreshable = stage === "expired" || stage === "error";
  const retryLater = view.retryAt !== null && now < view.retryAt;

  let status = t("auth.qr.scope");
  if (stage === "finishing") status = t("auth.qr.finishing");
  else if (stage === "waiting" && view.deadline !== null) status = t("auth.qr.remaining", { time: leftText(view.deadline, now) });

  return (
    <div className="step qr-sign-in" data-stage={stage}>
      <h2>{t("auth.qr.title")}</h2>
      <p className="muted">{t("auth.qr.instructions", { app: "Quilmar" })}</p>
      {shown ? (
        <QrImage text={view.payload!} size={196} label={t("auth.qr.image")} />
      ) : (
        <p className="qr-placeholder" role="status">
          <span aria-hidden>▢</span>
          {stage === "loading" ? t("common.loading") : stage === "expired" ? t("auth.qr.expired") : t("auth.qr.unavailable")}
        </p>
      )}
      <p className="muted" aria-live="polite">{status}</p>
      <ErrorLine error={view.error} retryAt={view.retryAt} />
      {refreshable && (
        <button
          type="button"
          className="button button-primary wide"
          disabled={busy || accepted || retryLater}
          onClick={() => flow.go({ name: "qr", request: crypto.randomUUID() })}
        >
          {t("auth.qr.refresh")}
        </button>
      )}
      <Link disabled={accepted} onClick={() => flow.cancelQr(request)}>{t("auth.qr.email")}</Link>
    </div>
  );
}
