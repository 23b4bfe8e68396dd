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
