// The account's devices: the window's cached lists, the devices page, the new-device request dialog
// with its set-aside banners and system notification, and the devices card of the account page.
import { useCallback, useEffect, useRef, useState, useSyncExternalStore } from "react";
import { debugLog, inShell, invoke, listen } from "../shell/bridge";
import { nearDate, relativeMoment } from "../shell/time";
import { Button, Dialog } from "../app/components";
import { useApp } from "../app/context";
import { useToast } from "../app/Toasts";
import type { AccountOps } from "./adaptor";
import { deviceFacts, knownTime, pendingOf, platformIcon, platformKey, requestOnShow, sortDevices, type DeviceInfo, type PendingRequest } from "./activity";
import { DEVICES_CHANGED, DevicesStore } from "./devices_store";
import { askPasswordChange } from "./AccountUi";

const stores = new WeakMap<AccountOps, DevicesStore>();
export function devicesStore(account: AccountOps): DevicesStore {
  let s = stores.get(account);
  if (!s)
    stores.set(account, (s = new DevicesStore({ account, listen, changed: () => window.dispatchEvent(new Event(DEVICES_CHANGED)) })));
  return s;
}

export function useDevices(account: AccountOps) {
  const store = devicesStore(account);
  const state = useSyncExternalStore(store.subscribe, store.get);
  const devices = state.devices?.filter((d) => !state.dropped.has(d.id)) ?? null;
  return { store, state, devices, pending: pendingOf(devices ?? []) };
}

// A clock that moves every 30 seconds, for relative times.
function useNow(): number {
  const [now, setNow] = useState(() => Date.now());
  useEffect(() => {
    const timer = setInterval(() => setNow(Date.now()), 30_000);
    return () => clearInterval(timer);
  }, []);
  return now;
}

export function useRelative() {
  const { t, locale } = useApp();
  const now = useNow();
  // A text that is no known time gives the empty text.
  return useCallback(
    (at: Date | string) => {
      const d = typeof at === "string" ? knownTime(at) : at;
      if (!d) return "";
      const m = relativeMoment(d, new Date(now), locale);
      return "near" in m ? nearDate(d, new Date(now), locale) : t(m.key, m.args);
    },
    [t, locale, now],
  );
}

function useAnswer(store: DevicesStore) {
  const { t } = useApp();
  const toast = useToast();
  return async (req: PendingRequest, approve: boolean, onPage = false) => {
    const o = await store.answer(req, approve, onPage);
    if (o === "allowed") toast({ title: t("banner.device.allowed", { device: req.name }) });
    else if (o === "denied")
      toast({
        title: t("banner.newDevice.revoked", { device: req.name }),
        description: t("banner.newDevice.revoked.body"),
        action: t("banner.newDevice.password"),
        onAction: askPasswordChange,
        timeout: 10_000,
      });
    else if (o === "answered") toast({ title: t("banner.device.answered", { device: req.name }) });
    else if (o === "changed") toast({ title: t("banner.device.changed") });
    else if (o === "pending") toast({ title: t("mine.locked.body") });
    else toast({ title: t("banner.device.failed") });
  };
}

function DeviceIcon({ platform, pending }: { platform: string; pending?: boolean }) {
  const kind = platformIcon(platform);
  return (
    <span className={`device-icon${pending ? " pending" : ""}`} aria-hidden>
      <svg width="20" height="20" viewBox="0 0 20 20">
        {kind === "phone" ? (
          <rect x="6" y="2" width="8" height="16" rx="2" fill="none" stroke="currentColor" strokeWidth="1.5" />
        ) : kind === "laptop" ? (
          <path d="M4 4h12v9H4zM2 15h16" fill="none" stroke="currentColor" strokeWidth="1.5" />
        ) : (
          <path d="M3 3h14v10H3zM8 17h4M10 13v4" fill="none" stroke="currentColor" strokeWidth="1.5" />
        )}
      </svg>
    </span>
  );
}

// The code in large figures: selectable, never translated by the page.
const Code = ({ code, focus }: { code: string; focus?: boolean }) => {
  const ref = useRef<HTMLElement>(null);
  useEffect(() => {
    if (focus) ref.current?.focus();
  }, [focus]);
  return (
    <code className="device-code" translate="no" tabIndex={focus ? -1 : undefined} ref={ref}>
      {code}
    </code>
  );
};

