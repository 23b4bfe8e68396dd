// The address book's key screens: the panel of a book this computer cannot open yet, the dialog that
// opens it with the recovery key, the recovery key shown once to be saved, and the account page's row
// that makes a new one. The book's state is read once for the window and shared.
import { createContext, useContext, useEffect, useMemo, useState, useSyncExternalStore, type FormEvent, type ReactNode } from "react";
import { Button, Dialog } from "../app/components";
import { useApp } from "../app/context";
import { useToast } from "../app/Toasts";
import { openLink, siteLink } from "../shell/links";
import type { AccountOps } from "./adaptor";
import { BookQuery, type BookView } from "./book";
import { useStorageHealth } from "./storage";

const Ctx = createContext<{ query: BookQuery; account: AccountOps; refreshAll(): void } | null>(null);

export function BookProvider({ account, refreshAll, children }: { account: AccountOps; refreshAll(): void; children: ReactNode }) {
  const query = useMemo(() => new BookQuery(account.book), [account]);
  // Read again after the password storage opened again: someone may be signed in now.
  const { epoch } = useStorageHealth();
  useEffect(() => void query.fetch(), [query, epoch]);
  const value = useMemo(() => ({ query, account, refreshAll }), [query, account, refreshAll]);
  return <Ctx.Provider value={value}>{children}</Ctx.Provider>;
}

function useBook() {
  const c = useContext(Ctx);
  if (!c) throw new Error("outside the book provider");
  const view: BookView = useSyncExternalStore(c.query.subscribe, c.query.get);
  return { ...c, view };
}

// The error texts of the recovery dialog: three codes have their own, everything else reads as no
// connection.
export function recoverErrorKey(code: string | null): string | null {
  if (code === null) return null;
  return ["invalid-code", "rate-limited", "damaged"].includes(code) ? `book.error.${code}` : "book.error.network";
}

// How often a locked book is asked about again.
const LOCKED_RECHECK_MS = 5000;

// In place of the computers while this computer waits for its key: the panel with this device's code.
export function LockedBook({ children }: { children: ReactNode }) {
  const { view, query, account, refreshAll } = useBook();
  const [recovering, setRecovering] = useState(false);
  const locked = view.book?.state === "locked";
  // The approval comes from another device, and this one hears of it by asking: while the panel is
  // up the book is opened again now and then, and once it opens everything is read afresh.
  useEffect(() => {
    if (!locked) return;
    const timer = setInterval(() => {
      account.book.forget();
      void query.fetch().then(() => {
        if (query.get().book?.state === "unlocked") refreshAll();
      });
    }, LOCKED_RECHECK_MS);
    return () => clearInterval(timer);
  }, [locked, query, account, refreshAll]);
  if (!locked || view.book?.state !== "locked") return <>{children}</>;
  return (
    <>
      <LockedPanel code={view.book.code} recover={() => setRecovering(true)} />
      {recovering && <RecoveryDialog close={() => setRecovering(false)} />}
    </>
  );
}

function LockedPanel({ code, recover }: { code: string; recover(): void }) {
  const { t } = useApp();
  return (
    <section className="locked-book" aria-labelledby="locked-book-title">
      <svg className="locked-book-icon" aria-hidden width="32" height="32" viewBox="0 0 24 24" fill="none" stroke="currentColor" strokeWidth="1.8" strokeLinejoin="round">
        <rect x="5" y="10.5" width="14" height="10" rx="2" />
        <path d="M8 10.5V7.5a4 4 0 0 1 8 0v3" />
        <path d="M12 14.5v2.5" />
      </svg>
      <h2 id="locked-book-title">{t("mine.locked.title")}</h2>
      <p className="muted">{t("mine.locked.body")}</p>
      <div className="locked-book-code">
        <small className="muted">{t("mine.locked.code")}</small>
        <code data-device-code>{code}</code>
      </div>
      <div className="locked-book-actions">
        <Button variant="primary" onClick={recover}>{t("mine.locked.recovery")}</Button>
        <Button variant="ghost" onClick={() => void openLink(siteLink("/help/new-device")).catch(() => {})}>
          {t("mine.locked.otherDevice")}
        </Button>
      </div>
    </section>
  );
}

function RecoveryDialog({ close }: { close(): void }) {
  const { t } = useApp();
  const { query, account, refreshAll } = useBook();
  const [key, setKey] = useState("");
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const submit = async (e: FormEvent) => {
    e.preventDefault();
    if (busy || key.trim() === "") return;
    setBusy(true);
    setError(null);
    let code: string | null;
    try {
      // Sent as typed: the back end skips blanks, dashes and case itself.
      const r = await account.book.recover(key);
      code = r.ok ? null : String(r.error ?? "network");
    } catch {
      code = "network";
    }
    setBusy(false);
    if (code !== null) return setError(code);
    setKey("");
    close();
    refreshAll();
    void query.fetch();
  };
  const errorKey = recoverErrorKey(error);
  return (
    <Dialog className="account-dialog book-dialog" labelledBy="recover-title" describedBy="recover-body" close={close}>
      <form onSubmit={(e) => void submit(e)}>
        <h2 id="recover-title">{t("book.recover.title")}</h2>
        <p id="recover-body" className="muted">{t("book.recover.body")}</p>
        <label className="field">
          <span>{t("book.recover.label")}</span>
          <input
            className="mono"
            name="recovery-key"
            value={key}
            autoFocus
            autoComplete="off"
            autoCapitalize="characters"
            spellCheck={false}
            placeholder="XXXX-XXXX-XXXX-XXXX-XXXX-XXXX-XX"
            onChange={(e) => setKey(e.target.value)}
          />
        </label>
        {errorKey && <p className="error-line" role="alert">{t(errorKey)}</p>}
        <footer>
          <Button variant="ghost" onClick={close}>{t("common.cancel")}</Button>
          <button type="submit" className="button button-primary" disabled={busy || key.trim() === ""}>
            {t("book.recover.submit")}
          </button>
        </footer>
      </form>
    </Dialog>
  );
}

