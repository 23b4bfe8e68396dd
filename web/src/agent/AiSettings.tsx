// The AI-agents section of the settings page, its client set-up, approved programs, access
// switches, folders and activity log, and the AI-access item of a computer's menu.
import { useCallback, useEffect, useRef, useState, useSyncExternalStore } from "react";
import type { Computer } from "../app/adapters";
import { Banner, Button, Dialog, Section, SwitchRow } from "../app/components";
import { useApp } from "../app/context";
import { useToast } from "../app/Toasts";
import { inShell, invoke } from "../shell/bridge";
import { groupDigits } from "../shell/palette";
import { ai, type AiStatus, type Change, type JournalLine, type SetupItem, type SetupKind } from "./api";
import { clientDisplayName, clientSetupKind, SETUP_LABELS } from "./brands";
import { ClientMark } from "./Mark";
import { aiStatus, applyStatus, Cached, useAiStatus } from "./status";

const setupList = new Cached<SetupItem[]>(() => ai.clients());
const snippet = new Cached<string>(() => ai.snippet());

function useCached<T>(c: Cached<T>): T | undefined {
  const v = useSyncExternalStore(c.subscribe, c.get);
  useEffect(() => void c.load(), [c]);
  return v;
}

export const JOURNAL_LIMIT = 200;
export const JOURNAL_POLL_MS = 5000;

// "2026-12-15 09.41.07" as a Date, or none when `t` has another form.
export function journalTime(t: string): Date | null {
  const m = /^(\d{4})-(\d{2})-(\d{2}) (\d{2})\.(\d{2})\.(\d{2})$/.exec(t);
  if (!m) return null;
  const [y, mo, d, h, mi, s] = m.slice(1).map(Number) as [number, number, number, number, number, number];
  const date = new Date(y, mo - 1, d, h, mi, s);
  return date.getMonth() === mo - 1 && date.getDate() === d && h < 24 && mi < 60 && s < 60 ? date : null;
}

// The desktop app's folder chooser: the chosen folder, or null when the person cancels. None in a
// plain browser, which has no way to name a folder on this computer.
const folderPicker = (title: string): (() => Promise<string | null>) | undefined =>
  inShell() ? () => invoke<string | null>("plugin:dialog|open", { directory: true, title }) : undefined;

export function AiSettingsSection({ computers, own }: { computers: Computer[]; own?(c: Computer): boolean }) {
  const { t } = useApp();
  const status = useAiStatus();
  const [warn, setWarn] = useState(false);
  // The banner that says no computer is open to agents keeps its place once it was shown: the first
  // switch turned on below would take it away and move the list up under the pointer, and the next
  // click would land on another computer's switch.
  const noAccess = !!status?.enabled && computers.length > 0 && !computers.some((c) => status.allowed.includes(c.id));
  const banner = useRef(false);
  if (noAccess) banner.current = true;
  return (
    <Section id="settings-ai" title={t("ai.settings")}>
      {!status ? (
        <p className="muted">{t("common.loading")}</p>
      ) : !status.supported ? (
        <p className="muted">{t("ai.settings.later")}</p>
      ) : (
        <>
          <p className="muted">{t("ai.settings.body")}</p>
          <SwitchRow
            label={t("ai.settings.enable")}
            checked={status.enabled}
            onChange={(on) => (on ? setWarn(true) : void applyStatus(ai.setEnabled(false)))}
          />
          {status.enabled && banner.current && (
            <div className={noAccess ? "ai-no-access" : "ai-no-access gone"} aria-hidden={!noAccess || undefined}>
              <Banner tone="info" title={t("ai.settings.noAccess")} description={t("ai.settings.noAccess.body")} />
            </div>
          )}
          {status.enabled && <EnabledParts status={status} computers={computers} own={own} />}
          {warn && <WarnDialog close={() => setWarn(false)} />}
        </>
      )}
    </Section>
  );
}

function WarnDialog({ close }: { close(): void }) {
  const { t } = useApp();
  return (
    <Dialog className="ai-warn" labelledBy="ai-warn-title" describedBy="ai-warn-body" close={close}>
      <h2 id="ai-warn-title">{t("ai.settings.warn.title")}</h2>
      <p id="ai-warn-body">{t("ai.settings.warn.body")}</p>
      <div className="dialog-actions">
        <Button onClick={close}>{t("common.cancel")}</Button>
        <Button
          variant="primary"
          onClick={() => {
            close();
            void applyStatus(ai.setEnabled(true));
          }}
        >
          {t("ai.settings.warn.ok")}
        </Button>
      </div>
    </Dialog>
  );
}

