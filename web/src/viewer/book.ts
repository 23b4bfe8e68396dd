// What the viewer screens use of the address book: its computers and pairings, saved passwords, the
// recent connections and the records a session leaves. The memory book answers in the demonstration
// and in tests.
export interface BookComputer {
  id: string;
  name: string;
  address: string;
  note?: string;
  system?: string;
  // The computer was paired (its pairing is in `pairs()`).
  paired?: boolean;
  // This device's access to it ("granted" lets it in without a password).
  access?: string;
  unattended?: boolean;
  kind?: string;
  os?: string;
  rttMs?: number;
  presence?: string;
}

export interface Pairing {
  secret: string;
  host_key: string;
}

export interface Visit {
  id: string;
  computer_id: string | null;
  address: string;
  name: string;
  at: string;
  duration_s: number;
  rotating?: boolean;
  rtt_ms?: number;
}

export interface ViewerBook {
  // Changes whenever the signed-in account changes.
  generation(): number;
  onAccountChange(fn: () => void): () => void;
  computers(): BookComputer[];
  pairs(): Record<string, Pairing>;
  savedPassword(id: string): Promise<string | null>;
  savePassword(id: string, password: string): Promise<void>;
  savePair(id: string, pair: Pairing | null): Promise<void>;
  addComputer(c: { address: string; name: string }): Promise<BookComputer>;
  recordSession(v: Visit): Promise<void>;
  noteSession(id: string, note: { os?: string; kind?: string; rttMs?: number }): Promise<void>;
  putWallpaper(id: string, src: string): Promise<void>;
  recents(): Visit[];
  refresh(): Promise<void>;
}

export function memoryBook(start: BookComputer[] = [], passwords: Record<string, string> = {}): ViewerBook & {
  visits: Visit[];
  wallpapers: Record<string, string>;
  setGeneration(n: number): void;
  // Replaces the computers (the screens' own list changed).
  replace(computers: BookComputer[]): void;
} {
  let gen = 1;
  const list = start.map((c) => ({ ...c }));
  const pairs: Record<string, Pairing> = {};
  const saved = { ...passwords };
  const watchers = new Set<() => void>();
  const visits: Visit[] = [];
  const wallpapers: Record<string, string> = {};
  return {
    visits,
    wallpapers,
    setGeneration(n) {
      gen = n;
      for (const w of [...watchers]) w();
    },
    replace(computers) {
      list.splice(0, list.length, ...computers.map((c) => ({ ...c, paired: c.paired ?? !!pairs[c.id] })));
    },
    generation: () => gen,
    onAccountChange(fn) {
      watchers.add(fn);
      return () => void watchers.delete(fn);
    },
    computers: () => list,
    pairs: () => pairs,
    savedPassword: async (id) => saved[id] ?? null,
    savePassword: async (id, password) => void (saved[id] = password),
    async savePair(id, pair) {
      const c = list.find((x) => x.id === id);
      if (pair) pairs[id] = pair;
      else delete pairs[id];
      if (c) c.paired = !!pair;
    },
    async addComputer({ address, name }) {
      const c: BookComputer = { id: `c-${address}-${list.length + 1}`, name, address };
      list.push(c);
      return c;
    },
    async recordSession(v) {
      const i = visits.findIndex((x) => x.id === v.id);
      if (i >= 0) visits[i] = v;
      else visits.unshift(v);
    },
    async noteSession(id, note) {
      const c = list.find((x) => x.id === id);
      if (c) Object.assign(c, note.os ? { os: note.os } : {}, note.kind ? { kind: note.kind } : {}, note.rttMs ? { rttMs: note.rttMs } : {});
    },
    putWallpaper: async (id, src) => void (wallpapers[id] = src),
    recents: () => visits,
    refresh: async () => {},
  };
}

// The account's synced book as the viewer sees it: what it reads is the save queue's local document,
// what it changes is an edit of that document (saved, and merged with other computers' edits, by the
// queue). Visits stay on this computer.
export interface SyncedDocument {
  readonly local: Record<string, unknown>;
  edit<R>(apply: (doc: Record<string, unknown>) => R): Promise<R>;
  refresh(): Promise<void>;
}

type Rec = Record<string, unknown>;
const isRec = (v: unknown): v is Rec => typeof v === "object" && v !== null && !Array.isArray(v);
const text = (v: unknown) => (typeof v === "string" ? v : undefined);

