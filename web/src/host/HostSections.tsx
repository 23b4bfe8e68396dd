// The settings page's sections about this computer as a host: how people connect (requests, AI
// agents, the permanent password, the account's trusted devices, the engine log), the address with
// the viewers allowed back, and the blocked viewers. Every value is the host's own, live; nothing
// shows while the host has not answered.
import { useCallback, useEffect, useRef, useState, type ReactNode } from "react";
import { Button, Dialog, Section, Segmented, SwitchRow } from "../app/components";
import { useApp } from "../app/context";
import { useToast } from "../app/Toasts";
import { onEngineListRefresh } from "../incoming/lists";
import { groupDigits } from "../shell/palette";
import { errorKey, grantPerms, incomingModeKey, unattendedState, viewerLabel, type AddressMode, type BlockedViewer, type GrantClient, type GrantListing, type ReturningViewer } from "./model";
import { useHostStore } from "./shared";
import { UnattendedDialog } from "./UnattendedDialog";
import { Link } from "../account/steps";
import { useNoAccount } from "../account/without_account";
import { useUnlockPassword } from "./unlock";

// Making a date formatter costs far more than using one: one per locale serves every row.
const dateFormats = new Map<string, Intl.DateTimeFormat>();
function useDate() {
  const { locale } = useApp();
  return (at: string) => {
    const d = new Date(at);
    if (Number.isNaN(d.getTime())) return "";
    let f = dateFormats.get(locale);
    if (!f) dateFormats.set(locale, (f = new Intl.DateTimeFormat(locale, { dateStyle: "medium" })));
    return f.format(d);
  };
}

// Runs one change at a time; its failure is shown in place until the next change.
function useChange() {
  const [busy, setBusy] = useState(false);
  const [problem, setProblem] = useState<string | null>(null);
  const run = useCallback(async (f: () => Promise<unknown>) => {
    setBusy(true);
    setProblem(null);
    try {
      await f();
      return true;
    } catch (e) {
      setProblem(errorKey(e));
      return false;
    } finally {
      setBusy(false);
    }
  }, []);
  return { busy, problem, run };
}

function Problem({ problem }: { problem: string | null }) {
  const { t } = useApp();
  return problem ? (
    <p className="field-warning host-error" role="alert">
      {t(problem)}
    </p>
  ) : null;
}

function Confirm(props: { id: string; title: string; body?: string; ok: string; close(): void; confirm(): void }) {
  const { t } = useApp();
  const cancel = useRef<HTMLButtonElement>(null);
  useEffect(() => cancel.current?.focus(), []);
  return (
    <Dialog className="host-confirm" labelledBy={`${props.id}-title`} describedBy={props.body ? `${props.id}-body` : undefined} close={props.close}>
      <div className="dialog-body">
        <h2 id={`${props.id}-title`}>{props.title}</h2>
        {props.body && <p id={`${props.id}-body`}>{props.body}</p>}
        <div className="dialog-actions">
          <button ref={cancel} className="button button-secondary" onClick={props.close}>{t("common.cancel")}</button>
          <Button variant="danger" onClick={props.confirm}>{props.ok}</Button>
        </div>
      </div>
    </Dialog>
  );
}

// A list read from the host, again whenever `refresh` subscribers say so; null until it answered.
function useHostList<T>(read: () => Promise<T[]>, enabled: boolean, subscribe: (again: () => void) => (() => void)[]) {
  const [list, setList] = useState<T[] | null>(null);
  const [failed, setFailed] = useState(false);
  const load = useCallback(() => {
    read().then(
      (l) => {
        setList(l);
        setFailed(false);
      },
      () => setFailed(true),
    );
  }, [read]);
  useEffect(() => {
    if (!enabled) return;
    load();
    const offs = subscribe(load);
    return () => offs.forEach((f) => f());
  }, [enabled, load]);
  return { list, failed, load };
}

function ViewerRow({ v, since, action, children, slot }: { v: ReturningViewer; since: string; action: ReactNode; children?: ReactNode; slot?: Slot }) {
  return (
    <li
      className={`host-viewer${slot ? " host-slot" : ""}`}
      data-id={v.id}
      style={slot ? { top: slot.top, height: ROW } : undefined}
      aria-setsize={slot?.size}
      aria-posinset={slot?.pos}
    >
      <span className="switch-text">
        <span>{viewerLabel(v)}</span>
        <small>{[v.name && v.device && v.device !== v.name ? v.device : "", since].filter(Boolean).join(" · ")}</small>
      </span>
      {children}
      {action}
    </li>
  );
}

