// The forms the sign-in overlay and the account page's dialogs share: the authenticator's enrolment,
// the backup codes, the password reset, and the small controls they are built from.
import { useMemo, useState, type ReactNode } from "react";
import { useApp } from "../app/context";
import { useToast } from "../app/Toasts";
import { invoke } from "../shell/bridge";
import { CodeInput, PasswordField } from "./fields";
import { groupedSecret } from "./flow";
import { qrMatrix } from "./qr";

// An address field is plain text (a browser's e-mail field would trim what the person typed).
export function Field(props: { label: string; value: string; onChange(v: string): void; type?: string; autoFocus?: boolean; invalid?: boolean; placeholder?: string; upper?: boolean; readOnly?: boolean }) {
  const email = props.type === "email";
  return (
    <label className="field">
      <span className="field-label">{props.label}</span>
      <input
        type={email ? "text" : props.type ?? "text"}
        inputMode={email ? "email" : undefined}
        autoComplete={email ? "username" : "off"}
        spellCheck={false}
        value={props.value}
        autoFocus={props.autoFocus}
        readOnly={props.readOnly}
        aria-invalid={props.invalid || undefined}
        placeholder={props.placeholder}
        onChange={(e) => props.onChange(props.upper ? e.target.value.toUpperCase() : e.target.value)}
      />
    </label>
  );
}

export function Submit({ busy, children, disabled, danger }: { busy: boolean; children: ReactNode; disabled?: boolean; danger?: boolean }) {
  return (
    <button type="submit" className={`button ${danger ? "button-danger" : "button-primary"} wide`} disabled={busy || disabled}>
      {busy ? <span className="spinner" aria-hidden /> : null}
      {children}
    </button>
  );
}

export function Link({ onClick, children, disabled }: { onClick(): void; children: ReactNode; disabled?: boolean }) {
  return (
    <button type="button" className="button button-link" onClick={onClick} disabled={disabled}>
      {children}
    </button>
  );
}

// A QR code drawn black on a white rounded card (level M, no quiet zone in the matrix).
export function QrImage({ text, size, label }: { text: string; size: number; label: string }) {
  const modules = useMemo(() => qrMatrix(text), [text]);
  if (!modules) return null;
  const n = modules.length;
  let path = "";
  modules.forEach((row, y) => row.forEach((on, x) => on && (path += `M${x} ${y}h1v1h-1z`)));
  return (
    <div className="qr-card" style={{ width: size + 32 }}>
      <svg role="img" aria-label={label} width={size} height={size} viewBox={`0 0 ${n} ${n}`} shapeRendering="crispEdges">
        <path d={path} fill="#000" />
      </svg>
    </div>
  );
}

function useCopy() {
  const { t } = useApp();
  const toast = useToast();
  return (text: string, ok: string) =>
    navigator.clipboard.writeText(text).then(
      () => toast({ title: t(ok) }),
      () => toast({ title: t("auth.clipboard.failed") }),
    );
}

// The authenticator's enrolment: the QR of `uri`, the secret for typing in, and the first code, sent
// as soon as its sixth digit is typed.
export function EnrollForm(props: { secret: string; uri: string; busy: boolean; readOnly?: boolean; error: string | null; shake: number; confirm(code: string): void; children?: ReactNode }) {
  const { t } = useApp();
  const copy = useCopy();
  const [code, setCode] = useState("");
  return (
    <form onSubmit={(e) => (e.preventDefault(), code.length === 6 && props.confirm(code))}>
      <h2>{t("auth.enroll.title")}</h2>
      <p className="muted">{t("auth.enroll.body")}</p>
      <QrImage text={props.uri} size={164} label={t("auth.enroll.qr")} />
      <p className="field-label">{t("auth.enroll.manual")}</p>
      <p className="secret">
        <code>{groupedSecret(props.secret)}</code>
        <button type="button" className="button button-ghost" onClick={() => void copy(props.secret, "auth.enroll.copied")}>{t("auth.enroll.copy")}</button>
      </p>
      <CodeInput label={t("auth.enroll.code")} value={code} onChange={setCode} onComplete={props.confirm} invalid={props.error === "invalid-code"} readOnly={props.busy || props.readOnly} shake={props.shake} />
      <Submit busy={props.busy} disabled={code.length !== 6}>{t("auth.enroll.submit")}</Submit>
      {props.children}
    </form>
  );
}

