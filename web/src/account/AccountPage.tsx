// The account page and its dialogs: the authenticator (on and off), the password change, the
// deletion and the sign-out. The main window loads it when it is first shown; what the window itself
// needs (the provider, the sign-out, the two-factor reminder) lives in AccountUi.
import { useEffect, useMemo, useRef, useState, useSyncExternalStore, type FormEvent, type ReactNode } from "react";
import { Button, Dialog, Section } from "../app/components";
import { useApp } from "../app/context";
import { useToast } from "../app/Toasts";
import { avatarLetters, hasOwnName, shownName, type Me } from "./adaptor";
import type { AccountResult } from "./types";
import { ErrorLine, PasswordField } from "./fields";
import { AuthFlow } from "./flow";
import { deferFor } from "./reminder";
import {
  canDisableTotp, deleteCanSubmit, deletionNeedsCode, disableAvailable, disableCanSubmit,
} from "./security";
import { PASSWORD_CHANGE, takePasswordRequest, useAccountUi, useProfile, useSignOut } from "./AccountUi";
import { useDevicesCard } from "./Devices";
import { RecoveryRow } from "./BookScreens";
import { CodesView, EnrollForm, Link, ResetForm, SecondFactor, Submit } from "./steps";

// "invalid-credentials" in the account page's forms means the password just typed.
const WRONG_PASSWORD = { "invalid-credentials": "deleteAccount.error.password" };

export { AccountUiProvider, TwoFactorReminder, useProfile, useSignOut, type AccountUi } from "./AccountUi";

// A call whose rejection counts as "network".
const settle = (p: () => Promise<AccountResult>): Promise<AccountResult> =>
  p().then((r) => r, () => ({ ok: false, error: "network" }));
const retryAtOf = (r: AccountResult) => (typeof r.retryAfterS === "number" ? Date.now() + r.retryAfterS * 1000 : null);

// What every form of the page keeps: the call running, its refusal (with the rate limit's end and a
// shake for a refused code), and the password and second factor typed.
function useAnswer() {
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [retryAt, setRetryAt] = useState<number | null>(null);
  const [shake, setShake] = useState(0);
  const fail = (r: AccountResult): string => {
    const code = String(r.error ?? "network");
    setError(code);
    setRetryAt(retryAtOf(r));
    if (code === "invalid-code") setShake((n) => n + 1);
    return code;
  };
  return { busy, setBusy, error, setError, retryAt, shake, fail };
}
function useCredentials() {
  const [password, setPassword] = useState("");
  const [code, setCode] = useState("");
  const [backup, setBackup] = useState(false);
  return { password, setPassword, code, setCode, backup, setBackup };
}

function Row({ label, hint, badge, children }: { label: string; hint?: string; badge?: ReactNode; children?: ReactNode }) {
  return (
    <div className="account-row">
      <div className="account-row-text">
        <span className="account-row-label">{label} {badge}</span>
        {hint && <small className="muted">{hint}</small>}
      </div>
      {children}
    </div>
  );
}

const Badge = ({ tone, children }: { tone?: "success" | "muted"; children: ReactNode }) => <span className={`pill-badge${tone ? ` ${tone}` : ""}`}>{children}</span>;

