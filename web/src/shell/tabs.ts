// The tab strip: the home tab first, then one tab per open viewer session. The keys on a focused tab
// move the focus, close a session tab, or move it one place and say where it went.
export interface SessionTab {
  id: string;
  name: string;
}

export const HOME = "home";

export type TabKeyResult =
  | { kind: "focus"; id: string }
  | { kind: "close"; id: string; focus: string }
  | { kind: "move"; tabs: SessionTab[]; announce: { name: string; position: number; total: number } }
  | { kind: "none" };

export interface TabKey {
  key: string;
  altKey: boolean;
}

// What a key on the focused tab `focused` does; positions and counts include the home tab.
export function tabKey(e: TabKey, focused: string, tabs: readonly SessionTab[]): TabKeyResult {
  const ids = [HOME, ...tabs.map((t) => t.id)];
  const at = ids.indexOf(focused);
  if (at < 0) return { kind: "none" };
  if (e.altKey && (e.key === "ArrowLeft" || e.key === "ArrowRight")) {
    if (focused === HOME) return { kind: "none" };
    const i = at - 1;  // index among the session tabs
    const j = e.key === "ArrowLeft" ? i - 1 : i + 1;
    if (j < 0 || j >= tabs.length) return { kind: "none" };  // not past the home tab, nor past the end
    const moved = [...tabs];
    const [tab] = moved.splice(i, 1);
    moved.splice(j, 0, tab!);
    return { kind: "move", tabs: moved, announce: { name: tab!.name, position: j + 2, total: ids.length } };
  }
  if (e.altKey) return { kind: "none" };
  switch (e.key) {
    case "ArrowLeft":
      return { kind: "focus", id: ids[(at - 1 + ids.length) % ids.length]! };
    case "ArrowRight":
      return { kind: "focus", id: ids[(at + 1) % ids.length]! };
    case "Home":
      return { kind: "focus", id: ids[0]! };
    case "End":
      return { kind: "focus", id: ids[ids.length - 1]! };
    case "Delete":
    case "Backspace":
      return focused === HOME ? { kind: "none" } : { kind: "close", id: focused, focus: ids[at - 1]! };
    default:
      return { kind: "none" };
  }
}

// Ctrl+Tab and Ctrl+Shift+Tab: the next or previous tab, cyclically, the home tab included.
export function cycleTab(active: string, tabs: readonly SessionTab[], step: 1 | -1): string {
  const ids = [HOME, ...tabs.map((t) => t.id)];
  const at = Math.max(0, ids.indexOf(active));
  return ids[(at + step + ids.length) % ids.length]!;
}
