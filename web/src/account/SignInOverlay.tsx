// The sign-in overlay: the one place for getting into an account (e-mail and password, a second
// factor, registration, a forgotten password). Required while nobody is signed in; closable otherwise.
import { useEffect, useMemo, useRef, useState, useSyncExternalStore, type FormEvent, type ReactNode } from "react";
import greetings from "virtual:greetings";
import { useApp } from "../app/context";
import { TitleStrip } from "../app/frame/WindowButtons";
import { useToast } from "../app/Toasts";
import { invoke } from "../shell/bridge";
import { shownName, type AccountOps, type Me } from "./adaptor";
import { CodeInput, ErrorLine, leftText, PasswordField } from "./fields";
import { AuthFlow, WEAK_PASSWORD_TEXTS, type Step } from "./flow";
import { QrSignInView } from "./QrSignIn";
import { deferTwoFactorReminder } from "./reminder";
import { CodesView, EnrollForm, Field, Link, ResetForm, Submit } from "./steps";
import { KeyringBanner } from "./storage";

const WELCOMED = "tervane.welcomed";
const LEGAL_SITE = "https://quilmar.example/legal/";

function Greeting({ onSignIn, onSignUp }: { onSignIn(): void; onSignUp(): void }) {
  const { t, lang } = useApp();
  const words = useMemo(() => {
    const order = [lang, ...(["ru", "en", "zh"] as const).filter((l) => l !== lang)];
    return order.map((l) => greetings[l]).filter((w): w is NonNullable<typeof w> => !!w);
  }, [lang]);
  const [i, setI] = useState(0);
  useEffect(() => {
    if (document.documentElement.dataset.motion === "reduced") return;
    const timer = setInterval(() => setI((n) => n + 1), 2600);
    return () => clearInterval(timer);
  }, []);
  const word = words.length ? words[i % words.length] : null;
  return (
    <div className="greeting">
      <p className="hello" aria-live="off">{typeof word === "string" ? word : t("welcome.hello")}</p>
      <h1>{t("welcome.title")}</h1>
      <button className="button button-primary wide" autoFocus onClick={onSignIn}>
        {t("auth.signIn.submit")}
      </button>
      <p className="muted">
        {t("auth.signIn.noAccount")} <Link onClick={onSignUp}>{t("auth.signIn.toSignUp")}</Link>
      </p>
    </div>
  );
}