// The new-device request of the main window: a dialog for the first request not set aside, a
// banner for each set-aside one, and one system notification per request while the window has no focus.
export function DeviceRequests({ account }: { account: AccountOps }) {
  const { t } = useApp();
  const { store, pending } = useDevices(account);
  const answer = useAnswer(store);
  const relative = useRelative();
  const [, redraw] = useState(0);
  const onShow = requestOnShow(pending, store.setAside);
  const at = onShow ? knownTime(onShow.at) : null;

  useEffect(() => {
    if (!onShow || store.notified.has(onShow.id)) return;
    store.notified.add(onShow.id);
    if (document.hasFocus()) return;
    const title = t("deviceRequest.notify", { device: onShow.name });
    // Inside the shell the system's notification service shows it; in a browser the page's own API.
    if (inShell())
      return void invoke("plugin:notification|notify", { title, body: "" }).catch((e) => debugLog(`devices: no notification: ${String(e)}`));
    if (typeof Notification === "undefined") return;
    const send = () => void new Notification(title);
    if (Notification.permission === "granted") send();
    else if (Notification.permission !== "denied")
      void Notification.requestPermission().then((p) => p === "granted" && send(), () => {});
  }, [onShow, store, t]);

  const aside = pending.filter((p) => store.setAside.has(p.id));
  return (
    <>
      {aside.map((p) => (
        <div key={p.id} className="banner banner-warning device-banner" role="status">
          <div className="banner-text">
            <strong>{t("banner.device", { device: p.name })}</strong>
            <span>{t("banner.device.body", { code: p.code })}</span>
          </div>
          <Button onClick={() => void answer(p, false)}>{t("banner.device.deny")}</Button>
          <Button variant="primary" onClick={() => void answer(p, true)}>{t("banner.device.allow")}</Button>
        </div>
      ))}
      {onShow && (
        <Dialog
          className="device-request"
          labelledBy="device-request-title"
          describedBy="device-request-body"
          close={() => {
            store.setAside.add(onShow.id);
            redraw((n) => n + 1);
          }}
        >
          <div className="dialog-body">
            <h2 id="device-request-title">{t("deviceRequest.title")}</h2>
            <p id="device-request-body">{t("deviceRequest.body", { device: onShow.name })}</p>
            <div className="device-line">
              <DeviceIcon platform={onShow.platform} pending />
              <div>
                <strong>{onShow.name}</strong>
                <small className="muted">{[onShow.platform && t(platformKey(onShow.platform)), at && relative(at)].filter(Boolean).join(" · ")}</small>
              </div>
            </div>
            <p className="muted">{t("deviceRequest.code")}</p>
            <Code code={onShow.code} focus />
            <p className="muted">{t("deviceRequest.notMe")}</p>
            <div className="dialog-actions">
              <Button onClick={() => void answer(onShow, false)}>{t("banner.device.deny")}</Button>
              <Button variant="primary" onClick={() => void answer(onShow, true)}>{t("banner.device.allow")}</Button>
            </div>
          </div>
        </Dialog>
      )}
    </>
  );
}

function RemoveDialog({ device, close, confirm }: { device: DeviceInfo; close(): void; confirm(): void }) {
  const { t } = useApp();
  const cancel = useRef<HTMLButtonElement>(null);
  useEffect(() => cancel.current?.focus(), []);
  return (
    <Dialog className="device-remove" labelledBy="device-remove-title" describedBy="device-remove-body" close={close}>
      <div className="dialog-body">
        <h2 id="device-remove-title">{t("devices.remove.title", { device: device.name })}</h2>
        <p id="device-remove-body">{t("devices.remove.body")}</p>
        <div className="dialog-actions">
          <button ref={cancel} className="button button-secondary" onClick={close}>{t("common.cancel")}</button>
          <Button variant="danger" onClick={confirm}>{t("devices.remove.ok")}</Button>
        </div>
      </div>
    </Dialog>
  );
}