// A long list (up to 1,024 blocked viewers) in a box of its own that builds only the rows in view:
// rows are ROW pixels high, the box shows at most VISIBLE of them and scrolls the rest.
const ROW = 52;
const VISIBLE = 8;
const OVERSCAN = 4;
interface Slot {
  top: number;
  pos: number;
  size: number;
}
function ViewerList<T extends { id: string }>({ items, className, label, row }: { items: T[]; className: string; label: string; row(v: T, slot: Slot): ReactNode }) {
  const [top, setTop] = useState(0);
  const first = Math.max(0, Math.floor(top / ROW) - OVERSCAN);
  const last = Math.min(items.length, Math.ceil(top / ROW) + VISIBLE + OVERSCAN);
  const scrolls = items.length > VISIBLE;
  return (
    <div
      className={`host-scroll${scrolls ? " scrolls" : ""}`}
      style={{ height: Math.min(items.length, VISIBLE) * ROW }}
      tabIndex={scrolls ? 0 : undefined}
      aria-label={scrolls ? label : undefined}
      role={scrolls ? "region" : undefined}
      onScroll={(e) => setTop(e.currentTarget.scrollTop)}
    >
      <ul className={`host-list ${className}`} data-count={items.length} style={{ height: items.length * ROW }}>
        {items.slice(first, last).map((v, i) => row(v, { top: (first + i) * ROW, pos: first + i + 1, size: items.length }))}
      </ul>
    </div>
  );
}

export function AccessSection() {
  const { t } = useApp();
  const host = useHostStore();
  const s = host.settings;
  const change = useChange();
  const [dialog, setDialog] = useState(false);
  const { unlocking, unlock: unlockPassword } = useUnlockPassword();
  // An unlock whose prompt was closed, or that failed, is said on the row until the next press.
  const [stillLocked, setStillLocked] = useState(false);
  const unattended = s ? unattendedState(s) : null;
  const unlock = () => {
    setStillLocked(false);
    void unlockPassword().then(setStillLocked);
  };
  return (
    <Section id="settings-access" title={t("settings.access")}>
      <p className="muted">{t("settings.access.body")}</p>
      {!s ? (
        host.state !== "loading" && <p className="muted host-stopped">{t("unattended.error.notStarted")}</p>
      ) : (
        <>
          <div className="row">
            <span>{t("settings.mode")}</span>
            <span className="muted host-mode">{t(incomingModeKey(s.unattended, s.accept))}</span>
          </div>
          <div className="row host-unattended" data-state={unattended ?? undefined}>
            <span className="switch-text">
              <span>{t("unattended.title")}</span>
              <small>
                {t(
                  unattended === "on" ? "unattended.on" : unattended === "locked" ? "unattended.locked" : s.accept ? "unattended.off" : "unattended.offNoRequests",
                )}
              </small>
              {unattended === "locked" && stillLocked && (
                <small className="host-still-locked" role="status">
                  {t("unattended.stillLocked")}
                </small>
              )}
            </span>
            <span className="row-buttons">
              {unattended === "locked" && (
                <Button variant="primary" disabled={unlocking} onClick={unlock}>
                  {t("unattended.unlock")}
                </Button>
              )}
              <Button onClick={() => setDialog(true)}>{t(unattended === "off" ? "unattended.setUp" : "unattended.change")}</Button>
            </span>
          </div>
          <SwitchRow
            label={t("settings.requests")}
            description={t("settings.requests.body")}
            checked={s.accept}
            disabled={change.busy}
            onChange={(v) => void change.run(() => host.setAccept(v))}
          />
          <SwitchRow
            label={t("settings.agents")}
            description={t("settings.agents.body")}
            checked={s.agents}
            disabled={change.busy}
            onChange={(v) => void change.run(() => host.setAgents(v))}
          />
          <Problem problem={change.problem} />
          <TrustedDevices />
        </>
      )}
      <div className="row">
        <span className="grow" />
        <Button variant="ghost" onClick={() => void host.revealLog().catch(() => console.warn("Quilmar: the engine log could not be shown"))}>
          {t("settings.log")}
        </Button>
      </div>
      {dialog && <UnattendedDialog close={() => setDialog(false)} />}
    </Section>
  );
}

