// Two clients of one account edit the address book at once, each through the front end's own save
// queue and merge, against the account stand-in (book-sync-bridge runs two signed-in desktops for
// them); both end with the same merged book, and the rendezvous stand-in says which computers are
// online. Run by tools/demo/two-clients.sh (through demo/run_two_clients.ts); the test tests/two_clients.test.ts checks the same run.
import { spawn, type ChildProcessWithoutNullStreams } from "node:child_process";
import { createInterface } from "node:readline";
import type { AccountResult } from "../src/account/types";
import { pairHostKey, type Doc } from "../src/account/merge";
import { BookSync } from "../src/account/sync";

type Line = Record<string, unknown>;

// The bridge answers one line per request, in order.
class Bridge {
  private waiting: ((l: Line) => void)[] = [];
  private ready: Promise<Line>;
  readonly transcript: { desk: number; cmd: string; answer: Line }[] = [];

  constructor(private readonly child: ChildProcessWithoutNullStreams) {
    let first: ((l: Line) => void) | null = null;
    this.ready = new Promise((r) => (first = r));
    createInterface({ input: child.stdout }).on("line", (text) => {
      if (!text.startsWith("{")) return;
      const line = JSON.parse(text) as Line;
      if (first) {
        first(line);
        first = null;
        return;
      }
      this.waiting.shift()?.(line);
    });
    child.on("exit", () => {
      first?.({ ready: false, error: "the bridge ended" });
      for (const w of this.waiting.splice(0)) w({ ok: false, error: "network" });
    });
  }

  started(): Promise<Line> {
    return this.ready;
  }

  ask(desk: number, cmd: string, args: Record<string, unknown> = {}): Promise<Line> {
    return new Promise((resolve) => {
      this.waiting.push((answer) => {
        this.transcript.push({ desk, cmd, answer });
        resolve(answer);
      });
      this.child.stdin.write(JSON.stringify({ desk, cmd, ...args }) + "\n");
    });
  }

  close() {
    this.child.stdin.end();
  }
}

// A client: the front end's queue with its commands sent to one desktop of the bridge.
function client(bridge: Bridge, desk: number): BookSync {
  return new BookSync({
    call: async (cmd, args = {}) => {
      const { owner: _owner, ...rest } = args;
      return (await bridge.ask(desk, cmd, rest)) as AccountResult;
    },
    owner: () => "desk-" + desk,
    open: async () => true,
    generation: () => 1,
  });
}

const computers = (d: Doc) => d.computers as Record<string, unknown>[];

export interface TwoClientsRun {
  one: Doc;
  two: Doc;
  server: Doc;
  online: string[];
  conflicts: number;
}

export async function twoClients(bridgePath: string, print: (s: string) => void = () => {}): Promise<TwoClientsRun> {
  const bridge = new Bridge(spawn(bridgePath, [], { stdio: ["pipe", "pipe", "pipe"] }));
  try {
    const ready = await bridge.started();
    if (ready.ready !== true) throw new Error(`the bridge did not start: ${String(ready.error)}`);
    const onlineKey = String(ready.online_key);
    const one = client(bridge, 0);
    const two = client(bridge, 1);
    for (const c of [one, two]) {
      const l = await bridge.ask(c === one ? 0 : 1, "book_load");
      c.initialLoad(Number(l.version), l.book);
    }

    // The first client files two computers; the second picks them up from the change it is told of.
    await one.edit((d) => {
      computers(d).push({ id: "workshop", name: "Workshop" }, { id: "laptop", name: "Laptop", address: "123456789" });
      (d.pairs as Record<string, string>).workshop = `${"5e".repeat(32)}.${onlineKey}`;
    });
    two.bookChanged(one.expected);
    await two.refresh();
    print(`both start from version ${one.expected}: ${computers(two.local).map((c) => c.name).join(", ")}`);

    // Both edit at once from the same version: one save wins, the other is refused with "conflict",
    // reloads, merges and saves again.
    await Promise.all([
      one.edit((d) => {
        computers(d)[0].name = "Workshop (bench)";
        computers(d).push({ id: "studio", name: "Studio" });
      }),
      two.edit((d) => {
        computers(d)[1].note = "charger in the drawer";
        computers(d).push({ id: "kitchen", name: "Kitchen tablet" });
        (d.passwords as Record<string, string>).laptop = "saved here";
      }),
    ]);
    // Each hears of the other's save as the account's event stream would tell it.
    const latest = Math.max(one.expected, two.expected);
    one.bookChanged(latest);
    two.bookChanged(latest);
    await Promise.all([one.refresh(), two.refresh()]);

    const server = (await bridge.ask(0, "book_load")).book as Doc;
    const conflicts = bridge.transcript.filter((t) => t.cmd === "book_save" && t.answer.error === "conflict").length;
    print(`saves refused with "conflict" and merged: ${conflicts}`);
    print(`first client's book:  ${JSON.stringify(one.local)}`);
    print(`second client's book: ${JSON.stringify(two.local)}`);
    print(`the server's book (v${latest}): ${JSON.stringify(server)}`);

    // Which of the book's computers are online: by the host key of its pair, else its address.
    const pairs = server.pairs as Record<string, unknown>;
    const asked = computers(server).map((c) => ({
      id: c.id,
      key: pairHostKey(pairs[c.id as string]) ?? "",
      address: typeof c.address === "string" ? c.address : "",
    }));
    const p = await bridge.ask(0, "presence", { computers: asked });
    if (p.ok !== true) throw new Error(`presence: ${String(p.error)}`);
    const items = p.items as { id: string; online: boolean }[];
    const online = items.filter((i) => i.online).map((i) => String(computers(server).find((c) => c.id === i.id)?.name));
    for (const i of items) {
      const name = computers(server).find((c) => c.id === i.id)?.name;
      print(`  ${i.online ? "online " : "offline"}  ${String(name)}`);
    }
    const unasked = computers(server).filter((c) => !items.some((i) => i.id === c.id));
    if (unasked.length) print(`  (no key or address to ask by: ${unasked.map((c) => c.name).join(", ")})`);
    return { one: one.local, two: two.local, server, online, conflicts };
  } finally {
    bridge.close();
  }
}
