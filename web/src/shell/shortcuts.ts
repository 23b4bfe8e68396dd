// The main frame's keys: which action a key-down asks for; "ignore" keys are taken from the web view
// but do nothing (Ctrl+4 and Ctrl+5 are reserved).
export type Shortcut =
  | "back" | "next-tab" | "previous-tab" | "dev-panel" | "palette" | "overview" | "computers" | "security-log"
  | "add-computer" | "settings" | "ignore";

export interface KeyLike {
  key: string;
  ctrlKey: boolean;
  metaKey: boolean;
  shiftKey: boolean;
  altKey: boolean;
}

export function shortcutOf(e: KeyLike, mac: boolean, signInOpen = false): Shortcut | null {
  const ctrl = mac ? e.metaKey : e.ctrlKey;
  if (ctrl && e.shiftKey && !e.altKey && e.key.toLowerCase() === "d") return "dev-panel";
  if (signInOpen) return null;
  if (mac ? e.metaKey && e.key === "[" && !e.altKey && !e.shiftKey : e.altKey && e.key === "ArrowLeft" && !e.ctrlKey)
    return "back";
  if (e.ctrlKey && e.key === "Tab" && !e.altKey) return e.shiftKey ? "previous-tab" : "next-tab";
  if (!ctrl || e.altKey || e.shiftKey) return null;
  switch (e.key.toLowerCase()) {
    case "k": return "palette";
    case "1": return "overview";
    case "2": return "computers";
    case "3": return "security-log";
    case "4":
    case "5": return "ignore";
    case "n": return "add-computer";
    case ",": return "settings";
    default: return null;
  }
}
