// The main window's data sources. The base set answers from the demonstration data of a scenario;
// inside the shell the back-end layers replace members by the matching commands behind their gates.
import { accountAdaptor, demoAccount, memorySession, type AccountOps, type Me } from "../account/adaptor";
import { demoBook } from "../account/book";
import type { Doc } from "../account/merge";
import { bookComputers } from "../viewer/book";
import { channel, invoke, listen } from "../shell/bridge";
import { engineGate, flag } from "../shell/gates";
import type { Progress, UpdateInfo, UpdaterPort } from "../shell/updates";
import { networkReport, readHostStatus, readPermissions, startHost, type HostStatus, type NetworkReport, type Permissions } from "./engine";
import type { Switches } from "./scenarios";
import { askViewerKey, deviceAccessOf, type DeviceAccess } from "../host/model";
import { startBlockSync } from "../host/shared";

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
}
// What the banners read: the network, the account service and its maintenance.
export interface ServiceState {
  internet: boolean;
  addressService: boolean;
  service: "ok" | "degraded";
  region: string;
  maintenance: "none" | "active";
}

export interface Adapters {
  api: { me(): Promise<Me | null>; computers(): Promise<Computer[]>; serviceState(): Promise<ServiceState> };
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
  };
  updater: UpdaterPort;
  // The account service's status, what's new and the download links.
  content: { status(): Promise<unknown>; whatsNew(lang: string): Promise<unknown>; downloadLinks(): Promise<unknown> };
}

const DEFAULT_COMPUTERS: Computer[] = [
  { id: "c1", name: "Office desktop", address: "482913507", online: true, favorite: true, system: "Linux" },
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
  const computers = s.computers === "none" ? [] : s.computers === "many" ? manyComputers() : DEFAULT_COMPUTERS;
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
      computers: () => delay(computers),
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
    },
  };
}

// The book's computers as the list shows them; who is online comes from the list's polling.
function listedComputers(doc: Doc, viewerKey: string | null): Computer[] {
  const access = deviceAccessOf(doc, viewerKey);
  return bookComputers(doc).map((c) => {
    const out: Computer = { id: c.id, name: c.name, address: c.address, online: false, favorite: false, system: c.system ?? c.os ?? "" };
    const a = access.get(c.id);
    if (a) out.access = a;
    return out;
  });
}

// The back-end layers, innermost first: sign-in, updates, engine. `demo`: a demonstration scenario
// was asked for by name (the front end's tests of the shell); the program itself never asks for one.
export function shellAdapters(base: Adapters, demo = false): Adapters {
  // Without an account service nobody is signed in and every account operation answers
  // "unavailable": the program never stands in an invented account for a real one.
  const session = memorySession();
  const account = accountAdaptor({
    invoke,
    hasService: () => invoke("auth_config"),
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
      // The real service status comes with the status screens; until then the scenario answers but
      // for the network, which the engine reports.
      serviceState: async () => {
        const [state, net] = await Promise.all([base.api.serviceState(), network()]);
        return { ...state, internet: net.internet, addressService: net.rendezvous === "ok" };
      },
    },
    auth: { signOut: async () => void (await account.signOut()) },
    engine: {
      hostStatus,
      onHostStatus: (handler) => {
        let live = true;
        let off = () => {};
        void hosts().then((h) => {
          if (live && h) off = listen("engine-host", (p) => handler(readHostStatus(p)));
        });
        return () => {
          live = false;
          off();
        };
      },
      hostStop: async () => {
        if (await hosts()) await invoke("engine_host_stop");
      },
      permissions: async () => ((await hosts()) ? readPermissions(await invoke("engine_permissions")) : null),
      network,
    },
    updater: {
      check: async (ch) => ((await updater.get()) ? invoke<UpdateInfo | null>("updater_check", { channel: ch }) : base.updater.check(ch)),
      download: async (onProgress) => {
        if (!(await updater.get())) return base.updater.download(onProgress);
        await invoke("updater_download", { onProgress: channel<Progress>(onProgress) });
      },
      install: async () => ((await updater.get()) ? void (await invoke("updater_install")) : base.updater.install()),
    },
    content: {
      status: async () => ((await status.get()) ? invoke("service_status") : base.content.status()),
      whatsNew: async (lang) => ((await status.get()) ? invoke("release_notes", { lang }) : base.content.whatsNew(lang)),
      downloadLinks: () => invoke("download_links"),
    },
  };
}
