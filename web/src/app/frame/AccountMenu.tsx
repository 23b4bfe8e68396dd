import { useRef, useState } from "react";
import { useSignOut } from "../../account/AccountUi";
import { avatarLetters, hasOwnName, shownName } from "../../account/adaptor";
import type { SignInWay } from "../../account/without_account";
import type { Route } from "../../shell/routes";
import type { Me } from "../adapters";
import { useApp } from "../context";
import { useDismiss } from "../popover";

// The account menu in the title bar: who is signed in, the account's pages, the theme, the
// invitation and the sign-out. It closes as the bell's popover does.
export function AccountMenu({ me, go, invite, feedback, support, onSignIn }: { me: Me; go(r: Route): void; invite(): void; feedback(): void; support(): void; onSignIn?: SignInWay }) {
  const { t, settings, set } = useApp();
  const signOut = useSignOut();
  const [open, setOpen] = useState(false);
  const wrap = useRef<HTMLDivElement>(null);
  useDismiss(open, wrap, () => setOpen(false));
  const pick = (f: () => void) => () => (setOpen(false), f());
  return (
    <div className="account-menu-wrap" ref={wrap}>
      <button className="account-chip" aria-label={t("account.menu")} aria-expanded={open} aria-haspopup="menu" onClick={() => setOpen((o) => !o)}>
        <span className="avatar" aria-hidden>{me.local ? "◇" : avatarLetters(me)}</span>
        <span className="who">
          <span>{me.local ? t("thisComputer.noAccount.who") : shownName(me)}</span>
          {!me.local && hasOwnName(me) && <small>{me.email}</small>}
        </span>
      </button>
      {open && (
        <div className="account-menu" role="menu" data-popover="">
          <div className="account-menu-who">
            <strong>{me.local ? t("thisComputer.noAccount.who") : shownName(me)}</strong>
            {(me.local || hasOwnName(me)) && <small className="muted">{me.local ? t("thisComputer.noAccount.menu") : me.email}</small>}
          </div>
          {me.local ? (
            onSignIn && <button role="menuitem" onClick={pick(onSignIn)}>{t("auth.signIn.submit")}</button>
          ) : (
            <>
              <button role="menuitem" onClick={pick(() => go({ name: "account" }))}>{t("account.account")}</button>
              <button role="menuitem" onClick={pick(() => go({ name: "devices" }))}>{t("account.devices")}</button>
            </>
          )}
          <button role="menuitem" onClick={pick(() => go({ name: "settings" }))}>{t("account.settings")}</button>
          <div className="account-menu-theme" role="group" aria-label={t("account.theme")}>
            <small className="muted">{t("account.theme")}</small>
            {(["system", "light", "dark"] as const).map((v) => (
              <button key={v} role="menuitemradio" aria-checked={settings.theme === v} className={settings.theme === v ? "on" : ""} onClick={() => set("theme", v)}>
                {t(`account.theme.${v}`)}
              </button>
            ))}
          </div>
          <button role="menuitem" onClick={pick(support)}>{t("nav.support")}</button>
          <button role="menuitem" onClick={pick(invite)}>{t("nav.invite")}</button>
          <button role="menuitem" onClick={pick(feedback)}>{t("account.feedback")}</button>
          {!me.local && <button role="menuitem" onClick={pick(() => void signOut())}>{t("account.signOut")}</button>}
        </div>
      )}
    </div>
  );
}
