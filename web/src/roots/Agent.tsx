// The agent edition's root: a narrow panel for a computer that only accepts connections. Locked, it
// shows the address, the connection state, who is connected and the latest events; the settings,
// changing the administrator password and quitting ask for that password first. The requests the
// back end publishes to this window are answered here, in the same dialog as the main app's.
import { lazy, Suspense, useCallback, useEffect, useId, useMemo, useRef, useState, type FormEvent } from "react";
import { LOCAL_LOG_KEY } from "../account/Activity";
import { accountRows, mergeRows, type LogRow } from "../account/activity";
import type { Adapters } from "../app/adapters";
import { VERSION } from "../app/adapters";
import { buildAdapters, initialScenario } from "../app/App";
import { Button, Dialog, Section, SwitchRow } from "../app/components";
import { useApp, useShellTexts } from "../app/context";
import { DevPanel, scenarioChooser } from "../app/DevPanel";
import type { HostDetails } from "../app/engine";
import { TitleStrip } from "../app/frame/WindowButtons";
import { ToastProvider, useToast } from "../app/Toasts";
import { UpdatesProvider } from "../app/Updates";
import { UpdatesSection } from "../app/UpdateViews";
import { AccessSection } from "../host/HostSections";
import { incomingModeKey, onlineText } from "../host/model";
import { IncomingList } from "../incoming/IncomingList";
import { inShell, invoke, listen } from "../shell/bridge";
import { readSecurityEvents } from "../shell/history";
import { groupDigits } from "../shell/palette";
import { defaultStorage, readRaw } from "../shell/settings";
import { durationText, nearDate, relativeMoment } from "../shell/time";
import { useNow } from "../shell/useNow";
import { NAME, withName } from "../app/names";

const FeedbackDialog = lazy(() => import("../account/ActivityScreens").then((m) => ({ default: m.FeedbackDialog })));

export const AUTO_LOCK_MS = 300_000;
export const MIN_PASSWORD = 12;
type Purpose = "settings" | "change" | "quit";

export default function AgentRoot() {
  const { t } = useApp();
  useShellTexts(t("agent.title"));
  const [scenario, setScenario] = useState(initialScenario);
  const adapters = useMemo(() => buildAdapters(scenario), [scenario]);
  return (
    <>
      <ToastProvider key={scenario}>
        <UpdatesProvider adapters={adapters}>
          <AgentEdition adapters={adapters} />
        </UpdatesProvider>
        <IncomingList />
      </ToastProvider>
      <DevPanel
        scenario={scenario}
        choose={scenarioChooser(setScenario)}
      />
    </>
  );
}

const isMac = () => /Mac/.test(navigator.platform);

function AgentEdition({ adapters }: { adapters: Adapters }) {
  const { t, settings } = useApp();
  const [unlocked, setUnlocked] = useState(false);
  const [asking, setAsking] = useState<Purpose | null>(null);
  const [quitting, setQuitting] = useState(false);
  const [feedback, setFeedback] = useState(false);
  // Start with the system: the shell's entry follows the switch, now and whenever it changes.
  useEffect(() => {
    if (!inShell()) return;
    invoke(settings.autostart ? "plugin:autostart|enable" : "plugin:autostart|disable").catch(() =>
      console.warn("Quilmar: background settings were not applied"),
    );
  }, [settings.autostart]);
  const quit = useCallback(() => void invoke("quit_app").catch(() => window.close()), []);
  useEffect(() => listen("tray://quit-request", () => setAsking("quit")), []);
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      const ctrl = isMac() ? e.metaKey : e.ctrlKey;
      if (ctrl && !e.shiftKey && !e.altKey && e.key === ",") {
        e.preventDefault();
        if (!unlocked) setAsking("settings");
      }
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [unlocked]);
  // The panel locks itself 5 minutes after the last press.
  useEffect(() => {
    if (!unlocked) return;
    let timer = setTimeout(() => setUnlocked(false), AUTO_LOCK_MS);
    const again = () => {
      clearTimeout(timer);
      timer = setTimeout(() => setUnlocked(false), AUTO_LOCK_MS);
    };
    window.addEventListener("pointerdown", again);
    window.addEventListener("keydown", again);
    return () => {
      clearTimeout(timer);
      window.removeEventListener("pointerdown", again);
      window.removeEventListener("keydown", again);
    };
  }, [unlocked]);
  return (
    <div className="agent-root">
      {/* The window has no title bar of the window manager's: this strip moves, minimizes and
          closes it with the pointer. */}
      <TitleStrip />
      <header>
        <h1>{t("agent.title")}</h1>
        <small className="muted">{t("version.beta", { version: VERSION })}</small>
      </header>
      {unlocked ? (
        <UnlockedPanel
          lock={() => setUnlocked(false)}
          change={() => setAsking("change")}
          quit={() => setQuitting(true)}
          report={() => setFeedback(true)}
        />
      ) : (
        <LockedView adapters={adapters} open={() => setAsking("settings")} />
      )}
      {asking && (
        <AdminPasswordDialog
          adapters={adapters}
          purpose={asking}
          close={() => setAsking(null)}
          done={() => {
            setAsking(null);
            if (asking === "quit") quit();
            else setUnlocked(true);
          }}
        />
      )}
      {quitting && <QuitDialog close={() => setQuitting(false)} quit={quit} />}
      {feedback && (
        <Suspense fallback={null}>
          <FeedbackDialog account={adapters.account} close={() => setFeedback(false)} />
        </Suspense>
      )}
    </div>
  );
}