// The backup codes, shown once: copied, saved to a file, and "Done" only after the person says they
// are kept somewhere safe.
export function CodesView(props: { codes: string[]; busy: boolean; done(): void }) {
  const { t } = useApp();
  const toast = useToast();
  const copy = useCopy();
  const [saved, setSaved] = useState(false);
  const [saving, setSaving] = useState(false);
  const text = props.codes.join("\n");
  return (
    <div className="step">
      <h2>{t("auth.codes.title")}</h2>
      <p className="muted">{t("auth.codes.body", { count: props.codes.length })}</p>
      <ul className="backup-codes" aria-label={t("auth.codes.list")}>
        {props.codes.map((c) => <li key={c}><code>{c}</code></li>)}
      </ul>
      <div className="row">
        <button className="button button-secondary" onClick={() => void copy(text, "auth.codes.copied")}>{t("auth.codes.copy")}</button>
        <button className="button button-secondary" disabled={saving} onClick={() => {
          setSaving(true);
          invoke<string>("save_security_text", { kind: "backup-codes", text }).then(
            (r) => r === "saved" ? toast({ title: t("auth.codes.saveDone") }) : r !== "cancelled" && toast({ title: t("auth.codes.saveFailed") }),
            () => toast({ title: t("auth.codes.saveFailed") }),
          ).finally(() => setSaving(false));
        }}>{t("auth.codes.save")}</button>
      </div>
      <label className="check">
        <input type="checkbox" checked={saved} onChange={(e) => setSaved(e.target.checked)} /> {t("auth.codes.saved")}
      </label>
      <button className="button button-primary wide" disabled={!saved || saving || props.busy} onClick={props.done}>{t("auth.codes.done")}</button>
    </div>
  );
}

// The new password after a reset code.
export function ResetForm(props: { email: string; busy: boolean; error: string | null; shake: number; reset(code: string, password: string): void; back(): void }) {
  const { t } = useApp();
  const [code, setCode] = useState("");
  const [password, setPassword] = useState("");
  return (
    <form onSubmit={(e) => (e.preventDefault(), props.reset(code, password))}>
      <h2>{t("auth.reset.title")}</h2>
      <p className="muted">{t("auth.reset.body", { email: props.email })}</p>
      <CodeInput label={t("auth.reset.code")} value={code} onChange={setCode} invalid={props.error === "invalid-code"} readOnly={props.busy} shake={props.shake} autoFocus />
      <PasswordField label={t("auth.reset.password")} value={password} onChange={setPassword} autoComplete="new-password" rule />
      <Submit busy={props.busy}>{t("auth.reset.submit")}</Submit>
      <Link onClick={props.back}>{t("auth.back")}</Link>
    </form>
  );
}

// An authenticator code, or after the switch a backup code; each switch empties the code.
export function SecondFactor(props: { code: string; setCode(v: string): void; backup: boolean; setBackup(v: boolean): void; canSwitch: boolean; readOnly: boolean; error: string | null; shake: number }) {
  const { t } = useApp();
  return (
    <>
      {props.backup ? (
        <Field label={t("auth.backup.label")} value={props.code} onChange={props.setCode} placeholder="XXXX-XXXX" upper readOnly={props.readOnly} />
      ) : (
        <CodeInput label={t("deleteAccount.code")} value={props.code} onChange={props.setCode} invalid={props.error === "invalid-code"} readOnly={props.readOnly} shake={props.shake} />
      )}
      <Link disabled={!props.canSwitch} onClick={() => (props.setCode(""), props.setBackup(!props.backup))}>
        {t(props.backup ? "auth.backup.useTotp" : "deleteAccount.useBackup")}
      </Link>
    </>
  );
}
