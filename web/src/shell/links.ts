// Links to the outside: only the product's web site and the system's settings pages are opened, in
// the system browser inside the shell and in a new tab without opener outside it.
import { inShell, invoke } from "./bridge";

export const SITE = "https://quilmar.app";

// The support dialog's two donation pages.
export const DONATION_PAGES = { card: "https://ko-fi.com/quilmar", other: "https://liberapay.com/quilmar/donate" } as const;

export function allowedLink(url: string): boolean {
  if (url.startsWith("x-apple.systempreferences:")) return true;
  if (url === DONATION_PAGES.card || url === DONATION_PAGES.other) return true;
  try {
    const u = new URL(url);
    return u.protocol === "https:" && u.host === new URL(SITE).host && !u.username && !u.password;
  } catch {
    return false;
  }
}

export function siteLink(path: string, query?: Record<string, string>): string {
  const u = new URL(path, SITE);
  if (query) for (const [k, v] of Object.entries(query)) u.searchParams.set(k, v);
  return u.toString();
}

export async function openLink(url: string): Promise<void> {
  if (!allowedLink(url)) throw new Error(`blocked external url: ${url}`);
  if (inShell()) await invoke("plugin:opener|open_url", { url });
  else window.open(url, "_blank", "noopener");
}
