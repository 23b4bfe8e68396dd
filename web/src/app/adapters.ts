// The main window's data sources. The base set answers from the demonstration data of a scenario;
// inside the shell the back-end layers replace members by the matching commands behind their gates.
import { accountAdaptor, demoAccount, memorySession, type AccountOps, type Me } from "../account/adaptor";
import { demoBook } from "../account/book";
import type { Doc } from "../account/merge";
import { bookComputers, newId } from "../viewer/book";
import { channel, earlyAnswer, invoke, listen } from "../shell/bridge";
import { engineGate, flag } from "../shell/gates";
import { UpdatesNotSetUp, type Progress, type UpdateInfo, type UpdaterPort } from "../shell/updates";
import { networkReport, readHostDetails, readHostStatus, type HostDetails, readPermissions, startHost, type HostStatus, type NetworkReport, type Permissions } from "./engine";
import type { Switches } from "./scenarios";
import { askViewerKey, deviceAccessOf, type DeviceAccess } from "../host/model";
import { startBlockSync } from "../host/shared";
import { dropComputer, groupsOf, putComputer, putGroup, type ComputerInput, type GroupRecord } from "../shell/computers";
import { storedAdminPassword } from "../shell/admin_password";
import { defaultStorage } from "../shell/settings";
import { secondComputerDone } from "../account/activity";

export type { HostStatus, Me, NetworkReport };
export interface Computer {
  id: string;
  name: string;
  address: string;
  online: boolean;
  favorite: boolean;
  system: string;
  // This device's grant on that computer, when it is one of the account's own.
  access?: DeviceAccess;
  group?: string | null;
}
export type { ComputerInput, GroupRecord };
// The relay status of the content member: the first relay that is not "ok" gives the banner.
export interface RelayStatus {
  overall: string;
  relays: { region: string; status: "ok" | "degraded" | "outage" }[];
  updated_at: string | null;
}
// The month's goal of the project's support, as the content member knows it.
export interface SupportGoal {
  raised: number;
  goal: number;
}
// The agent edition's administrator password: whether one is set, its check (a wait in seconds after
// too many wrong tries) and its setting.
export interface AdminPassword {
  isSet(): Promise<boolean>;
  check(password: string): Promise<{ ok: boolean; waitS?: number }>;
  set(password: string): Promise<void>;
}
// What the banners read: the network, the account service and its maintenance.
export interface ServiceState {
  internet: boolean;
  addressService: boolean;
  service: "ok" | "degraded" | "outage";
  region: string;
  maintenance: "none" | "active";
}

export interface Adapters {
  api: {
    me(): Promise<Me | null>;
    computers(): Promise<Computer[]>;
    serviceState(): Promise<ServiceState>;
    groups(): Promise<GroupRecord[]>;
    // Adds or changes a computer of the book (with its saved password); answers its id.
    saveComputer(input: ComputerInput): Promise<string>;
    removeComputer(id: string): Promise<void>;
    saveGroup(g: { name: string; icon: string }): Promise<string>;
    // The first steps the account counts as done ("second_computer" checked against the devices).
    firstSteps(): Promise<string[]>;
    // The book's shared settings (null while the book is not open here) and their save.
    sharedSettings(): Promise<Record<string, unknown> | null>;
    saveSharedSettings(values: Record<string, unknown>): Promise<void>;
  };
  auth: { signOut(): Promise<void> };
  // Every account operation of the screens; `api.me` and `auth.signOut` go through it.
  account: AccountOps;
  engine: {
    // Starts hosting where the engine hosts, and answers the status.
    hostStatus(): Promise<HostStatus>;
    // Hears the host's later statuses; the answer stops hearing.
    onHostStatus(handler: (s: HostStatus) => void): () => void;
    hostStop(): Promise<void>;
    permissions(): Promise<Permissions | null>;
    network(): Promise<NetworkReport>;
    // Ends the session someone has on this computer.
    endHostSession(): Promise<void>;
    // The host's registration, request mode and current session, now and as they change.
    details(): Promise<HostDetails>;
    onDetails(handler: (d: HostDetails) => void): () => void;
    adminPassword: AdminPassword;
  };
  updater: UpdaterPort;
  // The account service's status, what's new and the download links.
  content: {
    status(): Promise<unknown>;
    whatsNew(lang: string): Promise<unknown>;
    downloadLinks(): Promise<unknown>;
    relayStatus(): Promise<RelayStatus | null>;
    supportGoal(): Promise<SupportGoal | null>;
  };
}

