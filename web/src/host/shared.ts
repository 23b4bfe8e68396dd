// The host settings' one store for the main window: the engine's commands inside the program, the
// preview's stand-in in a plain browser. And the blocked viewers' sync with the signed-in account's
// address book, started with the program's adapters.
import { useEffect, useReducer } from "react";
import { logLocalSecurityEvent } from "../account/Activity";
import type { AccountOps } from "../account/adaptor";
import { inShell, invoke, listen } from "../shell/bridge";
import { engineGate } from "../shell/gates";
import { BlockSync } from "./blocks";
import { demoHostDeps } from "./demo";
import type { HistoryEntry } from "./model";
import { HostStore } from "./store";

const record = (e: HistoryEntry) =>
  logLocalSecurityEvent({ kind: e.kind, subject: e.subject, address: null, count: null, first_contact: false });

let shared: HostStore | null = null;
const gate = engineGate();
const hosts = async () => (await gate.get()).host;

export function hostStore(): HostStore {
  shared ??= new HostStore(
    inShell()
      ? { invoke: (cmd, args = {}) => invoke(cmd, args), listen: (event, handler) => listen(event, handler), hosts, record }
      : demoHostDeps(record),
  );
  return shared;
}

// The store's live values, read again whenever they change.
export function useHostStore(store: HostStore = hostStore()): HostStore {
  const [, tick] = useReducer((n: number) => n + 1, 0);
  // The subscription comes after the paint: a status that arrived since this render would otherwise
  // stay unseen until the next one.
  const seen = { settings: store.settings, state: store.state };
  useEffect(() => {
    const off = store.subscribe(tick);
    if (store.settings !== seen.settings || store.state !== seen.state) tick();
    return off;
  }, [store]);
  return store;
}

export function startBlockSync(account: AccountOps): BlockSync {
  const sync = new BlockSync({
    invoke: (cmd, args) => invoke(cmd, args),
    hosts,
    owner: () => account.book.owner(),
    loaded: () => account.sync.loaded,
    book: () => account.sync.local.blocked,
    saveBook: (list) =>
      new Promise<void>((applied) => {
        account.sync
          .edit((doc) => {
            doc.blocked = list;
            applied();
          })
          .catch((e) => {
            console.warn("Quilmar: the address book's blocked viewers were not saved", e);
            applied();
          });
      }),
  });
  const run = () => void sync.run().catch((e) => console.warn("Quilmar: blocked viewers not in step with the address book", e));
  account.sync.onBookChange(run);
  listen("engine-blocked", run);
  hostStore().blocks = sync;
  return sync;
}
