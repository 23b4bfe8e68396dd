// This computer as a host, as its settings show it: the values of the host status that the person
// changes, the viewers allowed back and the blocked ones, the devices of the account trusted here,
// the merge of the blocked viewers with the address book, what a failed command means for the
// person, and what a setter that went through leaves in the security history.

import { roundTripValue, type Args } from "../i18n/format";

type Obj = Record<string, unknown>;
const isObj = (v: unknown): v is Obj => typeof v === "object" && v !== null && !Array.isArray(v);
const text = (v: unknown): string => (typeof v === "string" ? v : "");

export type AddressMode = "fixed" | "rotating";

// The part of the host status ("engine-host", `engine_host_start`) that the settings show.
export interface HostSettings {
  address: string | null;
  unattended: boolean;
  // A permanent password is stored but the password storage is locked: it is not in use until unlocked.
  locked: boolean;
  accept: boolean;
  agents: boolean;
  mode: AddressMode;
  rotatesAt: string | null;
}

// How this computer takes connections, said as a viewer meets it: the permanent password and the
// request switch together (a password with requests on still asks those who don't know it; with
// neither, nobody gets in).
export function incomingModeKey(unattended: boolean, accept: boolean): string {
  if (unattended) return accept ? /*msg*/ "thisComputer.mode.either" : /*msg*/ "thisComputer.mode.passwordOnly";
  return accept ? /*msg*/ "thisComputer.mode.onRequest" : /*msg*/ "thisComputer.mode.closed";
}

// The online line says what a source gave and leaves out what none did: the region and the round trip
// (the engine's own measure to the address service) each only when known.
export function onlineKey(region: boolean, rtt: boolean): string {
  if (region) return rtt ? /*msg*/ "thisComputer.online" : /*msg*/ "thisComputer.online.region";
  return rtt ? /*msg*/ "thisComputer.online.rtt" : /*msg*/ "thisComputer.online.plain";
}

// The agent edition's line of how this computer is reached: offline, or online with what is known.
export function onlineText(
  host: { online: boolean; region: string | null; rttMs: number | null } | null,
  t: (key: string, args?: Args) => string,
): string {
  if (!host?.online) return t("thisComputer.offline");
  const rtt = host.rttMs !== null ? t("unit.ms", { value: roundTripValue(host.rttMs) }) : "";
  return t(onlineKey(host.region !== null, host.rttMs !== null), { region: host.region ?? "", rtt });
}

// The unattended-access state as the settings show it: a password locked away is neither on nor off.
export const unattendedState = (s: HostSettings): "on" | "off" | "locked" => (s.unattended ? "on" : s.locked ? "locked" : "off");

export function readHostSettings(v: unknown): HostSettings | null {
  if (!isObj(v)) return null;
  if (typeof v.accept_requests !== "boolean" || typeof v.allow_agents !== "boolean") return null;
  return {
    address: typeof v.address === "string" && v.address ? v.address : null,
    unattended: v.incoming_mode === "unattended",
    locked: v.incoming_mode !== "unattended" && v.password_locked === true,
    accept: v.accept_requests,
    agents: v.allow_agents,
    mode: v.address_mode === "rotating" ? "rotating" : "fixed",
    rotatesAt: typeof v.address_rotates_at === "string" ? v.address_rotates_at : null,
  };
}

export interface ReturningViewer {
  id: string;
  name: string;
  device: string;
  since: string;
}
export interface BlockedViewer extends ReturningViewer {
  reported: boolean;
}

// Lists as the back end answers them: items without a text "id" are left out, missing texts are empty.
const listed = (v: unknown): Obj[] => (Array.isArray(v) ? v.filter((x): x is Obj => isObj(x) && typeof x.id === "string") : []);
const viewerOf = (x: Obj): ReturningViewer => ({ id: x.id as string, name: text(x.name), device: text(x.device), since: text(x.since) });

export const readReturning = (v: unknown): ReturningViewer[] => listed(v).map(viewerOf);
export const readBlocked = (v: unknown): BlockedViewer[] => listed(v).map((x) => ({ ...viewerOf(x), reported: x.reported === true }));

// A viewer is shown by its name, else its device, else its id.
export const viewerLabel = (r: ReturningViewer): string => r.name || r.device || r.id;

// ---- trusted devices