const DEFAULT_COMPUTERS: Computer[] = [
  { id: "c1", name: "Office desktop", address: "482913507", online: true, favorite: true, system: "Linux", group: "g-office" },
  { id: "c2", name: "Home laptop", address: "731205948", online: false, favorite: true, system: "Windows 11" },
  { id: "c3", name: "Mum's computer", address: "905118372", online: true, favorite: false, system: "Windows 10" },
];

function manyComputers(): Computer[] {
  const out: Computer[] = [];
  for (let i = 0; i < 48; i++)
    out.push({
      id: `m${i}`,
      name: `Workstation ${i + 1}`,
      address: String(100000000 + i * 7919137).slice(0, 9),
      online: i % 3 !== 0,
      favorite: i < 4,
      system: i % 2 ? "Linux" : "Windows 11",
    });
  return out;
}

export const VERSION = "1.0.59";

// The interface language the document speaks ("ru", "en", "zh"), for what the account records.
const interfaceLang = () => (typeof document !== "undefined" ? document.documentElement.lang.slice(0, 2) : "") || "en";

export function demoAdapters(s: Switches): Adapters {
  const delay = <T>(v: T, ms = 120): Promise<T> => new Promise((r) => setTimeout(() => r(v), s.slow ? 6000 : ms));
  // The demonstration's book: its computers, groups and saved passwords, changed by the dialogs.
  const doc: Record<string, unknown> = {
    computers: (s.computers === "none" ? [] : s.computers === "many" ? manyComputers() : DEFAULT_COMPUTERS).map((c) => ({ ...c })),
    groups: s.computers === "none" ? [] : DEMO_GROUPS.map((g) => ({ ...g })),
    passwords: {},
    pairs: {},
  };
  let made = 0;
  const listed = () => (doc.computers as Computer[]).map((c) => ({ ...c }));
  const me: Me | null = s.signedIn ? { name: "Anna Petrova", email: "anna@example.org" } : null;
  const session = memorySession(me);
  const account = accountAdaptor({
    invoke,
    hasService: () => Promise.resolve(false),
    // The account answers at once: the frame shows without a wait of its own.
    fallback: { ...demoAccount(session, delay), api: { me: () => delay(session.profile(), 0) }, book: demoBook(delay, s.bookLocked) },
    session,
    lang: interfaceLang,
  });
  return {
    account,
    api: {
      me: account.api.me,
      computers: () => delay(listed()),
      groups: () => delay(groupsOf(doc)),
      saveComputer: async (input) => {
        const id = putComputer(doc, input, () => `d${++made}`);
        if (!id) throw new Error("not-found");
        const c = (doc.computers as Computer[]).find((x) => x.id === id)!;
        c.online ??= true;
        c.favorite ??= false;
        c.system ??= "";
        return delay(id, 60);
      },
      removeComputer: async (id) => void (await delay(dropComputer(doc, id), 60)),
      saveGroup: async (g) => delay(putGroup(doc, g, () => `g${++made}`), 60),
      firstSteps: () => delay(s.firstSteps),
      sharedSettings: () => Promise.resolve(null),
      saveSharedSettings: () => Promise.resolve(),
      serviceState: () =>
        delay({
          internet: s.internet,
          addressService: s.addressService,
          service: s.serviceState,
          region: "Frankfurt",
          maintenance: s.maintenance,
        }),
    },
    auth: { signOut: async () => void (await account.signOut()) },
    engine: {
      hostStatus: () => Promise.resolve({ address: s.demoData ? "318452906" : null, online: s.internet }),
      onHostStatus: () => () => {},
      hostStop: () => Promise.resolve(),
      permissions: () => Promise.resolve({ screen_recording: true, accessibility: true }),
      network: () => Promise.resolve({ internet: s.internet, rendezvous: s.addressService ? "ok" : "unreachable", nearest_relay: null }),
      endHostSession: () => Promise.resolve(),
      details: () =>
        Promise.resolve({
          address: s.demoData ? "318452906" : null,
          online: s.internet,
          region: s.demoData ? "Frankfurt" : null,
          rttMs: s.demoData ? 21 : null,
          incomingMode: "on-request" as const,
          acceptRequests: true,
          rotatesAt: null,
          session: s.hostingAtStart ? { viewer: "Oleg Ivanov", control: true, since: Date.now() - 754_000 } : null,
        }),
      onDetails: () => () => {},
      adminPassword: demoAdminPassword(s.agentPasswordSet),
    },
    updater: {
      check: () =>
        delay<UpdateInfo | null>(
          s.updateAvailable ? { version: "1.0.60", notes_url: "", size_bytes: 48_300_000, mandatory: false } : null,
        ),
      // The demonstration package arrives in ten pieces.
      download: (onProgress: (p: Progress) => void) =>
        new Promise<void>((resolve) => {
          const total = 48_300_000;
          let step = 0;
          const next = () => {
            step += 1;
            onProgress({ received: Math.round((total * step) / 10), total });
            if (step < 10) setTimeout(next, s.slow ? 600 : 150);
            else resolve();
          };
          setTimeout(next, 150);
        }),
      install: () => delay(undefined),
    },
    content: {
      status: () =>
        delay({
          maintenance:
            s.maintenance === "active"
              ? { state: "active", ends_at: new Date(Date.now() + 2 * 3_600_000).toISOString() }
              : { state: "none" },
        }),
      whatsNew: () =>
        delay({
          version: VERSION,
          items: [
            { title: "Faster first picture", body: "Connections show the other screen sooner." },
            { title: "Quieter updates", body: "Updates download in the background and install on restart." },
          ],
        }),
      downloadLinks: () => Promise.resolve(null),
      relayStatus: () =>
        delay(
          s.demoData
            ? {
                overall: s.serviceState,
                relays: [
                  { region: "Frankfurt", status: s.serviceState },
                  { region: "Helsinki", status: "ok" as const },
                ],
                updated_at: new Date().toISOString(),
              }
            : null,
        ),
      supportGoal: () => delay(s.demoData ? { raised: 61_400, goal: 150_000 } : null),
    },
  };
}