function EnabledParts({ status, computers, own }: { status: AiStatus; computers: Computer[]; own?(c: Computer): boolean }) {
  const { t } = useApp();
  const toast = useToast();
  // Each switch says the grant it makes, naming the computer by what tells it apart from others of
  // its name: whether it is this one, and its address.
  const setAccess = (c: Computer, on: boolean) =>
    void ai.setAccess(c.id, on).then(
      (s) => {
        aiStatus.set(s);
        if (s.allowed.includes(c.id) === on)
          toast({ title: t(on ? "ai.settings.computers.on" : "ai.settings.computers.off", { name: c.name, address: groupDigits(c.address).replace(/ /g, "\u00a0") }) });
      },
      () => {},
    );
  const pick = folderPicker(t("ai.settings.folders.add").replace(/…$/, ""));
  const setRoots = (roots: string[]) => void applyStatus(ai.setFolders(roots, null));
  return (
    <>
      <h3>{t("ai.settings.connect")}</h3>
      <AiClientSetup status={status} />
      <h3>{t("ai.settings.clients")}</h3>
      {status.clients.length === 0 ? (
        <p className="muted">{t("ai.settings.clients.empty")}</p>
      ) : (
        <ul className="ai-list">
          {status.clients.map((c) => (
            <li key={`${c.name}\n${c.path}`} className="row">
              <ClientMark name={c.name} />
              <span className="ai-client">
                <span>{clientDisplayName(c.name)}</span>
                <code className="ai-path small">{c.path}</code>
              </span>
              <Button variant="ghost" onClick={() => void applyStatus(ai.revokeClient(c.name, c.path))}>
                {t("ai.settings.clients.revoke")}
              </Button>
            </li>
          ))}
        </ul>
      )}
      <h3>{t("ai.settings.computers")}</h3>
      <p className="muted">{t("ai.settings.computers.body")}</p>
      {computers.map((c) => {
        const self = own?.(c) ?? false;
        const apart = computerApart(c, self, t);
        return (
          <label key={c.id} className="switch-row ai-computer">
            <span className="switch-text">
              <span>{c.name}</span>
              {apart && <small>{apart}</small>}
            </span>
            <input
              type="checkbox"
              role="switch"
              aria-label={t("ai.settings.computers.item", { name: apart ? `${c.name} (${apart})` : c.name })}
              checked={status.allowed.includes(c.id)}
              onChange={(e) => setAccess(c, e.target.checked)}
            />
          </label>
        );
      })}
      <h3>{t("ai.settings.folders")}</h3>
      <p className="muted">{t("ai.settings.folders.body", { dir: status.download_dir })}</p>
      <ul className="ai-list">
        {status.upload_roots.map((p) => (
          <li key={p} className="row">
            <code className="ai-path">{p}</code>
            <button
              className="icon-button"
              aria-label={t("ai.settings.folders.remove", { path: p })}
              title={t("ai.settings.folders.remove", { path: p })}
              onClick={() => setRoots(status.upload_roots.filter((x) => x !== p))}
            >
              ✕
            </button>
          </li>
        ))}
      </ul>
      {pick && (
        <Button
          onClick={() =>
            void pick().then((dir) => {
              if (dir && !status.upload_roots.includes(dir)) setRoots([...status.upload_roots, dir]);
            }, () => {})
          }
        >
          {t("ai.settings.folders.add")}
        </Button>
      )}
      <AgentActivityLog status={status} />
    </>
  );
}

// What tells a computer of the list apart from another of its name: this computer marked, its address.
function computerApart(c: Computer, self: boolean, t: (key: string) => string): string {
  return [self ? t("computers.thisComputer") : "", groupDigits(c.address)].filter(Boolean).join(" · ");
}

export function AiClientSetup({ status }: { status: AiStatus }) {
  const { t } = useApp();
  const toast = useToast();
  const items = useCached(setupList);
  const text = useCached(snippet);
  const [preview, setPreview] = useState<SetupKind | null>(null);
  const reload = () => setupList.invalidate();
  return (
    <div className="ai-setup">
      {items?.map((item) => {
        const approved = status.clients.filter((c) => clientSetupKind(c.name) === item.client);
        const label = SETUP_LABELS[item.client];
        return (
          <div key={item.client} className="row ai-setup-row" data-client={item.client}>
            <ClientMark name={item.client} size={20} />
            <span className="ai-client">
              <span>{label}</span>
              <small className="muted">
                {t(item.found ? "ai.settings.connect.found" : "ai.settings.connect.notFound")}
                {approved.length > 0 && ` · ${t("ai.settings.connect.allowed")}`}
              </small>
            </span>
            {item.connected ? (
              <Button onClick={() => void ai.uninstall(item.client).then(reload, () => {})}>{t("ai.settings.connect.undo")}</Button>
            ) : approved.length > 0 ? (
              <Button
                onClick={async () => {
                  for (const c of approved) await ai.revokeClient(c.name, c.path).catch(() => {});
                  aiStatus.invalidate();
                }}
              >
                {t("ai.settings.clients.revoke")}
              </Button>
            ) : (
              <Button disabled={!item.found} onClick={() => setPreview(item.client)}>
                {t("ai.settings.connect.do")}
              </Button>
            )}
          </div>
        );
      })}
      {text !== undefined && (
        <div className="ai-snippet">
          <div className="row">
            <span>{t("ai.settings.connect.other")}</span>
            <Button
              variant="ghost"
              onClick={() =>
                void navigator.clipboard.writeText(text).then(
                  () => toast({ title: t("common.copied") }),
                  () => {},
                )
              }
            >
              {t("ai.settings.connect.copy")}
            </Button>
          </div>
          <pre className="ai-code">{text}</pre>
        </div>
      )}
      {preview && (
        <PreviewDialog
          kind={preview}
          close={() => setPreview(null)}
          done={() => {
            setPreview(null);
            reload();
          }}
        />
      )}
    </div>
  );
}