export function AccountPage({ go }: { go(route: "devices" | "security-log"): void }) {
  const { t } = useApp();
  const ui = useAccountUi();
  const q = useProfile(ui.query);
  const signOut = useSignOut();
  const [dialog, setDialog] = useState<null | "password" | "delete">(() => (takePasswordRequest() ? "password" : null));
  useEffect(() => {
    const open = () => takePasswordRequest() && setDialog("password");
    window.addEventListener(PASSWORD_CHANGE, open);
    return () => window.removeEventListener(PASSWORD_CHANGE, open);
  }, []);
  const devicesCard = useDevicesCard(ui.account);
  const me = q.data;
  const loading = q.status === "loading" || (q.fetching && !me);
  const loaded = q.status === "ok" && !!me;
  const known = loaded && typeof me.totp_enabled === "boolean";
  const totpBadge =
    loading ? <Badge tone="muted">{t("common.loading")}</Badge>
    : q.status === "failed" || !known ? <Badge tone="muted">{t("auth.disable.unknown")}</Badge>
    : me.totp_enabled ? <Badge tone="success">{t("accountView.totp.on")}</Badge>
    : <Badge>{t("accountView.totp.off")}</Badge>;
  let totpButton: ReactNode = null;
  if (loaded && me.totp_enabled === false) totpButton = <Button variant="primary" onClick={() => ui.openTotp("page")}>{t("auth.choice.setup")}</Button>;
  else if (loaded && canDisableTotp(me)) totpButton = <Button onClick={() => ui.openTotp("page")}>{t("auth.disable.submit")}</Button>;
  else if (q.status === "failed") totpButton = <Button disabled={q.fetching} onClick={() => void ui.query.fetch()}>{t("auth.disable.refresh")}</Button>;
  return (
    <div className="account-page">
      <h1>{t("account.account")}</h1>
      <p className="muted">{t("accountView.subtitle")}</p>
      <Section id="account-profile" title={t("accountView.profile")}>
        <div className="account-profile">
          <span className="avatar big" aria-hidden>{me ? avatarLetters(me) : ""}</span>
          <div className="account-profile-text">
            {me ? (
              <>
                <strong>{shownName(me)}</strong>
                {hasOwnName(me) && <span className="muted">{me.email}</span>}
                <Badge tone="success">{t("accountView.verified")}</Badge>
              </>
            ) : (
              <>
                <span className="placeholder-line" />
                <span className="placeholder-line short" />
              </>
            )}
          </div>
          <Button onClick={() => void signOut()}>{t("account.signOut")}</Button>
        </div>
      </Section>
      <Section id="account-security" title={t("accountView.security")}>
        <Row label={t("accountView.password")} hint={t("accountView.password.hint")}>
          <Button disabled={!me} onClick={() => setDialog("password")}>{t("accountView.password.change")}</Button>
        </Row>
        <Row
          label={t("accountView.totp")}
          badge={totpBadge}
          hint={known ? t(me.totp_enabled ? "accountView.totp.hint" : "accountView.totp.offHint") : undefined}
        >
          {totpButton}
        </Row>
        <RecoveryRow row={(label, hint, badge, action) => <Row label={label} hint={hint} badge={badge}>{action}</Row>} />
        <Row label={t("nav.securityLog")} hint={t("accountView.log.hint")}>
          <Button onClick={() => go("security-log")}>{t("accountView.open")}</Button>
        </Row>
      </Section>
      <Section id="account-devices" title={t("account.devices")}>
        <Row label={t("account.devices")} hint={devicesCard.hint}>
          <Button onClick={() => go("devices")}>{t("accountView.open")}</Button>
        </Row>
      </Section>
      <Section id="account-danger" title={t("accountView.danger")}>
        <Row label={t("accountView.delete.label")} hint={t("accountView.delete.hint")}>
          <Button variant="danger" disabled={!me} onClick={() => setDialog("delete")}>{t("accountView.delete")}</Button>
        </Row>
      </Section>
      {dialog === "password" && me && <PasswordDialog me={me} close={() => setDialog(null)} />}
      {dialog === "delete" && me && <DeleteDialog me={me} close={() => setDialog(null)} />}
    </div>
  );
}

// The authenticator dialog: the profile at opening decides between turning it on and off.
export function TotpDialog({ close }: { close(): void }) {
  const { query } = useAccountUi();
  const [opened] = useState(() => query.get().data);
  if (!opened) return null;
  return opened.totp_enabled === false ? <EnableTotp profile={opened} close={close} /> : <DisableTotp profile={opened} close={close} />;
}

type EnableStep =
  | { name: "password" }
  | { name: "enroll"; pending: string; email: string; secret: string; uri: string }
  | { name: "codes"; pending: string; email: string; codes: string[] }
  | { name: "resolved" };

