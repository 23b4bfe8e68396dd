// Which root a window mounts: nothing on a web view too old for it, then the pill, the request window,
// the agent edition, else the main app.
export type RootKind = "none" | "pill" | "incoming" | "agent" | "main";

export function chooseRoot(w: {
  __TERVANE_OLD_ENGINE__?: boolean;
  __TERVANE_PILL__?: unknown;
  __TERVANE_INCOMING__?: unknown;
}, search: string): RootKind {
  if (w.__TERVANE_OLD_ENGINE__) return "none";
  if (w.__TERVANE_PILL__ !== undefined && w.__TERVANE_PILL__ !== null) return "pill";
  if (w.__TERVANE_INCOMING__ !== undefined && w.__TERVANE_INCOMING__ !== null) return "incoming";
  if (new URLSearchParams(search).get("edition") === "agent") return "agent";
  return "main";
}