function PreviewDialog({ kind, close, done }: { kind: SetupKind; close(): void; done(): void }) {
  const { t } = useApp();
  const [changes, setChanges] = useState<Change[] | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const shown = useRef(kind);
  shown.current = kind;
  useEffect(() => {
    setChanges(null);
    setError(null);
    ai.installPreview(kind).then(
      (c) => shown.current === kind && setChanges(c),
      (e: unknown) => shown.current === kind && setError(String(e)),
    );
  }, [kind]);
  const apply = useCallback(() => {
    setBusy(true);
    ai.install(kind).then(done, (e: unknown) => {
      setBusy(false);
      setError(String(e));
    });
  }, [kind, done]);
  return (
    <Dialog className="ai-preview" labelledBy="ai-preview-title" describedBy="ai-preview-what" close={close}>
      <h2 id="ai-preview-title">{t("ai.settings.connect.preview")}</h2>
      <p id="ai-preview-what" className="muted">
        {SETUP_LABELS[kind]}
      </p>
      {!changes && !error && <p className="muted">{t("common.loading")}</p>}
      {changes?.map((c, i) =>
        c.kind === "file" ? (
          <div key={i} className="ai-change">
            <code className="ai-path">{c.path}</code>
            <pre className="ai-code">{c.after}</pre>
          </div>
        ) : c.kind === "command" ? (
          <div key={i} className="ai-change">
            <span>{t("ai.settings.connect.command")}</span> <code className="ai-path">{[c.program, ...c.args].join(" ")}</code>
          </div>
        ) : (
          <div key={i} className="ai-change">
            {t("ai.settings.connect.skill", { to: (c as { to: string }).to })}
          </div>
        ),
      )}
      {error && (
        <div className="ai-error" role="alert">
          <strong>{t("ai.settings.connect.failed")}</strong>
          <Button variant="ghost" onClick={() => void navigator.clipboard.writeText(error).catch(() => {})}>
            {t("ai.settings.connect.copy")}
          </Button>
          <pre className="ai-code">{error}</pre>
        </div>
      )}
      <div className="dialog-actions">
        <Button onClick={close}>{t("common.cancel")}</Button>
        <Button variant="primary" disabled={!changes || busy} onClick={apply}>
          {t("ai.settings.connect.apply")}
        </Button>
      </div>
    </Dialog>
  );
}

export function AgentActivityLog({ status }: { status: AiStatus }) {
  const { t, locale } = useApp();
  const [lines, setLines] = useState<JournalLine[] | null>(null);
  useEffect(() => {
    let live = true;
    const read = () =>
      ai.journal(JOURNAL_LIMIT).then(
        (l) => live && setLines(l),
        () => {},
      );
    void read();
    const timer = setInterval(read, JOURNAL_POLL_MS);
    return () => {
      live = false;
      clearInterval(timer);
    };
  }, []);
  const short = new Intl.DateTimeFormat(locale, { hour: "2-digit", minute: "2-digit", second: "2-digit" });
  const long = new Intl.DateTimeFormat(locale, { dateStyle: "full", timeStyle: "medium" });
  return (
    <div className="ai-log">
      <h3>{t("ai.settings.journal")}</h3>
      <SwitchRow label={t("ai.settings.journal.full")} checked={status.full_log} onChange={(on) => void applyStatus(ai.setFullLog(on))} />
      {lines === null ? (
        <p className="muted">{t("common.loading")}</p>
      ) : lines.length === 0 ? (
        <p className="muted">{t("ai.settings.journal.empty")}</p>
      ) : (
        <ol className="ai-log-list">
          {[...lines].reverse().map((l, i) => {
            const when = journalTime(l.t);
            return (
              <li key={i} className="ai-log-row">
                {when ? <time title={long.format(when)}>{short.format(when)}</time> : <time>{l.t}</time>}
                <span>
                  {l.computer} · <code>{l.action}</code>
                  {l.summary ? ` ${l.summary}` : ""}
                </span>
                <code className={l.result === "ok" ? "muted" : "warning"}>{l.result}</code>
              </li>
            );
          })}
        </ol>
      )}
    </div>
  );
}
