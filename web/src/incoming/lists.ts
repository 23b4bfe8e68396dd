// What an answer changes beyond the request itself: the engine's lists that other screens show (the
// viewers allowed to come back, the blocked viewers) are read again, and one toast tells the person
// what happened. Screens that show one of those lists subscribe to its refreshes here.
import type { Answer, IncomingRequest } from "./request";

export type EngineList = "returning" | "blocked";

// The query key of each list, as the screens that read it name it.
export const ENGINE_LIST_KEYS: Record<EngineList, readonly [string, string]> = {
  returning: ["engine", "returning"],
  blocked: ["engine", "blocked"],
};

export interface AfterAnswer {
  refresh: EngineList[];
  toast: string | null;
}

export function afterAnswer(r: Pick<IncomingRequest, "temporary">, a: Answer): AfterAnswer {
  const refresh: EngineList[] = [];
  if (a.remember === true && !r.temporary) refresh.push("returning");
  if (r.temporary && a.block?.report) return { refresh, toast: /*msg*/ "security.report_sent" };
  if (a.block && !r.temporary) {
    refresh.push("blocked");
    return { refresh, toast: a.block.report ? /*msg*/ "block.doneReport" : /*msg*/ "block.done" };
  }
  return { refresh, toast: a.accept ? null : /*msg*/ "incoming.declined" };
}

const refreshes = new EventTarget();

export function refreshEngineList(list: EngineList): void {
  refreshes.dispatchEvent(new Event(list));
}

// Calls `reread` whenever the list was asked to be read again; answers the unsubscribe.
export function onEngineListRefresh(list: EngineList, reread: () => void): () => void {
  const on = () => reread();
  refreshes.addEventListener(list, on);
  return () => refreshes.removeEventListener(list, on);
}