export type Perm = "view" | "input" | "clipboard" | "files";
const PERMS: readonly Perm[] = ["view", "input", "clipboard", "files"];

export interface GrantClient {
  id: string;
  name: string;
  device: string;
  since: string;
  enabled: boolean;
  revision: number;
  perms: Perm[];
}
export interface GrantListing {
  available: boolean;
  clients: GrantClient[];
}

export function readGrants(v: unknown): GrantListing {
  if (!isObj(v) || v.available !== true || !Array.isArray(v.clients)) return { available: false, clients: [] };
  const clients: GrantClient[] = [];
  for (const c of v.clients) {
    if (!isObj(c) || typeof c.id !== "string" || typeof c.enabled !== "boolean" || !Number.isSafeInteger(c.revision)) continue;
    const perms = Array.isArray(c.perms) ? PERMS.filter((p) => (c.perms as unknown[]).includes(p)) : [];
    clients.push({ id: c.id, name: text(c.name), device: text(c.device), since: text(c.since), enabled: c.enabled, revision: c.revision as number, perms });
  }
  return { available: true, clients };
}

// The perms a change sends: "view" always; clipboard and files go together.
export function grantPerms(control: boolean, files: boolean): Perm[] {
  return ["view", ...(control ? (["input"] as const) : []), ...(files ? (["clipboard", "files"] as const) : [])];
}

// ---- blocked viewers and the address book

// A blocked viewer as the engine keeps it and the address book carries it.
export interface Block {
  id: string;
  key: string;
  viewer_pk: string;
  account: string | null;
  device: string;
  since: string;
  reported: boolean;
}

const HEX64 = /^[0-9a-fA-F]{64}$/;

export function readBlocks(v: unknown): Block[] {
  if (!Array.isArray(v)) return [];
  const out: Block[] = [];
  for (const b of v) {
    if (!isObj(b) || typeof b.id !== "string" || typeof b.key !== "string" || !b.key || typeof b.viewer_pk !== "string") continue;
    if (!HEX64.test(b.viewer_pk)) continue;
    out.push({
      id: b.id,
      key: b.key,
      viewer_pk: b.viewer_pk,
      account: typeof b.account === "string" ? b.account : null,
      device: text(b.device),
      since: text(b.since),
      reported: b.reported === true,
    });
  }
  return out;
}

export interface BlockMerge {
  merged: Block[];
  // The book must be saved with `merged` / the engine must be given `merged`.
  book: boolean;
  engine: boolean;
}

const sameBlocks = (a: Block[], b: Block[]) =>
  a.length === b.length && a.every((x, i) => JSON.stringify(x) === JSON.stringify(b[i]));

// The union by viewer key: the book's entries in their order, then the engine's new ones in theirs.
// A viewer in both keeps the book's entry, marked reported when either side says so. A viewer
// unblocked here leaves the book with the unblock (`withoutBlock`), so the union does not bring it back.
export function mergeBlocks(engine: Block[], book: Block[]): BlockMerge {
  const byKey = new Map<string, Block>();
  for (const b of [...book, ...engine]) {
    const had = byKey.get(b.key);
    byKey.set(b.key, had ? { ...had, reported: had.reported || b.reported } : b);
  }
  const merged = [...byKey.values()];
  return { merged, book: !sameBlocks(merged, book), engine: !sameBlocks(merged, engine) };
}

// The book's blocked list without the viewer of that id (and of its key).
export function withoutBlock(book: Block[], engine: Block[], id: string): Block[] {
  const key = engine.find((b) => b.id === id)?.key ?? book.find((b) => b.id === id)?.key;
  return book.filter((b) => b.id !== id && b.key !== key);
}

// ---- what a failure tells the person

// The back end's texts of the host commands, as the catalogue's messages.
const ERRORS: [readonly string[], string][] = [
  [["too short"], /*msg*/ "unattended.tooShort"],
  [["invalid-password", "password-invalid"], /*msg*/ "unattended.error.invalid"],
  [["temporary_identity_busy", "assistance-starting"], /*msg*/ "unattended.error.busy"],
  [["the host is not started", "host-unavailable", "signed_out"], /*msg*/ "unattended.error.notStarted"],
  [
    ["the host service is not connected", "the host service disconnected", "host-password-unavailable", "host-password-timeout"],
    /*msg*/ "unattended.error.service",
  ],
  [["device-grant-stale"], /*msg*/ "unattended.error.stale"],
  [["device-not-paired", "device-grant-capacity", "device-grants-unavailable", "device-grants-unsupported"], /*msg*/ "settings.failed"],
];