// `errorLine`: the step's error; the sign-in form shows it under its fields, the other steps under them.
function StepView({ flow, step, busy, accepted, shake, error, errorLine }: { flow: AuthFlow; step: Step; busy: boolean; accepted: boolean; shake: number; error: string | null; errorLine: ReactNode }) {
  const { t } = useApp();
  const [email, setEmail] = useState("email" in step ? step.email ?? "" : "");
  // Which field the step opens in is settled when it appears (Password when the address came with the
  // step); typing into Email must not move the focus away from it.
  const [emailFirst] = useState(() => !email);
  const [password, setPassword] = useState("");
  const [code, setCode] = useState("");
  const [badEmail, setBadEmail] = useState(false);
  const [terms, setTerms] = useState(false);
  const [personalData, setPersonalData] = useState(false);
  useEffect(() => {
    if (terms && personalData) flow.consentsGiven();
  }, [flow, terms, personalData]);
  const [resendAt, setResendAt] = useState(() => Date.now() + 60_000);
  const [now, setNow] = useState(() => Date.now());
  // The QR entry is offered only where the service says it signs in by QR.
  const [qrOffered, setQrOffered] = useState(false);
  useEffect(() => {
    if (step.name !== "signIn") return;
    let live = true;
    flow.qrCapabilities().then((c) => live && setQrOffered(c.login_v1 === true), () => {});
    return () => void (live = false);
  }, [flow, step.name]);
  useEffect(() => {
    if (step.name !== "verifyEmail") return;
    const i = setInterval(() => setNow(Date.now()), 1000);
    return () => clearInterval(i);
  }, [step.name]);
  const submit = (f: () => void) => (e: FormEvent) => {
    e.preventDefault();
    f();
  };
  const codeField = (label: string, onComplete?: (c: string) => void) => (
    <CodeInput label={label} value={code} onChange={setCode} onComplete={onComplete} invalid={error === "invalid-code"} readOnly={busy || accepted} shake={shake} autoFocus />
  );

  switch (step.name) {
    case "signIn":
      return (
        <form onSubmit={submit(() => {
          setBadEmail(!/^[^\s@]+@[^\s@]+\.[^\s@]+$/.test(email.trim()));
          void flow.signIn(email, password);
        })}>
          <h2>{t("auth.signIn.title")}</h2>
          <p className="muted">{t("auth.signIn.body")}</p>
          <Field label={t("auth.email")} type="email" value={email} invalid={badEmail} autoFocus={emailFirst} onChange={(v) => (setEmail(v), setBadEmail(false))} />
          <PasswordField label={t("auth.password")} value={password} onChange={setPassword} autoFocus={!emailFirst} />
          {errorLine}
          <Link onClick={() => flow.go({ name: "forgot", email })}>{t("auth.forgot")}</Link>
          <Submit busy={busy}>{t("auth.signIn.submit")}</Submit>
          {qrOffered && <Link onClick={() => flow.go({ name: "qr", request: crypto.randomUUID() })}>{t("auth.qr.entry")}</Link>}
          <p className="muted">
            {t("auth.signIn.noAccount")} <Link onClick={() => flow.go({ name: "signUp" })}>{t("auth.signIn.toSignUp")}</Link>
          </p>
        </form>
      );
    case "totp":
      return (
        <form onSubmit={submit(() => code.length === 6 && void flow.verify(code))}>
          <h2>{t("auth.totp.title")}</h2>
          <p className="muted">{t("auth.totp.body", { email: step.email })}</p>
          {codeField(t("auth.code"), (c) => void flow.verify(c))}
          <Submit busy={busy} disabled={code.length !== 6}>{t("auth.signIn.submit")}</Submit>
          <Link onClick={() => flow.go({ name: "backup", challenge: step.challenge, email: step.email })}>{t("auth.totp.useBackup")}</Link>
          <Link onClick={() => flow.go({ name: "signIn", email: step.email }, -1)}>{t("auth.otherAccount")}</Link>
        </form>
      );
    case "backup":
      return (
        <form onSubmit={submit(() => void flow.verify(code, true))}>
          <h2>{t("auth.backup.title")}</h2>
          <p className="muted">{t("auth.backup.body")}</p>
          <Field label={t("auth.backup.label")} value={code} onChange={setCode} placeholder="XXXX-XXXX" upper autoFocus />
          <Submit busy={busy}>{t("auth.signIn.submit")}</Submit>
          <Link onClick={() => flow.go({ name: "totp", challenge: step.challenge, email: step.email }, -1)}>{t("auth.backup.useTotp")}</Link>
        </form>
      );
    case "signUp": {
      const consent = (checked: boolean, set: (v: boolean) => void, label: string, doc: string, path: string) => (
        <div className="consent">
          <label>
            <input type="checkbox" checked={checked} onChange={(e) => set(e.target.checked)} /> {t(label)}
          </label>
          <button type="button" className="icon-button" title={t("auth.consent.open", { document: t(doc) })} aria-label={t("auth.consent.open", { document: t(doc) })}
            onClick={() => void invoke("open_url", { url: LEGAL_SITE + path }).catch(() => {})}>↗</button>
        </div>
      );
      return (
        <form onSubmit={submit(() => void flow.signUp(email, password, { terms, personalData }))}>
          <h2>{t("auth.signUp.title")}</h2>
          <p className="muted">{t("auth.signUp.body")}</p>
          <Field label={t("auth.email")} type="email" value={email} onChange={setEmail} autoFocus />
          <PasswordField label={t("auth.password")} value={password} onChange={setPassword} autoComplete="new-password" rule />
          {consent(terms, setTerms, "auth.consent.terms", "auth.doc.terms", "terms/")}
          {consent(personalData, setPersonalData, "auth.consent.data", "auth.doc.consent", "consent/")}
          <Submit busy={busy}>{t("auth.signUp.submit")}</Submit>
          <p className="muted">
            {t("auth.signUp.haveAccount")} <Link onClick={() => flow.go({ name: "signIn", email }, -1)}>{t("auth.signUp.toSignIn")}</Link>
          </p>
        </form>
      );
    }
    case "verifyEmail":
      return (
        <form onSubmit={submit(() => code.length === 6 && void flow.verifyEmail(code))}>
          <h2>{t("auth.verify.title")}</h2>
          <p className="muted">{t("auth.verify.body", { email: step.email })}</p>
          {codeField(t("auth.code"), (c) => void flow.verifyEmail(c))}
          <Submit busy={busy} disabled={code.length !== 6}>{t("auth.signUp.submit")}</Submit>
          {now < resendAt ? (
            <p className="muted">{t("auth.verify.resendIn", { time: leftText(resendAt, now) })}</p>
          ) : (
            <Link onClick={() => void flow.resend().then((ok) => ok && setResendAt(Date.now() + 60_000))}>{t("auth.verify.resend")}</Link>
          )}
          <Link onClick={() => flow.go({ name: "signUp" }, -1)}>{t("auth.verify.changeEmail")}</Link>
        </form>
      );
    case "choice":
      return (
        <div className="step">
          <h2>{t("auth.choice.title")}</h2>
          <p className="muted">{t("auth.choice.body")}</p>
          <button className="button button-primary wide" autoFocus disabled={busy} onClick={() => flow.go({ ...step, name: "enroll" })}>{t("auth.choice.setup")}</button>
          <button className="button button-secondary wide" disabled={busy} onClick={() => void flow.finish(true)}>{t("auth.choice.later")}</button>
        </div>
      );
    case "enroll":
      return (
        <EnrollForm secret={step.secret} uri={step.uri} busy={busy} readOnly={accepted} error={error} shake={shake} confirm={(c) => void flow.confirmTotp(c)}>
          <Link onClick={() => flow.go(step.canSkipTotp ? { ...step, name: "choice", canSkipTotp: true } : { name: "verifyEmail", pending: step.pending, email: step.email }, -1)}>{t("auth.back")}</Link>
        </EnrollForm>
      );
    case "codes":
      return <CodesView codes={step.codes} busy={busy} done={() => void flow.finish(false)} />;
    case "forgot":
      return (
        <form onSubmit={submit(() => void flow.forgot(email))}>
          <h2>{t("auth.forgot.title")}</h2>
          <p className="muted">{t("auth.forgot.body")}</p>
          <Field label={t("auth.email")} type="email" value={email} onChange={setEmail} autoFocus />
          <Submit busy={busy}>{t("auth.forgot.submit")}</Submit>
          <Link onClick={() => flow.go({ name: "signIn", email }, -1)}>{t("auth.back")}</Link>
        </form>
      );
    case "reset":
      return <ResetForm email={step.email} busy={busy} error={error} shake={shake} reset={(c, p) => void flow.reset(c, p)} back={() => flow.go({ name: "forgot", email: step.email }, -1)} />;
    case "qr":
      return <QrSignInView flow={flow} request={step.request} busy={busy} accepted={accepted} />;
  }
}