function EnableTotp({ profile, close }: { profile: Me; close(): void }) {
  const { t } = useApp();
  const { account, query } = useAccountUi();
  const q = useProfile(query);
  const startStep = (me: Me | null): EnableStep => (me?.totp_enabled === false ? { name: "password" } : { name: "resolved" });
  const [step, setStep] = useState<EnableStep>(() => startStep(profile));
  const { busy, setBusy, error, setError, retryAt, shake, fail } = useAnswer();
  const [password, setPassword] = useState("");
  const calls = useRef(0);
  const enabling = useRef(false);
  const email = q.data?.email ?? profile.email;
  const firstEmail = useRef(email);
  useEffect(() => {
    if (email === firstEmail.current) return;
    firstEmail.current = email;
    calls.current++;
    setStep(startStep(query.get().data));
    setError(null);
  }, [email, query]);

  const reread = async () => {
    const me = await account.api.me().catch(() => null);
    if (!me) return;
    query.put(me);
    if (me.email !== profile.email) setStep({ name: "password" });
    else if (me.totp_enabled === true) {
      setStep({ name: "resolved" });
      setError(null);
    }
  };
  const run = async (call: () => Promise<AccountResult>, onOk: (r: AccountResult) => void) => {
    const mine = ++calls.current;
    setBusy(true);
    setError(null);
    const r = await settle(call);
    if (mine !== calls.current) return;
    setBusy(false);
    if (r.ok) return onOk(r);
    const code = fail(r);
    if (code === "conflict" || code === "network" || code === "unauthorized") await reread();
  };
  const restart = async () => {
    const mine = ++calls.current;
    setBusy(true);
    const me = await account.api.me().catch(() => null);
    if (mine !== calls.current) return;
    setBusy(false);
    if (!me || me.email !== profile.email) return setError("unauthorized");
    query.put(me);
    setError(null);
    setStep(startStep(me));
  };
  const leave = () => {
    if (enabling.current || step.name === "codes") return;
    calls.current++;
    setStep({ name: "password" });
    close();
  };
  const submitPassword = (e: FormEvent) => {
    e.preventDefault();
    if (!password || busy) return;
    void run(
      () => account.setupTotp({ password }),
      (r) => setStep({ name: "enroll", pending: String(r.pending), secret: String(r.secret ?? ""), uri: String(r.uri ?? ""), email: profile.email }),
    );
  };
  const confirm = (code: string) => {
    if (step.name !== "enroll" || busy) return;
    enabling.current = true;
    void run(
      () => account.enableTotp({ pending: step.pending, code }),
      (r) => {
        query.cancel();
        const now = query.get().data;
        if (now) query.put({ ...now, totp_enabled: true });
        setStep({ name: "codes", pending: step.pending, email: step.email, codes: (r.backupCodes as string[]) ?? [] });
      },
    ).finally(() => (enabling.current = false));
  };

  let body: ReactNode;
  if (step.name === "password")
    body = (
      <form onSubmit={submitPassword}>
        <h2 id="totp-title">{t("auth.choice.setup")}</h2>
        <p className="muted">{t("auth.enrollment.passwordBody")}</p>
        <PasswordField label={t("auth.password")} value={password} onChange={setPassword} readOnly={busy} autoFocus />
        <ErrorLine error={error} retryAt={retryAt} texts={WRONG_PASSWORD} />
        <Submit busy={busy} disabled={!password}>{t("auth.signIn.continue")}</Submit>
      </form>
    );
  else if (step.name === "enroll")
    body = (
      <>
        <span id="totp-title" hidden>{t("auth.choice.setup")}</span>
        <EnrollForm secret={step.secret} uri={step.uri} busy={busy} error={error} shake={shake} confirm={confirm} />
        <ErrorLine error={error} retryAt={retryAt} texts={WRONG_PASSWORD} />
      </>
    );
  else if (step.name === "codes")
    body = (
      <>
        <span id="totp-title" hidden>{t("auth.choice.setup")}</span>
        <CodesView codes={step.codes} busy={false} done={() => (setStep({ name: "password" }), close())} />
      </>
    );
  else
    body = (
      <div className="step">
        <h2 id="totp-title">{t("accountView.totp.on")}</h2>
        <p className="muted">{t("auth.enrollment.resolved")}</p>
        <ErrorLine error={error} retryAt={retryAt} />
        <button className="button button-primary wide" onClick={close}>{t("auth.codes.done")}</button>
      </div>
    );
  return (
    <Dialog className="account-dialog" labelledBy="totp-title" close={leave}>
      <div className="auth-step">{body}</div>
      <footer>
        {(error === "expired" || error === "conflict" || error === "network") && (
          <Link disabled={busy} onClick={() => void restart()}>{t("auth.enrollment.restart")}</Link>
        )}
        {(step.name === "password" || step.name === "enroll") && <Button onClick={leave}>{t("common.cancel")}</Button>}
      </footer>
    </Dialog>
  );
}

