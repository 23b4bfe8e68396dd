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

// The native window's theme. The GTK shell draws no frame of its own (the window is undecorated) and
// offers no call to set one, so there is nothing to hand over on Linux; the page's own theme is the
// whole look.
export function applyNativeTheme(_setting: ThemeSetting): void {}
