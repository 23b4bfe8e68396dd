// The main frame: tab strip with the window buttons, the sidebar, the header with the back button
// and the trail, and the current route's screen.
import { useCallback, useEffect, useState } from "react";
import { debugLog, inShell, invoke, listen } from "../shell/bridge";
import { groupDigits as groupedAddress } from "../shell/palette";
import { canGoBack, goBack, goTo, parentOf, parseFragment, type Route } from "../shell/routes";
import { shortcutOf } from "../shell/shortcuts";
import type { Adapters, Computer, HostStatus, Me } from "./adapters";
import { Button } from "./components";
import { useApp } from "./context";
import { AboutDialog } from "./About";
import { Banners } from "./Banners";
import { InviteDialog } from "./Invite";
import { useUpdates } from "./Updates";
import { VersionChip } from "./UpdateViews";
import { Palette } from "./Palette";
import { SettingsPage } from "./SettingsPage";
import { useToast } from "./Toasts";

const isMac = () => /Mac/.test(navigator.platform);

function useRoute(): [Route, (r: Route) => void] {
  const [route, setRoute] = useState(() => parseFragment(location.hash));
  useEffect(() => {
    const on = () => setRoute(parseFragment(location.hash));
    window.addEventListener("hashchange", on);
    window.addEventListener("popstate", on);
    return () => {
      window.removeEventListener("hashchange", on);
      window.removeEventListener("popstate", on);
    };
  }, []);
  const go = useCallback((r: Route) => {
    if (goTo(history, location.hash, r)) setRoute(parseFragment(location.hash));
  }, []);
  return [route, go];
}

function WindowButtons() {
  const { t } = useApp();
  if (!inShell() || isMac()) return null;
  const press = (action: string) =>
    invoke("window_button", { action }).catch((e) => debugLog(`window button ${action} failed: ${String(e)}`));
  return (
    <div className="window-buttons">
      <button aria-label={t("window.minimize")} title={t("window.minimize")} onClick={() => press("minimize")}>–</button>
      <button aria-label={t("window.maximize")} title={t("window.maximize")} onClick={() => press("maximize")}>□</button>
      <button className="close" aria-label={t("window.close")} title={t("window.close")} onClick={() => press("close")}>✕</button>
    </div>
  );
}

const titleKey: Record<Route["name"], string> = {
  overview: /*msg*/ "nav.overview",
  computers: /*msg*/ "nav.computers",
  settings: /*msg*/ "nav.settings",
  "security-log": /*msg*/ "nav.securityLog",
  account: /*msg*/ "account.account",
  devices: /*msg*/ "account.devices",
};

