// The main frame: tab strip with the window buttons, the sidebar, the header with the back button
// and the trail, and the current route's screen. It holds the route, the book's computers, this
// computer's host status and which dialog is open, and places the parts in frame/ that draw them.
import { IncomingList } from "../incoming/IncomingList";
import { PillController } from "../pill/PillController";
import { LockedPasswordNotice } from "../host/unlock";
import { Suspense, useCallback, useEffect, useMemo, useRef, useState } from "react";
import { inShell, invoke, listen, takeRestartNotice } from "../shell/bridge";
import { canGoBack, goBack, goTo, parentOf, parseFragment, type Route } from "../shell/routes";
import { shortcutOf } from "../shell/shortcuts";
import { cycleTab, HOME, type SessionTab } from "../shell/tabs";
import { VERSION, type Adapters, type Computer, type HostStatus, type Me } from "./adapters";
import { watchPermissions } from "./engine";
import { dialogAfterSessions, FrameDialogs, type FrameDialog } from "./dialogs";
import { useChecklistShown, useFirstSteps, useSupportGoal } from "./Support";
import type { GroupRecord } from "../shell/computers";
import { showNotification } from "../shell/notifications";
import { useSharedSettings } from "./useSharedSettings";
import type { EndedSession } from "../viewer/useViewer";
import { useApp } from "./context";
import { KeyringBanner } from "../account/storage";
import { AccountUiProvider, TwoFactorReminder, type AccountUi } from "../account/AccountUi";
import { BookProvider, LockedBook } from "../account/BookScreens";
import { ProfileQuery } from "../account/security";
import { DeviceRequests, DevicesPage } from "../account/Devices";
import { NeedsAccount } from "../account/NeedsAccount";
import { NoAccountContext, type SignInWay } from "../account/without_account";
import { OPEN_FEEDBACK } from "../account/Activity";
import { Banners } from "./Banners";
import { NotificationsBell } from "./Notifications";
import { useUpdates } from "./Updates";
import { useCloseToast, useToast } from "./Toasts";
import { targetName } from "../viewer/address";
import { closeSession } from "../viewer/sessions";
import { ViewerContext, useViewerState } from "../viewer/useViewer";
import { ConnectBox, ConnectProgress } from "../viewer/Viewer";
import { AgentBridge } from "../agent/AgentBridge";
import { accountBook } from "../viewer/book";
import { AgentIndicator } from "../agent/AgentIndicator";
import { agentTabs } from "../agent/tabs";
import { AccountMenu } from "./frame/AccountMenu";
import { ComputersScreen } from "./frame/ComputersScreen";
import { Dialogs } from "./frame/Dialogs";
import { Sidebar } from "./frame/Sidebar";
import { TabStrip } from "./frame/TabStrip";
import { AccountPage, SecurityLogPage, SessionPanel, SettingsPage, usePrefetch } from "./frame/lazyParts";
import { usePaletteActions } from "./frame/paletteActions";
import { isThisComputer, ownComputerId } from "./frame/ThisComputer";
import { isMac, WindowButtons } from "./frame/WindowButtons";

export { WindowButtons };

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


const titleKey: Record<Route["name"], string> = {
  overview: /*msg*/ "nav.overview",
  computers: /*msg*/ "nav.computers",
  settings: /*msg*/ "nav.settings",
  "security-log": /*msg*/ "nav.securityLog",
  account: /*msg*/ "account.account",
  devices: /*msg*/ "account.devices",
};

// `onSignIn` leaves the frame for the sign-in while nobody is signed in (`me.local`); null where
// there is no sign-in to go to (no account service), absent while that is not known yet.
export function MainFrame({ adapters, me, invalidate, onSignIn }: { adapters: Adapters; me: Me; invalidate(): void; onSignIn?: SignInWay }) {
  const query = useMemo(() => new ProfileQuery(adapters.account.api.me, me), [adapters]);
  useEffect(() => query.put(me), [query, me]);
  const [totp, setTotp] = useState<null | "page" | "banner">(null);
  const ui = useMemo<AccountUi>(() => ({ account: adapters.account, query, invalidate, openTotp: setTotp }), [adapters, query, invalidate]);
  const systemOf = useCallback(
    (address: string) => adapters.api.computers().then((list) => list.find((c) => c.address === address && c.system)?.system ?? null),
    [adapters],
  );
  return (
    <AccountUiProvider value={ui}>
      <BookProvider account={adapters.account} refreshAll={invalidate}>
        <Frame adapters={adapters} me={me} totp={totp} closeTotp={() => setTotp(null)} onSignIn={onSignIn} />
        <IncomingList systemOf={systemOf} account={me.local ? null : me.email || null} />
        <PillController />
        <LockedPasswordNotice />
      </BookProvider>
    </AccountUiProvider>
  );
}


