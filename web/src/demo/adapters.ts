// The browser preview's data sources: every member answers from the demonstration data of a scenario,
// kept in this page. Only the preview and its tests run on them; the program's window, which has the
// shell's bridge, runs on the program's adapters (app/adapters) and never reaches this module.
import { accountAdaptor, memorySession, type Me } from "../account/adaptor";
import { demoAccount, demoBook } from "./account";
import { interfaceLang, VERSION, type Adapters, type Computer, type GroupRecord } from "../app/adapters";
import { invoke } from "../shell/bridge";
import { dropComputer, groupsOf, putComputer, putGroup } from "../shell/computers";
import type { Progress, UpdateInfo } from "../shell/updates";
import type { AdminPassword } from "../shell/admin_password";
import type { Switches } from "./scenarios";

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