function DisableTotp({ profile, close }: { profile: Me; close(): void }) {
  const { t } = useApp();
  const { account, query } = useAccountUi();
  const q = useProfile(query);
  const [unsupported, setUnsupported] = useState(false);
  const { busy, setBusy, error, setError, retryAt, shake, fail } = useAnswer();
  const { password, setPassword, code, setCode, backup, setBackup } = useCredentials();
  const calls = useRef(0);
  const shown = canDisableTotp(profile) && !unsupported;
  const available = disableAvailable(unsupported, profile, q);
  const checking = q.fetching;
  const uncertain = q.status === "failed";
  // The form trusts only a fresh read of the account.
  useEffect(() => void query.fetch(), [query]);

  const refresh = async (accepted: boolean) => {
    const mine = calls.current;
    const me = await account.api.me().catch(() => null);
    query.cancel();
    if (mine !== calls.current) return;
    if (!me || me.email !== profile.email) {
      query.fail("Account status could not be confirmed");
      setError(me ? "unauthorized" : "network");
      return;
    }
    if (me.totp_enabled === false) deferFor(localStorage, me, Date.now());
    query.put(me);
    if (me.can_disable_totp !== true) setUnsupported(true);
    if (me.totp_enabled === false) {
      setError(null);
      close();
    } else if (accepted) setError("conflict");
  };
  const submit = async (e: FormEvent) => {
    e.preventDefault();
    if (!disableCanSubmit({ available: disableAvailable(unsupported, profile, query.get()), busy, password, code, backup })) return;
    const args = { password, code, backup };
    setPassword("");
    setCode("");
    const mine = ++calls.current;
    setBusy(true);
    setError(null);
    const r = await settle(() => account.disableTotp(args));
    if (mine !== calls.current) return;
    if (!r.ok) {
      const c = fail(r);
      if (c === "unavailable" || c === "totp-management-disabled") setUnsupported(true);
    }
    await refresh(r.ok);
    setBusy(false);
  };
  const leave = () => !busy && close();
  return (
    <Dialog className="account-dialog" labelledBy="disable-title" describedBy="disable-body" close={leave}>
      <form onSubmit={(e) => void submit(e)}>
        <h2 id="disable-title">{t("auth.disable.title")}</h2>
        <p id="disable-body" className="muted">{t("auth.disable.body")}</p>
        {shown && (
          <>
            <PasswordField label={t("deleteAccount.password")} value={password} onChange={setPassword} readOnly={busy || !available} autoFocus />
            <SecondFactor code={code} setCode={setCode} backup={backup} setBackup={setBackup} canSwitch={!busy && available} readOnly={busy || !available} error={error} shake={shake} />
            {!available && <p className="muted" role="status">{t(uncertain ? "auth.disable.unknown" : "common.loading")}</p>}
            {!available && uncertain && (
              <Button disabled={busy || checking} onClick={() => void refresh(false)}>{t("auth.disable.refresh")}</Button>
            )}
          </>
        )}
        <ErrorLine error={shown ? error : error ?? "unavailable"} retryAt={retryAt} texts={WRONG_PASSWORD} />
        <footer>
          <Button disabled={busy} onClick={leave}>{t("common.cancel")}</Button>
          <Submit danger busy={busy} disabled={!disableCanSubmit({ available, busy, password, code, backup })}>{t("auth.disable.submit")}</Submit>
        </footer>
      </form>
    </Dialog>
  );
}