export function errorText(e: unknown): string {
  if (e instanceof Error) return e.message;
  return typeof e === "string" ? e : "";
}

export function errorKey(e: unknown): string {
  const t = errorText(e);
  for (const [texts, key] of ERRORS) if (texts.includes(t)) return key;
  return /*msg*/ "unattended.error.failed";
}

// ---- the local password rule, as the back end checks it

export const PASSWORD_MIN = 12;

// The message for a password and its repetition, or null when both may go to the back end. Length
// counts characters, not bytes; a NUL character is refused as the back end refuses it.
export function passwordProblem(password: string, repeat: string): string | null {
  if ([...password].length < PASSWORD_MIN || password.includes("\u0000")) return /*msg*/ "unattended.tooShort";
  if (password !== repeat) return /*msg*/ "unattended.mismatch";
  return null;
}

// ---- the security history

export type HostChange =
  | { kind: "unattended"; before: boolean; on: boolean }
  | { kind: "accept"; before: boolean; on: boolean }
  | { kind: "agents"; on: boolean }
  | { kind: "mode"; before: AddressMode; mode: AddressMode }
  | { kind: "revoke"; name: string }
  | { kind: "unblock"; name: string };

export interface HistoryEntry {
  kind: string;
  subject: string | null;
}

// What a change that went through adds to this computer's security history.
export function historyOf(c: HostChange): HistoryEntry[] {
  switch (c.kind) {
    case "unattended":
      return [{ kind: c.on ? (c.before ? "unattended_changed" : "unattended_enabled") : "unattended_disabled", subject: null }];
    case "accept":
      return c.before === c.on ? [] : [{ kind: c.on ? "requests_on" : "requests_off", subject: null }];
    case "agents":
      return [];
    case "mode":
      return c.before === c.mode ? [] : [{ kind: c.mode === "rotating" ? "address_rotating" : "address_fixed", subject: null }];
    case "revoke":
      return [{ kind: "returning_revoked", subject: c.name || null }];
    case "unblock":
      return [{ kind: "viewer_unblocked", subject: c.name || null }];
  }
}

// ---- this device's grant on the account's computers

// The viewer key as `book_viewer_key` answers it: 64 lower-case hexadecimal digits, else none.
export function readViewerKey(v: unknown): string | null {
  const k = isObj(v) ? v.client_key : null;
  return typeof k === "string" && /^[0-9a-f]{64}$/.test(k) ? k : null;
}

// This device's viewer key, asked while the computer list is built: "unauthorized" gives the list up
// (null); any other failure goes on without a key, so that no computer shows a grant for this device.
export async function askViewerKey(
  invoke: (cmd: string, args: Record<string, unknown>) => Promise<unknown>,
  owner: string | null,
): Promise<{ key: string | null } | null> {
  if (!owner) return { key: null };
  try {
    const r = await invoke("book_viewer_key", { owner });
    if (isObj(r) && r.ok === false && r.error === "unauthorized") return null;
    return { key: readViewerKey(r) };
  } catch {
    return { key: null };
  }
}

export interface DeviceAccess {
  enabled: boolean;
  perms: Perm[];
}

// For each computer of the book that is one of the account's own hosts: the grant its access facts
// hold for this device's viewer key.
export function deviceAccessOf(doc: Obj, viewerKey: string | null): Map<string, DeviceAccess> {
  const out = new Map<string, DeviceAccess>();
  if (!viewerKey || !isObj(doc.own_hosts)) return out;
  for (const rec of Object.values(doc.own_hosts)) {
    if (!isObj(rec) || typeof rec.computer_id !== "string" || !isObj(rec.access_facts)) continue;
    const grants = rec.access_facts.grants;
    const g = isObj(grants) ? grants[viewerKey] : undefined;
    if (!isObj(g) || typeof g.enabled !== "boolean" || !Array.isArray(g.perms)) continue;
    out.set(rec.computer_id, { enabled: g.enabled, perms: PERMS.filter((p) => (g.perms as unknown[]).includes(p)) });
  }
  return out;
}