export function DevicesPage({ account }: { account: AccountOps }) {
  const { t, locale } = useApp();
  const toast = useToast();
  const { store, state, devices } = useDevices(account);
  const answer = useAnswer(store);
  const relative = useRelative();
  const [removing, setRemoving] = useState<DeviceInfo | null>(null);
  // Opening the page reads the list afresh.
  useEffect(() => void store.refresh(true), [store]);
  const full = (d: Date) => new Intl.DateTimeFormat(locale, { dateStyle: "long", timeStyle: "short" }).format(d);
  const remove = async (d: DeviceInfo) => {
    setRemoving(null);
    const o = await store.remove(d.id);
    toast({
      title: o === "removed" ? t("devices.removed", { device: d.name }) : o === "pending" ? t("mine.locked.body") : t("devices.remove.failed"),
    });
  };

  let body;
  if (state.book !== null && state.book !== "unlocked") body = <p className="muted">{t("devices.locked")}</p>;
  else if (state.failed && !devices)
    body = (
      <div className="devices-failed" role="alert">
        <span>{t("devices.failed")}</span>
        <Button onClick={() => void store.refresh(true)}>{t("common.retry")}</Button>
      </div>
    );
  else if (!devices)
    body = (
      <ul className="devices" aria-busy="true">
        {[0, 1, 2].map((i) => (
          <li key={i} className="device-row">
            <span className="placeholder-line" />
          </li>
        ))}
      </ul>
    );
  else
    body = (
      <ul className="devices">
        {sortDevices(devices).map((d) => {
          const pending = d.status === "pending";
          const facts = deviceFacts(d);
          // Rows of one name tell themselves apart by the very time each was added.
          const shared = devices.some((o) => o.id !== d.id && o.name === d.name);
          const line = [
            facts.platform && <span key="platform">{t(facts.platform)}</span>,
            facts.added && (
              <span key="added" title={full(facts.added)}>
                {t("devices.added", { date: shared ? full(facts.added) : relative(facts.added) })}
              </span>
            ),
            facts.seen && <span key="seen">{t("devices.seen", { ago: relative(facts.seen) })}</span>,
          ].filter(Boolean);
          return (
            <li key={d.id} className={`device-row${pending ? " pending" : ""}`}>
              <DeviceIcon platform={d.platform} pending={pending} />
              <div className="device-text">
                <span className="account-row-label">
                  <strong>{d.name}</strong>
                  {d.current && <span className="pill-badge success">{t("devices.this")}</span>}
                  {pending && <span className="pill-badge warning">{t("devices.pending")}</span>}
                </span>
                {line.length > 0 && (
                  <small className="muted">{line.flatMap((part, i) => (i === 0 ? [part] : [" · ", part]))}</small>
                )}
                {pending && <span>{t("banner.device.body", { code: d.code })}</span>}
              </div>
              {pending ? (
                <>
                  <Button onClick={() => void answer({ id: d.id, name: d.name, platform: d.platform, code: d.code, at: d.created_at }, false, true)}>
                    {t("banner.device.deny")}
                  </Button>
                  <Button variant="primary" onClick={() => void answer({ id: d.id, name: d.name, platform: d.platform, code: d.code, at: d.created_at }, true, true)}>
                    {t("banner.device.allow")}
                  </Button>
                </>
              ) : (
                !d.current && (
                  <button className="button button-secondary" aria-label={t("devices.remove.label", { device: d.name })} onClick={() => setRemoving(d)}>
                    {t("devices.remove")}
                  </button>
                )
              )}
            </li>
          );
        })}
      </ul>
    );
  return (
    <div className="devices-page">
      <h1>{t("account.devices")}</h1>
      <p className="muted">{t("devices.subtitle")}</p>
      {/* The line above is not yet true of a device still waiting. */}
      {devices?.some((d) => d.status === "pending") && <p className="muted devices-pending-note">{t("devices.subtitle.pending")}</p>}
      <section className="section">{body}</section>
      {removing && <RemoveDialog device={removing} close={() => setRemoving(null)} confirm={() => void remove(removing)} />}
    </div>
  );
}

// The account page's devices line: how many, how many wait, or that this device waits itself.
export function useDevicesCard(account: AccountOps): { hint?: string } {
  const { t } = useApp();
  const { state, devices, pending } = useDevices(account);
  const parts: string[] = [];
  if (state.book !== null && state.book !== "unlocked") parts.push(t("devices.locked"));
  else if (devices) parts.push(t("accountView.devices.count", { count: devices.length }));
  if (pending.length > 0) parts.push(t("accountView.devices.pending", { count: pending.length }));
  return parts.length ? { hint: parts.join(" · ") } : {};
}
