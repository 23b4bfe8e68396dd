// The main app: the adapters of the scenario (behind the back end's layers inside the shell), the
// providers, and the sign-in gate in front of the main frame.
import { useEffect, useMemo, useRef, useState } from "react";
import { inShell, invoke } from "../shell/bridge";
import { demoAdapters, shellAdapters, type Adapters, type Me } from "./adapters";
import { useApp, useShellTexts } from "./context";
import { MainFrame } from "./Frame";
import { scenarioFrom, switchesOf } from "./scenarios";
import { KeyringBanner, keyringTrouble } from "./Keyring";
import { ToastProvider } from "./Toasts";
import { UpdatesProvider } from "./Updates";

function SignIn({ keyring }: { keyring: (() => Promise<void>) | null }) {
  const { t, settings, set } = useApp();
  return (
    <div className="sign-in" role="main">
      {keyring && (
        <div className="sign-in-banner">
          <KeyringBanner retry={keyring} />
        </div>
      )}
      <div className="sign-in-card">
        <span className="mark big" aria-hidden>◆</span>
        <h1>{t("app.name")}</h1>
        <p className="muted">{t("about.tagline")}</p>
        <button className="button button-primary">{t("account.signIn")}</button>
        <div className="corner">
          <select
            aria-label={t("settings.language")}
            value={settings.locale}
            onChange={(e) => set("locale", e.target.value as typeof settings.locale)}
          >
            <option value="system">{t("settings.language.system")}</option>
            <option value="ru">{t("language.ru")}</option>
            <option value="en">{t("language.en")}</option>
            <option value="zh">{t("language.zh")}</option>
          </select>
          <select
            aria-label={t("account.theme")}
            value={settings.theme}
            onChange={(e) => set("theme", e.target.value as typeof settings.theme)}
          >
            <option value="system">{t("account.theme.system")}</option>
            <option value="light">{t("account.theme.light")}</option>
            <option value="dark">{t("account.theme.dark")}</option>
          </select>
        </div>
      </div>
    </div>
  );
}

function Gate({ adapters }: { adapters: Adapters }) {
  const [me, setMe] = useState<Me | null | undefined>(undefined);
  const [storageTrouble, setStorageTrouble] = useState(false);
  const reread = useRef<() => Promise<void>>(() => Promise.resolve());
  const signedIn = useRef(false);
  signedIn.current = !!me;
  useShellTexts();
  useEffect(() => {
    let live = true;
    const read = () =>
      adapters.api.me().then(
        (m) => {
          if (!live) return;
          setMe(m);
          setStorageTrouble(false);
        },
        (e) => {
          if (!live) return;
          setMe(null);
          setStorageTrouble(keyringTrouble(e));
        },
      );
    reread.current = read;
    read();
    // Read again on focus or when shown, while someone is signed in (a sign-out elsewhere shows here).
    const onFocus = () => {
      if (signedIn.current && document.visibilityState === "visible") read();
    };
    window.addEventListener("focus", onFocus);
    document.addEventListener("visibilitychange", onFocus);
    return () => {
      live = false;
      window.removeEventListener("focus", onFocus);
      document.removeEventListener("visibilitychange", onFocus);
    };
  }, [adapters]);
  useEffect(() => {
    if (me !== null) return;
    // Nobody signed in: a remote-help session still running keeps hosting, otherwise hosting stops.
    const stop = () => adapters.engine.hostStop().catch(() => {});
    if (!inShell()) return void stop();
    invoke<{ id?: string; state?: string } | null>("assistance_status").then(
      (s) => {
        if (!(s && s.id && s.state !== "ended" && s.state !== "idle")) stop();
      },
      stop,
    );
  }, [me, adapters]);
  // The retry opens the keyring, then reads the account again; a failed retry changes nothing.
  const retry = () =>
    invoke("auth_retry_storage").then(
      () => reread.current(),
      () => {},
    );
  if (me === undefined) return null;
  if (me === null) return <SignIn keyring={storageTrouble ? retry : null} />;
  return <MainFrame adapters={adapters} me={me} keyring={storageTrouble ? retry : null} />;
}

export function MainApp() {
  const adapters = useMemo(() => {
    const scenario = scenarioFrom(new URLSearchParams(location.search).get("scenario"), inShell());
    const base = demoAdapters(switchesOf(scenario));
    return inShell() ? shellAdapters(base) : base;
  }, []);
  return (
    <ToastProvider>
      <UpdatesProvider adapters={adapters}>
        <Gate adapters={adapters} />
      </UpdatesProvider>
    </ToastProvider>
  );
}