function useHostDetails(adapters: Adapters): HostDetails | null {
  const [d, setD] = useState<HostDetails | null>(null);
  useEffect(() => {
    let live = true;
    let heard = false;
    const off = adapters.engine.onDetails((x) => {
      heard = true;
      setD(x);
    });
    adapters.engine.details().then((x) => live && !heard && setD(x), () => {});
    return () => {
      live = false;
      off();
    };
  }, [adapters]);
  return d;
}

// This computer's own events and, when it answers, the account's; the newest four.
function useEvents(adapters: Adapters): LogRow[] {
  const [account, setAccount] = useState<LogRow[]>([]);
  useEffect(() => {
    let live = true;
    adapters.account.activity.securityLog().then((r) => live && setAccount(accountRows(r)), () => {});
    return () => void (live = false);
  }, [adapters]);
  return mergeRows(account, readSecurityEvents(readRaw(defaultStorage(), LOCAL_LOG_KEY), Date.now())).slice(0, 4);
}

function LockedView({ adapters, open }: { adapters: Adapters; open(): void }) {
  const { t, locale } = useApp();
  const host = useHostDetails(adapters);
  const events = useEvents(adapters);
  const now = useNow(1000);
  const [copied, setCopied] = useState(false);
  useEffect(() => {
    if (!copied) return;
    const timer = setTimeout(() => setCopied(false), 1500);
    return () => clearTimeout(timer);
  }, [copied]);
  const copy = () => host?.address && navigator.clipboard.writeText(host.address).then(() => setCopied(true), () => {});
  const when = (at: string) => {
    const m = relativeMoment(new Date(at), new Date(now), locale);
    return "near" in m ? nearDate(new Date(at), new Date(now), locale) : t(m.key, m.args);
  };
  const s = host?.session;
  return (
    <>
      <section className="agent-card" aria-labelledby="agent-address">
        <h2 id="agent-address">{t("agent.address")}</h2>
        <div className="agent-address">
          <code>{host?.address ? groupDigits(host.address) : "—"}</code>
          {host?.address && (
            <Button variant="ghost" onClick={() => void copy()}>
              {t(copied ? "thisComputer.copied" : "thisComputer.copy")}
            </Button>
          )}
        </div>
        {host?.rotatesAt && <small className="muted">⟳ {durationText(Math.max(0, (Date.parse(host.rotatesAt) - now) / 1000), locale)}</small>}
        <span>{onlineText(host, t)}</span>
        <span>
          {t("common.labelValue", {
            label: t("thisComputer.mode.label"),
            value: t(incomingModeKey(host?.incomingMode === "unattended", host?.acceptRequests ?? true)),
          })}
        </span>
        <small className="muted">{t("agent.incomingOnly")}</small>
      </section>
      <section className="agent-card" aria-labelledby="agent-now">
        <h2 id="agent-now">{t("agent.now")}</h2>
        {s ? (
          <div className="row">
            <span>
              {withName(t(s.control ? "session.control" : "session.view", { name: NAME }), s.viewer)}
              {s.since !== null && <small className="muted"> · {durationText((now - s.since) / 1000, locale)}</small>}
            </span>
            <Button variant="danger" onClick={() => void adapters.engine.endHostSession().catch(() => {})}>
              {t("session.end")}
            </Button>
          </div>
        ) : (
          <span className="muted">{t("agent.nobody")}</span>
        )}
      </section>
      <section className="agent-card" aria-labelledby="agent-events">
        <h2 id="agent-events">{t("agent.events")}</h2>
        {events.length ? (
          <ul>
            {events.map((e) => (
              <li key={e.id}>
                {t(`security.${e.kind}`)} <small className="muted">· {when(e.at)}</small>
              </li>
            ))}
          </ul>
        ) : (
          <span className="muted">{t("agent.events.empty")}</span>
        )}
      </section>
      <footer>
        <small className="muted">{t("agent.locked")}</small>
        <Button variant="primary" onClick={open}>{t("agent.admin")}</Button>
      </footer>
    </>
  );
}

// A new administrator password is checked as the unattended password is.
export function newPasswordProblem(password: string, repeat: string): string | null {
  if (password.length < MIN_PASSWORD) return "unattended.tooShort";
  if (password !== repeat) return "unattended.mismatch";
  return null;
}