// The new recovery key, shown once. It cannot be dismissed: only "Done" after the tick closes it.
export function RecoveryKeyDialog() {
  const { t } = useApp();
  const toast = useToast();
  const { query, view } = useBook();
  const [ticked, setTicked] = useState(false);
  const [busy, setBusy] = useState(false);
  const [failed, setFailed] = useState(false);
  const key = view.recoveryKey;
  useEffect(() => {
    setTicked(false);
    setFailed(false);
  }, [key]);
  if (key === null && !view.recoveryFailed) return null;
  const done = async () => {
    if (!key || !ticked || busy) return;
    setBusy(true);
    setFailed(false);
    try {
      await query.saved(key);
    } catch {
      setFailed(true);
    }
    setBusy(false);
  };
  return (
    <Dialog className="account-dialog book-dialog recovery-key" labelledBy="recovery-key-title" describedBy="recovery-key-body" close={() => {}}>
      <div className="step">
        <h2 id="recovery-key-title">{t("book.save.title")}</h2>
        {key === null ? (
          <>
            <p id="recovery-key-body" role="alert">{t("book.error.network")}</p>
            <footer>
              <Button variant="primary" onClick={() => void query.fetchRecoveryKey()}>{t("common.retry")}</Button>
            </footer>
          </>
        ) : (
          <>
            <p id="recovery-key-body" className="muted">{t("book.save.body")}</p>
            <code className="recovery-key-text" data-recovery-key>{key}</code>
            <Button
              onClick={() =>
                void navigator.clipboard.writeText(key).then(
                  () => toast({ title: t("book.save.copied") }),
                  () => {},
                )
              }
            >
              {t("book.save.copy")}
            </Button>
            <label className="check-row">
              <input type="checkbox" checked={ticked} onChange={(e) => setTicked(e.target.checked)} />
              <span>{t("book.save.check")}</span>
            </label>
            {failed && <p className="error-line" role="alert">{t("book.error.network")}</p>}
            <footer>
              <Button variant="primary" disabled={!ticked || busy} onClick={() => void done()}>{t("common.done")}</Button>
            </footer>
          </>
        )}
      </div>
    </Dialog>
  );
}

// The account page's recovery-key row: whether a key exists, and a new one while the book is open.
export function RecoveryRow({ row }: { row(label: string, hint: string, badge: ReactNode, action: ReactNode): ReactNode }) {
  const { t } = useApp();
  const toast = useToast();
  const { query, view, account } = useBook();
  const [confirm, setConfirm] = useState(false);
  const [busy, setBusy] = useState(false);
  const book = view.book;
  const recovery = book && book.state !== "absent" ? book.recovery : null;
  const badge =
    recovery === null ? null : (
      <span className={`pill-badge${recovery ? " success" : ""}`}>{t(recovery ? "accountView.recovery.saved" : "accountView.recovery.missing")}</span>
    );
  const create = async () => {
    setConfirm(false);
    setBusy(true);
    let ok = false;
    try {
      ok = (await account.book.newRecovery()).ok;
    } catch {
      ok = false;
    }
    if (!ok) toast({ title: t("accountView.recovery.failed") });
    setBusy(false);
    // Settled either way: the state is read again, which brings the new key to be saved.
    await query.fetch();
  };
  const action =
    book?.state === "unlocked" ? (
      <Button disabled={busy} onClick={() => setConfirm(true)}>{t("accountView.recovery.new")}</Button>
    ) : null;
  return (
    <>
      {row(t("accountView.recovery"), t("accountView.recovery.hint"), badge, action)}
      {confirm && (
        <Dialog className="account-dialog" labelledBy="new-recovery-title" describedBy="new-recovery-body" close={() => setConfirm(false)}>
          <div className="step">
            <h2 id="new-recovery-title">{t("accountView.recovery.confirm")}</h2>
            <p id="new-recovery-body" className="muted">{t("accountView.recovery.confirm.body")}</p>
            <footer>
              <Button variant="ghost" onClick={() => setConfirm(false)}>{t("common.cancel")}</Button>
              <Button variant="primary" onClick={() => void create()}>{t("accountView.recovery.confirm.ok")}</Button>
            </footer>
          </div>
        </Dialog>
      )}
    </>
  );
}