// No account service is set up in this program: said plainly, with what works without one.
function NoService({ onContinue }: { onContinue(): void }) {
  const { t } = useApp();
  return (
    <div className="greeting no-service" data-no-service>
      <h1>{t("thisComputer.noAccount.title")}</h1>
      <p>{t("thisComputer.noAccount.body")}</p>
      <button className="button button-primary wide" autoFocus onClick={onContinue}>
        {t("thisComputer.noAccount.continue")}
      </button>
    </div>
  );
}

export function SignInOverlay(props: {
  account: AccountOps;
  // Whether anyone can sign in here: an account service is set up (undefined until known).
  configured: boolean | undefined;
  required: boolean;
  mode?: "signIn" | "signUp";
  onClose(): void;
  onSignedIn(me: Me): void;
  onStorageLocked(): void;
  // Going on without an account (hosting and connecting by address); offered while sign-in is required.
  onWithoutAccount?(): void;
  // Drawn below the card, in the overlay's flow: a card grown taller (a notice in it) pushes it down
  // rather than covering it.
  footer?: ReactNode;
}) {
  const { t, settings, set, measureMotion } = useApp();
  const { configured } = props;
  const toast = useToast();
  const closed = useRef(false);
  const flow = useMemo(
    () =>
      new AuthFlow(
        props.account,
        {
          accept: (me) => {
            setTimeout(() => {
              if (closed.current) return;
              if (me) toast({ title: t("auth.welcome", { name: shownName(me) }) });
              props.onSignedIn(me);
            }, 650);
          },
          storageLocked: props.onStorageLocked,
          toast: (key, args) => toast({ title: t(key, args) }),
          deferReminder: (email) => deferTwoFactorReminder(localStorage, email, Date.now()),
          now: () => Date.now(),
        },
        props.mode ?? "signIn",
      ),
    // One flow per open overlay.
    // eslint-disable-next-line react-hooks/exhaustive-deps
    [],
  );
  useEffect(() => () => ((closed.current = true), flow.dispose()), [flow]);
  const state = useSyncExternalStore((l) => flow.subscribe(l), () => flow.get());
  const [welcomed, setWelcomed] = useState(() => localStorage.getItem(WELCOMED) === "true");
  const welcome = () => (localStorage.setItem(WELCOMED, "true"), setWelcomed(true));
  const step = state.step;
  const canClose = !props.required && step.name !== "codes";
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (e.key === "Escape" && canClose && flow.canLeave()) props.onClose();
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [canClose, flow, props]);
  const expiredRestart =
    state.error === "expired" && (step.name === "choice" || step.name === "enroll" || step.name === "codes");
  const stepKey = JSON.stringify(step);
  const errorLine = <ErrorLine error={state.error} retryAt={state.retryAt} texts={WEAK_PASSWORD_TEXTS} />;
  // Each step slides in: its frames are watched for a moment, and a page that stutters animates less.
  useEffect(() => measureMotion(), [stepKey, measureMotion]);
  return (
    <div className={`auth-overlay${props.footer ? " with-foot" : ""}`} role="dialog" aria-modal="true" aria-label={t("auth.signIn.title")} data-step={step.name}>
      {/* The overlay covers the window's own title bar: it keeps one, so the window can still be
          moved, minimized and closed with the pointer. */}
      <TitleStrip />
      <div className={`auth-card${state.accepted ? " accepted" : ""}`}>
        <span className="mark big" aria-hidden>◆</span>
        {props.required && <KeyringBanner />}
        {props.required && configured === false && props.onWithoutAccount ? (
          <NoService onContinue={props.onWithoutAccount} />
        ) : props.required && configured === undefined ? null : props.required && props.mode !== "signUp" && !welcomed && step.name === "signIn" ? (
          <Greeting onSignIn={welcome} onSignUp={() => (welcome(), flow.go({ name: "signUp" }))} />
        ) : (
          <div className={`auth-step dir-${state.direction}`} key={stepKey}>
            <StepView flow={flow} step={step} busy={state.busy} accepted={state.accepted} shake={state.shake} error={state.error} errorLine={errorLine} />
            {step.name !== "signIn" && errorLine}
            {expiredRestart && <Link onClick={() => flow.go({ name: "signUp" }, -1)}>{t("auth.enrollment.restart")}</Link>}
          </div>
        )}
        {props.required && configured === true && props.onWithoutAccount && step.name === "signIn" && (
          <p className="muted without-account">
            {t("thisComputer.noAccount.offer")} <Link onClick={props.onWithoutAccount}>{t("thisComputer.noAccount.continue")}</Link>
          </p>
        )}
        {canClose && (
          <button className="button button-ghost" onClick={() => flow.canLeave() && props.onClose()}>{t("auth.close")}</button>
        )}
      </div>
      {props.footer && <div className="auth-foot">{props.footer}</div>}
      <div className="corner">
        <select aria-label={t("settings.language")} value={settings.locale} onChange={(e) => set("locale", e.target.value as typeof settings.locale)}>
          <option value="system">{t("settings.language.system")}</option>
          <option value="ru">{t("language.ru")}</option>
          <option value="en">{t("language.en")}</option>
          <option value="zh">{t("language.zh")}</option>
        </select>
        <select aria-label={t("account.theme")} value={settings.theme} onChange={(e) => set("theme", e.target.value as typeof settings.theme)}>
          <option value="system">{t("account.theme.system")}</option>
          <option value="light">{t("account.theme.light")}</option>
          <option value="dark">{t("account.theme.dark")}</option>
        </select>
      </div>
    </div>
  );
}