function TrustedDevices() {
  const { t } = useApp();
  const host = useHostStore();
  const date = useDate();
  const [listing, setListing] = useState<GrantListing | null>(null);
  // Nobody signed in: there is no book to choose devices from, and the way to the sign-in instead.
  const noAccount = useNoAccount();
  const change = useChange();
  // Read again with every status of the host: a session coming up or ending changes who is listed
  // (the connected device is, until it leaves unremembered). Only the latest read is shown.
  const reads = useRef(0);
  const read = useCallback(() => {
    const n = ++reads.current;
    const show = (l: GrantListing) => n === reads.current && setListing(l);
    return host.grants().then(show, () => show({ available: false, clients: [] }));
  }, [host]);
  useEffect(() => void read(), [read, host.settings]);
  const apply = (c: GrantClient, enabled: boolean, control: boolean, files: boolean) =>
    void change.run(async () => {
      try {
        const changed = await host.setGrant(c, enabled, grantPerms(control, files));
        reads.current++;
        setListing(changed);
      } catch (e) {
        // A listing that changed meanwhile is read again, so that the next try has its revision.
        void read();
        throw e;
      }
    });
  return (
    <div className="host-trusted">
      <h3>{t("settings.trusted")}</h3>
      <p className="muted">{t("settings.trusted.body")}</p>
      {noAccount ? (
        // Neither the way nor that there is none until the program has said which.
        noAccount.signIn !== undefined && <p className="muted">
          {noAccount.signIn ? (
            <>
              {t("thisComputer.noAccount.trusted")} <Link onClick={noAccount.signIn}>{t("auth.signIn.submit")}</Link>
            </>
          ) : (
            t("thisComputer.noService.trusted")
          )}
        </p>
      ) : (
        listing && !listing.available && <p className="muted">{t("settings.trusted.unavailable")}</p>
      )}
      {listing?.available && listing.clients.length === 0 && <p className="muted">{t("settings.trusted.empty")}</p>}
      {listing?.available && listing.clients.length > 0 && (
        <ul className="host-list">
          {listing.clients.map((c) => {
            const control = c.perms.includes("input");
            const files = c.perms.includes("files");
            return (
              <ViewerRow key={c.id} v={c} since={date(c.since)} action={null}>
                {/* The grant itself first, its permissions beside it while it is on. */}
                <label className="host-perm host-grant">
                  <input
                    type="checkbox"
                    role="switch"
                    aria-label={t("settings.trusted.allow", { name: viewerLabel(c) })}
                    title={t("settings.trusted.allow", { name: viewerLabel(c) })}
                    checked={c.enabled}
                    disabled={change.busy}
                    onChange={(e) => apply(c, e.target.checked, control, files)}
                  />
                  {t("thisComputer.trust")}
                </label>
                {c.enabled && (
                  <>
                    <label className="host-perm">
                      <input type="checkbox" checked={control} disabled={change.busy} onChange={(e) => apply(c, true, e.target.checked, files)} />
                      {t("access.control")}
                    </label>
                    <label className="host-perm">
                      <input type="checkbox" checked={files} disabled={change.busy} onChange={(e) => apply(c, true, control, e.target.checked)} />
                      {t("access.files")}
                    </label>
                  </>
                )}
              </ViewerRow>
            );
          })}
        </ul>
      )}
      <Problem problem={change.problem} />
    </div>
  );
}

