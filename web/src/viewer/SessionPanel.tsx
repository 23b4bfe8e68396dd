// A viewer session's panel: its toolbar and screen area. Shown only once a session is open, so it
// loads on its own and is fetched once the main frame is up.
import { useEffect, useLayoutEffect, useRef, useState, type ReactNode } from "react";
import { invoke } from "../shell/bridge";
import { roundTripValue } from "../i18n/format";
import { VERSION } from "../app/adapters";
import { Button } from "../app/components";
import { useApp } from "../app/context";
import { targetName } from "./address";
import { cornerRadii, qualityOf, sessionTime, surfaceRect, type Session } from "./sessions";
import { captureChord, useViewer } from "./useViewer";
import { qualityArgs, qualityKey } from "./Viewer";

export function SessionPanel({ session, active, children }: { session: Session; active: boolean; children?: ReactNode }) {
  const { t } = useApp();
  const v = useViewer();
  return (
    <div className="plate session-panel" role="tabpanel" id={`panel-${session.id}`} aria-labelledby={`tab-${session.id}`} hidden={!active}>
      {children}
      <Toolbar s={session} immersive={v.list.immersive} />
      <ScreenArea s={session} immersive={v.list.immersive} />
      <span className="sr-only">{t("viewer.toolbar", { name: targetName(session.target) })}</span>
    </div>
  );
}

function Toolbar({ s, immersive }: { s: Session; immersive: boolean }) {
  const { t, locale } = useApp();
  const v = useViewer();
  const [details, setDetails] = useState(false);
  const [now, setNow] = useState(() => Date.now());
  useEffect(() => {
    const timer = setInterval(() => setNow(Date.now()), 1000);
    return () => clearInterval(timer);
  }, []);
  const q = qualityOf(s.rttMs, s.quietMs);
  const ms = s.rttMs !== undefined ? t("unit.ms", { value: roundTripValue(s.rttMs) }) : "";
  const cmd = v.command.bind(null, s.id);
  const pct = (x: number) => new Intl.NumberFormat(locale, { maximumFractionDigits: 1 }).format(x);
  return (
    <div className="viewer-toolbar" role="toolbar" aria-label={t("viewer.toolbar", { name: targetName(s.target) })}>
      <div className="quality-wrap">
        <button className={`quality q-${q}`} aria-expanded={details} onClick={() => setDetails((d) => !d)}>
          <span className="dot" aria-hidden />
          {q === "unknown" ? t("viewer.quality.unknown") : t(qualityKey(s.rttMs, s.quietMs), qualityArgs(ms, s.quietMs))}
        </button>
        {details && (
          <div className="stats-panel" role="dialog" aria-label={t("viewer.stats")} data-rm-float="" data-popover="">
            <strong>{t("viewer.stats")}</strong>
            <dl>
              <dt>{t("viewer.stats.route")}</dt>
              <dd>{t(`viewer.path.${["direct", "relay", "lan", "tls"].includes(s.path) ? s.path : "direct"}`)}</dd>
              <dt>{t("viewer.stats.latency")}</dt>
              <dd>{ms || "—"}</dd>
              <dt>{t("viewer.stats.loss")}</dt>
              <dd>{s.link ? `${pct(s.link.lossPct)} %` : "—"}</dd>
              <dt>{t("viewer.stats.stream")}</dt>
              <dd>{s.link ? `${pct(s.link.kbps / 1000)} Mbit/s` : "—"}</dd>
              <dt>{t("viewer.stats.fps")}</dt>
              <dd>{s.link ? pct(s.link.fps) : "—"}</dd>
              <dt>{t("viewer.stats.codec")}</dt>
              <dd>H.264</dd>
            </dl>
            {s.link && <p className="muted">{t(s.link.lossPct < 1 ? "viewer.stats.stable" : "viewer.stats.jerky")}</p>}
            {s.path !== "relay" && <Button onClick={() => cmd({ kind: "via-relay" })}>{t("viewer.viaRelay")}</Button>}
          </div>
        )}
      </div>
      {/* A timer by its role (not read out at each second), named by its text: plain text in a toolbar
          is left out of the accessibility tree. */}
      <span className="session-time" role="timer" aria-label={t("viewer.time", { time: sessionTime(now - s.startedAt) })}>
        {t("viewer.time", { time: sessionTime(now - s.startedAt) })}
      </span>
      {s.control === "off" && <span className="control-state">{t("viewer.control.off")}</span>}
      {s.control === "blocked" && (
        <span className="control-state" title={t("viewer.control.blockedBody")}>
          {t("viewer.control.blocked")}
        </span>
      )}
      {s.remoteOld && (
        <span className="remote-old" title={t("viewer.remoteOld.body", { version: VERSION })}>
          {t("viewer.remoteOld")}
        </span>
      )}
      <div className="grow" />
      {s.displays > 1 && (
        <select
          aria-label={t("viewer.display")}
          value={String(s.display)}
          onChange={(e) => cmd({ kind: "display", value: e.target.value === "all" ? "all" : Number(e.target.value) })}
        >
          {Array.from({ length: s.displays }, (_, i) => (
            <option key={i} value={String(i)}>{t("viewer.display.item", { n: i + 1 })}</option>
          ))}
          {s.allDisplays && <option value="all">{t("viewer.display.all")}</option>}
        </select>
      )}
      <select aria-label={t("viewer.picture")} value={s.quality} onChange={(e) => cmd({ kind: "picture", value: e.target.value as Session["quality"] })}>
        <option value="text">{t("viewer.picture.text")}</option>
        <option value="balance">{t("viewer.picture.balance")}</option>
        <option value="smooth">{t("viewer.picture.smooth")}</option>
      </select>
      {s.os === "windows" && <Button onClick={() => cmd({ kind: "cad" })}>{t("viewer.cad")}</Button>}
      <label className="toggle">
        <input type="checkbox" checked={s.clipboard} onChange={(e) => cmd({ kind: "clipboard", on: e.target.checked })} />
        {t("viewer.clipboard")}
      </label>
      <label className="toggle">
        <input type="checkbox" checked={s.viewOnly} onChange={(e) => cmd({ kind: "view-only", on: e.target.checked })} />
        {t("viewer.viewOnly")}
      </label>
      <Button onClick={() => cmd({ kind: "fullscreen", on: !immersive })}>{t("viewer.fullscreen")}</Button>
      <Button variant="danger" onClick={() => cmd({ kind: "end" })}>{t("viewer.end")}</Button>
    </div>
  );
}

