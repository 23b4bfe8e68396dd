// The home tab's routes in the URL fragment: "#/" and the route's name (nothing for the overview),
// then "?" and its parameters. Unknown names read as the overview, unknown parameter values as absent.
export type Route =
  | { name: "overview" }
  | { name: "computers"; tab?: "mine" | "favorites"; group?: string }
  | { name: "settings"; section?: SettingsSection }
  | { name: "security-log" }
  | { name: "account" }
  | { name: "devices" };

export const SETTINGS_SECTIONS = ["access", "background", "updates", "ai", "appearance"] as const;
export type SettingsSection = (typeof SETTINGS_SECTIONS)[number];

export function parseFragment(fragment: string): Route {
  const text = fragment.replace(/^#/, "").replace(/^\//, "");
  const q = text.indexOf("?");
  const name = q < 0 ? text : text.slice(0, q);
  const params = new URLSearchParams(q < 0 ? "" : text.slice(q + 1));
  switch (name) {
    case "computers": {
      const r: Route = { name: "computers" };
      const tab = params.get("tab");
      if (tab === "mine" || tab === "favorites") r.tab = tab;
      const group = params.get("group");
      if (group) r.group = group;
      return r;
    }
    case "settings": {
      const s = params.get("section");
      return (SETTINGS_SECTIONS as readonly string[]).includes(s ?? "")
        ? { name: "settings", section: s as SettingsSection }
        : { name: "settings" };
    }
    case "security-log":
    case "account":
    case "devices":
      return { name };
    default:
      return { name: "overview" };
  }
}

export function routeFragment(r: Route): string {
  if (r.name === "overview") return "#/";
  const params = new URLSearchParams();
  if (r.name === "computers") {
    if (r.tab) params.set("tab", r.tab);
    if (r.group) params.set("group", r.group);
  } else if (r.name === "settings" && r.section) params.set("section", r.section);
  const q = params.toString();
  return `#/${r.name}${q ? `?${q}` : ""}`;
}

export function parentOf(r: Route): Route | null {
  if (r.name === "devices") return { name: "account" };
  if (r.name === "computers" && r.group) return r.tab ? { name: "computers", tab: r.tab } : { name: "computers" };
  return null;
}

// The history the app pushes: each entry carries its in-app depth.
export interface HistoryLike {
  state: unknown;
  pushState(state: unknown, unused: string, url: string): void;
  replaceState(state: unknown, unused: string, url: string): void;
  back(): void;
}

export function depthOf(h: HistoryLike): number {
  const s = h.state as { tvDepth?: unknown } | null;
  return s && typeof s.tvDepth === "number" ? s.tvDepth : 0;
}

export function goTo(h: HistoryLike, current: string, r: Route): boolean {
  const next = routeFragment(r);
  if (next === current || (current === "" && next === "#/")) return false;
  h.pushState({ tvDepth: depthOf(h) + 1 }, "", next);
  return true;
}

// Back: through the history while the app pushed entries, else up to the parent in place.
export function goBack(h: HistoryLike, current: Route): "history" | "parent" | "none" {
  if (depthOf(h) > 0) {
    h.back();
    return "history";
  }
  const p = parentOf(current);
  if (!p) return "none";
  h.replaceState({ tvDepth: 0 }, "", routeFragment(p));
  return "parent";
}

export const canGoBack = (h: HistoryLike, r: Route) => depthOf(h) > 0 || parentOf(r) !== null;