export function AddressSection({ address }: { address: string | null }) {
  const { t } = useApp();
  const toast = useToast();
  const host = useHostStore();
  const date = useDate();
  const s = host.settings;
  const change = useChange();
  const ready = host.state === "ready";
  const read = useCallback(() => host.returning(), [host]);
  const returning = useHostList<ReturningViewer>(read, ready, (again) => [onEngineListRefresh("returning", again)]);
  const [revoking, setRevoking] = useState<ReturningViewer | null>(null);
  const shown = s?.address ?? address;
  const copy = () => {
    if (!shown) return;
    navigator.clipboard.writeText(shown).then(() => toast({ title: t("thisComputer.addressCopied", { address: groupDigits(shown) }) }), () => {});
  };
  const revoke = async (v: ReturningViewer) => {
    setRevoking(null);
    if (await change.run(() => host.revoke(v.id))) toast({ title: t("access.returning.revoked", { name: viewerLabel(v) }) });
    returning.load();
  };
  return (
    <Section id="settings-address" title={t("settings.address")}>
      <p className="muted">{t("settings.address.body")}</p>
      <div className="row">
        <code className="address">{shown ? groupDigits(shown) : "—"}</code>
        <Button disabled={!shown} onClick={copy}>{t("settings.address.copy")}</Button>
      </div>
      {s && (
        <>
          <div className="row">
            <span>{t("settings.addressMode")}</span>
            <Segmented<AddressMode>
              label={t("settings.addressMode")}
              value={s.mode}
              onChange={(m) => m !== s.mode && !change.busy && void change.run(() => host.setMode(m))}
              options={[
                { value: "fixed", label: t("settings.addressMode.fixed") },
                { value: "rotating", label: t("settings.addressMode.rotating") },
              ]}
            />
          </div>
          <p className="muted">{t(s.mode === "fixed" ? "thisComputer.addressFixed.hint" : "settings.addressMode.hint")}</p>
          <h3>{t("access.returning")}</h3>
          {/* A permanent address never changes: the hint would promise what needs no promise. */}
          {s.mode === "rotating" && <p className="muted">{t("access.returning.hint")}</p>}
          {returning.failed ? (
            <p className="muted">
              {t("access.loadFailed")} <Button variant="link" onClick={returning.load}>{t("common.retry")}</Button>
            </p>
          ) : returning.list?.length === 0 ? (
            <p className="muted host-returning-empty">{t("access.returning.empty")}</p>
          ) : (
            <ViewerList
              items={returning.list ?? []}
              className="host-returning"
              label={t("access.returning")}
              row={(v, slot) => (
                <ViewerRow
                  key={v.id}
                  v={v}
                  slot={slot}
                  since={v.since && t("access.returning.since", { date: date(v.since) })}
                  action={<Button onClick={() => setRevoking(v)}>{t("access.returning.revoke")}</Button>}
                />
              )}
            />
          )}
        </>
      )}
      <Problem problem={change.problem} />
      {revoking && (
        <Confirm
          id="host-revoke"
          title={t("settings.revoke.title", { name: viewerLabel(revoking) })}
          ok={t("access.returning.revoke")}
          close={() => setRevoking(null)}
          confirm={() => void revoke(revoking)}
        />
      )}
    </Section>
  );
}

// Shown only while at least one viewer is blocked.
export function BlockedSection() {
  const { t } = useApp();
  const toast = useToast();
  const host = useHostStore();
  const date = useDate();
  const change = useChange();
  const read = useCallback(() => host.blocked(), [host]);
  const blocked = useHostList<BlockedViewer>(read, host.state === "ready", (again) => [onEngineListRefresh("blocked", again), host.onBlocked(again)]);
  const [unblocking, setUnblocking] = useState<BlockedViewer | null>(null);
  if (!blocked.list?.length) return null;
  const unblock = async (v: BlockedViewer) => {
    setUnblocking(null);
    if (await change.run(() => host.unblock(v))) toast({ title: t("access.blocked.unblocked", { name: viewerLabel(v) }) });
    blocked.load();
  };
  return (
    <Section id="settings-blocked" title={t("settings.blocked")}>
      <p className="muted">{t("settings.blocked.body")}</p>
      <ViewerList
        items={blocked.list}
        className="host-blocked"
        label={t("settings.blocked")}
        row={(v, slot) => (
          <ViewerRow
            key={v.id}
            v={v}
            slot={slot}
            since={v.since && t("access.blocked.since", { date: date(v.since) })}
            action={<Button onClick={() => setUnblocking(v)}>{t("access.blocked.unblock")}</Button>}
          >
            {v.reported && <span className="host-reported">{t("settings.blocked.reported")}</span>}
          </ViewerRow>
        )}
      />
      <Problem problem={change.problem} />
      {unblocking && (
        <Confirm
          id="host-unblock"
          title={t("settings.unblock.title", { name: viewerLabel(unblocking) })}
          body={t("settings.unblock.body")}
          ok={t("access.blocked.unblock")}
          close={() => setUnblocking(null)}
          confirm={() => void unblock(unblocking)}
        />
      )}
    </Section>
  );
}