// The screen area: the native picture window is placed exactly over it (`engine_surface`), in the
// window's coordinates, with corners that follow the rounded panel; hidden, it sends null. Until the
// first picture has come the area stays black and the line under it says that it waits for it.
function ScreenArea({ s, immersive }: { s: Session; immersive: boolean }) {
  const { t, settings } = useApp();
  const ref = useRef<HTMLDivElement>(null);
  const [focused, setFocused] = useState(false);
  const id = s.id;
  useLayoutEffect(() => {
    const el = ref.current;
    if (!el) return;
    let last = "";
    const send = (rect: unknown) => {
      const key = JSON.stringify(rect);
      if (key === last) return;
      last = key;
      invoke("engine_surface", { id, rect }).catch(() => {});
    };
    const measure = () => {
      const b = el.getBoundingClientRect();
      const panel = el.closest(".session-panel") as HTMLElement | null;
      if (!panel || b.width <= 0 || b.height <= 0) return send(null);
      const p = panel.getBoundingClientRect();
      const cs = getComputedStyle(panel);
      const pr = [cs.borderTopLeftRadius, cs.borderTopRightRadius, cs.borderBottomRightRadius, cs.borderBottomLeftRadius].map((x) => parseFloat(x) || 0);
      const box = { left: b.left, top: b.top, width: b.width, height: b.height };
      const radii = cornerRadii(box, { left: p.left, top: p.top, width: p.width, height: p.height }, pr, immersive);
      send(surfaceRect(box, window.devicePixelRatio || 1, radii));
    };
    measure();
    const ro = new ResizeObserver(measure);
    ro.observe(el);
    window.addEventListener("resize", measure);
    return () => {
      ro.disconnect();
      window.removeEventListener("resize", measure);
      invoke("engine_surface", { id, rect: null }).catch(() => {});
    };
  }, [id, immersive]);
  useEffect(() => {
    invoke("engine_session_options", {
      id,
      gameMouse: settings["game-mouse"],
      scroll: Number(settings["scroll-speed"]),
      smooth: Number(settings.smoothing),
    }).catch(() => {});
  }, [id, settings["game-mouse"], settings["scroll-speed"], settings.smoothing]);
  const ratio = s.picture ? s.picture.width / s.picture.height : 16 / 9;
  return (
    <div className="screen-wrap">
      <div
        ref={ref}
        className="screen-area"
        tabIndex={0}
        data-session={id}
        style={{ aspectRatio: String(ratio), width: `min(100cqw, calc((100cqh - 28px) * ${ratio}))`, cursor: s.cursor ?? undefined }}
        onFocus={() => setFocused(true)}
        onBlur={() => setFocused(false)}
        onKeyDown={(e) => {
          if (e.ctrlKey && e.altKey && e.shiftKey && e.code === "KeyZ") {
            e.preventDefault();
            document.getElementById(`tab-${id}`)?.focus();
          }
        }}
      />
      <p className="screen-hint muted">
        {!s.picture
          ? t("viewer.waitingPicture")
          : s.viewOnly
            ? t("viewer.viewOnly.hint")
            : focused
              ? t("viewer.capture", { chord: captureChord() })
              : t("viewer.live")}
      </p>
    </div>
  );
}