// The book's computers as the viewer lists them; records without a text id are left out.
export function bookComputers(doc: Rec): BookComputer[] {
  const pairs = isRec(doc.pairs) ? doc.pairs : {};
  const list = Array.isArray(doc.computers) ? doc.computers : [];
  return list.filter((c): c is Rec => isRec(c) && typeof c.id === "string").map((c) => {
    const id = c.id as string;
    const out: BookComputer = { id, name: text(c.name) ?? "", address: text(c.address) ?? "", paired: typeof pairs[id] === "string" };
    for (const k of ["note", "system", "access", "kind", "os"] as const) {
      const v = text(c[k]);
      if (v !== undefined) out[k] = v;
    }
    if (typeof c.unattended === "boolean") out.unattended = c.unattended;
    if (typeof c.rtt_ms === "number") out.rttMs = c.rtt_ms;
    return out;
  });
}

// A pair text is the pair secret, ".", the host key.
function pairOf(v: unknown): Pairing | null {
  if (typeof v !== "string") return null;
  const dot = v.indexOf(".");
  return dot > 0 && dot < v.length - 1 ? { secret: v.slice(0, dot), host_key: v.slice(dot + 1) } : null;
}

const mapIn = (doc: Rec, key: "pairs" | "passwords"): Rec => {
  if (!isRec(doc[key])) doc[key] = {};
  return doc[key] as Rec;
};
const listIn = (doc: Rec): unknown[] => {
  if (!Array.isArray(doc.computers)) doc.computers = [];
  return doc.computers as unknown[];
};

// A new computer's id in the book.
export const newId = (): string =>
  typeof crypto !== "undefined" && "randomUUID" in crypto ? crypto.randomUUID() : `c-${Date.now().toString(36)}-${Math.random().toString(36).slice(2)}`;

// A book without its own account generation: the viewer adds the one it keeps.
export type BookSource = Omit<ViewerBook, "generation" | "onAccountChange">;

export function accountBook(store: SyncedDocument, o: { putWallpaper(id: string, src: string): Promise<unknown> }): BookSource {
  const visits: Visit[] = [];
  const findIn = (doc: Rec, id: string) => listIn(doc).find((c): c is Rec => isRec(c) && c.id === id);
  return {
    computers: () => bookComputers(store.local),
    pairs() {
      const out: Record<string, Pairing> = {};
      const pairs = isRec(store.local.pairs) ? store.local.pairs : {};
      for (const [id, v] of Object.entries(pairs)) {
        const p = pairOf(v);
        if (p) out[id] = p;
      }
      return out;
    },
    savedPassword: async (id) => {
      const v = isRec(store.local.passwords) ? store.local.passwords[id] : undefined;
      return typeof v === "string" ? v : null;
    },
    savePassword: (id, password) => store.edit((doc) => void (mapIn(doc, "passwords")[id] = password)),
    savePair: (id, pair) =>
      store.edit((doc) => {
        const pairs = mapIn(doc, "pairs");
        if (pair) pairs[id] = `${pair.secret}.${pair.host_key}`;
        else delete pairs[id];
      }),
    addComputer: ({ address, name }) =>
      store.edit((doc) => {
        const c = { id: newId(), name, address };
        listIn(doc).push(c);
        return { ...c };
      }),
    async recordSession(v) {
      const i = visits.findIndex((x) => x.id === v.id);
      if (i >= 0) visits[i] = v;
      else visits.unshift(v);
    },
    // Only what changed is written, so a session to a computer the book already describes saves nothing.
    async noteSession(id, note) {
      const c = findIn(store.local, id);
      if (!c) return;
      const fresh: Rec = {};
      if (note.os && c.os !== note.os) fresh.os = note.os;
      if (note.kind && c.kind !== note.kind) fresh.kind = note.kind;
      if (note.rttMs && c.rtt_ms !== note.rttMs) fresh.rtt_ms = note.rttMs;
      if (Object.keys(fresh).length === 0) return;
      await store.edit((doc) => {
        const target = findIn(doc, id);
        if (target) Object.assign(target, fresh);
      });
    },
    putWallpaper: async (id, src) => void (await o.putWallpaper(id, src)),
    recents: () => visits,
    refresh: () => store.refresh(),
  };
}
