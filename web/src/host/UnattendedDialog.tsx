// The unattended-access set-up: a permanent password and its repetition, checked here as the back
// end checks it; the back end's refusal shown under the fields. With a password already set it offers
// a new one and the turn-off (after a confirmation). Opened from the settings and from the main frame.
import { useId, useRef, useState } from "react";
import { Button, Dialog, FieldError } from "../app/components";
import { useApp } from "../app/context";
import { useToast } from "../app/Toasts";
import { PasswordField } from "../account/fields";
import { errorKey, PASSWORD_MIN, passwordProblem, unattendedState } from "./model";
import { useHostStore } from "./shared";
import type { HostStore } from "./store";

export function UnattendedDialog({ close, store }: { close(): void; store?: HostStore }) {
  const { t } = useApp();
  const toast = useToast();
  const host = useHostStore(store);
  // A password locked away in the password storage is set all the same: it is changed or turned off.
  const state = host.settings ? unattendedState(host.settings) : "off";
  const set = state !== "off";
  const [password, setPassword] = useState("");
  const [repeat, setRepeat] = useState("");
  // The fields' own problems follow the typing once the person tried to save; the back end's refusal
  // stays until the next try.
  const [tried, setTried] = useState(false);
  const [problem, setProblem] = useState<string | null>(null);
  const id = useId();
  const [busy, setBusy] = useState(false);
  const [confirmOff, setConfirmOff] = useState(false);
  const form = useRef<HTMLFormElement>(null);

  const save = async (e: React.FormEvent) => {
    e.preventDefault();
    if (busy) return;
    setTried(true);
    setProblem(null);
    if (passwordProblem(password, repeat)) return;
    setBusy(true);
    try {
      await host.setUnattended(password);
      toast({ title: t(set ? "security.unattended_changed" : "security.unattended_enabled") });
      close();
    } catch (err) {
      setProblem(errorKey(err));
      setBusy(false);
    }
  };
  const turnOff = async () => {
    setBusy(true);
    try {
      await host.setUnattended(null);
      toast({ title: t("security.unattended_disabled") });
      close();
    } catch (err) {
      setConfirmOff(false);
      setProblem(errorKey(err));
      setBusy(false);
    }
  };

  const local = tried ? passwordProblem(password, repeat) : null;

  if (confirmOff)
    return (
      <Dialog className="unattended-dialog" labelledBy="unattended-off-title" describedBy="unattended-off-body" close={() => setConfirmOff(false)}>
        <div className="dialog-body">
          <h2 id="unattended-off-title">{t("unattended.off.title")}</h2>
          <p id="unattended-off-body">{t("unattended.off.body")}</p>
          <div className="dialog-actions">
            <Button onClick={() => setConfirmOff(false)}>{t("common.cancel")}</Button>
            <Button variant="danger" disabled={busy} onClick={() => void turnOff()}>{t("unattended.turnOff")}</Button>
          </div>
        </div>
      </Dialog>
    );

  return (
    <Dialog className="unattended-dialog" labelledBy="unattended-title" describedBy="unattended-body" close={close}>
      <form className="dialog-body" ref={form} onSubmit={(e) => void save(e)} noValidate>
        <h2 id="unattended-title">{t("unattended.title")}</h2>
        <p id="unattended-body" className="muted">{t("unattended.body")}</p>
        <p className="unattended-state">
          {t(state === "on" ? "unattended.on" : state === "locked" ? "unattended.locked" : host.settings?.accept === false ? "unattended.offNoRequests" : "unattended.off")}
        </p>
        <PasswordField label={t("unattended.password")} value={password} onChange={setPassword} autoFocus autoComplete="new-password" />
        {local === "unattended.tooShort" ? (
          <span key="short" className="field-hint unmet" role="alert">{t("unattended.tooShort")}</span>
        ) : (
          <span key="rule" className={`field-hint${[...password].length >= PASSWORD_MIN ? " met" : ""}`}>{t("unattended.tooShort")}</span>
        )}
        <PasswordField label={t("unattended.repeat")} value={repeat} onChange={setRepeat} autoComplete="new-password" />
        {/* The service's refusal comes only once the fields are right: it takes the same place. */}
        <FieldError id={`${id}-repeat-error`} text={local === "unattended.mismatch" ? t(local) : problem ? t(problem) : null} />
        <div className="dialog-actions">
          {set && (
            <Button variant="ghost" disabled={busy} onClick={() => setConfirmOff(true)}>
              {t("unattended.turnOff")}
            </Button>
          )}
          <span className="grow" />
          <Button onClick={close}>{t("common.cancel")}</Button>
          <Button variant="primary" disabled={busy}>
            {t(set ? "unattended.save" : "unattended.setUp")}
          </Button>
        </div>
      </form>
    </Dialog>
  );
}