function AdminPasswordDialog(props: { adapters: Adapters; purpose: Purpose; close(): void; done(): void }) {
  const { t } = useApp();
  const toast = useToast();
  const id = useId();
  const pw = props.adapters.engine.adminPassword;
  // Whether the dialog sets a new password (none yet, or a change) or asks for the one set.
  const [setting, setSetting] = useState<boolean | null>(props.purpose === "change" ? true : null);
  const [password, setPassword] = useState("");
  const [repeat, setRepeat] = useState("");
  const [problem, setProblem] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const field = useRef<HTMLInputElement>(null);
  useEffect(() => {
    if (setting !== null) return;
    let live = true;
    pw.isSet().then((set) => live && setSetting(!set), () => live && setSetting(false));
    return () => void (live = false);
  }, [pw, setting]);
  useEffect(() => field.current?.focus(), [setting]);
  const submit = async (e: FormEvent) => {
    e.preventDefault();
    if (busy || setting === null) return;
    if (setting) {
      const p = newPasswordProblem(password, repeat);
      setProblem(p ? t(p) : null);
      if (p) return field.current?.focus();
      setBusy(true);
      const saved = await pw.set(password).then(() => true, () => false);
      setBusy(false);
      if (!saved) return setProblem(t("common.error"));
      toast({ title: t("agent.setup.saved") });
      return props.done();
    }
    setBusy(true);
    const r = await pw.check(password).catch((): { ok: boolean; waitS?: number } => ({ ok: false }));
    setBusy(false);
    if (r.ok) return props.done();
    setPassword("");
    setProblem(r.waitS ? t("agent.unlock.wait", { seconds: r.waitS }) : t("agent.unlock.wrong"));
    field.current?.focus();
  };
  if (setting === null) return null;
  return (
    <Dialog className="admin-password" width="sm" labelledBy={`${id}-title`} describedBy={`${id}-desc`} close={props.close}>
      <form className="dialog-body" noValidate onSubmit={(e) => void submit(e)}>
        <h2 id={`${id}-title`}>{t(setting ? "agent.setup.title" : "agent.unlock.title")}</h2>
        {!setting && props.purpose === "quit" && <p id={`${id}-desc`} className="muted">{t("agent.unlock.quit")}</p>}
        <div className="field">
          <label className="field-label" htmlFor={`${id}-pw`}>{t(setting ? "agent.setup.password" : "agent.unlock.password")}</label>
          <input
            id={`${id}-pw`}
            ref={field}
            type="password"
            autoComplete={setting ? "new-password" : "current-password"}
            value={password}
            aria-invalid={problem ? true : undefined}
            onChange={(e) => setPassword(e.target.value)}
          />
        </div>
        {setting && (
          <div className="field">
            <label className="field-label" htmlFor={`${id}-repeat`}>{t("agent.setup.repeat")}</label>
            <input id={`${id}-repeat`} type="password" autoComplete="new-password" value={repeat} onChange={(e) => setRepeat(e.target.value)} />
          </div>
        )}
        {problem && (
          <p className="error-line" role="alert">
            {problem}
          </p>
        )}
        <div className="dialog-actions">
          <Button onClick={props.close}>{t("common.cancel")}</Button>
          <Button variant="primary" disabled={busy}>
            {t(setting ? "common.save" : "agent.unlock.submit")}
          </Button>
        </div>
      </form>
    </Dialog>
  );
}

function QuitDialog({ close, quit }: { close(): void; quit(): void }) {
  const { t } = useApp();
  const id = useId();
  return (
    <Dialog className="agent-quit" width="sm" labelledBy={`${id}-title`} describedBy={`${id}-body`} close={close}>
      <div className="dialog-body">
        <h2 id={`${id}-title`}>{t("agent.quit.title")}</h2>
        <p id={`${id}-body`} className="muted">{t("agent.quit.confirm")}</p>
        <div className="dialog-actions">
          <Button autoFocus onClick={close}>{t("common.cancel")}</Button>
          <Button variant="danger" onClick={quit}>{t("agent.quit")}</Button>
        </div>
      </div>
    </Dialog>
  );
}

function UnlockedPanel({ lock, change, quit, report }: { lock(): void; change(): void; quit(): void; report(): void }) {
  const { t, settings, set } = useApp();
  return (
    <>
      <section className="agent-card" aria-labelledby="agent-panel">
        <div className="row">
          <h2 id="agent-panel">{t("agent.panel")}</h2>
          <Button onClick={lock}>{t("agent.lock")}</Button>
        </div>
        <small className="muted">{t("agent.autoLock")}</small>
      </section>
      <AccessSection />
      <Section id="agent-background" title={t("settings.background")}>
        <SwitchRow label={t("agent.autostart")} checked={settings.autostart} onChange={(v) => set("autostart", v)} />
        <Button onClick={change}>{t("agent.adminPassword.change")}</Button>
      </Section>
      <UpdatesSection openFeedback={report} />
      <footer>
        <span />
        <Button variant="danger" onClick={quit}>{t("agent.quit")}</Button>
      </footer>
    </>
  );
}
