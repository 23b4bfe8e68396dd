// What the main window shares with the account page and its dialogs: the account's provider, the
// sign-out and the two-factor reminder banner. Kept apart so the page itself loads when first shown.
import { createContext, useContext, useEffect, useState, useSyncExternalStore, type ReactNode } from "react";
import { Button } from "../app/components";
import { useApp } from "../app/context";
import { useToast } from "../app/Toasts";
import type { AccountOps } from "./adaptor";
import { deferFor, REMINDER_DELAY_MS } from "./reminder";
import { reminderDue, reminderShown, type ProfileQuery, type ProfileState } from "./security";

// What the page, the dialogs and the banner share, given by the main frame.
export interface AccountUi {
  account: AccountOps;
  query: ProfileQuery;
  // Every read of the screens made again (after a sign-out, a deletion, a password change).
  invalidate(): void;
  openTotp(from: "page" | "banner"): void;
}
const Ctx = createContext<AccountUi | null>(null);
export const AccountUiProvider = ({ value, children }: { value: AccountUi; children: ReactNode }) => <Ctx.Provider value={value}>{children}</Ctx.Provider>;
export function useAccountUi(): AccountUi {
  const c = useContext(Ctx);
  if (!c) throw new Error("outside the account provider");
  return c;
}
// The password-change dialog asked for from elsewhere (a device's denial): the account page opens it.
export const PASSWORD_CHANGE = "tervane-password-change";
let passwordAsked = false;
export function askPasswordChange() {
  passwordAsked = true;
  if (!location.hash.startsWith("#/account")) location.hash = "#/account";
  window.dispatchEvent(new Event(PASSWORD_CHANGE));
}
export function takePasswordRequest(): boolean {
  const was = passwordAsked;
  passwordAsked = false;
  return was;
}

export const useProfile = (q: ProfileQuery): ProfileState => useSyncExternalStore(q.subscribe, q.get);

export function useSignOut() {
  const { account, invalidate } = useAccountUi();
  const { t } = useApp();
  const toast = useToast();
  return () =>
    account.signOut().then(
      () => {
        invalidate();
        toast({ title: t("auth.signedOut") });
      },
      () => invalidate(),
    );
}

// The reminder to add an authenticator, above the main window's content.
export function TwoFactorReminder({ onAccountPage, enableOpenFromBanner }: { onAccountPage: boolean; enableOpenFromBanner: boolean }) {
  const { t } = useApp();
  const ui = useAccountUi();
  const q = useProfile(ui.query);
  const [now, setNow] = useState(() => Date.now());
  const [dismissedUntil, setDismissedUntil] = useState(0);
  useEffect(() => {
    const again = () => setNow(Date.now());
    const timer = setInterval(again, 60_000);
    window.addEventListener("tervane-totp-reminder", again);
    window.addEventListener("storage", again);
    return () => {
      clearInterval(timer);
      window.removeEventListener("tervane-totp-reminder", again);
      window.removeEventListener("storage", again);
    };
  }, []);
  const email = q.data?.email ?? "";
  const shown = reminderShown({
    query: q,
    due: !!email && reminderDue(localStorage, email, now),
    dismissedHere: dismissedUntil > now,
    onAccountPage,
    enableOpenFromBanner,
  });
  if (!shown) return null;
  return (
    <div className="banner banner-info" role="status" data-banner="totp-reminder">
      <svg className="banner-icon" aria-hidden width="20" height="20" viewBox="0 0 24 24" fill="none" stroke="currentColor" strokeWidth="2" strokeLinejoin="round">
        <path d="M12 3l8 3v6c0 4.5-3.4 8-8 9-4.6-1-8-4.5-8-9V6z" />
        <path d="M8.5 12l2.5 2.5 4.5-5" />
      </svg>
      <div className="banner-text">
        <strong>{t("auth.reminder.title")}</strong>
        <span>{t("auth.reminder.body")}</span>
      </div>
      <Button variant="primary" onClick={() => ui.openTotp("banner")}>{t("auth.choice.setup")}</Button>
      <Button
        variant="ghost"
        onClick={() => {
          const at = Date.now();
          deferFor(localStorage, q.data, at);
          setDismissedUntil(at + REMINDER_DELAY_MS);
          setNow(at);
        }}
      >
        {t("auth.reminder.later")}
      </Button>
    </div>
  );
}
