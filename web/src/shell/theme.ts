import { invoke, inShell } from "./bridge";

export type ThemeSetting = "system" | "light" | "dark";
export type Theme = "light" | "dark";

export function resolveTheme(setting: ThemeSetting, systemDark: boolean): Theme {
  return setting === "system" ? (systemDark ? "dark" : "light") : setting;
}

export function systemPrefersDark(): boolean {
  try {
    return window.matchMedia("(prefers-color-scheme: dark)").matches;
  } catch {
    return false;
  }
}

// The native window follows the setting; the shell answers for its own look.
export function applyNativeTheme(setting: ThemeSetting): void {
  if (!inShell()) return;
  invoke("set_window_theme", { theme: setting === "system" ? null : setting }).catch(() =>
    console.warn("Quilmar: the window theme was not set"),
  );
}