export function MainFrame({ adapters, me }: { adapters: Adapters; me: Me }) {
  const { t, settings, set, theme } = useApp();
  const toast = useToast();
  const [route, go] = useRoute();
  const [computers, setComputers] = useState<Computer[]>([]);
  const [host, setHost] = useState<HostStatus>({ address: null, online: false });
  const [palette, setPalette] = useState(false);
  const [about, setAbout] = useState(false);
  const [invite, setInvite] = useState(false);
  const { setOpenUpdates } = useUpdates();
  useEffect(() => setOpenUpdates(() => go({ name: "settings", section: "updates" })), [go, setOpenUpdates]);
  const collapsed = settings["sidebar-collapsed"];

  // Signed in: the close-to-tray setting goes to the shell now and whenever it or autostart changes.
  useEffect(() => {
    if (!inShell()) return;
    invoke("set_close_to_tray", { enabled: settings["close-to-tray"] }).catch(() =>
      console.warn("Quilmar: background settings were not applied"),
    );
  }, [settings["close-to-tray"], settings.autostart]);

  useEffect(() => {
    adapters.api.computers().then(setComputers, () => setComputers([]));
    adapters.engine.hostStatus().then(setHost, () => {});
  }, [adapters]);

  const copyAddress = useCallback(() => {
    if (!host.address) return;
    const shown = groupedAddress(host.address);
    navigator.clipboard.writeText(host.address).then(
      () => toast({ title: t("common.copied"), description: shown }),
      () => {},
    );
  }, [host.address, t, toast]);

  useEffect(() => {
    const offs = [
      listen("menu://settings", () => go({ name: "settings" })),
      listen("menu://about", () => setAbout(true)),
      listen("tray://copy-address", copyAddress),
    ];
    return () => offs.forEach((f) => f());
  }, [go, copyAddress]);

  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      const s = shortcutOf(e, isMac());
      if (!s) return;
      e.preventDefault();
      if (s === "overview") go({ name: "overview" });
      else if (s === "computers") go({ name: "computers" });
      else if (s === "security-log") go({ name: "security-log" });
      else if (s === "settings") go({ name: "settings" });
      else if (s === "back") goBack(history, route);
      else if (s === "palette") setPalette(true);
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [go, route]);

  const nav: { route: Route; key: string; icon: string; count?: number }[] = [
    { route: { name: "overview" }, key: /*msg*/ "nav.overview", icon: "◎" },
    { route: { name: "computers" }, key: /*msg*/ "nav.computers", icon: "▣", count: computers.length },
    { route: { name: "security-log" }, key: /*msg*/ "nav.securityLog", icon: "◈" },
    { route: { name: "settings" }, key: /*msg*/ "nav.settings", icon: "⚙" },
  ];
  const parent = parentOf(route);

  return (
    <div className="frame">
      <a className="skip" href="#main">{t("app.skip")}</a>
      <div className="tabstrip">
        <div className="tab home active" role="tab" aria-selected="true">
          <span className="mark" aria-hidden>◆</span>
          <span>{t("app.name")}</span>
        </div>
        <div className="drag" />
        <WindowButtons />
      </div>
      <div className="plate">
        <nav className={`sidebar${collapsed ? " collapsed" : ""}`} aria-label={t("nav.main")}>
          {nav.map((n) => (
            <button
              key={n.key}
              className={`nav-item${route.name === n.route.name ? " current" : ""}`}
              aria-current={route.name === n.route.name ? "page" : undefined}
              title={collapsed ? t(n.key) : undefined}
              onClick={() => go(n.route)}
            >
              <span className="icon" aria-hidden>{n.icon}</span>
              {!collapsed && <span className="label">{t(n.key)}</span>}
              {!collapsed && n.count !== undefined && <span className="count">{n.count}</span>}
            </button>
          ))}
          <div className="grow" />
          {!collapsed && host.address && (
            <div className="this-computer">
              <small>{t("settings.address")}</small>
              <code>{groupedAddress(host.address)}</code>
            </div>
          )}
          <VersionChip collapsed={collapsed} />
          <button className="nav-item" onClick={() => set("sidebar-collapsed", !collapsed)}>
            <span className="icon" aria-hidden>{collapsed ? "»" : "«"}</span>
            {!collapsed && <span className="label">{t(collapsed ? "sidebar.expand" : "sidebar.collapse")}</span>}
          </button>
        </nav>
        <div className="column">
          <header className="header">
            <button
              className="icon-button"
              aria-label={t("nav.back")}
              title={t("nav.back")}
              disabled={!canGoBack(history, route)}
              onClick={() => goBack(history, route)}
            >
              ←
            </button>
            <ol className="trail" aria-label={t("nav.trail")}>
              {parent && (
                <li>
                  <button className="link" onClick={() => go(parent)}>{t(titleKey[parent.name])}</button>
                </li>
              )}
              <li aria-current="page">{t(titleKey[route.name])}</li>
            </ol>
            <div className="grow" />
            <button
              className="icon-button"
              aria-label={t("palette.action.theme")}
              title={t("palette.action.theme")}
              onClick={() => set("theme", theme === "dark" ? "light" : "dark")}
            >
              {theme === "dark" ? "☀" : "☾"}
            </button>
            <button className="icon-button" aria-label={t("nav.invite")} title={t("nav.invite")} onClick={() => setInvite(true)}>
              ✉
            </button>
            <div className="account-chip" aria-label={t("account.menu")}>
              <span className="avatar" aria-hidden>{me.name.slice(0, 1)}</span>
              <span className="who">
                <span>{me.name}</span>
                <small>{me.email}</small>
              </span>
            </div>
          </header>
          <main className="main" id="main">
            <Banners adapters={adapters} />
            {route.name === "settings" ? (
              <SettingsPage section={route.section} address={host.address} />
            ) : route.name === "computers" || route.name === "overview" ? (
              <ComputersScreen title={t(titleKey[route.name])} computers={computers} />
            ) : (
              <div className="placeholder-screen">
                <h1>{t(titleKey[route.name])}</h1>
                <p className="muted">{t("common.loading")}</p>
              </div>
            )}
          </main>
        </div>
      </div>
      {palette && (
        <Palette
          computers={computers}
          go={go}
          copyAddress={copyAddress}
          openAbout={() => setAbout(true)}
          close={() => setPalette(false)}
        />
      )}
      {about && <AboutDialog close={() => setAbout(false)} />}
      {invite && <InviteDialog adapters={adapters} close={() => setInvite(false)} />}
    </div>
  );
}

function ComputersScreen({ title, computers }: { title: string; computers: Computer[] }) {
  const { t } = useApp();
  return (
    <div>
      <h1>{title}</h1>
      <p className="muted">{t("count.computers", { count: computers.length })}</p>
      <ul className="computers">
        {computers.map((c) => (
          <li key={c.id} className="computer">
            <span className={`dot ${c.online ? "on" : "off"}`} aria-hidden />
            <span className="name">{c.name}</span>
            <span className="muted">{c.online ? t("status.online") : t("status.offline")}</span>
            <code>{groupedAddress(c.address)}</code>
            <Button variant={c.online ? "primary" : "secondary"} disabled={!c.online}>{t("common.connect")}</Button>
          </li>
        ))}
      </ul>
    </div>
  );
}