function Frame({ adapters, me, totp, closeTotp, onSignIn }: { adapters: Adapters; me: Me; totp: null | "page" | "banner"; closeTotp(): void; onSignIn?: SignInWay }) {
  const { t, settings, set, theme, locale } = useApp();
  const toast = useToast();
  const closeToast = useCloseToast();
  const [route, go] = useRoute();
  const [computers, setComputers] = useState<Computer[]>([]);
  const [host, setHost] = useState<HostStatus>({ address: null, online: false });
  const [palette, setPalette] = useState(false);
  const [about, setAbout] = useState(false);
  const [invite, setInvite] = useState(false);
  const [feedback, setFeedback] = useState(false);
  useEffect(() => {
    const open = () => setFeedback(true);
    window.addEventListener(OPEN_FEEDBACK, open);
    return () => window.removeEventListener(OPEN_FEEDBACK, open);
  }, []);
  const [dialog, setDialog] = useState<FrameDialog | null>(null);
  const [groups, setGroups] = useState<GroupRecord[]>([]);
  const closeDialog = useCallback(() => setDialog(null), []);
  // The signed-in account's synced book once it is open here: the list follows it (edits here,
  // merges of other computers' edits), and the viewer reads and changes it.
  const [synced, setSynced] = useState(false);
  const [reloads, setReloads] = useState(0);
  const reload = useCallback(() => setReloads((n) => n + 1), []);
  useEffect(() => {
    let live = true;
    adapters.api.groups().then((g) => live && setGroups(g), () => live && setGroups([]));
    return () => void (live = false);
  }, [adapters, reloads, computers]);
  useEffect(() => {
    if (reloads === 0) return;
    adapters.api.computers().then((list) => setComputers(list), () => {});
  }, [adapters, reloads]);
  useEffect(() => {
    const load = () =>
      adapters.api.computers().then(
        (list) => {
          setComputers(list);
          setSynced(adapters.account.sync.loaded);
        },
        () => setComputers([]),
      );
    void load();
    // Showing the frame starts hosting; the host's later changes follow, and a start that answers
    // after one of them would only paint an older status over it.
    let heard = false;
    const offHost = adapters.engine.onHostStatus((s) => {
      heard = true;
      setHost(s);
    });
    adapters.engine.hostStatus().then((s) => !heard && setHost(s), () => {});
    const offBook = adapters.account.sync.onBookChange(() => void load());
    return () => {
      offHost();
      offBook();
    };
  }, [adapters]);
  useEffect(() => watchPermissions(host, adapters.engine.permissions, setHost), [host, adapters]);
  const viewerBook = useMemo(
    () => (synced ? accountBook(adapters.account.sync, { putWallpaper: (id, src) => adapters.account.pictures.putWallpaper(id, src) }) : null),
    [synced, adapters],
  );
  const ended = useCallback((e: EndedSession) => setDialog({ kind: "ended", ended: e }), []);
  // The shell loaded this page again after its process ended: said once.
  useEffect(() => {
    if (takeRestartNotice()) toast({ key: "app.restarted", title: t("app.restarted"), description: t("app.restarted.body") });
  }, [toast, t]);
  const viewer = useViewerState({ account: me.email, computers, book: viewerBook, hostAddress: host.address, thisComputerId: ownComputerId(adapters.account), appVersion: VERSION, t, locale, toast, closeToast, ended });
  const done = useFirstSteps(adapters, computers.length);
  const checklist = useChecklistShown(done);
  const goal = useSupportGoal(adapters);
  useSharedSettings(adapters);
  const active = viewer.list.active;
  const setActive = viewer.activate;
  const sessions = useMemo<SessionTab[]>(() => viewer.list.sessions.map((x) => ({ id: x.id, name: targetName(x.target) })), [viewer.list.sessions]);
  const sessionIds = useRef<string[]>([]);
  useEffect(() => {
    const now = sessions.map((x) => x.id);
    const before = sessionIds.current;
    sessionIds.current = now;
    setDialog((d) => dialogAfterSessions(d, before, now));
  }, [sessions]);
  // The tabs as last drawn, for the key handler: it is registered again only after the next paint, so a
  // second Ctrl+Tab pressed before that would otherwise step from the tab the first one left.
  const drawnTabs = useRef({ active, sessions });
  drawnTabs.current = { active, sessions };
  const home = useCallback(() => setActive(HOME), [setActive]);
  const { setOpenUpdates } = useUpdates();
  // Also when the settings are already at that section (the route stays as it is, and the page has
  // been scrolled away from it since): the section comes into view again.
  useEffect(
    () =>
      setOpenUpdates(() => {
        go({ name: "settings", section: "updates" });
        requestAnimationFrame(() => document.getElementById("settings-updates")?.scrollIntoView({ block: "start" }));
      }),
    [go, setOpenUpdates],
  );
  usePrefetch();

  // Signed in: the close-to-tray setting and start at login go to the shell now and whenever either
  // changes, tray first.
  useEffect(() => {
    if (!inShell()) return;
    const autostart = settings.autostart ? "plugin:autostart|enable" : "plugin:autostart|disable";
    invoke("set_close_to_tray", { enabled: settings["close-to-tray"] })
      .then(() => invoke(autostart))
      .catch(() => console.warn("Quilmar: background settings were not applied"));
  }, [settings["close-to-tray"], settings.autostart]);


  // Nobody signed in: what needs an account says so where the person reaches for it, with the way
  // to the sign-in, and is not offered where it could only fail.
  const local = !!me.local;
  const noAccount = useMemo(() => (local ? { signIn: onSignIn } : null), [local, onSignIn]);
  const { connect, needAccount, openAdd, copyAddress } = usePaletteActions({
    computers,
    viewer,
    hostAddress: host.address,
    local,
    onSignIn,
    setActive,
    setDialog,
    t,
    toast,
  });

  useEffect(() => {
    const offs = [
      listen("menu://settings", () => {
        setActive(HOME);
        go({ name: "settings" });
      }),
      listen("menu://about", () => setAbout(true)),
      listen("tray://copy-address", copyAddress),
      // The back end's notices: a desktop notification, else a toast.
      listen<{ what?: unknown } | null>("engine-notice", (p) => {
        if (p?.what !== "pad-installed") return;
        const title = t("notice.padInstalled");
        void showNotification(title).then((shown) => !shown && toast({ title }));
      }),
    ];
    return () => offs.forEach((f) => f());
  }, [go, copyAddress, t, toast]);

  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      const s = shortcutOf(e, isMac());
      if (!s) return;
      const drawn = drawnTabs.current;
      if (s === "back" && drawn.active !== HOME) return;  // back acts on the home tab only
      e.preventDefault();
      if (s === "next-tab" || s === "previous-tab")
        return setActive(cycleTab(drawn.active, drawn.sessions, s === "next-tab" ? 1 : -1));
      if (s === "overview" || s === "computers" || s === "security-log" || s === "settings") {
        setActive(HOME);
        go({ name: s });
      } else if (s === "add-computer") openAdd(route.name === "computers" ? route.group ?? null : null);
      else if (s === "back") goBack(history, route);
      else if (s === "palette") setPalette(true);
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [go, route, setActive, openAdd]);

  // A closed active tab hands over to its neighbour, which takes the focus too.
  const closeTab = (id: string, focus: string) => {
    agentTabs.forget(id);
    const next = active === id ? closeSession(viewer.list, id).active : focus;
    viewer.close(id);
    requestAnimationFrame(() => document.getElementById(`tab-${next}`)?.focus());
  };

  const parent = parentOf(route);

  return (
    <ViewerContext.Provider value={viewer}>
    <NoAccountContext.Provider value={noAccount}>
    <FrameDialogs.Provider value={setDialog}>
    <div className={`frame${viewer.list.immersive ? " immersive" : ""}`}>
      <a className="skip" href="#main">{t("app.skip")}</a>
      <TabStrip viewer={viewer} active={active} setActive={setActive} home={home} sessions={sessions} closeTab={closeTab} go={go} />
      {viewer.list.sessions.map((x) => (
        <Suspense key={x.id} fallback={null}>
          <SessionPanel session={x} active={active === x.id}>
            <AgentIndicator id={x.id} />
          </SessionPanel>
        </Suspense>
      ))}
      <div className="plate" role="tabpanel" aria-labelledby={`tab-${HOME}`} hidden={active !== HOME}>
        <Sidebar route={route} go={go} computers={computers} groups={groups} local={local} host={host} goal={goal} checklist={checklist} done={done} setDialog={setDialog} />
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
              <li aria-current="page">
                {route.name === "computers" && route.group ? groups.find((g) => g.id === route.group)?.name ?? t(titleKey[route.name]) : t(titleKey[route.name])}
              </li>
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
            <NotificationsBell />
            <button className="icon-button" aria-label={t("nav.invite")} title={t("nav.invite")} onClick={() => setInvite(true)}>
              ✉
            </button>
            <AccountMenu me={me} go={go} invite={() => setInvite(true)} feedback={() => setFeedback(true)} support={() => setDialog({ kind: "support" })} onSignIn={onSignIn} />
          </header>
          <main className="main" id="main">
            <KeyringBanner />
            <Banners adapters={adapters} />
            <TwoFactorReminder onAccountPage={route.name === "account"} enableOpenFromBanner={totp === "banner"} />
            <DeviceRequests account={adapters.account} />
            {local && (route.name === "account" || route.name === "devices") ? (
              <NeedsAccount area="account" signIn={onSignIn} />
            ) : route.name === "settings" ? (
              <Suspense fallback={null}>
                <SettingsPage section={route.section} address={host.address} computers={computers} own={(c) => isThisComputer(c, adapters.account, host.address)} />
              </Suspense>
            ) : route.name === "account" ? (
              <Suspense fallback={null}>
                <AccountPage go={(name) => go({ name })} />
              </Suspense>
            ) : route.name === "computers" || route.name === "overview" ? (
              <>
                {route.name === "overview" && <ConnectBox />}
                <ConnectProgress />
                <LockedBook>
                  <ComputersScreen
                    title={route.name === "computers" && route.group ? groups.find((g) => g.id === route.group)?.name ?? t(titleKey[route.name]) : t(titleKey[route.name])}
                    computers={route.name === "computers" && route.group ? computers.filter((c) => c.group === route.group) : computers}
                    inGroup={route.name === "computers" && !!route.group}
                    add={local ? undefined : () => openAdd(route.name === "computers" ? route.group ?? null : null)}
                    local={local}
                    signIn={onSignIn}
                    synced={synced}
                    shown={active === HOME}
                    account={adapters.account}
                    own={(c) => isThisComputer(c, adapters.account, host.address)}
                  />
                </LockedBook>
              </>
            ) : route.name === "devices" ? (
              <DevicesPage account={adapters.account} />
            ) : (
              <Suspense fallback={null}>
                <SecurityLogPage account={adapters.account} />
              </Suspense>
            )}
          </main>
        </div>
      </div>
      <AgentBridge
        computers={computers}
        fetchComputers={adapters.api.computers}
        connect={(address, o) => viewer.agentConnect(address, { computerId: o.computerId, path: o.path, agent: o.agent })}
        savedPassword={(id) => (viewerBook ? viewerBook.savedPassword(id) : Promise.resolve(null))}
        strip={{
          // An agent's tab is the viewer's session of its connection, opened in the background.
          open: (tab) => viewer.openAgentTab(tab),
          activate: (id) => viewer.activate(id),
          close: (id) => closeTab(id, HOME),
          isOpen: (id) => viewer.list.sessions.some((x) => x.id === id),
        }}
      />
      <Dialogs
        adapters={adapters}
        computers={computers}
        groups={groups}
        hostAddress={host.address}
        local={local}
        palette={palette}
        setPalette={setPalette}
        about={about}
        setAbout={setAbout}
        invite={invite}
        setInvite={setInvite}
        feedback={feedback}
        setFeedback={setFeedback}
        totp={totp}
        closeTotp={closeTotp}
        dialog={dialog}
        setDialog={setDialog}
        closeDialog={closeDialog}
        reload={reload}
        goal={goal}
        done={done}
        go={go}
        copyAddress={copyAddress}
        openAdd={openAdd}
        connect={connect}
        needAccount={needAccount}
      />
    </div>
    </FrameDialogs.Provider>
    </NoAccountContext.Provider>
    </ViewerContext.Provider>
  );
}
