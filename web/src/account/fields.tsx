// The pieces every account form shares: the six-cell code input, the password field, the rule hint
// and the error line.
import { useEffect, useRef, useState } from "react";
import { useApp } from "../app/context";
import { codeDigits } from "./flow";
import { leftText } from "../shell/time";

export { leftText };

export function CodeInput(props: {
  label: string;
  value: string;
  onChange(v: string): void;
  onComplete?(v: string): void;
  invalid?: boolean;
  readOnly?: boolean;
  shake?: number;
  autoFocus?: boolean;
}) {
  const [shaking, setShaking] = useState(false);
  const first = useRef(props.shake);
  useEffect(() => {
    if (props.shake === first.current) return;
    first.current = props.shake;
    props.onChange("");
    if (document.documentElement.dataset.motion === "reduced") return;
    setShaking(true);
    const t = setTimeout(() => setShaking(false), 420);
    return () => clearTimeout(t);
    // The field empties and shakes once per refused code.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [props.shake]);
  const cells = Array.from({ length: 6 }, (_, i) => props.value[i] ?? "");
  return (
    <label className={`code-input${props.invalid ? " invalid" : ""}${shaking ? " shake" : ""}`}>
      <span className="field-label">{props.label}</span>
      <span className="code-cells" aria-hidden>
        {cells.map((c, i) => (
          <span key={i} className={`code-cell${i === props.value.length ? " next" : ""}`}>
            {c}
          </span>
        ))}
      </span>
      <input
        className="code-field"
        value={props.value}
        inputMode="numeric"
        autoComplete="one-time-code"
        aria-invalid={props.invalid || undefined}
        readOnly={props.readOnly}
        autoFocus={props.autoFocus}
        onChange={(e) => {
          const next = codeDigits(e.target.value);
          const completes = next.length === 6 && props.value.length !== 6;
          props.onChange(next);
          if (completes) props.onComplete?.(next);
        }}
      />
    </label>
  );
}

export function PasswordField(props: {
  label: string;
  value: string;
  onChange(v: string): void;
  autoFocus?: boolean;
  autoComplete?: string;
  rule?: boolean;
  readOnly?: boolean;
}) {
  const { t } = useApp();
  const [shown, setShown] = useState(false);
  const [caps, setCaps] = useState(false);
  const onKey = (e: React.KeyboardEvent) => setCaps(e.getModifierState?.("CapsLock") ?? false);
  return (
    <label className="field">
      <span className="field-label">{props.label}</span>
      <span className="password-row">
        <input
          type={shown ? "text" : "password"}
          value={props.value}
          autoFocus={props.autoFocus}
          readOnly={props.readOnly}
          autoComplete={props.autoComplete ?? "current-password"}
          onKeyDown={onKey}
          onKeyUp={onKey}
          onChange={(e) => props.onChange(e.target.value)}
        />
        <button
          type="button"
          className="icon-button"
          aria-label={t(shown ? "auth.password.hide" : "auth.password.show")}
          title={t(shown ? "auth.password.hide" : "auth.password.show")}
          onClick={() => setShown((s) => !s)}
        >
          {shown ? "◉" : "◎"}
        </button>
      </span>
      {caps && <span className="field-warning">{t("auth.capsLock")}</span>}
      {props.rule && (
        <span className={`field-hint${[...props.value].length >= 10 ? " met" : ""}`}>{t("auth.password.rule")}</span>
      )}
    </label>
  );
}

// Empty while there is no error; a "rate-limited" wait counts down every second.
export function ErrorLine({ error, retryAt, texts }: { error: string | null; retryAt: number | null; texts?: Record<string, string> }) {
  const { t } = useApp();
  const [now, setNow] = useState(() => Date.now());
  useEffect(() => {
    if (error !== "rate-limited" || retryAt === null) return;
    setNow(Date.now());
    const i = setInterval(() => setNow(Date.now()), 1000);
    return () => clearInterval(i);
  }, [error, retryAt]);
  let text = "";
  if (error) {
    if (texts?.[error]) text = t(texts[error]);
    else if (error === "rate-limited" && retryAt !== null) text = t("auth.error.rate-limited", { time: leftText(retryAt, now) });
    else text = t("auth.error." + error, { time: "" });
  }
  return (
    <div className="error-line" role="alert">
      {error && (
        <>
          <span aria-hidden>⚠</span> {text}
        </>
      )}
    </div>
  );
}