// The password change: a reset by e-mail code, which signs every device out.
function PasswordDialog({ me, close }: { me: Me; close(): void }) {
  const { t } = useApp();
  const toast = useToast();
  const { account, invalidate } = useAccountUi();
  const flow = useMemo(
    () =>
      new AuthFlow(account, {
        accept: () => {},
        storageLocked: () => {},
        toast: (key, args) => toast({ title: t(key, args) }),
        deferReminder: () => {},
        now: () => Date.now(),
      }, { name: "forgot", email: me.email }),
    // One flow per open dialog.
    // eslint-disable-next-line react-hooks/exhaustive-deps
    [],
  );
  useEffect(() => () => flow.dispose(), [flow]);
  const state = useSyncExternalStore((l) => flow.subscribe(l), () => flow.get());
  const step = state.step;
  useEffect(() => {
    if (step.name === "forgot" || step.name === "reset") return;
    close();
    // Only a finished reset leaves these two steps: every device is signed out, this one too.
    void account.signOut().catch(() => {}).then(invalidate);
  }, [step, close, account, invalidate]);
  const leave = () => flow.canLeave() && close();
  return (
    <Dialog className="account-dialog" labelledBy="password-title" close={leave}>
      <div className="auth-step">
        {step.name === "reset" ? (
          <>
            <span id="password-title" hidden>{t("changePassword.title")}</span>
            <ResetForm email={step.email} busy={state.busy} error={state.error} shake={state.shake} reset={(c, p) => void flow.reset(c, p)} back={() => flow.go({ name: "forgot", email: me.email }, -1)} />
            <ErrorLine error={state.error} retryAt={state.retryAt} />
          </>
        ) : (
          <form onSubmit={(e) => (e.preventDefault(), void flow.forgot(me.email))}>
            <h2 id="password-title">{t("changePassword.title")}</h2>
            <p className="muted">{t("changePassword.body", { email: me.email })}</p>
            <ErrorLine error={state.error} retryAt={state.retryAt} />
            <Submit busy={state.busy}>{t("changePassword.send")}</Submit>
            <Link onClick={leave}>{t("common.cancel")}</Link>
          </form>
        )}
      </div>
    </Dialog>
  );
}

function DeleteDialog({ me, close }: { me: Me; close(): void }) {
  const { t } = useApp();
  const toast = useToast();
  const { account, invalidate } = useAccountUi();
  const { busy, setBusy, error, setError, retryAt, shake, fail } = useAnswer();
  const { password, setPassword, code, setCode, backup, setBackup } = useCredentials();
  const needsCode = deletionNeedsCode(me);
  const ready = deleteCanSubmit({ me, busy, password, code, backup });
  const submit = async (e: FormEvent) => {
    e.preventDefault();
    if (!ready) return;
    setBusy(true);
    setError(null);
    const r = await settle(() => account.deleteAccount({ password, code: needsCode ? code : "", backup: needsCode && backup }));
    setBusy(false);
    if (!r.ok) {
      if (fail(r) === "invalid-code") setCode("");
      return;
    }
    close();
    invalidate();
    toast({ title: t("deleteAccount.done", { email: me.email }) });
  };
  const leave = () => !busy && close();
  return (
    <Dialog className="account-dialog" labelledBy="delete-title" describedBy="delete-body" close={leave}>
      <form onSubmit={(e) => void submit(e)}>
        <h2 id="delete-title">{t("deleteAccount.title")}</h2>
        <div id="delete-body">
          <p className="muted">{t("deleteAccount.body", { email: me.email })}</p>
          <ul className="delete-list">
            <li>{t("deleteAccount.book")}</li>
            <li>{t("deleteAccount.devices")}</li>
            <li>{t("deleteAccount.recovery")}</li>
          </ul>
        </div>
        <PasswordField label={t("deleteAccount.password")} value={password} onChange={setPassword} readOnly={busy} autoFocus />
        {needsCode && (
          <SecondFactor code={code} setCode={setCode} backup={backup} setBackup={setBackup} canSwitch={!busy} readOnly={busy} error={error} shake={shake} />
        )}
        <ErrorLine error={error} retryAt={retryAt} texts={WRONG_PASSWORD} />
        <footer>
          <Button disabled={busy} onClick={leave}>{t("common.cancel")}</Button>
          <Submit danger busy={busy} disabled={!ready}>{t("deleteAccount.submit")}</Submit>
        </footer>
      </form>
    </Dialog>
  );
}