const DEMO_GROUPS: GroupRecord[] = [{ id: "g-office", name: "Office", icon: "office" }];

// The demonstration's administrator password of the agent edition: kept for the page's life; the
// fifth and every further wrong try in a row asks for a wait of 30 s, a right one resets the count.
export function demoAdminPassword(set: boolean, now: () => number = Date.now): AdminPassword {
  let password: string | null = set ? "correct horse battery" : null;
  let wrong = 0;
  let until = 0;
  return {
    isSet: async () => password !== null,
    async check(typed) {
      if (now() < until) return { ok: false, waitS: Math.ceil((until - now()) / 1000) };
      if (password !== null && typed === password) {
        wrong = 0;
        return { ok: true };
      }
      wrong += 1;
      if (wrong >= 5) {
        until = now() + 30_000;
        return { ok: false, waitS: 30 };
      }
      return { ok: false };
    },
    set: async (p) => void (password = p),
  };
}

// The book's computers as the list shows them; who is online comes from the list's polling.
function listedComputers(doc: Doc, viewerKey: string | null): Computer[] {
  const access = deviceAccessOf(doc, viewerKey);
  const groups = new Map((Array.isArray(doc.computers) ? doc.computers : []).map((c) => [(c as { id?: unknown }).id, (c as { group?: unknown }).group]));
  return bookComputers(doc).map((c) => {
    const group = groups.get(c.id);
    const out: Computer = { id: c.id, name: c.name, address: c.address, online: false, favorite: false, system: c.system ?? c.os ?? "", group: typeof group === "string" ? group : null };
    const a = access.get(c.id);
    if (a) out.access = a;
    return out;
  });
}

