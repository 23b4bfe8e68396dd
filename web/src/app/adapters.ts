// The program's data sources: every member answers from the back end's commands behind their gates,
// and where a source is missing (no account service, no updater, no status service) it says so and
// stands nothing in its place. The browser preview's demonstration data lives in ../demo, which this
// module never reaches.
import { accountAdaptor, memorySession, type AccountOps, type Me } from "../account/adaptor";
import type { Doc } from "../account/merge";
import { bookComputers, newId } from "../viewer/book";
import { channel, earlyAnswer, invoke, listen } from "../shell/bridge";
import { engineGate, flag } from "../shell/gates";
import { UpdatesNotSetUp, type Progress, type UpdateInfo, type UpdaterPort } from "../shell/updates";
import { networkReport, readHostDetails, readHostStatus, type HostDetails, readPermissions, startHost, type HostStatus, type NetworkReport, type Permissions } from "./engine";
import { askViewerKey, deviceAccessOf, type DeviceAccess } from "../host/model";
import { startBlockSync } from "../host/shared";
import { dropComputer, groupsOf, putComputer, putGroup, type ComputerInput, type GroupRecord } from "../shell/computers";
import { storedAdminPassword, type AdminPassword } from "../shell/admin_password";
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

export const VERSION = "1.0.59";

// The interface language the document speaks ("ru", "en", "zh"), for what the account records.
export const interfaceLang = () => (typeof document !== "undefined" ? document.documentElement.lang.slice(0, 2) : "") || "en";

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

// The program's adapters over the shell's bridge: sign-in, updates, engine, content.
export function shellAdapters(): Adapters {
  // Without an account service nobody is signed in and every account operation answers
  // "unavailable": the program never stands in an invented account for a real one.
  const session = memorySession();
  const account = accountAdaptor({
    invoke,
    hasService: () => earlyAnswer("auth_config") ?? invoke("auth_config"),
    fallback: { api: { me: async () => session.profile() } },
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
  const hostStatus = async () => ((await hosts()) ? startHost((cmd) => invoke(cmd)) : empty);
  // The web view's flag and the host; where the engine does not host, no host blames the address service.
  const network = async (): Promise<NetworkReport> => networkReport(navigator.onLine, await hostStatus());
  return {
    account,
    api: {
      me: account.api.me,
      // The signed-in account's own book once it is open here; nothing else (a locked book, or no
      // account, lists nothing).
      computers: async () => {
        if (!(await account.sync.openBook())) return [];
        const viewer = await askViewerKey((cmd, args) => invoke(cmd, args), account.book.owner());
        return viewer ? listedComputers(account.sync.local, viewer.key) : [];
      },
      groups: async () => ((await account.sync.openBook()) ? groupsOf(account.sync.local) : []),
      // The synced book's edits; a book that is not open here cannot be changed.
      saveComputer: async (input) => {
        const id = await account.sync.edit((doc) => putComputer(doc, input, newId));
        if (!id) throw new Error("not-found");
        account.sync.announce();
        return id;
      },
      removeComputer: async (id) => {
        await account.sync.edit((doc) => dropComputer(doc, id));
        account.sync.announce();
      },
      saveGroup: async (g) => {
        const id = await account.sync.edit((doc) => putGroup(doc, g, newId));
        account.sync.announce();
        return id;
      },
      // Only the account's devices tell a step as done: a second computer signed in.
      firstSteps: async () => {
        if (!(await account.serviceConfigured())) return [];
        const devices = await account.devices.list().catch(() => null);
        return secondComputerDone(devices, false) ? ["second_computer"] : [];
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
      // The network as the engine reports it; the program knows no more of the service than that it
      // answers.
      serviceState: async () => {
        const net = await network();
        return { ...UNKNOWN_SERVICE, internet: net.internet, addressService: net.rendezvous === "ok" };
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
      // No command of the back end keeps it: the page's storage keeps its verifier.
      adminPassword: storedAdminPassword(defaultStorage()),
    },
    // Without an updater set up the program says so. Without a status service there are no release
    // notes and no status: nothing is made up for them.
    updater: {
      check: async (ch) => {
        if (await updater.get()) return invoke<UpdateInfo | null>("updater_check", { channel: ch });
        throw new UpdatesNotSetUp();
      },
      download: async (onProgress) => {
        if (await updater.get()) return void (await invoke("updater_download", { onProgress: channel<Progress>(onProgress) }));
        throw new UpdatesNotSetUp();
      },
      install: async () => {
        if (await updater.get()) return void (await invoke("updater_install"));
        throw new UpdatesNotSetUp();
      },
    },
    content: {
      status: async () => ((await status.get()) ? invoke("service_status") : null),
      whatsNew: async (lang) => ((await status.get()) ? invoke("release_notes", { lang }) : null),
      downloadLinks: () => invoke("download_links"),
      // No command of the back end reports them.
      relayStatus: () => Promise.resolve(null),
      supportGoal: () => Promise.resolve(null),
    },
  };
}