// What the program knows of the account service beyond the network: nothing of its own.
const UNKNOWN_SERVICE: ServiceState = { internet: true, addressService: true, service: "ok", region: "", maintenance: "none" };

// The back-end layers, innermost first: sign-in, updates, engine. `demo`: a demonstration scenario
// was asked for by name (the front end's tests of the shell); the program itself never asks for one.
export function shellAdapters(base: Adapters, demo = false): Adapters {
  // Without an account service nobody is signed in and every account operation answers
  // "unavailable": the program never stands in an invented account for a real one.
  const session = memorySession();
  const account = accountAdaptor({
    invoke,
    hasService: () => earlyAnswer("auth_config") ?? invoke("auth_config"),
    fallback: demo
      ? {
          ...demoAccount(session, (v) => Promise.resolve(v)),
          api: { me: async () => session.profile() ?? (await base.api.me()) },
          book: demoBook((v) => Promise.resolve(v)),
        }
      : { api: { me: async () => session.profile() } },
    session,
    lang: interfaceLang,
    listen: (event, handler) => listen(event, handler),
  });
  // The main window publishes this computer's wallpaper as its own picture in the book.
  account.ownPicture.start();
  // The blocked viewers follow the book, and the book the engine's blocks.
  startBlockSync(account);
  const updater = flag("updater_config");
  const status = flag("status_config");
  const engine = engineGate();
  const empty: HostStatus = { address: null, online: false };
  const hosts = async () => (await engine.get()).host;
  // The host's pushed status, heard from the first subscriber on and kept: a view that subscribes
  // a moment after a push (its effect runs after the paint, and the gate answers later still) gets
  // the push it would otherwise have missed.
  const hostFollowers = new Set<(p: unknown) => void>();
  let lastHost: { payload: unknown } | null = null;
  let following = false;
  const followHost = (handler: (p: unknown) => void): (() => void) => {
    hostFollowers.add(handler);
    if (!following) {
      following = true;
      void hosts().then((h) => {
        if (!h) return;
        listen("engine-host", (p) => {
          lastHost = { payload: p };
          for (const f of [...hostFollowers]) f(p);
        });
      });
    }
    if (lastHost) handler(lastHost.payload);
    return () => void hostFollowers.delete(handler);
  };
  // The demonstration's book answers only when a scenario was asked for and no service is set up.
  const demoAnswers = async () => demo && !(await account.serviceConfigured());
  const hostStatus = async () => ((await hosts()) ? startHost((cmd) => invoke(cmd)) : empty);
  // The scenario's network where the engine does not host; else the web view's flag and the host.
  const network = async (): Promise<NetworkReport> =>
    (await hosts()) ? networkReport(navigator.onLine, await hostStatus()) : base.engine.network();
  return {
    account,
    api: {
      me: account.api.me,
      // The signed-in account's own book once it is open here; nothing else (a locked book, or no
      // account, lists nothing) but a demonstration's list without a service.
      computers: async () => {
        if (await account.sync.openBook()) {
          const viewer = await askViewerKey((cmd, args) => invoke(cmd, args), account.book.owner());
          return viewer ? listedComputers(account.sync.local, viewer.key) : [];
        }
        return demo && !(await account.serviceConfigured()) ? base.api.computers() : [];
      },
      groups: async () => {
        if (await account.sync.openBook()) return groupsOf(account.sync.local);
        return (await demoAnswers()) ? base.api.groups() : [];
      },
      // The synced book's edits; without an account service the demonstration's book. A book that is
      // not open while the service is there cannot be changed.
      saveComputer: async (input) => {
        if (await demoAnswers()) return base.api.saveComputer(input);
        const id = await account.sync.edit((doc) => putComputer(doc, input, newId));
        if (!id) throw new Error("not-found");
        account.sync.announce();
        return id;
      },
      removeComputer: async (id) => {
        if (await demoAnswers()) return base.api.removeComputer(id);
        await account.sync.edit((doc) => dropComputer(doc, id));
        account.sync.announce();
      },
      saveGroup: async (g) => {
        if (await demoAnswers()) return base.api.saveGroup(g);
        const id = await account.sync.edit((doc) => putGroup(doc, g, newId));
        account.sync.announce();
        return id;
      },
      firstSteps: async () => {
        const said = await base.api.firstSteps();
        if (!(await account.serviceConfigured())) return said;
        const devices = await account.devices.list().catch(() => null);
        const second = secondComputerDone(devices, said.includes("second_computer"));
        return [...said.filter((x) => x !== "second_computer"), ...(second ? ["second_computer"] : [])];
      },
      sharedSettings: async () => {
        if (!(await account.serviceConfigured()) || !(await account.sync.openBook())) return null;
        const v = account.sync.local.settings;
        return typeof v === "object" && v !== null && !Array.isArray(v) ? { ...(v as Record<string, unknown>) } : {};
      },
      saveSharedSettings: async (values) => {
        await account.sync.edit((doc) => {
          const now = typeof doc.settings === "object" && doc.settings !== null && !Array.isArray(doc.settings) ? doc.settings : {};
          doc.settings = { ...(now as Record<string, unknown>), ...values };
        });
      },
      // The network as the engine reports it; the rest is a scenario's, and the program itself knows
      // no more of the service than that it answers.
      serviceState: async () => {
        const [state, net] = await Promise.all([demo ? base.api.serviceState() : Promise.resolve(UNKNOWN_SERVICE), network()]);
        return { ...state, internet: net.internet, addressService: net.rendezvous === "ok" };
      },
    },
    auth: { signOut: async () => void (await account.signOut()) },
    engine: {
      hostStatus,
      onHostStatus: (handler) => followHost((p) => handler(readHostStatus(p))),
      hostStop: async () => {
        if (await hosts()) await invoke("engine_host_stop");
      },
      permissions: async () => ((await hosts()) ? readPermissions(await invoke("engine_permissions")) : null),
      network,
      endHostSession: async () => {
        if (!(await hosts())) throw new Error("unsupported");
        await invoke("engine_end_session");
      },
      details: async () => ((await hosts()) ? readHostDetails(await invoke("engine_host_start").catch(() => null)) : readHostDetails(null)),
      onDetails: (handler) => followHost((p) => handler(readHostDetails(p))),
      // No command of the back end keeps it: the page's storage keeps its verifier (a scenario asked
      // for by name keeps its own).
      adminPassword: demo ? base.engine.adminPassword : storedAdminPassword(defaultStorage()),
    },
    // Without an updater set up the program says so; only a scenario answers in its place. Without a
    // status service there are no release notes and no status: nothing is made up for them.
    updater: {
      check: async (ch) => {
        if (await updater.get()) return invoke<UpdateInfo | null>("updater_check", { channel: ch });
        if (demo) return base.updater.check(ch);
        throw new UpdatesNotSetUp();
      },
      download: async (onProgress) => {
        if (await updater.get()) return void (await invoke("updater_download", { onProgress: channel<Progress>(onProgress) }));
        if (demo) return base.updater.download(onProgress);
        throw new UpdatesNotSetUp();
      },
      install: async () => {
        if (await updater.get()) return void (await invoke("updater_install"));
        if (demo) return base.updater.install();
        throw new UpdatesNotSetUp();
      },
    },
    content: {
      status: async () => ((await status.get()) ? invoke("service_status") : demo ? base.content.status() : null),
      whatsNew: async (lang) => ((await status.get()) ? invoke("release_notes", { lang }) : demo ? base.content.whatsNew(lang) : null),
      downloadLinks: () => invoke("download_links"),
      // Only the scenario data fills these.
      relayStatus: demo ? base.content.relayStatus : () => Promise.resolve(null),
      supportGoal: demo ? base.content.supportGoal : () => Promise.resolve(null),
    },
  };
}
